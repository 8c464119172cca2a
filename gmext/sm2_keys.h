// SM2 keys on the stock library. Decoded keys on the SM2 curve are already SM2 keys
// (EVP_PKEY_is_a(k, "SM2")), so key kinds are tested with `is_sm2_key`, never by a
// key id; keys the system builds from a scalar or a point are made as SM2 keys too.
// A key on any other curve is never used as SM2 (nobody could verify the result).
#pragma once

#include <openssl/evp.h>

#include "gmext/bytes.h"
#include "gmext/ossl_ptr.h"

namespace velmora::gmext {

/// True for a key of the SM2 key type (a key on the SM2 curve).
bool is_sm2_key(const EVP_PKEY* key);

/// True for an RSA key.
bool is_rsa_key(const EVP_PKEY* key);

/// True for an elliptic-curve key of the "EC" type (any curve but SM2's).
bool is_ec_key(const EVP_PKEY* key);

/// The key as an SM2 key: an SM2 key is shared (up-ref); an EC key whose curve is
/// the SM2 curve is re-made as SM2; any other key, another curve included, gives
/// null (the caller answers its own failure code).
ossl_ptr<EVP_PKEY> as_sm2_key(EVP_PKEY* key);

/// A new SM2 private key from a big-endian scalar (1 to 32 bytes, 0 < d < n-1);
/// the public point is computed. Null for an out-of-range scalar.
ossl_ptr<EVP_PKEY> sm2_key_from_scalar(byte_view scalar);

/// A new SM2 public key from an encoded point (65 bytes, 04 || X || Y, or the 64
/// bytes X || Y). Null when the point is not on the curve.
ossl_ptr<EVP_PKEY> sm2_key_from_point(byte_view point);

/// A fresh SM2 key pair; null when generation fails.
ossl_ptr<EVP_PKEY> sm2_generate_key();

/// The public point of an SM2 or EC key, uncompressed (04 || X || Y).
bool key_public_point(const EVP_PKEY* key, bytes& point);

/// The private scalar of an SM2 or EC key as `width` big-endian bytes (left-padded
/// with zeros); false when the key has none or it does not fit.
bool key_private_scalar(const EVP_PKEY* key, size_t width, secure_bytes& scalar);

/// PKCS#8 PrivateKeyInfo DER of an SM2 key: algorithm id-ecPublicKey with the SM2
/// curve as named curve; `with_public` false leaves the public key out of the
/// ECPrivateKey (readers recompute it from the scalar).
bool sm2_key_to_pkcs8(const EVP_PKEY* key, bool with_public, secure_bytes& der);

/// SubjectPublicKeyInfo DER of a key (for SM2: id-ecPublicKey with the SM2 curve).
bool key_to_spki(const EVP_PKEY* key, bytes& der);

}  // namespace velmora::gmext
