// Record conversions of the device layer. OpenSSL 3.0 builds the keys from
// parameters (OSSL_PARAM) and writes them with i2d_PUBKEY / i2d_X509_PUBKEY.
#include "skf/skf_key_blobs.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "core/sm2_asn1.h"
#include "gmext/byte_cursor.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

namespace {

// The SM2 curve and the EC public-key algorithm by OID (never by fixed NIDs).
constexpr char k_oid_ec_public_key[] = "1.2.840.10045.2.1";
// Used as the curve parameter of every public key that ecc_blob_to_der produces;
// ecc_blob_from_certificate checks only the algorithm OID above it.
constexpr char k_oid_sm2_curve[] = "1.2.156.10197.1.301";

// Writes a SubjectPublicKeyInfo; the caller treats an empty string as failure.
std::string to_der(EVP_PKEY* key) {
    std::string der;
    encode_der(key, i2d_PUBKEY, der);
    return der;
}

using gmext::byte_view;
using cipher_blob = skf::ECCCIPHERBLOB;
// The writers below put the fields one after the other; these pin that their sums
// are the records' header sizes.
static_assert(sizeof(cipher_blob::XCoordinate) + sizeof(cipher_blob::YCoordinate) +
                  sizeof(cipher_blob::HASH) + sizeof(cipher_blob::CipherLen) ==
              skf::ecc_cipher_header_size);
// c3 is copied into HASH and back with its own size, so the two widths must agree.
static_assert(sizeof(cipher_blob::HASH) == sizeof(sm2_cipher_parts::c3));
// 208 = 3 * 4 + 64 + 132, the offset at which make_enveloped_key appends the cipher record.
static_assert(3 * sizeof(ULONG) + sizeof(skf::ENVELOPEDKEYBLOB::cbEncryptedPriKey) +
                  sizeof(skf::ECCPUBLICKEYBLOB) ==
              skf::enveloped_key_header_size);

// The raw bytes of a fixed record.
template <class T>
byte_view record_bytes(const T& record) {
    // sizeof gives the packed size, e.g. 132 bytes for an ECCPUBLICKEYBLOB.
    return byte_view(reinterpret_cast<const uint8_t*>(&record), sizeof record);
}

}  // namespace

// Builds an OpenSSL RSA key from the record's N and E and answers its SubjectPublicKeyInfo DER;
// der is assigned only on success.
result_code rsa_blob_to_der(const skf::RSAPUBLICKEYBLOB& blob, std::string& der) {
    gmext::openssl_error_scope errors(__func__);
    // The module's BitLen is trusted only within the record.
    if (blob.BitLen == 0 || blob.BitLen > skf::MAX_RSA_MODULUS_LEN * 8) return SAR_INVALIDPARAMERR;
    // Bytes of modulus counted from the right: BitLen 2048 gives 256, the whole field; 1024 gives
    // 128, read from Modulus + 128. The upper bound keeps the offset from going negative.
    size_t n = (blob.BitLen + 7) / 8;
    auto modulus =
        own(BN_bin2bn(blob.Modulus + (sizeof blob.Modulus - n), static_cast<int>(n), nullptr));
    // All four exponent bytes are read; the leading zeros of 00 01 00 01 make no difference to the
    // number.
    auto exponent = own(BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr));
    auto build = own(OSSL_PARAM_BLD_new());
    if (!modulus || !exponent || !build ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()))
        return SAR_FAIL;
    auto params = own(OSSL_PARAM_BLD_to_param(build.get()));
    // Looked up by name in the default library context.
    auto ctx = own(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return SAR_INVALIDPARAMERR;
    // From here on the key is freed on every return.
    auto owner = own(key);
    std::string out = to_der(key);
    if (out.empty()) return SAR_FAIL;
    der = std::move(out);
    return RESULT_OK;
}

