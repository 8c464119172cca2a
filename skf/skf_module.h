// skf_module: the one place that loads a vendor's SKF module and calls into it. The
// module is named by its provider name (a module base name such as "mtoken_gm3000")
// and loaded from the program's own folder by absolute path, never through the
// library search path. Each method is one entry point: it looks the entry point up
// anew on every call and answers SAR_NOTSUPPORTYETERR (0x0A000003) when the module
// did not load or lacks it; otherwise it passes the arguments unchanged and returns
// the module's result unchanged. Modules are never unloaded, so a handle that any
// object copied stays valid for the life of the process. A module of this system is
// handed the program's log writer when it is loaded (see base/log_writer.h).
#pragma once

#include <string>
#include <string_view>

#include "skf/skf_interface.h"

namespace velmora {

class skf_module {
  public:
    /// A wrapper with no module: every call answers SAR_NOTSUPPORTYETERR.
    skf_module() = default;
    /// Loads the module of `provider` (see module_file_name). A module that does not
    /// load leaves a null handle; nothing is reported here.
    explicit skf_module(std::string_view provider);

    /// File name of a provider's module: its first 255 characters followed by ".so".
    /// Empty for a name that is empty or holds anything but letters, digits, "_" and
    /// "-" (such a name could leave the program's folder); no module is loaded for it.
    static std::string module_file_name(std::string_view provider);

    /// The module handle (null when the load failed). Copies share it.
    void* handle() const { return handle_; }

