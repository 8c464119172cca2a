// Certificate fields for display, filtering and selection; see cert_info.h.
#include "core/cert_info.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "core/codecs.h"
#include "gmext/gm_names.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace velmora {
namespace {

using gmext::ossl_buffer;
using gmext::ossl_ptr;

std::string format_time(const ASN1_TIME* t) {
    std::tm tm{};
    // A time that does not convert gives an empty field rather than undefined text.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

enum class key_kind { sm2, rsa, other };

// The key kind named by the certificate's own SubjectPublicKeyInfo.
key_kind spki_kind(X509_PUBKEY* pub, const ASN1_OBJECT** alg_out, const void** param_out,
                   int* param_type_out) {
    const ASN1_OBJECT* alg = nullptr;
    const void* pval = nullptr;
    int ptype = V_ASN1_UNDEF;
    X509_ALGOR* algor = nullptr;
    if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algor, pub) != 1 || algor == nullptr)
        return key_kind::other;
    X509_ALGOR_get0(&alg, &ptype, &pval, algor);
    *alg_out = alg;
    *param_out = pval;
    *param_type_out = ptype;
    int nid = OBJ_obj2nid(alg);
    if (nid == NID_rsaEncryption) return key_kind::rsa;
    if (nid == NID_sm2) return key_kind::sm2;
    if (nid == NID_X9_62_id_ecPublicKey && ptype == V_ASN1_OBJECT &&
        OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval)) == NID_sm2)
        return key_kind::sm2;
    return key_kind::other;
}

// DER SubjectPublicKeyInfo of `key_bits` under the given algorithm and parameter.
// `param` (an ASN1_OBJECT for V_ASN1_OBJECT, else an ASN1_STRING or null) is taken
// over in every case: the public-key object owns it once set0 succeeds, and it is
// released here when set0 fails, so a caller never releases it after the call.
bool encode_spki(int alg_nid, int param_type, void* param, const ASN1_STRING* key_bits,
                 std::string& der) {
    ossl_ptr<ASN1_OBJECT> param_object;
    ossl_ptr<ASN1_STRING> param_string;
    if (param_type == V_ASN1_OBJECT)
        param_object.reset(static_cast<ASN1_OBJECT*>(param));
    else
        param_string.reset(static_cast<ASN1_STRING*>(param));
    ossl_ptr<X509_PUBKEY> pub(X509_PUBKEY_new());
    if (!pub) return false;
    int len = ASN1_STRING_length(key_bits);
    ossl_buffer copy(static_cast<unsigned char*>(OPENSSL_malloc(len > 0 ? len : 1)));
    if (!copy) return false;
    if (len > 0) std::memcpy(copy.get(), ASN1_STRING_get0_data(key_bits), static_cast<size_t>(len));
    if (X509_PUBKEY_set0_param(pub.get(), OBJ_nid2obj(alg_nid), param_type, param, copy.get(),
                               len) != 1)
        return false;
    // From here `pub` owns the parameter and the key bytes.
    (void)param_object.release();
    (void)param_string.release();
    (void)copy.release();
    return encode_der(pub.get(), i2d_X509_PUBKEY, der);
}

bool public_key_fields(X509* cert, std::string& public_key, std::string& cert_type) {
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
    if (bits == nullptr) return false;
    const ASN1_OBJECT* alg = nullptr;
    const void* pval = nullptr;
    int ptype = V_ASN1_UNDEF;
    key_kind kind = spki_kind(X509_get_X509_PUBKEY(cert), &alg, &pval, &ptype);
    bool short_key = ASN1_STRING_length(bits) <= 65;
    std::string der;
    if (kind == key_kind::other && alg == nullptr) kind = short_key ? key_kind::sm2 : key_kind::rsa;
    if (kind == key_kind::sm2) {
        cert_type = "SM2";
        if (!encode_spki(NID_X9_62_id_ecPublicKey, V_ASN1_OBJECT, OBJ_nid2obj(NID_sm2), bits, der))
            return false;
    } else if (kind == key_kind::rsa) {
        cert_type = "RSA";
        if (!encode_spki(NID_rsaEncryption, V_ASN1_NULL, nullptr, bits, der)) return false;
    } else {
        // Neither SM2 nor RSA (a P-256 key, for one): the kind keeps the length rule, but
        // the key is reported under its own algorithm: labelling it with the SM2 curve
        // would hand callers a different public key.
        cert_type = short_key ? "SM2" : "RSA";
        void* param = nullptr;
        if (ptype == V_ASN1_OBJECT) {
            param = OBJ_dup(static_cast<const ASN1_OBJECT*>(pval));
        } else if (ptype == V_ASN1_SEQUENCE || ptype == V_ASN1_OCTET_STRING) {
            param = ASN1_STRING_dup(static_cast<const ASN1_STRING*>(pval));
        } else if (ptype != V_ASN1_NULL) {
            ptype = V_ASN1_UNDEF;
        }
        if (ptype != V_ASN1_UNDEF && ptype != V_ASN1_NULL && param == nullptr) return false;
        if (!encode_spki(OBJ_obj2nid(alg), ptype, param, bits, der)) return false;
    }
    public_key = base64_encode(der);
    return true;
}

