// The entry points the software key exports: the GM/T 0016 function set the system
// calls and the four vendor ones (SKF_ImportExtRSAKeyPair, SKF_ImportExtECCKeyPair,
// SKF_PrvRsaKeyDecrypt, SKF_PrvKeyDecrypt), with the standard's signatures. Every
// entry point answers an SKF code (0 success) and catches everything. Size-query
// convention: an output buffer given as null answers SAR_OK with the needed length;
// a buffer too small answers SAR_BUFFER_TOO_SMALL with the needed length.
#pragma once

#include "tools/softkey/skf_records.h"

// This GCC/Clang attribute keeps these symbols visible from the shared library even when the build
// hides symbols by default, so a loader can find them by name.
#define SKF_EXPORT __attribute__((visibility("default")))

extern "C" {

// szNameList follows the standard's multi-string form: names are separated by NUL and the list is
// closed by an extra NUL. With bPresent true, only present devices are listed.
// SKF_EnumApplication, SKF_EnumContainer and SKF_EnumFiles fill their lists the same way.
SKF_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
SKF_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
SKF_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev);
SKF_EXPORT ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
SKF_EXPORT ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
SKF_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
// Devices made by the tool's create-device without --no-dev-auth hold a 16-byte auth key and
// refuse application management until this call succeeds.
SKF_EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
// pulRetryCount reports the tries left after a wrong PIN.
SKF_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                               LPSTR szNewPin, ULONG* pulRetryCount);
SKF_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
SKF_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                               ULONG* pulRetryCount);
// The administrator PIN authorizes setting a new user PIN, which also releases a user PIN that has
// locked.
SKF_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                ULONG* pulRetryCount);
SKF_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApplication);
// The two retry counts start the PIN counters. dwCreateFileRights is a rights value as in
// sar_codes.h and decides which accounts may later call SKF_CreateFile.
SKF_EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                       DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                       DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                       HAPPLICATION* phApplication);
SKF_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
SKF_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
SKF_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication);
// ulReadRights and ulWriteRights use the same account bits, and FILEATTRIBUTE from SKF_GetFileInfo
// carries them back.
SKF_EXPORT ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                ULONG ulReadRights, ULONG ulWriteRights);
SKF_EXPORT ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
SKF_EXPORT ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
SKF_EXPORT ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                 FILEATTRIBUTE* pFileInfo);
SKF_EXPORT ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                              ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
SKF_EXPORT ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                               BYTE* pbData, ULONG ulSize);
SKF_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                     HCONTAINER* phContainer);
SKF_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                   HCONTAINER* phContainer);
SKF_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer);
SKF_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                   ULONG* pulSize);
SKF_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
SKF_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                       ULONG ulCertLen);
SKF_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                       ULONG* pulCertLen);
SKF_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
// The public blob's Modulus field holds 256 bytes, so 2048 bits at most. A 1024-bit modulus sits
// right-aligned in the last 128 bytes, after 128 zero bytes.
SKF_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
SKF_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                      ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                      ULONG ulEncryptedDataLen);
// Vendor call that takes a plaintext private key record. bSignFlag picks the signing slot when
// true and the encryption slot when false, as the tool's sign|enc argument does.
SKF_EXPORT ULONG SKF_ImportExtRSAKeyPair(HCONTAINER hContainer, BOOL bSignFlag,
                                         RSAPRIVATEKEYBLOB* pBlob);
SKF_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                 BYTE* pbSignature, ULONG* pulSignLen);
SKF_EXPORT ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                               ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
SKF_EXPORT ULONG SKF_PrvRsaKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, BYTE* pbInData,
                                      ULONG ulInDataLen, BYTE* pbOutData, ULONG* pulOutDataLen);
// ulAlgId names one of the SGD_SM2 identifiers from sar_codes.h.
SKF_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
SKF_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
SKF_EXPORT ULONG SKF_ImportExtECCKeyPair(HCONTAINER hContainer, BOOL bSignFlag,
                                         ECCPUBLICKEYBLOB* pPubBlob, ECCPRIVATEKEYBLOB* pPriBlob);
// r and s are big-endian and right-aligned in their 64-byte fields, so a 32-byte SM2 value fills
// bytes 32 to 63 of each.
SKF_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                 ECCSIGNATUREBLOB* pSignature);
SKF_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                               ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
// pCipherText has a variable length: 164 fixed bytes, then CipherLen bytes of ciphertext. For
// example, 16 bytes of ciphertext make a 180-byte record.
SKF_EXPORT ULONG SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec,
                                   ECCCIPHERBLOB* pCipherText, BYTE* pbData, ULONG* pulDataLen);
// Takes a byte buffer rather than a typed record, sized by the size-query convention. The public
// key records it can carry are 268 bytes for RSA and 132 for ECC.
SKF_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                     ULONG* pulBlobLen);
SKF_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
// The parameter record is passed by value here and in SKF_DecryptInit, but SKF_MacInit takes it by
// pointer.
SKF_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
SKF_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                             ULONG* pulEncryptedLen);
SKF_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                             ULONG* pulDataLen);
// The MAC gets its own handle in phMac, separate from the key handle it was started from.
SKF_EXPORT ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
SKF_EXPORT ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                         ULONG* pulMacLen);
// Releases HANDLE values such as those from SKF_SetSymmKey and SKF_MacInit. Devices, applications
// and containers close through SKF_DisConnectDev, SKF_CloseApplication and SKF_CloseContainer.
SKF_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle);

}  // extern "C"
