// Win32 error codes and HRESULTs of the Windows SDK that the system returns or
// passes through, under their SDK names.
#pragma once

#include <cstdint>

// Win32 error codes (GetLastError values).
inline constexpr uint32_t ERROR_SUCCESS = 0;
// Every Win32 code in this file is below 0x10000, so HRESULT_FROM_WIN32 keeps it whole:
// ERROR_INVALID_FUNCTION (1) becomes 0x80070001.
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
// There are two memory codes with different values. E_OUTOFMEMORY below is HRESULT_FROM_WIN32 of
// ERROR_OUTOFMEMORY (14, 0xE), not of this one. This one maps to 0x80070008.
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_CURRENT_DIRECTORY = 16;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PASSWORD = 86;
// 87 is 0x57, so HRESULT_FROM_WIN32 turns it into 0x80070057, which is the value of E_INVALIDARG.
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_NO_DATA = 232;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr uint32_t ERROR_CANCELLED = 1223;
inline constexpr uint32_t ERROR_RETRY = 1237;
inline constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;

// HRESULT_FROM_WIN32 as the SDK macro defines it: a value greater than 0 (read as
// signed) becomes (c & 0xFFFF) | 0x80070000; 0 and values with the top bit set stay.
constexpr uint32_t HRESULT_FROM_WIN32(uint32_t c) {
    // Read as signed, 0 and any value with the top bit set are not positive, so they come back
    // unchanged. An HRESULT passed in a second time therefore stays as it is: 0x80070057 returns
    // 0x80070057. A positive value keeps only its low 16 bits, so 0x12345 becomes 0x80072345, the
    // same result as 0x2345 would give.
    return static_cast<int32_t>(c) <= 0 ? c : ((c & 0x0000FFFFu) | 0x80070000u);
}

// HRESULTs.
inline constexpr uint32_t S_OK = 0;
// E_FAIL, E_NOTIMPL and E_POINTER have 0x8000 in their top half. They can never be results of
// HRESULT_FROM_WIN32, whose mapped values all begin with 0x8007.
inline constexpr uint32_t E_FAIL = 0x80004005u;
inline constexpr uint32_t E_NOTIMPL = 0x80004001u;
inline constexpr uint32_t E_POINTER = 0x80004003u;
// This equals HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY): 14 is 0xE, which gives 0x8007000E.
inline constexpr uint32_t E_OUTOFMEMORY = 0x8007000Eu;
inline constexpr uint32_t E_INVALIDARG = 0x80070057u;

// CryptoAPI and security codes.
inline constexpr uint32_t NTE_BAD_DATA = 0x80090005u;
// The values in this group are not in numeric order: 0x80090006 comes before 0x80090004. A new
// code must be checked against every line here, not only its neighbours, for a value already
// taken.
inline constexpr uint32_t NTE_BAD_SIGNATURE = 0x80090006u;
inline constexpr uint32_t NTE_BAD_LEN = 0x80090004u;
inline constexpr uint32_t NTE_BAD_HASH = 0x80090002u;
inline constexpr uint32_t NTE_BAD_KEY = 0x80090003u;
inline constexpr uint32_t NTE_BAD_ALGID = 0x80090008u;
inline constexpr uint32_t NTE_BAD_FLAGS = 0x80090009u;
inline constexpr uint32_t NTE_BAD_TYPE = 0x8009000Au;
inline constexpr uint32_t NTE_BAD_KEY_STATE = 0x8009000Bu;
inline constexpr uint32_t NTE_NO_KEY = 0x8009000Du;
inline constexpr uint32_t NTE_NO_MEMORY = 0x8009000Eu;
inline constexpr uint32_t NTE_EXISTS = 0x8009000Fu;
inline constexpr uint32_t NTE_PERM = 0x80090010u;
inline constexpr uint32_t NTE_NOT_FOUND = 0x80090011u;
inline constexpr uint32_t NTE_BAD_UID = 0x80090001u;
inline constexpr uint32_t NTE_BAD_KEYSET = 0x80090016u;
inline constexpr uint32_t NTE_PROV_TYPE_NOT_DEF = 0x80090017u;
inline constexpr uint32_t NTE_BAD_PROVIDER = 0x80090013u;
inline constexpr uint32_t NTE_BAD_PROV_TYPE = 0x80090014u;
inline constexpr uint32_t NTE_BAD_KEYSET_PARAM = 0x8009001Fu;
inline constexpr uint32_t NTE_KEYSET_NOT_DEF = 0x80090019u;
inline constexpr uint32_t NTE_FAIL = 0x80090020u;
inline constexpr uint32_t NTE_INVALID_PARAMETER = 0x80090027u;
inline constexpr uint32_t NTE_DECRYPTION_FAILURE = 0x8009002Cu;
// These codes have their own 0x8009 values, and none is a result of HRESULT_FROM_WIN32. They are
// returned as they stand.
inline constexpr uint32_t SEC_E_ENCRYPT_FAILURE = 0x80090329u;
inline constexpr uint32_t CRYPT_E_BAD_ENCODE = 0x80092002u;
inline constexpr uint32_t CRYPT_E_NOT_FOUND = 0x80092004u;
inline constexpr uint32_t CRYPT_E_EXISTS = 0x80092005u;
inline constexpr uint32_t CRYPT_E_NO_KEY_PROPERTY = 0x8009200Bu;
inline constexpr uint32_t CRYPT_E_NO_DECRYPT_CERT = 0x8009200Cu;

// Further Win32 codes of the file calls.
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
// These are plain Win32 codes like those at the top, grouped by topic rather than by value. They
// also fit within 16 bits for HRESULT_FROM_WIN32.
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;

// The registry's hives.
inline constexpr uint32_t ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr uint32_t ERROR_REGISTRY_IO_FAILED = 1016;

// Window manager, modules and resources.
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// CryptoAPI stores, service providers and the dialog manager.
inline constexpr uint32_t E_ACCESSDENIED = 0x80070005u;
// E_ACCESSDENIED, just above, equals HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED): 5 becomes
// 0x80070005.
inline constexpr uint32_t NTE_BAD_VER = 0x80090007u;
inline constexpr uint32_t NTE_BAD_HASH_STATE = 0x8009000Cu;
inline constexpr uint32_t NTE_PROV_TYPE_NO_MATCH = 0x8009001Bu;
inline constexpr uint32_t CRYPT_E_PENDING_CLOSE = 0x8009200Fu;
inline constexpr uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310Bu;
inline constexpr uint32_t ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Message tables.
inline constexpr uint32_t ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
inline constexpr uint32_t ERROR_INVALID_INDEX = 1413;
// Every code in this file is a uint32_t, the same type as result_code, so any of them can be
// returned directly as an operation's outcome.
inline constexpr uint32_t ERROR_CONTROL_ID_NOT_FOUND = 1421;
