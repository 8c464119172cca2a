// The GM/T 0016 "SKF" interface as the device layer calls it: the handle types, the
// algorithm and rights constants we use, every record that crosses the boundary to a
// vendor module (byte for byte as the module lays it out), and the C function types
// of the 53 entry points the system calls (49 of the GM/T 0016 set and the four
// vendor ones: SKF_ImportExtRSAKeyPair, SKF_ImportExtECCKeyPair, SKF_PrvRsaKeyDecrypt,
// SKF_PrvKeyDecrypt).
//
// Records are packed (no padding), little-endian, with 32-bit ULONG fields; big
// numbers are big-endian byte strings right-aligned in their fields. Handles are
// opaque pointer-sized values; null means "none". Input pointers are declared const
// where the module only reads them: the C calling convention does not see the
// difference, and callers need not cast away const.
#pragma once

#include <cstddef>

#include "platform/win/win_types.h"

namespace velmora::skf {

using DEVHANDLE = void*;
using HAPPLICATION = void*;
using HCONTAINER = void*;
// Session-key and MAC handles (HANDLE of win_types.h).
using HKEYHANDLE = HANDLE;

// GM/T 0006 algorithm identifiers used by the device layer.
inline constexpr ULONG SGD_SM1_ECB = 0x00000101;
// Each value is passed to the module as it stands; the SM4 modes share the 0x4xx range and differ
// only in the low byte, so a wrong constant selects another mode rather than failing to compile.
inline constexpr ULONG SGD_SSF33_ECB = 0x00000201;
inline constexpr ULONG SGD_SM4_ECB = 0x00000401;
inline constexpr ULONG SGD_SM4_CBC = 0x00000402;
inline constexpr ULONG SGD_SM4_CFB = 0x00000404;
inline constexpr ULONG SGD_SM4_OFB = 0x00000408;
inline constexpr ULONG SGD_SM4_MAC = 0x00000410;
// Written into RSAPUBLICKEYBLOB.AlgID by rsa_blob_from_key, so every RSA public record this layer
// builds carries it.
inline constexpr ULONG SGD_RSA = 0x00010000;
// The SM2 value is the ulAlgId argument of SKF_GenECCKeyPair in the function types below.
inline constexpr ULONG SGD_SM2_1 = 0x00020100;

// PIN types.
inline constexpr ULONG ADMIN_TYPE = 0;
// ADMIN_TYPE and USER_TYPE are the ulPINType argument of SKF_ChangePIN, SKF_GetPINInfo and
// SKF_VerifyPIN.
inline constexpr ULONG USER_TYPE = 1;

// Access rights (GM/T 0016).
inline constexpr ULONG SECURE_NEVER_ACCOUNT = 0x00;
// Rights values go into SKF_CreateFile's ulReadRights and ulWriteRights and come back in
// FILEATTRIBUTE, so a file's former rights can be handed back to SKF_CreateFile unchanged.
inline constexpr ULONG SECURE_ADM_ACCOUNT = 0x01;
// skf_file::write creates files with this as the write right, so only a logged-in user may replace
// them.
inline constexpr ULONG SECURE_USER_ACCOUNT = 0x10;
// Used as the read right of every file skf_file::write creates.
inline constexpr ULONG SECURE_ANYONE_ACCOUNT = 0xFF;

// Container types as SKF_GetContainerType reports them.
inline constexpr ULONG CONTAINER_TYPE_EMPTY = 0;
// CONTAINER_TYPE_EMPTY, CONTAINER_TYPE_RSA and CONTAINER_TYPE_ECC are compared with the ULONG that
// SKF_GetContainerType stores through pulContainerType.
inline constexpr ULONG CONTAINER_TYPE_RSA = 1;
inline constexpr ULONG CONTAINER_TYPE_ECC = 2;

// Key specifications of the two vendor decryption entry points.
inline constexpr ULONG KEY_SPEC_ENCRYPTION = 1;
// Passed as ulKeySpec to SKF_PrvRsaKeyDecrypt and SKF_PrvKeyDecrypt to choose which of the
// container's two keys decrypts.
inline constexpr ULONG KEY_SPEC_SIGNING = 2;

// Field widths.
inline constexpr size_t MAX_RSA_MODULUS_LEN = 256;
// Four big-endian bytes, so a public exponent above 2^32 - 1 cannot be stored; rsa_blob_from_key
// rejects such keys.
inline constexpr size_t MAX_RSA_EXPONENT_LEN = 4;
// 512 bits gives 64-byte coordinate fields; a 256-bit SM2 coordinate uses only the last 32 bytes.
inline constexpr size_t ECC_MAX_XCOORDINATE_BITS_LEN = 512;
inline constexpr size_t ECC_MAX_YCOORDINATE_BITS_LEN = 512;
inline constexpr size_t ECC_MAX_MODULUS_BITS_LEN = 512;
// Width of BLOCKCIPHERPARAM.IV; IVLen says how many of these 32 bytes count.
inline constexpr size_t MAX_IV_LEN = 32;

#pragma pack(push, 1)

// Two single bytes, so the record has no byte order to worry about.
struct VERSION {
    BYTE major;
    BYTE minor;
};

// Device information (294 bytes). Text fields are NUL-padded and carry no terminator
// when they fill their width.
struct DEVINFO {
    // The DEVINFO fields follow one another without padding; the offsets are pinned by the
    // assertions further down.
    VERSION Version;
    // Up to 64 characters with no terminator when full, so a reader must bound the copy by the
    // field width and not by strlen.
    char Manufacturer[64];
    char Issuer[64];
    char Label[32];
    char SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    // AlgSymCap, AlgAsymCap and AlgHashCap are filled by the module in SKF_GetDevInfo.
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    // TotalSpace and FreeSpace as the module reports them; they sit at offsets 214 and 218.
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    // Brings the record to exactly 294 bytes: 230 bytes of fields before it plus these 64.
    BYTE Reserved[64];
};

// Filled by SKF_GetFileInfo; skf_file reads FileSize before it allocates a read buffer, and reuses
// ReadRights and WriteRights when it puts a file back.
struct FILEATTRIBUTE {
    // The same NUL padding as the DEVINFO text fields: no terminator when the name fills all 32
    // bytes.
    char FileName[32];
    // A ULONG, so a file size is at most 2^32 - 1; skf_file further caps it at
    // k_max_device_file_size.
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
};

// Passed by value to SKF_EncryptInit and SKF_DecryptInit, by address to SKF_MacInit.
struct BLOCKCIPHERPARAM {
    // Only the first IVLen bytes are meaningful, e.g. 16 of the 32 for an SM4 IV.
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;  // 0 none, 1 PKCS#5
    // Last field at offset 40; the record is 44 bytes whether it is passed by value or through a
    // pointer.
    ULONG FeedBitLen;
};

// 268 bytes: AlgID and BitLen, then a 256-byte modulus and a 4-byte exponent.
struct RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    // Right-aligned: a 1024-bit modulus fills bytes 128 to 255 and leaves the first 128 zero,
    // which is why rsa_blob_to_der starts reading at 256 - (BitLen + 7) / 8.
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    // Big-endian, e.g. 65537 is stored as 00 01 00 01.
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
};

