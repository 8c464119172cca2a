// The SKF result codes this software key answers, under their GM/T 0016 names, and
// the algorithm identifiers and rights values it understands. Kept apart from the
// system's generated code table so that the key stays an independent peer.
#pragma once

#include <cstdint>

namespace softkey {

using sar = uint32_t;

// The only success value. The tool's `check` treats any other value as a failure.
inline constexpr sar SAR_OK = 0;
// Every error code below shares the high part 0x0A000000 and differs in the low bits, so
// 0x0A000006 is SAR_INVALIDPARAMERR. The tool prints codes that have no name in this hexadecimal
// form.
inline constexpr sar SAR_FAIL = 0x0A000001;
inline constexpr sar SAR_UNKNOWNERR = 0x0A000002;
inline constexpr sar SAR_NOTSUPPORTYETERR = 0x0A000003;
inline constexpr sar SAR_FILEERR = 0x0A000004;
inline constexpr sar SAR_INVALIDHANDLEERR = 0x0A000005;
inline constexpr sar SAR_INVALIDPARAMERR = 0x0A000006;
inline constexpr sar SAR_READFILEERR = 0x0A000007;
inline constexpr sar SAR_WRITEFILEERR = 0x0A000008;
inline constexpr sar SAR_NAMELENERR = 0x0A000009;
inline constexpr sar SAR_KEYUSAGEERR = 0x0A00000A;
inline constexpr sar SAR_MODULUSLENERR = 0x0A00000B;
inline constexpr sar SAR_NOTINITIALIZEERR = 0x0A00000C;
inline constexpr sar SAR_OBJERR = 0x0A00000D;
inline constexpr sar SAR_MEMORYERR = 0x0A00000E;
inline constexpr sar SAR_INDATALENERR = 0x0A000010;
inline constexpr sar SAR_INDATAERR = 0x0A000011;
inline constexpr sar SAR_GENRANDERR = 0x0A000012;
inline constexpr sar SAR_GENRSAKEYERR = 0x0A000015;
inline constexpr sar SAR_RSAENCERR = 0x0A000018;
inline constexpr sar SAR_RSADECERR = 0x0A000019;
inline constexpr sar SAR_HASHNOTEQUALERR = 0x0A00001A;
inline constexpr sar SAR_KEYNOTFOUNTERR = 0x0A00001B;
inline constexpr sar SAR_CERTNOTFOUNTERR = 0x0A00001C;
inline constexpr sar SAR_DECRYPTPADERR = 0x0A00001E;
// Answered together with the needed length when an output buffer is given but is too small.
inline constexpr sar SAR_BUFFER_TOO_SMALL = 0x0A000020;
inline constexpr sar SAR_KEYINFOTYPEERR = 0x0A000021;
// Handles opened before the tool's remove-device answer this afterwards, and they keep answering
// it after insert-device.
inline constexpr sar SAR_DEVICE_REMOVED = 0x0A000023;
inline constexpr sar SAR_PIN_INCORRECT = 0x0A000024;
inline constexpr sar SAR_PIN_LOCKED = 0x0A000025;
inline constexpr sar SAR_PIN_INVALID = 0x0A000026;
inline constexpr sar SAR_PIN_LEN_RANGE = 0x0A000027;
inline constexpr sar SAR_USER_TYPE_INVALID = 0x0A00002A;
inline constexpr sar SAR_APPLICATION_NAME_INVALID = 0x0A00002B;
inline constexpr sar SAR_APPLICATION_EXISTS = 0x0A00002C;
inline constexpr sar SAR_USER_NOT_LOGGED_IN = 0x0A00002D;
inline constexpr sar SAR_APPLICATION_NOT_EXISTS = 0x0A00002E;
inline constexpr sar SAR_FILE_ALREADY_EXIST = 0x0A00002F;
inline constexpr sar SAR_NO_ROOM = 0x0A000030;
inline constexpr sar SAR_FILE_NOT_EXIST = 0x0A000031;
// The tool's create-container stops at container_manager::k_max_containers containers per
// application.
inline constexpr sar SAR_REACH_MAX_CONTAINER_COUNT = 0x0A000032;
inline constexpr sar SAR_SECURITY_STATE_UNSATISFIED = 0x0A000033;
inline constexpr sar SAR_OFFSET_BEYOND_FILE = 0x0A000034;
inline constexpr sar SAR_CONTAINER_NOT_EXIST = 0x0A000035;
inline constexpr sar SAR_CONTAINER_EXISTS = 0x0A000036;
inline constexpr sar SAR_DEVICE_AUTH_LOCKED = 0x0A000037;
// run_create_device reads only this answer from a load as "no such device". Any other failure
// leaves the device file untouched.
inline constexpr sar SAR_DEVICE_NOT_EXIST = 0x0A000039;

// GM/T 0006 algorithm identifiers.
inline constexpr uint32_t SGD_SM1_ECB = 0x101;
inline constexpr uint32_t SGD_SSF33_ECB = 0x201;
// The SM4 identifiers share 0x400 and set one mode bit in the low byte: 0x01 ECB, 0x02 CBC, 0x04
// CFB, 0x08 OFB and 0x10 MAC.
inline constexpr uint32_t SGD_SM4_ECB = 0x401;
inline constexpr uint32_t SGD_SM4_CBC = 0x402;
inline constexpr uint32_t SGD_SM4_CFB = 0x404;
inline constexpr uint32_t SGD_SM4_OFB = 0x408;
inline constexpr uint32_t SGD_SM4_MAC = 0x410;
inline constexpr uint32_t SGD_RSA = 0x00010000;
inline constexpr uint32_t SGD_SM2_1 = 0x00020100;
inline constexpr uint32_t SGD_SM2_3 = 0x00020400;
// Each hash identifier is a single bit of its own.
inline constexpr uint32_t SGD_SM3 = 0x1;
inline constexpr uint32_t SGD_SHA1 = 0x2;
inline constexpr uint32_t SGD_SHA256 = 0x4;

// Access rights of GM/T 0016: a bit per account; 0xFF is anyone, 0 is nobody.
inline constexpr uint32_t SECURE_NEVER_ACCOUNT = 0x00;
// The administrator and user bits are separate, so 0x11 grants both, and SECURE_ANYONE_ACCOUNT
// covers both as well. The tool's write-file defaults to 0xFF for reading and to
// SECURE_USER_ACCOUNT for writing.
inline constexpr uint32_t SECURE_ADM_ACCOUNT = 0x01;
inline constexpr uint32_t SECURE_USER_ACCOUNT = 0x10;
inline constexpr uint32_t SECURE_ANYONE_ACCOUNT = 0xFF;

// PIN types toward the interface.
inline constexpr uint32_t ADMIN_TYPE = 0;
// These are the ulPINType values that the PIN entry points take.
inline constexpr uint32_t USER_TYPE = 1;

// Container types reported by SKF_GetContainerType.
inline constexpr uint32_t CONTAINER_EMPTY = 0;
// show_device prints these three values as RSA, SM2 and empty.
inline constexpr uint32_t CONTAINER_RSA = 1;
inline constexpr uint32_t CONTAINER_ECC = 2;

// Device states reported by SKF_GetDevState.
inline constexpr uint32_t DEV_ABSENT_STATE = 0;
inline constexpr uint32_t DEV_PRESENT_STATE = 1;

}  // namespace softkey
