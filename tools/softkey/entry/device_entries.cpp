// C entry points for devices, applications, PINs and files: check the arguments,
// journal them, call one manager, hand the results out.
#include "base/log_writer.h"
#include "tools/softkey/device_manager.h"
#include "tools/softkey/entry/entry_support.h"
#include "tools/softkey/file_manager.h"
#include "tools/softkey/pin_manager.h"

using namespace softkey;
using softkey::entry::put_bytes;
using softkey::entry::put_list;
using softkey::entry::run;
using softkey::entry::the_token;

extern "C" {

// Enumerates devices through the manager, logs the files that do not read, and hands the list out
// through the shared size-query helper.
ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return run(entry_point::EnumDev, [&](call_journal& j) -> sar {
        j.scalar("bPresent", static_cast<uint32_t>(bPresent));
        // pulSize may be null here, in which case the journal records 0; this entry point does not
        // itself refuse a null pointer.
        j.scalar("ulSize", pulSize ? *pulSize : 0);
        std::string list;
        std::vector<std::string> damaged;
        sar rc = device_manager::enum_devices(the_token(), bPresent != 0, list, damaged);
        // The caller only sees a shorter list: the damage goes to the host's log.
        for (const auto& d : damaged)
            VELMORA_LOG_ERROR("%s; left out of the device list", d.c_str());
        // If the folder cannot be listed, nothing is copied and *pulSize is left as it was.
        if (rc) return rc;
        // A null buffer yields only the required size, and a short buffer yields
        // SAR_BUFFER_TOO_SMALL with the size still written, as the enumeration test checks.
        return put_list(list, szNameList, pulSize, j);
    });
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return run(entry_point::ConnectDev, [&](call_journal& j) -> sar {
        // Arguments are journaled before the null checks, so refused calls also leave a journal
        // line.
        j.text("szName", szName);
        if (!szName || !phDev) return SAR_INVALIDPARAMERR;
        void* h = nullptr;
        // The output handle is written only on success; on failure *phDev keeps whatever the
        // caller put there.
        if (sar rc = device_manager::connect(the_token(), szName, h)) return rc;
        *phDev = h;
        j.handle("out.hDev", h);
        return SAR_OK;
    });
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    return run(entry_point::DisConnectDev, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        // There is no null check here. Handle validity, including null, stale and pulled handles,
        // is decided by the manager.
        return device_manager::disconnect(the_token(), hDev);
    });
}

ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    return run(entry_point::GetDevState, [&](call_journal& j) -> sar {
        j.text("szDevName", szDevName);
        if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
        uint32_t state = 0;
        if (sar rc = device_manager::get_state(the_token(), szDevName, state)) return rc;
        *pulDevState = state;
        j.scalar("out.state", state);
        return SAR_OK;
    });
}

ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    return run(entry_point::SetLabel, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        j.text("szLabel", szLabel);
        // The 32-byte length limit is enforced by set_label, not here.
        if (!szLabel) return SAR_INVALIDPARAMERR;
        return device_manager::set_label(the_token(), hDev, szLabel);
    });
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    return run(entry_point::GetDevInfo, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        if (!pDevInfo) return SAR_INVALIDPARAMERR;
        // The record is filled in a local first and copied out only on success. The copy is
        // exactly sizeof(DEVINFO), which the layout test depends on.
        DEVINFO info;
        if (sar rc = device_manager::get_info(the_token(), hDev, info)) return rc;
        *pDevInfo = info;
        j.data("out.DEVINFO", &info, sizeof info);
        return SAR_OK;
    });
}

ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    return run(entry_point::DevAuth, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        // With a null buffer the journal records zero bytes, so it never reads through the pointer
        // before the check below.
        j.data("pbAuthData", pbAuthData, pbAuthData ? ulLen : 0);
        if (!pbAuthData) return SAR_INVALIDPARAMERR;
        return device_manager::dev_auth(the_token(), hDev, pbAuthData, ulLen);
    });
}

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return run(entry_point::GenRandom, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        j.scalar("ulRandomLen", ulRandomLen);
        if (!pbRandom) return SAR_INVALIDPARAMERR;
        // The random bytes are journaled only once the manager has filled the caller's buffer.
        if (sar rc = device_manager::gen_random(the_token(), hDev, pbRandom, ulRandomLen))
            return rc;
        j.data("out.random", pbRandom, ulRandomLen);
        return SAR_OK;
    });
}

ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                            DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                            DWORD dwCreateFileRights, HAPPLICATION* phApplication) {
    return run(entry_point::CreateApplication, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        j.text("szAppName", szAppName);
        // PINs go through secret_text, which by default journals only their length.
        j.secret_text("szAdminPin", szAdminPin);
        j.scalar("dwAdminPinRetryCount", dwAdminPinRetryCount);
        j.secret_text("szUserPin", szUserPin);
        j.scalar("dwUserPinRetryCount", dwUserPinRetryCount);
        j.scalar("dwCreateFileRights", dwCreateFileRights);
        // Both PINs, the name and the output pointer must be present; the retry counts and rights
        // are passed on unchecked.
        if (!szAppName || !szAdminPin || !szUserPin || !phApplication) return SAR_INVALIDPARAMERR;
        void* h = nullptr;
        if (sar rc = device_manager::create_app(the_token(), hDev, szAppName, szAdminPin,
                                                dwAdminPinRetryCount, szUserPin,
                                                dwUserPinRetryCount, dwCreateFileRights, h))
            return rc;
        *phApplication = h;
        j.handle("out.hApplication", h);
        return SAR_OK;
    });
}

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return run(entry_point::EnumApplication, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        j.scalar("ulSize", pulSize ? *pulSize : 0);
        std::string list;
        // Listing failures return before put_list, so the caller's size is not updated on error.
        if (sar rc = device_manager::enum_apps(the_token(), hDev, list)) return rc;
        return put_list(list, szAppName, pulSize, j);
    });
}

ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    return run(entry_point::DeleteApplication, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        j.text("szAppName", szAppName);
        if (!szAppName) return SAR_INVALIDPARAMERR;
        return device_manager::delete_app(the_token(), hDev, szAppName);
    });
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    return run(entry_point::OpenApplication, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        j.text("szAppName", szAppName);
        if (!szAppName || !phApplication) return SAR_INVALIDPARAMERR;
        void* h = nullptr;
        if (sar rc = device_manager::open_app(the_token(), hDev, szAppName, h)) return rc;
        *phApplication = h;
        j.handle("out.hApplication", h);
        return SAR_OK;
    });
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    return run(entry_point::CloseApplication, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        return device_manager::close_app(the_token(), hApplication);
    });
}

ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG* pulRetryCount) {
    return run(entry_point::ChangePIN, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.scalar("ulPINType", ulPINType);
        j.secret_text("szOldPin", szOldPin);
        j.secret_text("szNewPin", szNewPin);
        // The retry pointer is required because it is written even when the change fails.
        if (!szOldPin || !szNewPin || !pulRetryCount) return SAR_INVALIDPARAMERR;
        uint32_t retries = 0;
        sar rc = pin_manager::change_pin(the_token(), hApplication, ulPINType, szOldPin, szNewPin,
                                         retries);
        *pulRetryCount = retries;
        j.scalar("out.retry", retries);
        return rc;
    });
}

ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    return run(entry_point::GetPINInfo, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.scalar("ulPINType", ulPINType);
        // hApplication is not checked here; pin_manager decides whether it is valid.
        if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
        uint32_t max = 0, remaining = 0;
        bool is_default = false;
        if (sar rc = pin_manager::get_pin_info(the_token(), hApplication, ulPINType, max, remaining,
                                               is_default))
            return rc;
        *pulMaxRetryCount = max;
        *pulRemainRetryCount = remaining;
        *pbDefaultPin = is_default ? 1 : 0;
        j.scalar("out.max", max);
        j.scalar("out.remaining", remaining);
        j.scalar("out.default", is_default ? 1 : 0);
        return SAR_OK;
    });
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return run(entry_point::VerifyPIN, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.scalar("ulPINType", ulPINType);
        j.secret_text("szPIN", szPIN);
        if (!szPIN || !pulRetryCount) return SAR_INVALIDPARAMERR;
        uint32_t retries = 0;
        sar rc = pin_manager::verify_pin(the_token(), hApplication, ulPINType, szPIN, retries);
        // The retry count is reported on failure too: that is what callers show.
        *pulRetryCount = retries;
        j.scalar("out.retry", retries);
        return rc;
    });
}

ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                     ULONG* pulRetryCount) {
    return run(entry_point::UnblockPIN, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.secret_text("szAdminPIN", szAdminPIN);
        j.secret_text("szNewUserPIN", szNewUserPIN);
        if (!szAdminPIN || !szNewUserPIN || !pulRetryCount) return SAR_INVALIDPARAMERR;
        uint32_t retries = 0;
        // As with ChangePIN, the retry count is written back whether unblocking succeeds or fails.
        sar rc =
            pin_manager::unblock_pin(the_token(), hApplication, szAdminPIN, szNewUserPIN, retries);
        *pulRetryCount = retries;
        j.scalar("out.retry", retries);
        return rc;
    });
}

ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
    return run(entry_point::ClearSecureState, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        return pin_manager::clear_secure_state(the_token(), hApplication);
    });
}

ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                     ULONG ulReadRights, ULONG ulWriteRights) {
    return run(entry_point::CreateFile, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.text("szFileName", szFileName);
        j.scalar("ulFileSize", ulFileSize);
        j.scalar("ulReadRights", ulReadRights);
        j.scalar("ulWriteRights", ulWriteRights);
        // Size and rights reach file_manager unchecked; only the missing name is refused here.
        if (!szFileName) return SAR_INVALIDPARAMERR;
        return file_manager::create_file(the_token(), hApplication, szFileName, ulFileSize,
                                         ulReadRights, ulWriteRights);
    });
}

ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    return run(entry_point::DeleteFile, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.text("szFileName", szFileName);
        if (!szFileName) return SAR_INVALIDPARAMERR;
        return file_manager::delete_file(the_token(), hApplication, szFileName);
    });
}

ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    return run(entry_point::EnumFiles, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.scalar("ulSize", pulSize ? *pulSize : 0);
        std::string list;
        if (sar rc = file_manager::enum_files(the_token(), hApplication, list)) return rc;
        return put_list(list, szFileList, pulSize, j);
    });
}

ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    return run(entry_point::GetFileInfo, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.text("szFileName", szFileName);
        if (!szFileName || !pFileInfo) return SAR_INVALIDPARAMERR;
        FILEATTRIBUTE info;
        if (sar rc = file_manager::get_file_info(the_token(), hApplication, szFileName, info))
            return rc;
        *pFileInfo = info;
        j.data("out.FILEATTRIBUTE", &info, sizeof info);
        return SAR_OK;
    });
}

ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                   BYTE* pbOutData, ULONG* pulOutLen) {
    return run(entry_point::ReadFile, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.text("szFileName", szFileName);
        j.scalar("ulOffset", ulOffset);
        j.scalar("ulSize", ulSize);
        if (!szFileName || !pulOutLen) return SAR_INVALIDPARAMERR;
        bytes data;
        if (sar rc = file_manager::read_file(the_token(), hApplication, szFileName, ulOffset,
                                             ulSize, data))
            return rc;
        // The caller's buffer holds ulSize bytes and the data never exceeds that, so
        // the incoming *pulOutLen is not read as a capacity.
        *pulOutLen = static_cast<ULONG>(data.size());
        j.scalar("out.len", *pulOutLen);
        // A null output buffer is accepted: the call then reports only the length. The data is
        // journaled only when it was actually copied.
        if (pbOutData && !data.empty()) {
            std::memcpy(pbOutData, data.data(), data.size());
            j.data("out.data", pbOutData, data.size());
        }
        return SAR_OK;
    });
}

ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                    ULONG ulSize) {
    return run(entry_point::WriteFile, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.text("szFileName", szFileName);
        j.scalar("ulOffset", ulOffset);
        // A null data pointer is allowed only with a size of 0, which is why its journaled length
        // drops to 0 when it is null.
        j.data("pbData", pbData, pbData ? ulSize : 0);
        if (!szFileName || (!pbData && ulSize)) return SAR_INVALIDPARAMERR;
        return file_manager::write_file(the_token(), hApplication, szFileName, ulOffset, pbData,
                                        ulSize);
    });
}

}  // extern "C"