// Passed to SKF_ImportExtRSAKeyPair; the primes and CRT values take half the modulus width each.
struct RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    // 128 bytes each for Prime1, Prime2, their exponents and the coefficient, right-aligned like
    // the modulus.
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
};

// 132 bytes; an SM2 point has BitLen 256 and each coordinate in the last 32 bytes of its 64-byte
// field.
struct ECCPUBLICKEYBLOB {
    // Bits per coordinate, not per point: 256 for SM2, from which ecc_blob_to_der takes BitLen / 8
    // = 32 bytes of each field.
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
};

// Passed with a public record to SKF_ImportExtECCKeyPair.
struct ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    // The scalar, right-aligned in 64 bytes like the coordinates.
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
};

// r and s each right-aligned in 64 bytes; ecc_signature_to_der takes the last 32 bytes of each.
struct ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
};

// An SM2 ciphertext: C1 (X, Y), C3 (HASH) and CipherLen bytes of C2 starting at
// Cipher. As in GM/T 0016 the declaration holds one byte of C2; the record is always
// built in a larger zeroed area and C2 is written by offset (ecc_cipher_header_size).
struct ECCCIPHERBLOB {
    // C1's x; C1's y follows at offset 64, as the assertions check.
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    // C3, 32 bytes; skf_key_blobs.cpp asserts that this matches sm2_cipher_parts::c3.
    BYTE HASH[32];
    // Little-endian count of the C2 bytes that follow at offset 164.
    ULONG CipherLen;
    // sizeof counts this one byte, so sizeof(ECCCIPHERBLOB) is 165; code that needs the offset of
    // C2 uses ecc_cipher_header_size instead.
    BYTE Cipher[1];
};

