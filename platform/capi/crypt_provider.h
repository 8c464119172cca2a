// Cryptographic service providers (the advapi32 subset the system uses), over the
// installed-provider list (provider_registry.h) and key containers kept as PKCS#8
// files (key_container.h). Every provider is served by the software RSA engine on
// OpenSSL: PKCS#1 v1.5 signatures with SHA-1/SHA-2, RSA key exchange, RC4 and 3DES
// session keys. Byte orders are those of Windows: signatures come out little-endian,
// SIMPLEBLOBs and RSA ciphertexts go in little-endian.
//
// Handles are numbers from a table, so a stale or foreign handle is refused with an
// error instead of being followed. Every failure answers FALSE and sets the thread's
// last error to the code given with each call.
#pragma once

#include "platform/capi/capi_types.h"

// Opens a key container of a provider. pszProvider NULL selects the default
// provider of the type; pszContainer NULL the user's default container (the login
// name). Flags: 0 (open an existing container), CRYPT_NEWKEYSET (create),
// CRYPT_DELETEKEYSET (delete; *phProv is set to 0), CRYPT_VERIFYCONTEXT (no
// container: hashing and public-key work only), CRYPT_SILENT (accepted).
// Errors: NTE_KEYSET_NOT_DEF (no such provider installed), NTE_PROV_TYPE_NO_MATCH
// (provider of another type), NTE_BAD_KEYSET (container missing), NTE_EXISTS
// (container exists with CRYPT_NEWKEYSET), NTE_BAD_KEYSET_PARAM (empty or too long
// container name), NTE_BAD_FLAGS (CRYPT_MACHINE_KEYSET or unknown flags),
// ERROR_INVALID_PARAMETER (phProv NULL), NTE_FAIL (the container folder cannot be
// written).
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider,
                          DWORD dwProvType, DWORD dwFlags);

// Adds a reference to a provider handle. NTE_BAD_UID, NTE_BAD_FLAGS.
BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);

// Drops a reference; the handle ends with its last one. dwFlags must be 0
// (NTE_BAD_FLAGS). NTE_BAD_UID for an unknown handle.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

// Makes a key pair in the container (AT_KEYEXCHANGE/CALG_RSA_KEYX or
// AT_SIGNATURE/CALG_RSA_SIGN), replacing the one there; the modulus length in bits
// is the upper 16 bits of dwFlags (0: 2048). The key is written at once.
// Errors: NTE_BAD_UID, NTE_BAD_ALGID, NTE_BAD_FLAGS (length outside 512..16384 or
// not a multiple of 8), NTE_BAD_KEYSET (verify context), NTE_FAIL.
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);

// The container's key of a key specification. NTE_BAD_UID, NTE_BAD_KEY (key spec
// other than 1 or 2), NTE_NO_KEY (no such key, or a verify context).
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);

// A hash object: CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512.
// Errors: NTE_BAD_UID, NTE_BAD_ALGID (any other algorithm, 0 included), NTE_BAD_KEY
// (a key given for an algorithm without one), NTE_BAD_FLAGS, ERROR_INVALID_PARAMETER.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash);

// Adds data. NTE_BAD_HASH (unknown handle), NTE_BAD_HASH_STATE (the value has been
// read or signed), NTE_BAD_FLAGS, ERROR_INVALID_PARAMETER (NULL data with a length).
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);

// HP_ALGID, HP_HASHSIZE (4-byte values) and HP_HASHVAL (finishes the hash).
// pbData NULL: size query. Short buffer: ERROR_MORE_DATA with the size.
// NTE_BAD_HASH, NTE_BAD_TYPE (other parameter), NTE_BAD_FLAGS.
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);

