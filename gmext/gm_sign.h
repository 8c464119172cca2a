// Signatures the system makes and checks in software, on every key and digest pair
// it meets. The stock library signs SM2 only with SM3 and refuses RSA with SM3, so:
// SM2 with SM3 goes through the library with the default identity; SM2 with any
// other digest is computed here on the library's EC arithmetic (GM/T 0003, Z and e
// with that digest); RSA with SM3 is PKCS#1 v1.5 over the SM3 DigestInfo; every other
// pair is the library's own EVP_DigestSign. SM2 signatures are DER (r, s).
#pragma once

#include <openssl/evp.h>

#include "gmext/bytes.h"

namespace velmora::gmext {

/// Signs `data` with the private `key` under digest `md`, routed as above.
/// Returns false on any failure (unknown pair, key without private part, library
/// refusal); `signature` is then empty.
bool digest_sign(EVP_PKEY* key, const EVP_MD* md, byte_view data, bytes& signature);

/// Verifies `signature` over `data`. Returns 1 valid, 0 invalid (wrong signature,
/// malformed encoding), -1 when the check could not be set up (no key or digest).
int digest_verify(EVP_PKEY* key, const EVP_MD* md, byte_view data, byte_view signature);

/// SM2 signature with the default identity under any digest, computed on the EC
/// arithmetic (used by digest_sign for digests other than SM3; with SM3 it gives
/// signatures the library accepts). The key must be an SM2 key (see as_sm2_key).
bool sm2_sign_ec(EVP_PKEY* key, const EVP_MD* md, byte_view data, bytes& signature);

/// Verification counterpart of sm2_sign_ec; answers as digest_verify.
int sm2_verify_ec(EVP_PKEY* key, const EVP_MD* md, byte_view data, byte_view signature);

/// DER DigestInfo { digest algorithm with NULL, digest } of `data` under `md`.
bool digest_info(const EVP_MD* md, byte_view data, bytes& der);

/// DER DigestInfo { digest algorithm with NULL, `digest` } of a digest already made
/// (a USB key signs it); false for a digest without an object identifier.
bool digest_info_of_digest(const EVP_MD* md, byte_view digest, bytes& der);

}  // namespace velmora::gmext
