// PKCS#7 signers for SM2 and RSA certificates on the stock library.
// PKCS7_sign_add_signer refuses SM2 keys, so an SM2 SignerInfo is filled here and
// added with PKCS7_add_signer; and the stock PKCS7_signatureVerify takes no SM2 Z
// value, so the signer check is ours: SM2 is decided by the signer certificate's own
// key and uses the default identity, over the content or over the signed attributes.
// Structures are built with stock labels; relabel them with encode_pkcs7_gm.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "gmext/bytes.h"
#include "gmext/gm_sign.h"

namespace velmora::gmext {

/// OID written as digestEncryptionAlgorithm of SM2 signers (with a NULL parameter).
inline constexpr char k_sm2_sign_oid[] = "1.2.156.10197.1.301.1";

/// Adds a signer for `cert` to a signedData (stock type): version 1, issuer and
/// serial, digestAlgorithm `md` with NULL, no attributes; the certificate joins the
/// certificate set unless `flags` has PKCS7_NOCERTS. `key` may be the certificate's
/// own public key when the signature is made elsewhere (a device, a provider); it is
/// kept with the signer info. SM2 certificates (by their own key) get a hand-filled
/// SignerInfo with digestEncryptionAlgorithm k_sm2_sign_oid and NULL; other keys go
/// through PKCS7_sign_add_signer (which refuses a key that does not match).
/// Returns the signer info (owned by `p7`) or null.
PKCS7_SIGNER_INFO* pkcs7_add_signer(PKCS7* p7, X509* cert, EVP_PKEY* key, const EVP_MD* md,
                                    int flags);

/// Signs for `si` with the private `key`: over the signed attributes when the signer
/// info has any (their DER SET OF), else over `content`; writes encryptedDigest.
/// Digest = the signer info's digestAlgorithm; routing as digest_sign. False on failure.
bool pkcs7_sign_signer(PKCS7_SIGNER_INFO* si, EVP_PKEY* key, byte_view content);

/// The same over content that arrives in pieces (the same signature bytes). False
/// also when `content` could not be read in full.
bool pkcs7_sign_signer(PKCS7_SIGNER_INFO* si, EVP_PKEY* key, const piece_source& content);

/// Verifies one signer of a signedData or signedAndEnvelopedData (stock type) over
/// `content` with the signer certificate. Returns 1 valid; 0 error (wrong type, unknown
/// digest, no messageDigest attribute where attributes exist); -1 invalid (no public
/// key, digest mismatch, attribute encoding failure, bad signature).
int pkcs7_verify_signer(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert, byte_view content);

/// pkcs7_verify_signer over content that arrives in pieces, so that several signers
/// can be checked in one pass over it: begin, update with each piece, finish.
/// `p7`, `si` and `cert` must outlive the check.
class pkcs7_signer_check {
  public:
    /// False when the verdict is known without the content (finish then gives it).
    bool begin(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert);
    bool update(byte_view piece);
    /// 1 valid, 0 error, -1 invalid, as pkcs7_verify_signer.
    int finish();

  private:
    int early_ = 0;
    bool active_ = false;
    bool with_attributes_ = false;
    PKCS7_SIGNER_INFO* si_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    const EVP_MD* md_ = nullptr;
    piecewise_verifier content_check_;  // no signed attributes
    ossl_ptr<EVP_MD_CTX> digest_;       // signed attributes: the content's digest
    bool digest_failed_ = false;
};

}  // namespace velmora::gmext