// Signs the hash with the container's key of dwKeySpec: PKCS#1 v1.5 over the
// DigestInfo (over the bare hash with CRYPT_NOHASHOID), written LITTLE-ENDIAN (the
// PKCS#1 octet string reversed), as Windows does. szDescription is ignored.
// pbSignature NULL: *pdwSigLen receives the size, TRUE. A buffer shorter than the
// modulus: *pdwSigLen receives the size, FALSE with ERROR_MORE_DATA. The hash is
// finished afterwards (more data: NTE_BAD_HASH_STATE); it may be signed again.
// Errors: NTE_BAD_HASH, NTE_BAD_ALGID (key spec other than 1 or 2), NTE_NO_KEY,
// NTE_BAD_FLAGS, ERROR_INVALID_PARAMETER (pdwSigLen NULL), NTE_FAIL.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen);

// Imports a SIMPLEBLOB: BLOBHEADER {SIMPLEBLOB, 2, 0, CALG_RC4 | CALG_3DES |
// CALG_3DES_112}, the wrapping algorithm CALG_RSA_KEYX, then the session key
// encrypted with PKCS#1 v1.5 under the exchange key, LITTLE-ENDIAN (modulus length).
// hPubKey is the key to unwrap with (0: the container's exchange key).
// Errors: NTE_BAD_UID, NTE_BAD_TYPE (another blob type), NTE_BAD_VER, NTE_BAD_ALGID
// (session or wrapping algorithm), NTE_BAD_KEY (hPubKey not a private RSA key),
// NTE_NO_KEY, NTE_BAD_DATA (length, padding, session-key length), NTE_BAD_FLAGS.
// Flags: CRYPT_EXPORTABLE, CRYPT_NO_SALT (accepted), CRYPT_OAEP (the session key
// was wrapped with OAEP padding).
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                    DWORD dwFlags, HCRYPTKEY* phKey);

// KP_IV (block length bytes; resets the cipher's chaining state) and KP_MODE
// (CRYPT_MODE_CBC, CRYPT_MODE_ECB) of a block-cipher session key.
// Errors: NTE_BAD_KEY (unknown handle), NTE_BAD_TYPE (other parameter, or a stream or
// RSA key), NTE_BAD_DATA (unknown mode), NTE_BAD_FLAGS, ERROR_INVALID_PARAMETER.
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

// KP_ALGID, KP_KEYLEN (bits), KP_BLOCKLEN (bits; 0 for stream and RSA keys),
// KP_IV, KP_MODE. Size query and ERROR_MORE_DATA as for CryptGetHashParam.
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD dwFlags);

// Decrypts in place. Session keys: block ciphers need whole blocks; the Final call
// checks and removes the PKCS#5 padding and resets the chaining state to the IV set
// last; RC4 runs on until Final. A private RSA key decrypts one little-endian
// PKCS#1 v1.5 block (Final must be TRUE). *pdwDataLen: in, the data length; out,
// the plaintext length. With hHash, the plaintext is also hashed.
// CRYPT_OAEP selects OAEP (SHA-1) padding for an RSA key.
// Errors: NTE_BAD_KEY, NTE_BAD_HASH, NTE_BAD_DATA (not whole blocks, padding, RSA
// block), NTE_BAD_FLAGS, ERROR_INVALID_PARAMETER.
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen);

// Releases a key handle (the container's key stays). NTE_BAD_KEY for an unknown one.
BOOL CryptDestroyKey(HCRYPTKEY hKey);
// Releases a hash handle. NTE_BAD_HASH for an unknown one.
BOOL CryptDestroyHash(HCRYPTHASH hHash);

// Names the installed provider of index dwIndex (order: by name, without regard to
// letter case, as Windows enumerates its registry). pszProvName NULL: *pcbProvName
// receives the size with the terminator. A short buffer: FALSE with ERROR_MORE_DATA
// and the size. Past the end: ERROR_NO_MORE_ITEMS. pdwReserved must be NULL and
// dwFlags 0 (ERROR_INVALID_PARAMETER, NTE_BAD_FLAGS).
BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPSTR pszProvName, DWORD* pcbProvName);