// An encryption key pair enveloped to the container's signing key; the cipher record
// at the end carries its C2 beyond the declared byte, like ECCCIPHERBLOB.
struct ENVELOPEDKEYBLOB {
    // make_enveloped_key writes 1 here.
    ULONG Version;
    // The symmetric algorithm the private key in cbEncryptedPriKey is encrypted with.
    ULONG ulSymmAlgID;
    // make_enveloped_key copies the public key's BitLen into this field.
    ULONG ulBits;
    // 64 bytes of encrypted private key; make_enveloped_key places shorter input at the start of
    // the field and rejects longer input.
    BYTE cbEncryptedPriKey[64];
    // At offset 76 = 12 + 64, a whole 132-byte ECCPUBLICKEYBLOB.
    ECCPUBLICKEYBLOB PubKey;
    // Starts at 208 = 76 + 132; its C2 runs past the declared end of the struct, so the full blob
    // is larger than sizeof.
    ECCCIPHERBLOB ECCCipherBlob;
};

#pragma pack(pop)

// Bytes of an ECCCIPHERBLOB before its C2.
inline constexpr size_t ecc_cipher_header_size = 164;
// Bytes of an ENVELOPEDKEYBLOB before its cipher record.
inline constexpr size_t enveloped_key_header_size = 208;

// These assertions stop the build if packing is lost or a width changes; each offset is the sum of
// the widths before it.
static_assert(sizeof(VERSION) == 2);
static_assert(offsetof(VERSION, major) == 0 && offsetof(VERSION, minor) == 1);

// 294 = 2 + 64 + 64 + 32 + 32 + 2 + 2 + 8 * 4 + 64.
static_assert(sizeof(DEVINFO) == 294);
static_assert(offsetof(DEVINFO, Version) == 0);
static_assert(offsetof(DEVINFO, Manufacturer) == 2);
static_assert(offsetof(DEVINFO, Issuer) == 66);
static_assert(offsetof(DEVINFO, Label) == 130);
static_assert(offsetof(DEVINFO, SerialNumber) == 162);
static_assert(offsetof(DEVINFO, HWVersion) == 194);
static_assert(offsetof(DEVINFO, FirmwareVersion) == 196);
static_assert(offsetof(DEVINFO, AlgSymCap) == 198);
static_assert(offsetof(DEVINFO, AlgAsymCap) == 202);
static_assert(offsetof(DEVINFO, AlgHashCap) == 206);
static_assert(offsetof(DEVINFO, DevAuthAlgId) == 210);
static_assert(offsetof(DEVINFO, TotalSpace) == 214);
static_assert(offsetof(DEVINFO, FreeSpace) == 218);
static_assert(offsetof(DEVINFO, MaxECCBufferSize) == 222);
static_assert(offsetof(DEVINFO, MaxBufferSize) == 226);
static_assert(offsetof(DEVINFO, Reserved) == 230);

