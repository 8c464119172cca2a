// Signatures the system makes and checks in software, on every key and digest pair
// it meets. The stock library signs SM2 only with SM3 and refuses RSA with SM3, so:
// SM2 with SM3 goes through the library with the default identity; SM2 with any
// other digest is computed here on the library's EC arithmetic (GM/T 0003, Z and e
// with that digest); RSA with SM3 is PKCS#1 v1.5 over the SM3 DigestInfo; every other
// pair is the library's own EVP_DigestSign. SM2 signatures are DER (r, s).
#pragma once

#include <openssl/evp.h>

#include <functional>

#include "gmext/bytes.h"
#include "gmext/ossl_ptr.h"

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

/// Content handed over in pieces: calls `take` with each piece in order and answers
/// true when all of it was handed over (false when it could not be read, or when
/// `take` answered false).
using piece_source = std::function<bool(const std::function<bool(byte_view)>& take)>;

/// How a key and digest pair is signed and verified (see the top of this file).
enum class signature_route { library, sm2_ec, digest_info };

/// digest_sign over content that arrives in pieces, so that a large file never has to
/// be in memory whole: begin, update with each piece, finish. The routing is the
/// same, and so are the signature bytes for the same content however it is cut.
class piecewise_signer {
  public:
    /// False when the key and digest cannot sign (finish then fails too).
    bool begin(EVP_PKEY* key, const EVP_MD* md);
    bool update(byte_view piece);
    /// The signature over everything given to update; false (and `signature` empty)
    /// on any failure on the way.
    bool finish(bytes& signature);

  private:
    signature_route route_ = signature_route::library;
    EVP_PKEY* key_ = nullptr;
    const EVP_MD* md_ = nullptr;
    ossl_ptr<EVP_MD_CTX> ctx_;
    bool failed_ = true;
};

/// digest_verify over content that arrives in pieces; finish answers as digest_verify.
class piecewise_verifier {
  public:
    /// False when the check cannot be set up (finish then answers -1).
    bool begin(EVP_PKEY* key, const EVP_MD* md);
    bool update(byte_view piece);
    int finish(byte_view signature);

  private:
    signature_route route_ = signature_route::library;
    EVP_PKEY* key_ = nullptr;
    const EVP_MD* md_ = nullptr;
    ossl_ptr<EVP_MD_CTX> ctx_;
    bool set_up_ = false;
    bool failed_ = false;
};

/// DER DigestInfo { digest algorithm with NULL, digest } of `data` under `md`.
bool digest_info(const EVP_MD* md, byte_view data, bytes& der);

/// DER DigestInfo { digest algorithm with NULL, `digest` } of a digest already made
/// (a USB key signs it); false for a digest without an object identifier.
bool digest_info_of_digest(const EVP_MD* md, byte_view digest, bytes& der);

}  // namespace velmora::gmext
