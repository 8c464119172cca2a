// Messages made with a container's signing key, the signature coming from the
// device: a PKCS#7 signedData (GM/T 0010 labels and SM3 for SM2 certificates) and
// a PKCS#10 certificate request. The structures are built in software around the
// device's signature; a failing signature leaves neither.
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>

#include "core/cert_request.h"
#include "core/soft_keys.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_objects.h"
#include "gmext/pkcs7_signer.h"
#include "gmext/sm2_keys.h"
#include "skf/skf_container.h"
#include "skf/skf_key_blobs.h"

namespace velmora {

namespace {

// Returns null for malformed DER, and for input longer than LONG_MAX, because d2i_X509 takes its
// length as a long.
ossl_ptr<X509> decode_certificate(std::string_view der) {
    if (der.size() > LONG_MAX) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return own(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Parses a SubjectPublicKeyInfo the same way as decode_certificate, with the same null results.
ossl_ptr<EVP_PKEY> decode_public_key(std::string_view der) {
    if (der.size() > LONG_MAX) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return own(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// SM2 and plain EC keys are handled alike, so both get SM3 and the GM encoding in pkcs7_sign.
bool is_elliptic(const EVP_PKEY* key) { return gmext::is_sm2_key(key) || gmext::is_ec_key(key); }

result_code der_of(PKCS7* p7, std::string& der) {
    return encode_der(p7, i2d_PKCS7, der) ? RESULT_OK : SAR_FAIL;
}

}  // namespace

// Checks run in a fixed order: hash name and data size first, then the certificate in slot 1, then
// the signer info, and only then the device signature. `der` is written only on success, so any
// failure leaves it as it was.
result_code skf_container::pkcs7_sign(const std::string& hash_name, std::string_view data,
                                      ULONG attached, std::string& der) {
    gmext::openssl_error_scope errors(__func__);
    const EVP_MD* md = digest_by_sgd_name(hash_name);
    // ASN1_OCTET_STRING_set below takes an int length, hence the INT_MAX bound. An unknown hash
    // name is refused here, before the device is asked for a certificate.
    if (md == nullptr || data.size() > INT_MAX) return SAR_INVALIDPARAMERR;
    std::string certificate;
    if (result_code rc = export_certificate(1, certificate); rc != RESULT_OK) return rc;
    auto cert = decode_certificate(certificate);
    EVP_PKEY* cert_key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (cert_key == nullptr) return SAR_INVALIDPARAMERR;
    // The device signs SM3 over Z for an SM2 key whatever was named: say so.
    const bool sm2 = is_elliptic(cert_key);
    // The digest recorded in the signer info must match what the device signed. For example,
    // "SGD_SHA1" with an SM2 certificate still comes out as sm3.
    if (sm2) md = EVP_sm3();

    auto p7 = own(PKCS7_new());
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
        PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
        return SAR_FAIL;
    // With PKCS7_NOATTR there are no authenticated attributes, so the signature covers the data
    // itself. That is why the device's signature over `data` can go straight into enc_digest.
    PKCS7_SIGNER_INFO* si =
        gmext::pkcs7_add_signer(p7.get(), cert.get(), cert_key, md, PKCS7_NOATTR);
    if (si == nullptr) return SAR_FAIL;

    std::string signature;
    // The device is given the caller's hash name unchanged. Any error code it returns, such as not
    // logged in, is passed back as is.
    if (result_code rc = sign_data(hash_name, data, signature); rc != RESULT_OK) return rc;

    // A nonzero `attached` copies the data into the content; zero marks the message detached so
    // the content is left out.
    if (attached != 0) {
        ASN1_OCTET_STRING* content = p7->d.sign->contents->d.data;
        if (content == nullptr ||
            ASN1_OCTET_STRING_set(content, reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size())) != 1)
            return SAR_FAIL;
    } else if (PKCS7_ctrl(p7.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr) != 1) {
        return SAR_FAIL;
    }
    if (ASN1_STRING_set(si->enc_digest, signature.data(), static_cast<int>(signature.size())) != 1)
        return SAR_FAIL;

    // RSA messages keep standard PKCS#7 DER. Elliptic ones are re-encoded by encode_pkcs7_gm,
    // which writes the GM content-type labels.
    if (!sm2) return der_of(p7.get(), der);
    gmext::bytes out;
    if (!gmext::encode_pkcs7_gm(p7.get(), true, out)) return SAR_FAIL;
    der.assign(out.begin(), out.end());
    return RESULT_OK;
}

// Builds the request from the subject and the public key in slot 1, encodes the to-be-signed part,
// has the device sign it, then attaches the algorithm and signature. A failure at any step leaves
// `der` unchanged.
result_code skf_container::gen_csr(std::string_view subject, std::string& der) {
    gmext::openssl_error_scope errors(__func__);
    // A subject that cannot be parsed gives SAR_FAIL. The test shows an attribute name with a
    // leading blank is dropped instead.
    ossl_ptr<X509_NAME> name = parse_subject_text(subject);
    if (!name) return SAR_FAIL;
    std::string public_key;
    if (result_code rc = export_public_key(1, public_key); rc != RESULT_OK) return rc;
    auto key = decode_public_key(public_key);
    if (!key) return SAR_INVALIDPARAMERR;

    // Version 0 is the only PKCS#10 version.
    auto req = own(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
        X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.get()) != 1)
        return SAR_FAIL;

    // The request info as it will be signed, encoded afresh from the fields just set.
    const auto encode_tbs = [](X509_REQ* r, unsigned char** out) {
        return i2d_re_X509_REQ_tbs(r, out);
    };
    std::string tbs;
    if (!encode_der(req.get(), encode_tbs, tbs)) return SAR_FAIL;
    std::string signature;
    // "SGD_SHA256" is always named. For an SM2 key the algorithm recorded is still sm2-with-sm3,
    // which openssl verifies with SM3.
    if (result_code rc = sign_data("SGD_SHA256", tbs, signature); rc != RESULT_OK) return rc;

    const int algorithm = gmext::is_rsa_key(key.get())
                              ? NID_sha256WithRSAEncryption
                              : gmext::gm_nid(gmext::gm_object::sm2_with_sm3);
    auto algor = own(X509_ALGOR_new());
    // An unregistered GM object yields NID_undef; the null object then fails with SAR_FAIL.
    ASN1_OBJECT* oid = algorithm != NID_undef ? OBJ_nid2obj(algorithm) : nullptr;
    if (!algor || oid == nullptr || X509_ALGOR_set0(algor.get(), oid, V_ASN1_NULL, nullptr) != 1 ||
        X509_REQ_set1_signature_algo(req.get(), algor.get()) != 1)
        return SAR_FAIL;
    auto bits = own(ASN1_BIT_STRING_new());
    if (!bits || ASN1_BIT_STRING_set(bits.get(), reinterpret_cast<unsigned char*>(signature.data()),
                                     static_cast<int>(signature.size())) != 1)
        return SAR_FAIL;
    // A whole number of bytes: no unused bits.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    // Without BITS_LEFT, OpenSSL would drop trailing zero bits of the signature when encoding.
    // Setting it with the low three bits cleared forces zero unused bits.
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    // set0 takes ownership, hence release().
    X509_REQ_set0_signature(req.get(), bits.release());

    return encode_der(req.get(), i2d_X509_REQ, der) ? RESULT_OK : SAR_FAIL;
}

}  // namespace velmora
