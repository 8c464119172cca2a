// Templates of the SM2 types and the callback that keeps PKCS12_SM2's decoded
// certificate beside the encoded fields.
#include "core/sm2_asn1.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

// Members are read and written in the listed order, C1x, C1y, C3, C2, and the generated
// SM2_ciphertext_new allocates every member, which lets sm2_ciphertext_encode fill them in place.
ASN1_SEQUENCE(SM2_ciphertext) =
    {
        ASN1_SIMPLE(SM2_ciphertext, C1x, BIGNUM),
        ASN1_SIMPLE(SM2_ciphertext, C1y, BIGNUM),
        ASN1_SIMPLE(SM2_ciphertext, C3, ASN1_OCTET_STRING),
        ASN1_SIMPLE(SM2_ciphertext, C2, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_ciphertext)

        IMPLEMENT_ASN1_FUNCTIONS(SM2_ciphertext)

            ASN1_SEQUENCE(SM2_PrivateKey) =
                {
                    ASN1_SIMPLE(SM2_PrivateKey, content_type, ASN1_OBJECT),
                    ASN1_SIMPLE(SM2_PrivateKey, algorithm, ASN1_OBJECT),
                    ASN1_SIMPLE(SM2_PrivateKey, enc_data, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_PrivateKey)

                    IMPLEMENT_ASN1_FUNCTIONS(SM2_PrivateKey)

                        namespace {
    // Keeps `certificate` in step with the record: none after allocation, the decoded
    // extension value after decoding (none when it is not a certificate), released with
    // the record. Returning 1 lets every operation go on.
    int PKCS12_SM2_cb(int operation, ASN1_VALUE** value, const ASN1_ITEM* /*item*/,
                      void* /*exarg*/) {
        auto* record = reinterpret_cast<PKCS12_SM2*>(*value);
        switch (operation) {
            case ASN1_OP_NEW_POST:
                // The record starts with no certificate, so a release before any decode finds
                // nothing to free.
                record->certificate = nullptr;
                break;
            case ASN1_OP_D2I_PRE:
            case ASN1_OP_FREE_PRE:
                // A record decoded into again, or released: drop the old certificate.
                if (record != nullptr) {
                    // old takes over the certificate and releases it at the closing brace, after
                    // the field has been cleared, so the record never points at a released
                    // certificate.
                    velmora::ossl_ptr<X509> old(record->certificate);
                    record->certificate = nullptr;
                }
                break;
            case ASN1_OP_D2I_POST: {
                // Cleared again so that a missing extension, or a value that is no certificate,
                // leaves null rather than anything earlier.
                record->certificate = nullptr;
                const ASN1_OCTET_STRING* der =
                    record->extension ? X509_EXTENSION_get_data(record->extension) : nullptr;
                if (der != nullptr) {
                    // p is a copy of the data pointer: d2i_X509 advances it, and the extension's
                    // own string stays as it is.
                    const unsigned char* p = ASN1_STRING_get0_data(der);
                    const long length = ASN1_STRING_length(der);
                    // A value that is no certificate is not an error of the record: what
                    // this decode adds to the queue is dropped, the rest of the queue
                    // belongs to the decoding that called us.
                    ERR_set_mark();
                    // Example: the value "not a certificate" fails here and leaves null, and after
                    // the pop ERR_peek_error reads 0, as the test expects.
                    record->certificate = d2i_X509(nullptr, &p, length);
                    ERR_pop_to_mark();
                }
                break;
            }
            default:
                break;
        }
        // Returning 0 would make the library abandon the allocation, decoding or release in
        // progress.
        return 1;
    }

}  // namespace

// certificate is not listed, so encoding skips it, and decoding fills it only through the
// callback's D2I_POST step.
ASN1_SEQUENCE_cb(PKCS12_SM2, PKCS12_SM2_cb) =
    {
        ASN1_SIMPLE(PKCS12_SM2, version, ASN1_INTEGER),
        ASN1_SIMPLE(PKCS12_SM2, enc_data, SM2_PrivateKey),
        ASN1_SIMPLE(PKCS12_SM2, extension, X509_EXTENSION),
} ASN1_SEQUENCE_END_cb(PKCS12_SM2, PKCS12_SM2)

        IMPLEMENT_ASN1_FUNCTIONS(PKCS12_SM2)

            PKCS12_SM2
    * d2i_PKCS12_SM2_bio(BIO * bio, PKCS12_SM2** out) {
    // ASN1_item_d2i_bio reads one DER element from the chain, sized by its own length header, and
    // decodes it with the same template, so the callback runs here too.
    return static_cast<PKCS12_SM2*>(ASN1_item_d2i_bio(ASN1_ITEM_rptr(PKCS12_SM2), bio, out));
}

namespace {

int replace_oid(ASN1_OBJECT*& field, const ASN1_OBJECT* oid) {
    if (oid == nullptr) return 1;
    ASN1_OBJECT* copy = OBJ_dup(oid);
    if (copy == nullptr) return 0;
    // field is a reference, so the record's own pointer is what gets replaced, and the old
    // identifier is released only once the copy exists.
    ASN1_OBJECT_free(field);
    field = copy;
    return 1;
}

}  // namespace

int SM2_PrivateKey_set_content_type(SM2_PrivateKey* key, const ASN1_OBJECT* oid) {
    return key == nullptr ? 0 : replace_oid(key->content_type, oid);
}

int SM2_PrivateKey_set_algorithm(SM2_PrivateKey* key, const ASN1_OBJECT* oid) {
    return key == nullptr ? 0 : replace_oid(key->algorithm, oid);
}

int SM2_PrivateKey_set_enc_data(SM2_PrivateKey* key, const unsigned char* data, int length) {
    // A negative length is refused because ASN1_OCTET_STRING_set would take it as a request to
    // measure data as a C string. enc_data must already exist, as SM2_PrivateKey_new creates it.
    if (key == nullptr || key->enc_data == nullptr || length < 0) return 0;
    return ASN1_OCTET_STRING_set(key->enc_data, data, length);
}

namespace velmora {
namespace {

using gmext::ossl_buffer;
using gmext::ossl_ptr;

bool to_32_bytes(const BIGNUM* n, std::array<uint8_t, 32>& out) {
    if (n == nullptr || BN_is_negative(n) || BN_num_bytes(n) > 32) return false;
    // BN_bn2binpad pads on the left with zero bytes, so the number 0x0203 becomes 30 zero bytes
    // followed by 02 03. The size check before it keeps a 33-byte value from reaching the call.
    return BN_bn2binpad(n, out.data(), static_cast<int>(out.size())) == 32;
}

}  // namespace

result_code sm2_ciphertext_decode(std::string_view der, sm2_cipher_parts& parts) {
    gmext::openssl_error_scope errors(__func__);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* const end = p + der.size();
    // The size is checked before the cast to long, which is the type the decoder's length takes.
    if (der.size() > static_cast<size_t>(LONG_MAX)) return SAR_INVALIDPARAMERR;
    ossl_ptr<SM2_ciphertext> ct(d2i_SM2_ciphertext(nullptr, &p, static_cast<long>(der.size())));
    // The decoder stops after one element, so p short of end means trailing bytes, and those make
    // the input invalid.
    if (!ct || p != end) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    if (!to_32_bytes(ct->C1x, parts.c1x) || !to_32_bytes(ct->C1y, parts.c1y))
        return SAR_INVALIDPARAMERR;
    // C3 is copied with no bound of its own, so its length must be exactly 32 first.
    if (ASN1_STRING_length(ct->C3) != 32) return SAR_INVALIDPARAMERR;
    std::copy_n(ASN1_STRING_get0_data(ct->C3), 32, parts.c3.begin());
    // An empty C2 is accepted and leaves c2 empty.
    parts.c2.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ct->C2)),
                    static_cast<size_t>(ASN1_STRING_length(ct->C2)));
    return RESULT_OK;
}

