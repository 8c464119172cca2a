// The system's own ASN.1 types for SM2 data, declared as crypto-library templates so
// that the library's generic encoder, decoder and release functions serve them:
//
//   SM2_ciphertext ::= SEQUENCE { C1x INTEGER, C1y INTEGER, C3 OCTET STRING, C2 OCTET STRING }
//     (GM/T 0009; the layout the library's SM2 encryption writes)
//   SM2_PrivateKey ::= SEQUENCE { content_type OBJECT IDENTIFIER,
//                                 algorithm OBJECT IDENTIFIER, enc_data OCTET STRING }
//   PKCS12_SM2     ::= SEQUENCE { version INTEGER, enc_data SM2_PrivateKey,
//                                 extension Extension }   (body of the SM2 key file)
//
// All tags are universal. Decoding returns null unless the input is one complete,
// well-formed encoding of the type. Whoever decodes or allocates a record releases it
// with the matching _free function (or holds it in a gmext::ossl_ptr), which releases
// every nested field.
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result_code.h"
#include "gmext/ossl_ptr.h"

// An SM2 ciphertext: the ephemeral point C1 as two numbers, the SM3 value C3
// (32 bytes) and the encrypted data C2 (as long as the plaintext).
struct SM2_ciphertext {
    BIGNUM* C1x;
    BIGNUM* C1y;
    ASN1_OCTET_STRING* C3;
    ASN1_OCTET_STRING* C2;
};

// The encrypted private key of an SM2 key file.
struct SM2_PrivateKey {
    ASN1_OBJECT* content_type;  // 1.2.156.10197.6.1.4.2.1 (pkcs7-sm2data) in a key file
    ASN1_OBJECT* algorithm;     // 1.2.156.10197.1.104 (SM4-Block-Cipher) in a key file
    ASN1_OCTET_STRING* enc_data;
};

// The SM2 key file record. `certificate` is not encoded: it is the certificate
// decoded from the extension's value after a record has been decoded (null when the
// value is no certificate, which does not fail the decoding), and it is released
// with the record.
struct PKCS12_SM2 {
    ASN1_INTEGER* version;
    SM2_PrivateKey* enc_data;
    X509_EXTENSION* extension;  // extnID 1.2.156.10197.6.1.4.2.1, extnValue = DER certificate
    X509* certificate;
};

DECLARE_ASN1_FUNCTIONS(SM2_ciphertext)
DECLARE_ASN1_FUNCTIONS(SM2_PrivateKey)
DECLARE_ASN1_FUNCTIONS(PKCS12_SM2)

// Decodes one PKCS12_SM2 read from `bio` (a base64 filter in front of a memory
// stream decodes base64 text). Returns the record (also stored in *out when out is
// given) or null.
PKCS12_SM2* d2i_PKCS12_SM2_bio(BIO* bio, PKCS12_SM2** out);

// Setters of SM2_PrivateKey; each returns 1 on success and 0 on failure.
// The identifier setters: no record gives 0; no identifier gives 1 and changes
// nothing; otherwise a copy of the identifier replaces the field and the old value is
// released (a failed copy gives 0 and changes nothing).
int SM2_PrivateKey_set_content_type(SM2_PrivateKey* key, const ASN1_OBJECT* oid);
int SM2_PrivateKey_set_algorithm(SM2_PrivateKey* key, const ASN1_OBJECT* oid);
// Copies `length` bytes into enc_data.
int SM2_PrivateKey_set_enc_data(SM2_PrivateKey* key, const unsigned char* data, int length);

// Owners of the records (gmext::ossl_ptr<SM2_ciphertext> and so on).
namespace velmora::gmext {
template <>
struct ossl_deleter<SM2_ciphertext> {
    void operator()(SM2_ciphertext* p) const noexcept { SM2_ciphertext_free(p); }
};
template <>
struct ossl_deleter<SM2_PrivateKey> {
    void operator()(SM2_PrivateKey* p) const noexcept { SM2_PrivateKey_free(p); }
};
template <>
struct ossl_deleter<PKCS12_SM2> {
    void operator()(PKCS12_SM2* p) const noexcept { PKCS12_SM2_free(p); }
};
}  // namespace velmora::gmext

namespace velmora {

// The four parts of an SM2 ciphertext on the 256-bit SM2 curve, coordinates as 32
// big-endian bytes.
struct sm2_cipher_parts {
    std::array<uint8_t, 32> c1x{};
    std::array<uint8_t, 32> c1y{};
    std::array<uint8_t, 32> c3{};
    std::string c2;
};

// Decodes a DER SM2_ciphertext. SAR_INVALIDPARAMERR when the bytes are not exactly one
// well-formed SM2_ciphertext, a coordinate is negative or longer than 32 bytes, or C3
// is not 32 bytes. INTEGER values are numbers: a coordinate written without its
// leading zero bytes decodes to the same 32 bytes.
result_code sm2_ciphertext_decode(std::string_view der, sm2_cipher_parts& parts);

// Encodes the parts as DER SM2_ciphertext. SAR_FAIL when the encoder fails.
result_code sm2_ciphertext_encode(const sm2_cipher_parts& parts, std::string& der);

}  // namespace velmora
