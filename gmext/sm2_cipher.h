// SM2 public-key encryption (GM/T 0003 part 4) with SM3, as the library provides it:
// the ciphertext is the DER SEQUENCE { C1 x, C1 y, C3 hash, C2 }. Used for session
// keys wrapped to an SM2 key (envelopes, key import into a container).
#pragma once

#include <openssl/evp.h>

#include "gmext/bytes.h"

namespace velmora::gmext {

/// Encrypts `plain` to an SM2 public key. False for a key that is not an SM2 key or
/// when encryption fails; `ciphertext` is then empty.
bool sm2_encrypt(EVP_PKEY* key, byte_view plain, bytes& ciphertext);

/// Decrypts a DER SM2 ciphertext with an SM2 private key. False when the key is not an
/// SM2 private key or the ciphertext does not decrypt (C3 mismatch, bad encoding).
bool sm2_decrypt(EVP_PKEY* key, byte_view ciphertext, secure_bytes& plain);

}  // namespace velmora::gmext
