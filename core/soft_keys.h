// Keys in software: generating a key pair, signing and verifying with a key the
// caller passes as text, and the digest that a USB key signs or verifies for a
// public key (`digest_for_key`). RSA keys use PKCS#1 v1.5; keys on the SM2 curve use
// SM2 with the default user identity of GM/T 0009, so that their digests start with
// the Z value of GM/T 0003. An elliptic-curve key on any other curve is never used
// as an SM2 key: nobody could verify what it would produce.
//
// Hash names are SGD names ("SGD_SM3", "SGD_SHA256", ...): the first four characters
// are dropped, whatever they are, and the rest names the library's digest.
//
// Key texts:
//   private: exactly 64 hexadecimal digits (an SM2 scalar, big-endian), or base64 of
//            an unencrypted PKCS#8 PrivateKeyInfo;
//   public:  exactly 128 hexadecimal digits (an SM2 point X || Y, no leading 04), or
//            base64 of a SubjectPublicKeyInfo.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result_code.h"
#include "gmext/bytes.h"

namespace velmora {

// The digest named by an SGD hash name, or null when the name has fewer than four
// characters or its rest names no digest the library knows.
const EVP_MD* digest_by_sgd_name(std::string_view hash_name);

// A new key pair as PKCS#8 PrivateKeyInfo DER in `key` (wiped when released).
// `bits` above 512: RSA of that many bits with exponent 65537; sizes outside 1024 to
// 4096 are refused with SAR_FAIL. 512 or fewer (0 included): an SM2 key, written as
// id-ecPublicKey with the SM2 curve and an ECPrivateKey that includes the public
// key. SAR_FAIL when generation or encoding fails.
result_code generate_keypair(uint32_t bits, gmext::secure_bytes& key);

// The digest of `data` for a key. When `public_key` (DER SubjectPublicKeyInfo,
// possibly empty) is an SM2 key, the result is SM3(Z || data) with the default
// identity, whatever hash was named; otherwise (RSA, another curve, no key or bytes
// that do not decode) it is the named digest of the data. SAR_INVALIDPARAMERR for a
// name that names no digest (checked after the SM2 replacement), SAR_FAIL when the
// library's digest fails.
result_code digest_for_key(std::string_view hash_name, std::string_view data,
                           std::string_view public_key, std::string& digest);

// Signs `data` with the private key text under the named digest. SM2 signatures are
// DER (r, s) with the default identity (under SM3 or, when named, another digest);
// RSA signatures are PKCS#1 v1.5 blocks as long as the modulus. SAR_INVALIDPARAMERR
// for an unknown hash name or a key text that does not give a key; SAR_FAIL when
// signing fails, and for an elliptic-curve key that is not on the SM2 curve.
result_code soft_sign(std::string_view private_key_text, std::string_view hash_name,
                      std::string_view data, std::string& signature);

// Verifies `signature` over `data` with the public key text. The hex point keeps the
// named digest; an SM2 key given as SubjectPublicKeyInfo always uses SM3; RSA keys
// use the named digest. 0 when the signature verifies; SAR_INVALIDPARAMERR for an
// unknown hash name or a base64 text that is no SubjectPublicKeyInfo;
// SAR_HASHNOTEQUALERR for every other failure (wrong signature, a point off the
// curve, an elliptic-curve key on another curve, a check that cannot be set up, an
// RSA key that usable_public_key refuses).
result_code soft_verify(std::string_view public_key_text, std::string_view hash_name,
                        std::string_view data, std::string_view signature);

}  // namespace velmora
