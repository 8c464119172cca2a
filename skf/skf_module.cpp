// Loading of a vendor SKF module and the calls through it. On Windows the module is
// found with LoadLibraryA and its entry points with GetProcAddress; here the module is
// a shared object beside the program, opened with dlopen by its absolute path and
// looked up with dlsym. The entry point is looked up on every call (nothing cached),
// so a module that lacks one entry point still serves all the others.
#include "skf/skf_module.h"

#include <dlfcn.h>

#include <filesystem>

#include "base/errno_map.h"
#include "base/log_writer.h"
#include "base/result_code.h"
#include "platform/win/module_path.h"

namespace velmora {

namespace {

// Longest provider name taken, as the Windows loader's name buffer allows.
constexpr size_t k_max_provider_chars = 255;

// Accepts only ASCII letters, digits, '_' and '-'. A '.', a '/', a space and any byte outside
// these ranges fail, so both "a.b" and "../evil" are refused. The range tests rely on letters and
// digits being contiguous, as they are in ASCII.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

// The name is cut to 255 characters before it is checked, so only the kept part must pass: 300 'a'
// characters give 255 'a' followed by ".so", 258 characters in all. Any refused character yields
// the empty string, which the constructor takes as "load nothing".
std::string skf_module::module_file_name(std::string_view provider) {
    std::string_view name = provider.substr(0, k_max_provider_chars);
    // An empty provider is refused here rather than turned into the bare file ".so".
    if (name.empty()) return {};
    // The module is opened by a path made from the name: anything that could name
    // another folder (a slash, "..") is refused, whoever the caller is.
    for (char c : name) {
        if (!is_name_char(c)) return {};
    }
    // Example: "mtoken_gm3000" becomes "mtoken_gm3000.so".
    return std::string(name) + ".so";
}

// Every early return leaves handle_ at its null default, so every wrapped call then answers
// SAR_NOTSUPPORTYETERR. The order is: check the name, find the folder, open the module, then hand
// over the log writer.
skf_module::skf_module(std::string_view provider) {
    std::string file = module_file_name(provider);
    if (file.empty()) return;
    std::filesystem::path folder;
    // Without the program's folder there is no absolute path to open. A bare file name would let
    // dlopen search the library path, so the load is given up instead.
    if (win32_from_error(win::program_folder(folder)) != RESULT_OK) return;
    // The checked name holds no separator, so the joined path stays inside the folder. Because the
    // path contains a slash, dlopen opens exactly that file and does not search the library path.
    std::filesystem::path path = folder / file;
    // RTLD_LOCAL: two vendors' modules export the same names and must not bind to
    // each other. The handle is never closed (modules are never unloaded).
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlerror is not read, so the reason for a failed load is dropped. With RTLD_NOW, a module
    // with unresolved symbols fails here rather than on some later call.
    if (handle_ == nullptr) return;
    // A module of this system writes its lines through this program's log writer, so
    // the log file has one writer; a vendor's module has no such setter.
    if (void* setter = dlsym(handle_, k_log_writer_setter))
        reinterpret_cast<set_log_writer_fn*>(setter)(log_line_writer());
}

// Looks up `name` in this module alone and calls it through the pointer type Fn, with the
// arguments in the order given. Args is deduced from the values passed, not from Fn, so the cast
// trusts that skf::fn_<entry> matches the module's export. Two same-typed arguments given in
// swapped order would still compile.
template <class Fn, class... Args>
ULONG skf_module::call(const char* name, Args... args) const {
    // Checked before dlsym because on glibc a null handle is RTLD_DEFAULT: dlsym would then search
    // the program's global symbols instead of failing.
    if (handle_ == nullptr) return SAR_NOTSUPPORTYETERR;
    void* symbol = dlsym(handle_, name);
    // A module that lacks this entry answers the same code as a module that did not load, so
    // callers cannot tell the two cases apart.
    if (symbol == nullptr) return SAR_NOTSUPPORTYETERR;
    // The module's status goes back unchanged; nothing is mapped or logged here.
    return reinterpret_cast<Fn>(symbol)(args...);
}

// #entry turns the method name into the looked-up symbol, and fn_##entry turns it into the
// function type. A method's name, the exported name and the skf::fn_ type must therefore match
// exactly; renaming a method renames the symbol it loads.
#define VELMORA_SKF_CALL(entry, ...) return call<skf::fn_##entry>(#entry, __VA_ARGS__)

using namespace skf;

// The list the module writes into szNameList, with its used length in *pulSize, is the form
// walk_name_list splits. That walk trusts the size only as far as the caller's buffer reaches.
ULONG skf_module::SKF_EnumDev(BOOL bPresent, char* szNameList, ULONG* pulSize) const {
    VELMORA_SKF_CALL(SKF_EnumDev, bPresent, szNameList, pulSize);
}
ULONG skf_module::SKF_ConnectDev(const char* szName, DEVHANDLE* phDev) const {
    VELMORA_SKF_CALL(SKF_ConnectDev, szName, phDev);
}
ULONG skf_module::SKF_DisConnectDev(DEVHANDLE hDev) const {
    VELMORA_SKF_CALL(SKF_DisConnectDev, hDev);
}
ULONG skf_module::SKF_GetDevState(const char* szDevName, ULONG* pulDevState) const {
    VELMORA_SKF_CALL(SKF_GetDevState, szDevName, pulDevState);
}
ULONG skf_module::SKF_SetLabel(DEVHANDLE hDev, const char* szLabel) const {
    VELMORA_SKF_CALL(SKF_SetLabel, hDev, szLabel);
}
ULONG skf_module::SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) const {
    VELMORA_SKF_CALL(SKF_GetDevInfo, hDev, pDevInfo);
}
ULONG skf_module::SKF_DevAuth(DEVHANDLE hDev, const BYTE* pbAuthData, ULONG ulLen) const {
    VELMORA_SKF_CALL(SKF_DevAuth, hDev, pbAuthData, ulLen);
}
// Both PIN strings are passed on as given; this wrapper neither copies nor clears them.
ULONG skf_module::SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, const char* szOldPin,
                                const char* szNewPin, ULONG* pulRetryCount) const {
    VELMORA_SKF_CALL(SKF_ChangePIN, hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount);
}
ULONG skf_module::SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                 ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                 BOOL* pbDefaultPin) const {
    VELMORA_SKF_CALL(SKF_GetPINInfo, hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount,
                     pbDefaultPin);
}
ULONG skf_module::SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, const char* szPIN,
                                ULONG* pulRetryCount) const {
    VELMORA_SKF_CALL(SKF_VerifyPIN, hApplication, ulPINType, szPIN, pulRetryCount);
}
ULONG skf_module::SKF_UnblockPIN(HAPPLICATION hApplication, const char* szAdminPIN,
                                 const char* szNewUserPIN, ULONG* pulRetryCount) const {
    VELMORA_SKF_CALL(SKF_UnblockPIN, hApplication, szAdminPIN, szNewUserPIN, pulRetryCount);
}
ULONG skf_module::SKF_ClearSecureState(HAPPLICATION hApplication) const {
    VELMORA_SKF_CALL(SKF_ClearSecureState, hApplication);
}
// Eight arguments, three of them DWORD counts and one a DWORD rights value, all pass straight
// through. Their order here must follow the fn_ type exactly, since neighbouring DWORDs would not
// be caught if swapped.
ULONG skf_module::SKF_CreateApplication(DEVHANDLE hDev, const char* szAppName,
                                        const char* szAdminPin, DWORD dwAdminPinRetryCount,
                                        const char* szUserPin, DWORD dwUserPinRetryCount,
                                        DWORD dwCreateFileRights,
                                        HAPPLICATION* phApplication) const {
    VELMORA_SKF_CALL(SKF_CreateApplication, hDev, szAppName, szAdminPin, dwAdminPinRetryCount,
                     szUserPin, dwUserPinRetryCount, dwCreateFileRights, phApplication);
}
// The same list form as SKF_EnumDev; SKF_EnumContainer and SKF_EnumFiles also use it.
ULONG skf_module::SKF_EnumApplication(DEVHANDLE hDev, char* szAppName, ULONG* pulSize) const {
    VELMORA_SKF_CALL(SKF_EnumApplication, hDev, szAppName, pulSize);
}
ULONG skf_module::SKF_DeleteApplication(DEVHANDLE hDev, const char* szAppName) const {
    VELMORA_SKF_CALL(SKF_DeleteApplication, hDev, szAppName);
}
ULONG skf_module::SKF_OpenApplication(DEVHANDLE hDev, const char* szAppName,
                                      HAPPLICATION* phApplication) const {
    VELMORA_SKF_CALL(SKF_OpenApplication, hDev, szAppName, phApplication);
}
ULONG skf_module::SKF_CloseApplication(HAPPLICATION hApplication) const {
    VELMORA_SKF_CALL(SKF_CloseApplication, hApplication);
}
ULONG skf_module::SKF_CreateFile(HAPPLICATION hApplication, const char* szFileName,
                                 ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights) const {
    VELMORA_SKF_CALL(SKF_CreateFile, hApplication, szFileName, ulFileSize, ulReadRights,
                     ulWriteRights);
}
ULONG skf_module::SKF_DeleteFile(HAPPLICATION hApplication, const char* szFileName) const {
    VELMORA_SKF_CALL(SKF_DeleteFile, hApplication, szFileName);
}
ULONG skf_module::SKF_EnumFiles(HAPPLICATION hApplication, char* szFileList, ULONG* pulSize) const {
    VELMORA_SKF_CALL(SKF_EnumFiles, hApplication, szFileList, pulSize);
}
ULONG skf_module::SKF_GetFileInfo(HAPPLICATION hApplication, const char* szFileName,
                                  FILEATTRIBUTE* pFileInfo) const {
    VELMORA_SKF_CALL(SKF_GetFileInfo, hApplication, szFileName, pFileInfo);
}
// ulOffset and ulSize are both ULONG, so swapping them in the call below would compile and read
// the wrong range. SKF_WriteFile, by contrast, takes its data before its size.
ULONG skf_module::SKF_ReadFile(HAPPLICATION hApplication, const char* szFileName, ULONG ulOffset,
                               ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) const {
    VELMORA_SKF_CALL(SKF_ReadFile, hApplication, szFileName, ulOffset, ulSize, pbOutData,
                     pulOutLen);
}
ULONG skf_module::SKF_WriteFile(HAPPLICATION hApplication, const char* szFileName, ULONG ulOffset,
                                const BYTE* pbData, ULONG ulSize) const {
    VELMORA_SKF_CALL(SKF_WriteFile, hApplication, szFileName, ulOffset, pbData, ulSize);
}
ULONG skf_module::SKF_CreateContainer(HAPPLICATION hApplication, const char* szContainerName,
                                      HCONTAINER* phContainer) const {
    VELMORA_SKF_CALL(SKF_CreateContainer, hApplication, szContainerName, phContainer);
}
ULONG skf_module::SKF_DeleteContainer(HAPPLICATION hApplication,
                                      const char* szContainerName) const {
    VELMORA_SKF_CALL(SKF_DeleteContainer, hApplication, szContainerName);
}
ULONG skf_module::SKF_OpenContainer(HAPPLICATION hApplication, const char* szContainerName,
                                    HCONTAINER* phContainer) const {
    VELMORA_SKF_CALL(SKF_OpenContainer, hApplication, szContainerName, phContainer);
}
ULONG skf_module::SKF_CloseContainer(HCONTAINER hContainer) const {
    VELMORA_SKF_CALL(SKF_CloseContainer, hContainer);
}
ULONG skf_module::SKF_EnumContainer(HAPPLICATION hApplication, char* szContainerName,
                                    ULONG* pulSize) const {
    VELMORA_SKF_CALL(SKF_EnumContainer, hApplication, szContainerName, pulSize);
}
ULONG skf_module::SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) const {
    VELMORA_SKF_CALL(SKF_GetContainerType, hContainer, pulContainerType);
}
ULONG skf_module::SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, const BYTE* pbCert,
                                        ULONG ulCertLen) const {
    VELMORA_SKF_CALL(SKF_ImportCertificate, hContainer, bSignFlag, pbCert, ulCertLen);
}
ULONG skf_module::SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                        ULONG* pulCertLen) const {
    VELMORA_SKF_CALL(SKF_ExportCertificate, hContainer, bSignFlag, pbCert, pulCertLen);
}
ULONG skf_module::SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) const {
    VELMORA_SKF_CALL(SKF_GenRandom, hDev, pbRandom, ulRandomLen);
}
ULONG skf_module::SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                    RSAPUBLICKEYBLOB* pBlob) const {
    VELMORA_SKF_CALL(SKF_GenRSAKeyPair, hContainer, ulBitsLen, pBlob);
}
ULONG skf_module::SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                       const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                       const BYTE* pbEncryptedData,
                                       ULONG ulEncryptedDataLen) const {
    VELMORA_SKF_CALL(SKF_ImportRSAKeyPair, hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                     pbEncryptedData, ulEncryptedDataLen);
}
ULONG skf_module::SKF_ImportExtRSAKeyPair(HCONTAINER hContainer, BOOL bSignFlag,
                                          const RSAPRIVATEKEYBLOB* pPriKeyBlob) const {
    VELMORA_SKF_CALL(SKF_ImportExtRSAKeyPair, hContainer, bSignFlag, pPriKeyBlob);
}
ULONG skf_module::SKF_RSASignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                                  BYTE* pbSignature, ULONG* pulSignLen) const {
    VELMORA_SKF_CALL(SKF_RSASignData, hContainer, pbData, ulDataLen, pbSignature, pulSignLen);
}
ULONG skf_module::SKF_RSAVerify(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                const BYTE* pbData, ULONG ulDataLen, const BYTE* pbSignature,
                                ULONG ulSignLen) const {
    VELMORA_SKF_CALL(SKF_RSAVerify, hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature,
                     ulSignLen);
}
ULONG skf_module::SKF_PrvRsaKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, const BYTE* pbIn,
                                       ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) const {
    VELMORA_SKF_CALL(SKF_PrvRsaKeyDecrypt, hContainer, ulKeySpec, pbIn, ulInLen, pbOut, pulOutLen);
}
ULONG skf_module::SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                    ECCPUBLICKEYBLOB* pBlob) const {
    VELMORA_SKF_CALL(SKF_GenECCKeyPair, hContainer, ulAlgId, pBlob);
}
ULONG skf_module::SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                       const ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) const {
    VELMORA_SKF_CALL(SKF_ImportECCKeyPair, hContainer, pEnvelopedKeyBlob);
}
ULONG skf_module::SKF_ImportExtECCKeyPair(HCONTAINER hContainer, BOOL bSignFlag,
                                          const ECCPUBLICKEYBLOB* pPubKeyBlob,
                                          const ECCPRIVATEKEYBLOB* pPriKeyBlob) const {
    VELMORA_SKF_CALL(SKF_ImportExtECCKeyPair, hContainer, bSignFlag, pPubKeyBlob, pPriKeyBlob);
}
ULONG skf_module::SKF_ECCSignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                                  ECCSIGNATUREBLOB* pSignature) const {
    VELMORA_SKF_CALL(SKF_ECCSignData, hContainer, pbData, ulDataLen, pSignature);
}
ULONG skf_module::SKF_ECCVerify(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                const BYTE* pbData, ULONG ulDataLen,
                                const ECCSIGNATUREBLOB* pSignature) const {
    VELMORA_SKF_CALL(SKF_ECCVerify, hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}
ULONG skf_module::SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec,
                                    const ECCCIPHERBLOB* pCipherText, BYTE* pbData,
                                    ULONG* pulDataLen) const {
    VELMORA_SKF_CALL(SKF_PrvKeyDecrypt, hContainer, ulKeySpec, pCipherText, pbData, pulDataLen);
}
ULONG skf_module::SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                      ULONG* pulBlobLen) const {
    VELMORA_SKF_CALL(SKF_ExportPublicKey, hContainer, bSignFlag, pbBlob, pulBlobLen);
}
ULONG skf_module::SKF_SetSymmKey(DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgID,
                                 HKEYHANDLE* phKey) const {
    VELMORA_SKF_CALL(SKF_SetSymmKey, hDev, pbKey, ulAlgID, phKey);
}
// BLOCKCIPHERPARAM travels by value: the struct is copied into call's arguments and passed to the
// module as a copy. SKF_MacInit differs: it takes a pointer to the same struct type.
ULONG skf_module::SKF_EncryptInit(HKEYHANDLE hKey, BLOCKCIPHERPARAM EncryptParam) const {
    VELMORA_SKF_CALL(SKF_EncryptInit, hKey, EncryptParam);
}
ULONG skf_module::SKF_Encrypt(HKEYHANDLE hKey, const BYTE* pbData, ULONG ulDataLen,
                              BYTE* pbEncryptedData, ULONG* pulEncryptedLen) const {
    VELMORA_SKF_CALL(SKF_Encrypt, hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}
ULONG skf_module::SKF_DecryptInit(HKEYHANDLE hKey, BLOCKCIPHERPARAM DecryptParam) const {
    VELMORA_SKF_CALL(SKF_DecryptInit, hKey, DecryptParam);
}
ULONG skf_module::SKF_Decrypt(HKEYHANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                              BYTE* pbData, ULONG* pulDataLen) const {
    VELMORA_SKF_CALL(SKF_Decrypt, hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}
ULONG skf_module::SKF_MacInit(HKEYHANDLE hKey, const BLOCKCIPHERPARAM* pMacParam,
                              HKEYHANDLE* phMac) const {
    VELMORA_SKF_CALL(SKF_MacInit, hKey, pMacParam, phMac);
}
ULONG skf_module::SKF_Mac(HKEYHANDLE hMac, const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                          ULONG* pulMacLen) const {
    VELMORA_SKF_CALL(SKF_Mac, hMac, pbData, ulDataLen, pbMacData, pulMacLen);
}
// With no module loaded, this answers SAR_NOTSUPPORTYETERR even for a null handle, because the
// handle is never looked at here.
ULONG skf_module::SKF_CloseHandle(HKEYHANDLE hHandle) const {
    VELMORA_SKF_CALL(SKF_CloseHandle, hHandle);
}

#undef VELMORA_SKF_CALL

}  // namespace velmora