// 44 = 32 bytes of name + 3 * 4 bytes of ULONG.
static_assert(sizeof(FILEATTRIBUTE) == 44);
static_assert(offsetof(FILEATTRIBUTE, FileName) == 0);
static_assert(offsetof(FILEATTRIBUTE, FileSize) == 32);
static_assert(offsetof(FILEATTRIBUTE, ReadRights) == 36);
static_assert(offsetof(FILEATTRIBUTE, WriteRights) == 40);

// 44 = 32 bytes of IV + 3 * 4, the same size as FILEATTRIBUTE.
static_assert(sizeof(BLOCKCIPHERPARAM) == 44);
static_assert(offsetof(BLOCKCIPHERPARAM, IV) == 0);
static_assert(offsetof(BLOCKCIPHERPARAM, IVLen) == 32);
static_assert(offsetof(BLOCKCIPHERPARAM, PaddingType) == 36);
static_assert(offsetof(BLOCKCIPHERPARAM, FeedBitLen) == 40);

// 268 = 4 + 4 + 256 + 4.
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268);
static_assert(offsetof(RSAPUBLICKEYBLOB, AlgID) == 0);
static_assert(offsetof(RSAPUBLICKEYBLOB, BitLen) == 4);
static_assert(offsetof(RSAPUBLICKEYBLOB, Modulus) == 8);
static_assert(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264);

// 1164 = 8 + 256 + 4 + 256 + 5 * 128.
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164);
static_assert(offsetof(RSAPRIVATEKEYBLOB, AlgID) == 0);
static_assert(offsetof(RSAPRIVATEKEYBLOB, BitLen) == 4);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Modulus) == 8);
static_assert(offsetof(RSAPRIVATEKEYBLOB, PublicExponent) == 264);
static_assert(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime2) == 652);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) == 780);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent) == 908);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036);

// 132 = 4 + 64 + 64.
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132);
static_assert(offsetof(ECCPUBLICKEYBLOB, BitLen) == 0);
static_assert(offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4);
static_assert(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68);

static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68);
static_assert(offsetof(ECCPRIVATEKEYBLOB, BitLen) == 0);
static_assert(offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == 4);

static_assert(sizeof(ECCSIGNATUREBLOB) == 128);
static_assert(offsetof(ECCSIGNATUREBLOB, r) == 0);
static_assert(offsetof(ECCSIGNATUREBLOB, s) == 64);

// 165 = a 164-byte header (64 + 64 + 32 + 4) plus the declared byte of C2.
static_assert(sizeof(ECCCIPHERBLOB) == ecc_cipher_header_size + 1);
static_assert(offsetof(ECCCIPHERBLOB, XCoordinate) == 0);
static_assert(offsetof(ECCCIPHERBLOB, YCoordinate) == 64);
static_assert(offsetof(ECCCIPHERBLOB, HASH) == 128);
static_assert(offsetof(ECCCIPHERBLOB, CipherLen) == 160);
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == ecc_cipher_header_size);

// 373 = 208 + 165; the true size of a filled blob is 208 + 164 + CipherLen.
static_assert(sizeof(ENVELOPEDKEYBLOB) == enveloped_key_header_size + sizeof(ECCCIPHERBLOB));
static_assert(offsetof(ENVELOPEDKEYBLOB, Version) == 0);
static_assert(offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID) == 4);
static_assert(offsetof(ENVELOPEDKEYBLOB, ulBits) == 8);
static_assert(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12);
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76);
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == enveloped_key_header_size);

// Every layout above assumes 4-byte ULONG, BOOL and DWORD; a platform type definition with 8 bytes
// would move every offset.
static_assert(sizeof(ULONG) == 4 && sizeof(BOOL) == 4 && sizeof(DWORD) == 4);
// Handles travel as pointer-sized values, so they are 8 bytes on a 64-bit build and are never part
// of a packed record.
static_assert(sizeof(DEVHANDLE) == sizeof(void*) && sizeof(HKEYHANDLE) == sizeof(void*));

