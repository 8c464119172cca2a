// PKCS#7 signers for SM2 and RSA; see pkcs7_signer.h.
#include "gmext/pkcs7_signer.h"

#include <openssl/asn1t.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "gmext/gm_sign.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_keys.h"

namespace velmora::gmext {
namespace {

// Only signedData and signedAndEnveloped carry signer infos. A null message or a missing type
// gives NID_undef, so the answer is false.
bool is_signed_type(const PKCS7* p7) {
    int nid = p7 && p7->type ? OBJ_obj2nid(p7->type) : NID_undef;
    return nid == NID_pkcs7_signed || nid == NID_pkcs7_signedAndEnveloped;
}

// Finds the digest from the OID in the signer info's digest algorithm. The answer is null when the
// algorithm is absent or the library does not know the OID.
const EVP_MD* signer_digest(const PKCS7_SIGNER_INFO* si) {
    if (si == nullptr || si->digest_alg == nullptr) return nullptr;
    return EVP_get_digestbyobj(si->digest_alg->algorithm);
}

// A present but empty attribute set counts as no attributes, so the signature then covers the
// content itself.
bool has_signed_attributes(const PKCS7_SIGNER_INFO* si) {
    return si->auth_attr != nullptr && sk_X509_ATTRIBUTE_num(si->auth_attr) > 0;
}

// DER SET OF Attribute, as the signature over signed attributes covers it.
bool encode_attributes(const PKCS7_SIGNER_INFO* si, bytes& out) {
    // Adapts ASN1_item_i2d, with the PKCS7_ATTR_VERIFY template, to the (object, unsigned char**)
    // form that encode_der calls. Both signing and verifying therefore encode the attributes the
    // same way.
    const auto encode = [](const STACK_OF(X509_ATTRIBUTE) * attrs, unsigned char** der) {
        return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(attrs), der,
                             ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    };
    return encode_der(si->auth_attr, encode, out);
}

PKCS7_SIGNER_INFO* add_sm2_signer(PKCS7* p7, X509* cert, EVP_PKEY* key, const EVP_MD* md,
                                  int flags) {
    ossl_ptr<PKCS7_SIGNER_INFO> si(PKCS7_SIGNER_INFO_new());
    ossl_ptr<ASN1_OBJECT> sm2_sign(OBJ_txt2obj(k_sm2_sign_oid, 1));
    ossl_ptr<ASN1_STRING> serial(ASN1_INTEGER_dup(X509_get0_serialNumber(cert)));
    if (!si || !sm2_sign || !serial || ASN1_INTEGER_set(si->version, 1) != 1 ||
        X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert)) != 1 ||
        X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) !=
            1 ||
        X509_ALGOR_set0(si->digest_enc_alg, sm2_sign.get(), V_ASN1_NULL, nullptr) != 1)
        return nullptr;
    // X509_ALGOR_set0 has taken the OID, so the owner lets go of it only after that call succeeds.
    sm2_sign.release();
    // The signer info arrives with its own serial integer, which is freed before the copy from the
    // certificate replaces it.
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = serial.release();
    // The key is optional. Without it the signer info holds no key, and pkcs7_sign_signer signs
    // later with a key passed in explicitly.
    if (key != nullptr) {
        ossl_ptr<EVP_PKEY> kept = share(key);
        if (!kept) return nullptr;
        si->pkey = kept.release();  // released with the signer info
    }
    if (PKCS7_add_signer(p7, si.get()) != 1) return nullptr;
    // Once PKCS7_add_signer succeeds, `p7` owns the signer info, so the owner is released to avoid
    // a double free.
    PKCS7_SIGNER_INFO* added = si.release();  // now owned by p7
    if (!(flags & PKCS7_NOCERTS) && PKCS7_add_certificate(p7, cert) != 1) return nullptr;
    return added;
}

}  // namespace

// Chooses the path by the certificate's public key. An SM2 certificate goes to the hand-built
// signer, which accepts a null key. Any other key goes to the library with PKCS7_NOATTR, so no
// signed attributes are added and the signature covers the content.
PKCS7_SIGNER_INFO* pkcs7_add_signer(PKCS7* p7, X509* cert, EVP_PKEY* key, const EVP_MD* md,
                                    int flags) {
    openssl_error_scope errors(__func__);
    if (!is_signed_type(p7) || cert == nullptr || md == nullptr) return nullptr;
    if (is_sm2_key(X509_get0_pubkey(cert))) return add_sm2_signer(p7, cert, key, md, flags);
    if (key == nullptr) return nullptr;
    return PKCS7_sign_add_signer(p7, cert, key, md, flags | PKCS7_NOATTR);
}

// Wraps the single buffer as a piece source that hands over one piece.
bool pkcs7_sign_signer(PKCS7_SIGNER_INFO* si, EVP_PKEY* key, byte_view content) {
    return pkcs7_sign_signer(
        si, key, [content](const std::function<bool(byte_view)>& take) { return take(content); });
}

