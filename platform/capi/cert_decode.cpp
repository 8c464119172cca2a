// CERT_INFO decoding on OpenSSL; see cert_decode.h.
#include "platform/capi/cert_decode.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace velmora::capi {

namespace {

// Gives the dotted numeric text of an object identifier, since OBJ_obj2txt with no_name set never
// uses short names. A null object, a failure, or text that does not fit the 128-byte buffer gives
// an empty string rather than a truncated one.
std::string oid_text(const ASN1_OBJECT* obj) {
    char buf[128];
    if (!obj) return {};
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
FILETIME to_filetime(const ASN1_TIME* t) {
    FILETIME ft{};
    struct tm tm {};
    // A missing or unparsable time leaves the zero FILETIME.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return ft;
    // timegm reads the broken-down time as UTC seconds since 1970, and the constant moves them
    // onto the 1601 origin; a time that still falls before that origin also yields zero.
    int64_t secs = static_cast<int64_t>(timegm(&tm)) + 11644473600LL;
    if (secs < 0) return ft;
    // Seconds times ten million gives 100-nanosecond ticks, split into two 32-bit halves; for
    // example, 2^32 ticks become high 1, low 0.
    uint64_t ticks = static_cast<uint64_t>(secs) * 10000000ULL;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

}  // namespace

// Every pointer placed in out.info refers into out's own deques and vector, so the result is valid
// only as long as out lives. When parsing fails, false is returned before out is touched.
bool decode_certificate(const uint8_t* der, size_t size, decoded_cert& out) {
    // Damaged bytes leave the library's complaints here, not on the next caller's queue.
    velmora::gmext::openssl_error_scope errors(__func__);
    const unsigned char* p = der;
    ossl_ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (!x) return false;
    CERT_INFO& ci = out.info;
    // Stores the bytes in the deque, whose push_back never moves earlier elements, so blobs handed
    // out before stay valid. An empty vector gives a null pointer with length zero.
    auto blob = [&](std::vector<BYTE> bytes) -> CRYPT_INTEGER_BLOB {
        out.blobs_.push_back(std::move(bytes));
        auto& b = out.blobs_.back();
        return CRYPT_INTEGER_BLOB{static_cast<DWORD>(b.size()), b.empty() ? nullptr : b.data()};
    };
    // The same holds for identifier text: the string stays put in its deque, and a failed
    // conversion still gives a pointer to empty text, never null.
    auto oid = [&](const ASN1_OBJECT* obj) -> LPSTR {
        out.oids_.push_back(oid_text(obj));
        return out.oids_.back().data();
    };
    auto der_of_name = [&](const X509_NAME* name) -> CERT_NAME_BLOB {
        // A name that does not encode gives an empty blob.
        std::vector<BYTE> bytes;
        (void)encode_der(name, i2d_X509_NAME, bytes);
        return blob(std::move(bytes));
    };

    // OpenSSL's zero-based version (0 for v1, 2 for v3) is kept as it is.
    ci.dwVersion = static_cast<DWORD>(X509_get_version(x.get()));
    // CryptoAPI keeps the serial number's content octets little-endian; DER content
    // of a positive INTEGER has a leading zero when the top bit is set.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    std::vector<BYTE> sn(ASN1_STRING_get0_data(serial),
                         ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial));
    // For example, content 80 01 becomes 00 80 01, then reversed 01 80 00. A negative serial is
    // not of type V_ASN1_INTEGER and gets no extra byte.
    if (!sn.empty() && (sn[0] & 0x80) && ASN1_STRING_type(serial) == V_ASN1_INTEGER)
        sn.insert(sn.begin(), 0);
    std::reverse(sn.begin(), sn.end());
    ci.SerialNumber = blob(std::move(sn));

    const X509_ALGOR* sig_alg = X509_get0_tbs_sigalg(x.get());
    const ASN1_OBJECT* sig_obj = nullptr;
    // Only the algorithm's identifier is taken; SignatureAlgorithm.Parameters stays an empty blob.
    X509_ALGOR_get0(&sig_obj, nullptr, nullptr, sig_alg);
    ci.SignatureAlgorithm.pszObjId = oid(sig_obj);
    ci.Issuer = der_of_name(X509_get_issuer_name(x.get()));
    ci.Subject = der_of_name(X509_get_subject_name(x.get()));
    ci.NotBefore = to_filetime(X509_get0_notBefore(x.get()));
    ci.NotAfter = to_filetime(X509_get0_notAfter(x.get()));

    X509_PUBKEY* pub = X509_get_X509_PUBKEY(x.get());
    ASN1_OBJECT* key_obj = nullptr;
    const unsigned char* key_bytes = nullptr;
    int key_len = 0;
    X509_ALGOR* key_alg = nullptr;
    if (pub && X509_PUBKEY_get0_param(&key_obj, &key_bytes, &key_len, &key_alg, pub) == 1) {
        ci.SubjectPublicKeyInfo.Algorithm.pszObjId = oid(key_obj);
        const void* pval = nullptr;
        int ptype = 0;
        X509_ALGOR_get0(nullptr, &ptype, &pval, key_alg);
        std::vector<BYTE> params;
        // V_ASN1_UNDEF means the parameters field is absent and leaves an empty blob. Otherwise
        // the value is copied into a fresh ASN1_TYPE and encoded as DER, so NULL parameters come
        // out as the two bytes 05 00.
        if (ptype != V_ASN1_UNDEF) {
            ossl_ptr<ASN1_TYPE> t(ASN1_TYPE_new());
            if (t && ASN1_TYPE_set1(t.get(), ptype, pval) == 1)
                (void)encode_der(t.get(), i2d_ASN1_TYPE, params);
        }
        ci.SubjectPublicKeyInfo.Algorithm.Parameters = blob(std::move(params));
        CRYPT_INTEGER_BLOB kb = blob(std::vector<BYTE>(key_bytes, key_bytes + key_len));
        // The key bits are taken as whole bytes, so cUnusedBits is zero.
        ci.SubjectPublicKeyInfo.PublicKey = CRYPT_BIT_BLOB{kb.cbData, kb.pbData, 0};
    } else {
        // Without readable key parameters, the key fields stay zero except the identifier, which
        // points to empty text.
        ci.SubjectPublicKeyInfo.Algorithm.pszObjId = oid(nullptr);
    }

    int count = X509_get_ext_count(x.get());
    // A negative count reserves nothing. rgExtension is taken only after the loop, so it points at
    // the vector's final storage.
    out.extensions_.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(x.get(), i);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        CERT_EXTENSION e{};
        e.pszObjId = oid(X509_EXTENSION_get_object(ext));
        e.fCritical = X509_EXTENSION_get_critical(ext) ? TRUE : FALSE;
        // Value holds the content of the extension's OCTET STRING, the DER of its value without
        // that wrapper.
        e.Value = blob(std::vector<BYTE>(ASN1_STRING_get0_data(value),
                                         ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)));
        out.extensions_.push_back(e);
    }
    ci.cExtension = static_cast<DWORD>(out.extensions_.size());
    ci.rgExtension = out.extensions_.empty() ? nullptr : out.extensions_.data();
    return true;
}

}  // namespace velmora::capi
