// The SM2 user identity. The stock library gives SM2 contexts no identity at all,
// so a signature made without one verifies nowhere else; every SM2 signing or
// verifying context of the system gets `sm2_default_id` through these helpers.
// Also the Z value of GM/T 0003 for callers that digest themselves.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "gmext/bytes.h"

namespace velmora::gmext {

/// GM/T 0009 default user identity (16 ASCII bytes, ENTL = 128 bits).
inline constexpr char sm2_default_id[] = "1234567812345678";
inline constexpr size_t sm2_default_id_len = 16;

/// Puts `sm2_default_id` on a key context when its key is an SM2 key; a context of
/// any other key is left alone. Returns false only when setting the identity fails.
bool set_sm2_default_id(EVP_PKEY_CTX* pctx);

/// EVP_DigestSignInit with the identity set on the returned key context before
/// the first update. The digest may be null only for keys that need none.
/// Returns false when the library refuses the key or digest (the context is then
/// unusable).
bool digest_sign_init(EVP_MD_CTX* mctx, const EVP_MD* md, EVP_PKEY* key);

/// EVP_DigestVerifyInit counterpart of `digest_sign_init`.
bool digest_verify_init(EVP_MD_CTX* mctx, const EVP_MD* md, EVP_PKEY* key);

/// Z = H(ENTL || ID || a || b || xG || yG || xA || yA) of GM/T 0003 on the SM2 curve
/// for an SM2 key (public part enough), with any digest H. Returns false for a key
/// that is not on the SM2 curve or when a library call fails.
bool sm2_compute_z(EVP_PKEY* key, const EVP_MD* md, byte_view id, bytes& z);

/// H(Z || message) with the default identity: the digest an SM2 signature covers.
bool sm2_message_digest(EVP_PKEY* key, const EVP_MD* md, byte_view message, bytes& digest);

}  // namespace velmora::gmext
