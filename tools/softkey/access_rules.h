// Which entry points need which security state, as one table checked in one place:
// private-key use, key and certificate writes and container changes need the user
// PIN; file access follows the file's read or write rights and file creation the
// application's create-file rights; application management needs device
// authentication on keys set up to require it (the default). The table is keyed by
// an enumeration of every entry point the key exports, and an entry point without
// a row is refused, so a missing row can never skip a check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/softkey/handles.h"
#include "tools/softkey/sar_codes.h"
#include "tools/softkey/token_state.h"

// Every entry point of the key, in the order of the interface; X(name) gets the name
// without its SKF_ prefix.
// clang-format off
#define SOFTKEY_ENTRY_POINTS(X)                                                             \
    X(EnumDev) X(ConnectDev) X(DisConnectDev) X(GetDevState) X(SetLabel) X(GetDevInfo)     \
    X(DevAuth) X(ChangePIN) X(GetPINInfo) X(VerifyPIN) X(UnblockPIN) X(ClearSecureState)   \
    X(CreateApplication) X(EnumApplication) X(DeleteApplication) X(OpenApplication)        \
    X(CloseApplication) X(CreateFile) X(DeleteFile) X(EnumFiles) X(GetFileInfo)            \
    X(ReadFile) X(WriteFile) X(CreateContainer) X(DeleteContainer) X(OpenContainer)        \
    X(CloseContainer) X(EnumContainer) X(GetContainerType) X(ImportCertificate)            \
    X(ExportCertificate) X(GenRandom) X(GenRSAKeyPair) X(ImportRSAKeyPair)                 \
    X(ImportExtRSAKeyPair) X(RSASignData) X(RSAVerify) X(PrvRsaKeyDecrypt)                 \
    X(GenECCKeyPair) X(ImportECCKeyPair) X(ImportExtECCKeyPair) X(ECCSignData)             \
    X(ECCVerify) X(PrvKeyDecrypt) X(ExportPublicKey) X(SetSymmKey) X(EncryptInit)          \
    X(Encrypt) X(DecryptInit) X(Decrypt) X(MacInit) X(Mac) X(CloseHandle)
// clang-format on

namespace softkey {

enum class entry_point : uint8_t {
#define SOFTKEY_ENUMERATOR(name) name,
    SOFTKEY_ENTRY_POINTS(SOFTKEY_ENUMERATOR)
#undef SOFTKEY_ENUMERATOR
};

// Number of entry points.
inline constexpr size_t k_entry_point_count = 0
#define SOFTKEY_COUNT(name) +1
    SOFTKEY_ENTRY_POINTS(SOFTKEY_COUNT)
#undef SOFTKEY_COUNT
    ;

// The exported name ("SKF_EnumDev"); "SKF_?" for a value outside the enumeration.
const char* entry_name(entry_point entry);

// True when the table has a row for the entry point.
bool has_rule(entry_point entry);

// SAR_OK when the entry point may run. `app` is the session of the open application
// (null for device-level calls), `dev` the device connection, `rights` the rights
// value of the object for the entry points whose rule is a right.
// SAR_USER_NOT_LOGGED_IN when nobody is logged in where a login is needed,
// SAR_SECURITY_STATE_UNSATISFIED when the state present is not the one required or
// when the entry point has no row.
sar authorize(entry_point entry, const handle_entry* app, const handle_entry* dev,
              const device_record& record, uint32_t rights = 0);

// True when the login satisfies a rights value (0xFF anyone, 0x10 user, 0x01 admin).
bool rights_allow(uint32_t rights, login_state login);

}  // namespace softkey