// With signed attributes, the signature covers their DER and `content` is never read. Without
// them, the pieces stream into the signer, and a piece source that returns false ends signing with
// false. The signature is stored in `enc_digest`.
bool pkcs7_sign_signer(PKCS7_SIGNER_INFO* si, EVP_PKEY* key, const piece_source& content) {
    openssl_error_scope errors(__func__);
    const EVP_MD* md = signer_digest(si);
    if (md == nullptr || key == nullptr) return false;
    bytes sig;
    if (has_signed_attributes(si)) {
        bytes signed_bytes;
        if (!encode_attributes(si, signed_bytes) || !digest_sign(key, md, signed_bytes, sig))
            return false;
    } else {
        piecewise_signer signer;
        if (!signer.begin(key, md) ||
            !content([&](byte_view piece) { return signer.update(piece); }) || !signer.finish(sig))
            return false;
    }
    return ASN1_STRING_set(si->enc_digest, sig.data(), static_cast<int>(sig.size())) == 1;
}

// One-shot check: if begin fails, update is skipped and finish returns the early answer (0, or -1
// for a certificate without a key).
int pkcs7_verify_signer(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert, byte_view content) {
    openssl_error_scope errors(__func__);
    pkcs7_signer_check check;
    if (check.begin(p7, si, cert)) check.update(content);
    return check.finish();
}

bool pkcs7_signer_check::begin(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert) {
    openssl_error_scope errors(__func__);
    // Resetting here lets a check object be reused. Every failed setup returns 0 from finish,
    // except a certificate without a public key, which returns -1.
    active_ = false;
    early_ = 0;
    if (!is_signed_type(p7) || si == nullptr || si->enc_digest == nullptr) return false;
    md_ = signer_digest(si);
    if (md_ == nullptr) return false;
    key_ = X509_get0_pubkey(cert);
    if (key_ == nullptr) {
        early_ = -1;
        return false;
    }
    si_ = si;
    with_attributes_ = has_signed_attributes(si);
    if (!with_attributes_) {
        // A check that cannot be set up is an invalid signature here.
        content_check_.begin(key_, md_);
    } else {
        // With signed attributes the messageDigest must equal the content's digest,
        // and the signature covers the attributes.
        if (PKCS7_digest_from_attributes(si->auth_attr) == nullptr) return false;
        digest_.reset(EVP_MD_CTX_new());
        // A digest that cannot be set up does not fail begin; it is recorded, and finish then
        // answers 0.
        digest_failed_ = !digest_ || EVP_DigestInit_ex(digest_.get(), md_, nullptr) != 1;
    }
    active_ = true;
    return true;
}

// Returns true whenever the check is active, even after a digest failure; such a failure shows up
// only in finish.
bool pkcs7_signer_check::update(byte_view piece) {
    openssl_error_scope errors(__func__);
    if (!active_) return false;
    if (!with_attributes_) {
        content_check_.update(piece);
    } else if (!digest_failed_) {
        digest_failed_ = EVP_DigestUpdate(digest_.get(), piece.data, piece.size) != 1;
    }
    return true;
}

int pkcs7_signer_check::finish() {
    openssl_error_scope errors(__func__);
    // After a finish, active_ is false, so a second finish returns `early_`, which is 0 after a
    // successful begin.
    if (!active_) return early_;
    active_ = false;
    // `sig` points into the signer info's `enc_digest`, so `si_` must outlive this call.
    byte_view sig(ASN1_STRING_get0_data(si_->enc_digest),
                  static_cast<size_t>(ASN1_STRING_length(si_->enc_digest)));
    // Any answer from the content check other than 1 is reported as an invalid signature.
    if (!with_attributes_) return content_check_.finish(sig) == 1 ? 1 : -1;

    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_len = 0;
    // A failed digest answers 0, an error, which is kept apart from -1, a mismatch.
    if (digest_failed_ || EVP_DigestFinal_ex(digest_.get(), hash, &hash_len) != 1) return 0;
    ASN1_OCTET_STRING* message_digest = PKCS7_digest_from_attributes(si_->auth_attr);
    // The lengths must match before a constant-time compare. For example, a 32-byte SM3 digest
    // needs a 32-byte messageDigest attribute.
    if (message_digest == nullptr ||
        static_cast<unsigned int>(ASN1_STRING_length(message_digest)) != hash_len ||
        CRYPTO_memcmp(ASN1_STRING_get0_data(message_digest), hash, hash_len) != 0)
        return -1;
    // The signature is checked over the attributes' DER, encoded exactly as pkcs7_sign_signer
    // signed it.
    bytes attributes;
    if (!encode_attributes(si_, attributes)) return -1;
    return digest_verify(key_, md_, attributes, sig) == 1 ? 1 : -1;
}

}  // namespace velmora::gmext