// Forms the uncompressed point 04 || X || Y and wraps it in an X509_PUBKEY with the EC algorithm
// and SM2 curve OIDs, then DER-encodes it.
result_code ecc_blob_to_der(const skf::ECCPUBLICKEYBLOB& blob, std::string& der) {
    gmext::openssl_error_scope errors(__func__);
    if (blob.BitLen > skf::ECC_MAX_XCOORDINATE_BITS_LEN) return SAR_INVALIDPARAMERR;
    // BitLen 256 gives 32 bytes per coordinate and a 65-byte point; BitLen 0 leaves only the 04
    // byte.
    size_t n = blob.BitLen / 8;
    const byte_view x = gmext::field_tail(blob.XCoordinate, n);
    const byte_view y = gmext::field_tail(blob.YCoordinate, n);
    std::string point(1, '\x04');
    point.append(reinterpret_cast<const char*>(x.data), x.size);
    point.append(reinterpret_cast<const char*>(y.data), y.size);

    auto pubkey = own(X509_PUBKEY_new());
    auto algorithm = own(OBJ_txt2obj(k_oid_ec_public_key, 1));
    auto curve = own(OBJ_txt2obj(k_oid_sm2_curve, 1));
    if (!pubkey || !algorithm || !curve) return SAR_FAIL;
    // A copy in OpenSSL's allocator, since set0 takes ownership and frees it as OpenSSL memory.
    ossl_buffer key_bytes(static_cast<unsigned char*>(OPENSSL_memdup(point.data(), point.size())));
    if (!key_bytes) return SAR_FAIL;
    // set0 takes the objects and the key bytes on success only.
    if (X509_PUBKEY_set0_param(pubkey.get(), algorithm.get(), V_ASN1_OBJECT, curve.get(),
                               key_bytes.get(), static_cast<int>(point.size())) != 1)
        return SAR_FAIL;
    (void)algorithm.release();
    (void)curve.release();
    (void)key_bytes.release();
    return encode_der(pubkey.get(), i2d_X509_PUBKEY, der) ? RESULT_OK : SAR_FAIL;
}

// Parses a DER certificate, requires the EC public-key algorithm, and splits its point into the
// record's two coordinate fields.
result_code ecc_blob_from_certificate(std::string_view der, skf::ECCPUBLICKEYBLOB& blob) {
    gmext::openssl_error_scope errors(__func__);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    auto cert = own(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return SAR_INVALIDPARAMERR;
    X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(cert.get());
    if (pubkey == nullptr) return SAR_INVALIDPARAMERR;
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* point = nullptr;
    int length = 0;
    if (X509_PUBKEY_get0_param(&algorithm, &point, &length, nullptr, pubkey) != 1 ||
        point == nullptr)
        return SAR_INVALIDPARAMERR;
    char oid[64] = {};
    // The 64-byte buffer holds this OID's text; a longer OID is truncated and so cannot match.
    OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
    if (std::strcmp(oid, k_oid_ec_public_key) != 0) return SAR_KEYINFOTYPEERR;
    // 04 || X || Y: coordinates of at most 64 bytes fit the record.
    if (length < 1 || length > 129) return SAR_INVALIDPARAMERR;
    // A 65-byte point gives 32-byte coordinates and BitLen (65 - 1) * 4 = 256, i.e. bits per
    // coordinate.
    size_t coordinate = static_cast<size_t>(length - 1) / 2;
    blob.BitLen = static_cast<ULONG>(length - 1) * 4;
    if (!gmext::put_right_aligned(blob.XCoordinate, byte_view(point + 1, coordinate)) ||
        !gmext::put_right_aligned(blob.YCoordinate, byte_view(point + 1 + coordinate, coordinate)))
        return SAR_INVALIDPARAMERR;
    return RESULT_OK;
}

// Reads N and E from the key and writes them right-aligned and big-endian into a zeroed record
// with AlgID SGD_RSA.
result_code rsa_blob_from_key(const EVP_PKEY* key, skf::RSAPUBLICKEYBLOB& blob) {
    gmext::openssl_error_scope errors(__func__);
    BIGNUM* n_raw = nullptr;
    BIGNUM* e_raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1) return SAR_INVALIDPARAMERR;
    auto n = own(n_raw);
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) return SAR_INVALIDPARAMERR;
    auto e = own(e_raw);
    // Keys up to 2048 bits fit; 4096 bits, or an exponent wider than 4 bytes, is rejected before
    // the record is touched.
    int bits = BN_num_bits(n.get());
    if (bits <= 0 || bits > static_cast<int>(skf::MAX_RSA_MODULUS_LEN * 8) ||
        BN_num_bytes(e.get()) > static_cast<int>(skf::MAX_RSA_EXPONENT_LEN))
        return SAR_INVALIDPARAMERR;
    // Zeroing first makes every byte not written below zero.
    std::memset(&blob, 0, sizeof blob);
    blob.AlgID = skf::SGD_RSA;
    blob.BitLen = static_cast<ULONG>(bits);
    // binpad left-fills with zeros to exactly the field width, e.g. a 1024-bit modulus lands in
    // the last 128 bytes.
    if (BN_bn2binpad(n.get(), blob.Modulus, sizeof blob.Modulus) < 0 ||
        BN_bn2binpad(e.get(), blob.PublicExponent, sizeof blob.PublicExponent) < 0)
        return SAR_INVALIDPARAMERR;
    return RESULT_OK;
}