// C function types of the entry points, in the order of GM/T 0016 (the vendor ones
// beside their standard neighbours). Arguments as the module takes them.
extern "C" {
using fn_SKF_EnumDev = ULONG (*)(BOOL bPresent, char* szNameList, ULONG* pulSize);
using fn_SKF_ConnectDev = ULONG (*)(const char* szName, DEVHANDLE* phDev);
using fn_SKF_DisConnectDev = ULONG (*)(DEVHANDLE hDev);
using fn_SKF_GetDevState = ULONG (*)(const char* szDevName, ULONG* pulDevState);
using fn_SKF_SetLabel = ULONG (*)(DEVHANDLE hDev, const char* szLabel);
using fn_SKF_GetDevInfo = ULONG (*)(DEVHANDLE hDev, DEVINFO* pDevInfo);
using fn_SKF_DevAuth = ULONG (*)(DEVHANDLE hDev, const BYTE* pbAuthData, ULONG ulLen);
using fn_SKF_ChangePIN = ULONG (*)(HAPPLICATION hApplication, ULONG ulPINType, const char* szOldPin,
                                   const char* szNewPin, ULONG* pulRetryCount);
using fn_SKF_GetPINInfo = ULONG (*)(HAPPLICATION hApplication, ULONG ulPINType,
                                    ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                    BOOL* pbDefaultPin);
using fn_SKF_VerifyPIN = ULONG (*)(HAPPLICATION hApplication, ULONG ulPINType, const char* szPIN,
                                   ULONG* pulRetryCount);
using fn_SKF_UnblockPIN = ULONG (*)(HAPPLICATION hApplication, const char* szAdminPIN,
                                    const char* szNewUserPIN, ULONG* pulRetryCount);
using fn_SKF_ClearSecureState = ULONG (*)(HAPPLICATION hApplication);
using fn_SKF_CreateApplication = ULONG (*)(DEVHANDLE hDev, const char* szAppName,
                                           const char* szAdminPin, DWORD dwAdminPinRetryCount,
                                           const char* szUserPin, DWORD dwUserPinRetryCount,
                                           DWORD dwCreateFileRights, HAPPLICATION* phApplication);
using fn_SKF_EnumApplication = ULONG (*)(DEVHANDLE hDev, char* szAppName, ULONG* pulSize);
using fn_SKF_DeleteApplication = ULONG (*)(DEVHANDLE hDev, const char* szAppName);
using fn_SKF_OpenApplication = ULONG (*)(DEVHANDLE hDev, const char* szAppName,
                                         HAPPLICATION* phApplication);
using fn_SKF_CloseApplication = ULONG (*)(HAPPLICATION hApplication);
using fn_SKF_CreateFile = ULONG (*)(HAPPLICATION hApplication, const char* szFileName,
                                    ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights);
using fn_SKF_DeleteFile = ULONG (*)(HAPPLICATION hApplication, const char* szFileName);
using fn_SKF_EnumFiles = ULONG (*)(HAPPLICATION hApplication, char* szFileList, ULONG* pulSize);
using fn_SKF_GetFileInfo = ULONG (*)(HAPPLICATION hApplication, const char* szFileName,
                                     FILEATTRIBUTE* pFileInfo);
using fn_SKF_ReadFile = ULONG (*)(HAPPLICATION hApplication, const char* szFileName, ULONG ulOffset,
                                  ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
using fn_SKF_WriteFile = ULONG (*)(HAPPLICATION hApplication, const char* szFileName,
                                   ULONG ulOffset, const BYTE* pbData, ULONG ulSize);
using fn_SKF_CreateContainer = ULONG (*)(HAPPLICATION hApplication, const char* szContainerName,
                                         HCONTAINER* phContainer);
using fn_SKF_DeleteContainer = ULONG (*)(HAPPLICATION hApplication, const char* szContainerName);
using fn_SKF_OpenContainer = ULONG (*)(HAPPLICATION hApplication, const char* szContainerName,
                                       HCONTAINER* phContainer);
using fn_SKF_CloseContainer = ULONG (*)(HCONTAINER hContainer);
using fn_SKF_EnumContainer = ULONG (*)(HAPPLICATION hApplication, char* szContainerName,
                                       ULONG* pulSize);
using fn_SKF_GetContainerType = ULONG (*)(HCONTAINER hContainer, ULONG* pulContainerType);
using fn_SKF_ImportCertificate = ULONG (*)(HCONTAINER hContainer, BOOL bSignFlag,
                                           const BYTE* pbCert, ULONG ulCertLen);
using fn_SKF_ExportCertificate = ULONG (*)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                           ULONG* pulCertLen);
using fn_SKF_GenRandom = ULONG (*)(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
using fn_SKF_GenRSAKeyPair = ULONG (*)(HCONTAINER hContainer, ULONG ulBitsLen,
                                       RSAPUBLICKEYBLOB* pBlob);
using fn_SKF_ImportRSAKeyPair = ULONG (*)(HCONTAINER hContainer, ULONG ulSymAlgId,
                                          const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                          const BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
using fn_SKF_ImportExtRSAKeyPair = ULONG (*)(HCONTAINER hContainer, BOOL bSignFlag,
                                             const RSAPRIVATEKEYBLOB* pPriKeyBlob);
using fn_SKF_RSASignData = ULONG (*)(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                                     BYTE* pbSignature, ULONG* pulSignLen);
using fn_SKF_RSAVerify = ULONG (*)(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                   const BYTE* pbData, ULONG ulDataLen, const BYTE* pbSignature,
                                   ULONG ulSignLen);
using fn_SKF_PrvRsaKeyDecrypt = ULONG (*)(HCONTAINER hContainer, ULONG ulKeySpec, const BYTE* pbIn,
                                          ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
using fn_SKF_GenECCKeyPair = ULONG (*)(HCONTAINER hContainer, ULONG ulAlgId,
                                       ECCPUBLICKEYBLOB* pBlob);
using fn_SKF_ImportECCKeyPair = ULONG (*)(HCONTAINER hContainer,
                                          const ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
using fn_SKF_ImportExtECCKeyPair = ULONG (*)(HCONTAINER hContainer, BOOL bSignFlag,
                                             const ECCPUBLICKEYBLOB* pPubKeyBlob,
                                             const ECCPRIVATEKEYBLOB* pPriKeyBlob);
using fn_SKF_ECCSignData = ULONG (*)(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                                     ECCSIGNATUREBLOB* pSignature);
using fn_SKF_ECCVerify = ULONG (*)(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                   const BYTE* pbData, ULONG ulDataLen,
                                   const ECCSIGNATUREBLOB* pSignature);
using fn_SKF_PrvKeyDecrypt = ULONG (*)(HCONTAINER hContainer, ULONG ulKeySpec,
                                       const ECCCIPHERBLOB* pCipherText, BYTE* pbData,
                                       ULONG* pulDataLen);
using fn_SKF_ExportPublicKey = ULONG (*)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                         ULONG* pulBlobLen);
using fn_SKF_SetSymmKey = ULONG (*)(DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgID,
                                    HKEYHANDLE* phKey);
using fn_SKF_EncryptInit = ULONG (*)(HKEYHANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
using fn_SKF_Encrypt = ULONG (*)(HKEYHANDLE hKey, const BYTE* pbData, ULONG ulDataLen,
                                 BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
using fn_SKF_DecryptInit = ULONG (*)(HKEYHANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
using fn_SKF_Decrypt = ULONG (*)(HKEYHANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                 BYTE* pbData, ULONG* pulDataLen);
using fn_SKF_MacInit = ULONG (*)(HKEYHANDLE hKey, const BLOCKCIPHERPARAM* pMacParam,
                                 HKEYHANDLE* phMac);
using fn_SKF_Mac = ULONG (*)(HKEYHANDLE hMac, const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                             ULONG* pulMacLen);
using fn_SKF_CloseHandle = ULONG (*)(HKEYHANDLE hHandle);
}

}  // namespace velmora::skf