    ULONG SKF_EnumDev(BOOL bPresent, char* szNameList, ULONG* pulSize) const;
    ULONG SKF_ConnectDev(const char* szName, skf::DEVHANDLE* phDev) const;
    ULONG SKF_DisConnectDev(skf::DEVHANDLE hDev) const;
    ULONG SKF_GetDevState(const char* szDevName, ULONG* pulDevState) const;
    ULONG SKF_SetLabel(skf::DEVHANDLE hDev, const char* szLabel) const;
    ULONG SKF_GetDevInfo(skf::DEVHANDLE hDev, skf::DEVINFO* pDevInfo) const;
    ULONG SKF_DevAuth(skf::DEVHANDLE hDev, const BYTE* pbAuthData, ULONG ulLen) const;
    ULONG SKF_ChangePIN(skf::HAPPLICATION hApplication, ULONG ulPINType, const char* szOldPin,
                        const char* szNewPin, ULONG* pulRetryCount) const;
    ULONG SKF_GetPINInfo(skf::HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                         ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) const;
    ULONG SKF_VerifyPIN(skf::HAPPLICATION hApplication, ULONG ulPINType, const char* szPIN,
                        ULONG* pulRetryCount) const;
    ULONG SKF_UnblockPIN(skf::HAPPLICATION hApplication, const char* szAdminPIN,
                         const char* szNewUserPIN, ULONG* pulRetryCount) const;
    ULONG SKF_ClearSecureState(skf::HAPPLICATION hApplication) const;
    ULONG SKF_CreateApplication(skf::DEVHANDLE hDev, const char* szAppName, const char* szAdminPin,
                                DWORD dwAdminPinRetryCount, const char* szUserPin,
                                DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                skf::HAPPLICATION* phApplication) const;
    ULONG SKF_EnumApplication(skf::DEVHANDLE hDev, char* szAppName, ULONG* pulSize) const;
    ULONG SKF_DeleteApplication(skf::DEVHANDLE hDev, const char* szAppName) const;
    ULONG SKF_OpenApplication(skf::DEVHANDLE hDev, const char* szAppName,
                              skf::HAPPLICATION* phApplication) const;
    ULONG SKF_CloseApplication(skf::HAPPLICATION hApplication) const;
    ULONG SKF_CreateFile(skf::HAPPLICATION hApplication, const char* szFileName, ULONG ulFileSize,
                         ULONG ulReadRights, ULONG ulWriteRights) const;
    ULONG SKF_DeleteFile(skf::HAPPLICATION hApplication, const char* szFileName) const;
    ULONG SKF_EnumFiles(skf::HAPPLICATION hApplication, char* szFileList, ULONG* pulSize) const;
    ULONG SKF_GetFileInfo(skf::HAPPLICATION hApplication, const char* szFileName,
                          skf::FILEATTRIBUTE* pFileInfo) const;
    ULONG SKF_ReadFile(skf::HAPPLICATION hApplication, const char* szFileName, ULONG ulOffset,
                       ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) const;
    ULONG SKF_WriteFile(skf::HAPPLICATION hApplication, const char* szFileName, ULONG ulOffset,
                        const BYTE* pbData, ULONG ulSize) const;
    ULONG SKF_CreateContainer(skf::HAPPLICATION hApplication, const char* szContainerName,
                              skf::HCONTAINER* phContainer) const;
    ULONG SKF_DeleteContainer(skf::HAPPLICATION hApplication, const char* szContainerName) const;
    ULONG SKF_OpenContainer(skf::HAPPLICATION hApplication, const char* szContainerName,
                            skf::HCONTAINER* phContainer) const;
    ULONG SKF_CloseContainer(skf::HCONTAINER hContainer) const;
    ULONG SKF_EnumContainer(skf::HAPPLICATION hApplication, char* szContainerName,
                            ULONG* pulSize) const;
    ULONG SKF_GetContainerType(skf::HCONTAINER hContainer, ULONG* pulContainerType) const;
    ULONG SKF_ImportCertificate(skf::HCONTAINER hContainer, BOOL bSignFlag, const BYTE* pbCert,
                                ULONG ulCertLen) const;
    ULONG SKF_ExportCertificate(skf::HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                ULONG* pulCertLen) const;
    ULONG SKF_GenRandom(skf::DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) const;
    ULONG SKF_GenRSAKeyPair(skf::HCONTAINER hContainer, ULONG ulBitsLen,
                            skf::RSAPUBLICKEYBLOB* pBlob) const;
    ULONG SKF_ImportRSAKeyPair(skf::HCONTAINER hContainer, ULONG ulSymAlgId,
                               const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                               const BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) const;
    ULONG SKF_ImportExtRSAKeyPair(skf::HCONTAINER hContainer, BOOL bSignFlag,
                                  const skf::RSAPRIVATEKEYBLOB* pPriKeyBlob) const;
    ULONG SKF_RSASignData(skf::HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                          BYTE* pbSignature, ULONG* pulSignLen) const;
    ULONG SKF_RSAVerify(skf::DEVHANDLE hDev, const skf::RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                        const BYTE* pbData, ULONG ulDataLen, const BYTE* pbSignature,
                        ULONG ulSignLen) const;
    ULONG SKF_PrvRsaKeyDecrypt(skf::HCONTAINER hContainer, ULONG ulKeySpec, const BYTE* pbIn,
                               ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) const;
    ULONG SKF_GenECCKeyPair(skf::HCONTAINER hContainer, ULONG ulAlgId,
                            skf::ECCPUBLICKEYBLOB* pBlob) const;
    ULONG SKF_ImportECCKeyPair(skf::HCONTAINER hContainer,
                               const skf::ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) const;
    ULONG SKF_ImportExtECCKeyPair(skf::HCONTAINER hContainer, BOOL bSignFlag,
                                  const skf::ECCPUBLICKEYBLOB* pPubKeyBlob,
                                  const skf::ECCPRIVATEKEYBLOB* pPriKeyBlob) const;
    ULONG SKF_ECCSignData(skf::HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                          skf::ECCSIGNATUREBLOB* pSignature) const;
    ULONG SKF_ECCVerify(skf::DEVHANDLE hDev, const skf::ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                        const BYTE* pbData, ULONG ulDataLen,
                        const skf::ECCSIGNATUREBLOB* pSignature) const;
    ULONG SKF_PrvKeyDecrypt(skf::HCONTAINER hContainer, ULONG ulKeySpec,
                            const skf::ECCCIPHERBLOB* pCipherText, BYTE* pbData,
                            ULONG* pulDataLen) const;
    ULONG SKF_ExportPublicKey(skf::HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                              ULONG* pulBlobLen) const;
    ULONG SKF_SetSymmKey(skf::DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgID,
                         skf::HKEYHANDLE* phKey) const;
    ULONG SKF_EncryptInit(skf::HKEYHANDLE hKey, skf::BLOCKCIPHERPARAM EncryptParam) const;
    ULONG SKF_Encrypt(skf::HKEYHANDLE hKey, const BYTE* pbData, ULONG ulDataLen,
                      BYTE* pbEncryptedData, ULONG* pulEncryptedLen) const;
    ULONG SKF_DecryptInit(skf::HKEYHANDLE hKey, skf::BLOCKCIPHERPARAM DecryptParam) const;
    ULONG SKF_Decrypt(skf::HKEYHANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                      BYTE* pbData, ULONG* pulDataLen) const;
    ULONG SKF_MacInit(skf::HKEYHANDLE hKey, const skf::BLOCKCIPHERPARAM* pMacParam,
                      skf::HKEYHANDLE* phMac) const;
    ULONG SKF_Mac(skf::HKEYHANDLE hMac, const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                  ULONG* pulMacLen) const;
    ULONG SKF_CloseHandle(skf::HKEYHANDLE hHandle) const;

  private:
    template <class Fn, class... Args>
    ULONG call(const char* name, Args... args) const;

    void* handle_ = nullptr;
};

}  // namespace velmora