// Accepts only a 65-byte uncompressed point: X from bytes 1 to 32, Y from 33 to 64, BitLen 256.
result_code ecc_blob_from_point(std::string_view point, skf::ECCPUBLICKEYBLOB& blob) {
    gmext::openssl_error_scope errors(__func__);
    if (point.size() != 65 || point[0] != '\x04') return SAR_INVALIDPARAMERR;
    std::memset(&blob, 0, sizeof blob);
    blob.BitLen = static_cast<ULONG>(point.size() - 1) * 4;
    const auto* p = reinterpret_cast<const uint8_t*>(point.data());
    if (!gmext::put_right_aligned(blob.XCoordinate, byte_view(p + 1, 32)) ||
        !gmext::put_right_aligned(blob.YCoordinate, byte_view(p + 33, 32)))
        return SAR_INVALIDPARAMERR;
    return RESULT_OK;
}

// Takes the last 32 bytes of r and s and encodes them as a DER sequence of two integers.
result_code ecc_signature_to_der(const skf::ECCSIGNATUREBLOB& blob, std::string& der) {
    gmext::openssl_error_scope errors(__func__);
    auto sig = own(ECDSA_SIG_new());
    // The 256-bit r and s are the last 32 bytes of their fields.
    const byte_view r_bytes = gmext::field_tail(blob.r, 32);
    const byte_view s_bytes = gmext::field_tail(blob.s, 32);
    auto r = own(BN_bin2bn(r_bytes.data, static_cast<int>(r_bytes.size), nullptr));
    auto s = own(BN_bin2bn(s_bytes.data, static_cast<int>(s_bytes.size), nullptr));
    // set0 takes r and s only on success, so they are released only after it returns 1.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return SAR_FAIL;
    (void)r.release();
    (void)s.release();
    return encode_der(sig.get(), i2d_ECDSA_SIG, der) ? RESULT_OK : SAR_FAIL;
}

// Decodes a DER signature into a zeroed record with r and s right-aligned in 64 bytes.
result_code ecc_signature_from_der(std::string_view der, skf::ECCSIGNATUREBLOB& blob) {
    gmext::openssl_error_scope errors(__func__);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    auto sig = own(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) return SAR_INVALIDPARAMERR;
    std::memset(&blob, 0, sizeof blob);
    // binpad writes only the magnitude, so a negative value would be stored as its absolute value;
    // values wider than 64 bytes make binpad return -1.
    if (BN_is_negative(ECDSA_SIG_get0_r(sig.get())) ||
        BN_is_negative(ECDSA_SIG_get0_s(sig.get())) ||
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), blob.r, sizeof blob.r) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), blob.s, sizeof blob.s) < 0)
        return SAR_INVALIDPARAMERR;
    return RESULT_OK;
}