result_code sm2_ciphertext_encode(const sm2_cipher_parts& parts, std::string& der) {
    gmext::openssl_error_scope errors(__func__);
    // ASN1_OCTET_STRING_set takes an int length, hence this bound.
    if (parts.c2.size() > static_cast<size_t>(INT_MAX)) return SAR_INVALIDPARAMERR;
    ossl_ptr<SM2_ciphertext> ct(SM2_ciphertext_new());
    if (!ct) return SAR_FAIL;
    // BN_bin2bn writes into the numbers SM2_ciphertext_new allocated. Leading zero bytes are
    // dropped, so a coordinate starting with 00 encodes shorter and decodes back to the same 32
    // bytes.
    if (BN_bin2bn(parts.c1x.data(), 32, ct->C1x) == nullptr ||
        BN_bin2bn(parts.c1y.data(), 32, ct->C1y) == nullptr ||
        !ASN1_OCTET_STRING_set(ct->C3, parts.c3.data(), 32) ||
        !ASN1_OCTET_STRING_set(ct->C2, reinterpret_cast<const unsigned char*>(parts.c2.data()),
                               static_cast<int>(parts.c2.size())))
        return SAR_FAIL;
    return encode_der(ct.get(), i2d_SM2_ciphertext, der) ? RESULT_OK : SAR_FAIL;
}

}  // namespace velmora
