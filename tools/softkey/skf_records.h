// The records and handle types of the GM/T 0016 SKF interface as this software key
// lays them out. They are declared here on purpose, apart from the device layer's own
// header: the key parses the bytes by itself, so a layout fault on either side shows
// up in the tests instead of being mirrored. Every record is packed, little-endian,
// with 32-bit ULONG fields; big numbers are big-endian and right-aligned in their
// fields. The static_asserts pin every size and offset.
#pragma once

#include <cstddef>

#include "platform/win/win_types.h"

using DEVHANDLE = void*;
using HAPPLICATION = void*;
using HCONTAINER = void*;

#pragma pack(push, 1)

struct VERSION {
    BYTE major;
    BYTE minor;
};

struct DEVINFO {
    VERSION Version;
    char Manufacturer[64];
    char Issuer[64];
    char Label[32];
    char SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
};

struct FILEATTRIBUTE {
    char FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
};

struct BLOCKCIPHERPARAM {
    BYTE IV[32];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
};

struct RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[256];
    BYTE PublicExponent[4];
};

struct RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[256];
    BYTE PublicExponent[4];
    BYTE PrivateExponent[256];
    BYTE Prime1[128];
    BYTE Prime2[128];
    BYTE Prime1Exponent[128];
    BYTE Prime2Exponent[128];
    BYTE Coefficient[128];
};

struct ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[64];
    BYTE YCoordinate[64];
};

struct ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[64];
};

struct ECCSIGNATUREBLOB {
    BYTE r[64];
    BYTE s[64];
};

// The ciphertext C2 follows the fixed part; CipherLen bytes of it belong to the record.
struct ECCCIPHERBLOB {
    BYTE XCoordinate[64];
    BYTE YCoordinate[64];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
};

struct ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
};

#pragma pack(pop)

// Size of the fixed part of an ECCCIPHERBLOB, before its ciphertext.
inline constexpr size_t k_ecc_cipher_header = 164;
// Size of the fixed part of an ENVELOPEDKEYBLOB, before its cipher record's ciphertext.
inline constexpr size_t k_enveloped_header = 208 + k_ecc_cipher_header;

static_assert(sizeof(VERSION) == 2);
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

static_assert(sizeof(FILEATTRIBUTE) == 44);
static_assert(offsetof(FILEATTRIBUTE, FileSize) == 32);
static_assert(offsetof(FILEATTRIBUTE, ReadRights) == 36);
static_assert(offsetof(FILEATTRIBUTE, WriteRights) == 40);

static_assert(sizeof(BLOCKCIPHERPARAM) == 44);
static_assert(offsetof(BLOCKCIPHERPARAM, IVLen) == 32);
static_assert(offsetof(BLOCKCIPHERPARAM, PaddingType) == 36);
static_assert(offsetof(BLOCKCIPHERPARAM, FeedBitLen) == 40);

static_assert(sizeof(RSAPUBLICKEYBLOB) == 268);
static_assert(offsetof(RSAPUBLICKEYBLOB, BitLen) == 4);
static_assert(offsetof(RSAPUBLICKEYBLOB, Modulus) == 8);
static_assert(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264);

static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164);
static_assert(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime2) == 652);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) == 780);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent) == 908);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036);

static_assert(sizeof(ECCPUBLICKEYBLOB) == 132);
static_assert(offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4);
static_assert(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68);

static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68);
static_assert(offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == 4);

static_assert(sizeof(ECCSIGNATUREBLOB) == 128);
static_assert(offsetof(ECCSIGNATUREBLOB, s) == 64);

static_assert(offsetof(ECCCIPHERBLOB, YCoordinate) == 64);
static_assert(offsetof(ECCCIPHERBLOB, HASH) == 128);
static_assert(offsetof(ECCCIPHERBLOB, CipherLen) == 160);
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == k_ecc_cipher_header);

static_assert(offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID) == 4);
static_assert(offsetof(ENVELOPEDKEYBLOB, ulBits) == 8);
static_assert(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12);
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76);
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208);

static_assert(sizeof(void*) == sizeof(DEVHANDLE));