// GM/T 0016 ECCCIPHERBLOB: C1 x and y right-aligned in 64-byte fields, C3, the
// little-endian CipherLen, then C2; written field by field in that order.
result_code sm2_ciphertext_to_ecc_cipher(std::string_view der, ecc_cipher_record& record) {
    // Splits a DER SM2 ciphertext into its parts and lays them out as an ECCCIPHERBLOB inside the
    // record's area; record is assigned only on success.
    gmext::openssl_error_scope errors(__func__);
    sm2_cipher_parts parts;
    if (result_code rc = sm2_ciphertext_decode(der, parts); rc != RESULT_OK) return rc;
    // Bounds C2 before any writing, so the CipherLen stored below is always below
    // k_max_ecc_cipher_length + 1.
    if (parts.c2.size() > k_max_ecc_cipher_length) return SAR_INVALIDPARAMERR;
    ecc_cipher_record out;
    gmext::byte_writer w(out.area_.data(), out.area_.size());
    w.right_aligned(byte_view(parts.c1x.data(), parts.c1x.size()),
                    sizeof(cipher_blob::XCoordinate));
    w.right_aligned(byte_view(parts.c1y.data(), parts.c1y.size()),
                    sizeof(cipher_blob::YCoordinate));
    w.put(byte_view(parts.c3.data(), parts.c3.size()));
    w.le32(static_cast<uint32_t>(parts.c2.size()));
    w.put(parts.c2);
    if (!w.ok()) return SAR_INVALIDPARAMERR;
    // Bytes used, e.g. 164 + 100 for a 100-byte C2.
    out.used_ = w.written();
    record = out;
    return RESULT_OK;
}

// Reads the same layout back: two 64-byte coordinates, C3, a little-endian CipherLen and that many
// C2 bytes, then re-encodes them as DER.
result_code sm2_ciphertext_from_ecc_cipher(byte_view record, std::string& der) {
    gmext::openssl_error_scope errors(__func__);
    gmext::byte_reader r(record);
    const byte_view x = r.take_right_aligned(sizeof(cipher_blob::XCoordinate), 32);
    const byte_view y = r.take_right_aligned(sizeof(cipher_blob::YCoordinate), 32);
    const byte_view c3 = r.take(sizeof(cipher_blob::HASH));
    const uint32_t cipher_length = r.le32();
    const byte_view c2 = r.take(cipher_length);
    // One ok() check after all the reads covers each of them, including a CipherLen larger than
    // the bytes left.
    if (!r.ok()) return SAR_INVALIDPARAMERR;
    sm2_cipher_parts parts;
    std::copy_n(x.data, x.size, parts.c1x.begin());
    std::copy_n(y.data, y.size, parts.c1y.begin());
    std::copy_n(c3.data, c3.size, parts.c3.begin());
    parts.c2.assign(reinterpret_cast<const char*>(c2.data), c2.size);
    return sm2_ciphertext_encode(parts, der);
}

// Lays out an ENVELOPEDKEYBLOB: version 1, the algorithm, the public key's BitLen, the encrypted
// key in 64 bytes, the 132-byte public record, then the session key's cipher record.
result_code make_enveloped_key(ULONG symmetric_algorithm, const skf::ECCPUBLICKEYBLOB& public_key,
                               byte_view encrypted_private_key,
                               const ecc_cipher_record& session_key, enveloped_key_record& record) {
    if (encrypted_private_key.size > sizeof(skf::ENVELOPEDKEYBLOB::cbEncryptedPriKey))
        return SAR_INVALIDPARAMERR;
    enveloped_key_record out;
    gmext::byte_writer w(out.area_.data(), out.area_.size());
    w.le32(1);  // Version
    w.le32(symmetric_algorithm);
    w.le32(public_key.BitLen);
    w.left_aligned(encrypted_private_key, sizeof(skf::ENVELOPEDKEYBLOB::cbEncryptedPriKey));
    w.put(record_bytes(public_key));
    // Only the used bytes of the session record, so the blob ends exactly after its C2.
    w.put(session_key.bytes());
    if (!w.ok()) return SAR_INVALIDPARAMERR;
    record = out;
    return RESULT_OK;
}

}  // namespace velmora