// A library context without algorithms, for certificates read only for their
// fields. Decoding a certificate in the default context also turns its public key
// into a key object through the providers' decoders, which costs ten times the rest
// of the decoding and serialises threads on the decoder store's locks; the fields
// here come from the key bits and the algorithm identifier, never from that object.
// Decoded in this context, the key object is simply not made; the certificate, its
// extensions and the key-usage checks (which run in the default context) are the
// same. Null when it cannot be set up: the default decoding is used then.
OSSL_LIB_CTX* fields_only_context() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        // The null provider keeps the library from loading the default one here.
        if (ctx != nullptr && OSSL_PROVIDER_load(ctx, "null") == nullptr) {
            OSSL_LIB_CTX_free(ctx);
            ctx = nullptr;
        }
        VELMORA_DRAIN_OPENSSL_ERRORS();
        return ctx;
    }();
    return context;
}

ossl_ptr<X509> decode_for_fields(std::string_view der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const long length = static_cast<long>(der.size());
    OSSL_LIB_CTX* ctx = fields_only_context();
    ossl_ptr<X509> cert(ctx != nullptr
                            ? reinterpret_cast<X509*>(ASN1_item_d2i_ex(
                                  nullptr, &p, length, ASN1_ITEM_rptr(X509), ctx, nullptr))
                            : d2i_X509(nullptr, &p, length));
    return cert;
}

}  // namespace

result_code parse_cert_info(std::string_view der, cert_fields& fields) {
    gmext::openssl_error_scope errors(__func__);
    if (der.size() > static_cast<size_t>(LONG_MAX)) return SAR_FAIL;
    ossl_ptr<X509> cert = decode_for_fields(der);
    if (!cert) return SAR_FAIL;

    cert_fields out;
    out.version = "V" + std::to_string(X509_get_version(cert.get()) + 1);

    ossl_ptr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    if (!serial) return SAR_FAIL;
    ossl_cstring hex(BN_bn2hex(serial.get()));
    if (!hex) return SAR_FAIL;
    out.serial_number = hex.get();

    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* sig_alg = nullptr;
    X509_get0_signature(&sig, &sig_alg, cert.get());
    const ASN1_OBJECT* sig_oid = nullptr;
    X509_ALGOR_get0(&sig_oid, nullptr, nullptr, sig_alg);
    char oid[128];
    int oid_len = OBJ_obj2txt(oid, sizeof oid, sig_oid, 1);
    if (oid_len <= 0 || static_cast<size_t>(oid_len) >= sizeof oid) return SAR_FAIL;
    out.signature_algorithm.assign(oid, static_cast<size_t>(oid_len));

    if (!gmext::print_name(X509_get_issuer_name(cert.get()), k_max_dn_bytes, out.issuer_dn) ||
        !gmext::print_name(X509_get_subject_name(cert.get()), k_max_dn_bytes, out.subject_dn))
        return SAR_FAIL;
    out.subject_cn = out.subject_dn.substr(0, out.subject_dn.find(','));

    out.not_before = format_time(X509_get0_notBefore(cert.get()));
    out.not_after = format_time(X509_get0_notAfter(cert.get()));

    if (!public_key_fields(cert.get(), out.public_key, out.cert_type)) return SAR_FAIL;
    out.key_usage = X509_get_key_usage(cert.get());

    fields = std::move(out);
    return RESULT_OK;
}

}  // namespace velmora
