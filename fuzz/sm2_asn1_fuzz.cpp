// The own SM2 ASN.1 types (ciphertext, private key, key file): decode, and encode
// again what decoded; the first byte picks the type.
#include <openssl/bio.h>

#include <cstdint>
#include <string>

#include "core/sm2_asn1.h"
#include "gmext/ossl_ptr.h"

namespace {

template <class T, class D, class E, class F>
void round_trip(const uint8_t* data, size_t size, D decode, E encode, F release) {
    const unsigned char* p = data;
    T* value = decode(nullptr, &p, static_cast<long>(size));
    if (!value) return;
    std::string der;
    (void)velmora::encode_der(value, encode, der);
    release(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* in = data + 1;
    size_t n = size - 1;
    switch (data[0] % 4) {
        case 0:
            round_trip<SM2_ciphertext>(in, n, d2i_SM2_ciphertext, i2d_SM2_ciphertext,
                                       SM2_ciphertext_free);
            break;
        case 1:
            round_trip<SM2_PrivateKey>(in, n, d2i_SM2_PrivateKey, i2d_SM2_PrivateKey,
                                       SM2_PrivateKey_free);
            break;
        case 2:
            round_trip<PKCS12_SM2>(in, n, d2i_PKCS12_SM2, i2d_PKCS12_SM2, PKCS12_SM2_free);
            break;
        default: {
            // The key file as stored: base64 text.
            BIO* bio = BIO_new_mem_buf(in, static_cast<int>(n));
            PKCS12_SM2* file = d2i_PKCS12_SM2_bio(bio, nullptr);
            PKCS12_SM2_free(file);
            BIO_free(bio);
            break;
        }
    }
    return 0;
}
