// Records and name lists of the SKF interface as the device layer writes and reads
// them, compared byte for byte with records written out by hand from the layout
// table (offsets, little-endian ULONGs, right-aligned big-endian numbers).
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/sm2_asn1.h"
#include "core/soft_keys.h"
#include "skf/skf_device.h"
#include "skf/skf_key_blobs.h"
#include "skf/skf_module.h"
#include "skf/skf_name_list.h"
#include "gmext/gm_sign.h"
#include "gmext/ossl_ptr.h"
#include "skf/skf_test_support.h"

namespace velmora {
namespace {

using skf_test::bytes_of;
using skf_test::hex;
using skf_test::le32;
using skf_test::unhex;

// Traced for the first row: offset 0 gives "A" and moves to 2; the empty entry at 2 moves to 3;
// "B" at 3 moves to 5, which equals used. With used 3 the walk stops after "AB". With used 100 the
// 6-byte buffer is the limit.
TEST(NameList, WalksNamesSkipsEmptyEntriesAndStopsAtTheEnd) {
    struct row {
        const char* name;
        std::string buffer;
        ULONG used;
        std::vector<std::string> names;
    };
    // Each buffer is built with an explicit length so its embedded NULs stay; a plain literal
    // would end at the first NUL.
    const std::vector<row> rows = {
        {"two names and an empty entry", std::string("A\0\0B\0", 5), 5, {"A", "B"}},
        {"size larger than the buffer", std::string("AB\0CD\0", 6), 100, {"AB", "CD"}},
        {"size ends inside the list", std::string("AB\0CD\0", 6), 3, {"AB"}},
        {"last name without terminator", std::string("AB\0CD", 5), 5, {"AB", "CD"}},
        {"empty list", std::string("\0\0\0\0", 4), 0, {}},
        {"only empty entries", std::string("\0\0\0\0", 4), 4, {}},
    };
    for (const row& r : rows) {
        // SCOPED_TRACE puts the row's name into any failure message.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(walk_name_list(r.buffer.data(), r.buffer.size(), r.used), r.names);
    }
}

// The 300-character name is cut to 255 before ".so" is added. Each bad name fails for its own
// reason: empty, a slash, a dot or a space.
TEST(Module, FileNameTakes255CharactersAndRefusesPathCharacters) {
    EXPECT_EQ(skf_module::module_file_name("mtoken_gm3000"), "mtoken_gm3000.so");
    EXPECT_EQ(skf_module::module_file_name(std::string(300, 'a')), std::string(255, 'a') + ".so");
    for (const char* bad : {"", "../evil", "a/b", "a.b", "a b", "/abs"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(skf_module::module_file_name(bad), "");
    }
}

// "no_such_module" passes the name check, so this reaches dlopen and needs no such file in the
// program's folder. The first and last wrapped calls are both checked, and the listing helper must
// pass the same code up and leave the names empty.
TEST(Module, MissingModuleAnswersNotSupportedToEveryCall) {
    skf_module none("no_such_module");
    EXPECT_EQ(none.handle(), nullptr);
    char buffer[16] = {};
    ULONG size = sizeof buffer;
    EXPECT_EQ(none.SKF_EnumDev(TRUE, buffer, &size), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(none.SKF_CloseHandle(nullptr), SAR_NOTSUPPORTYETERR);
    std::vector<std::string> names;
    EXPECT_EQ(enumerate_devices("no_such_module", names), SAR_NOTSUPPORTYETERR);
    EXPECT_TRUE(names.empty());
}

// The expected record is 44 bytes: 32 zero bytes, then the little-endian ULONGs 16, 1 and 128.
TEST(Records, DeviceCipherParametersAsConstructed) {
    skf_device device("p", "d");
    const std::string expected = std::string(32, '\0') + le32(16) + le32(1) + le32(128);
    EXPECT_EQ(hex(bytes_of(device.cipher_params())), hex(expected));
}

// The point is 65 bytes: the 04 prefix, then x, then y. The record is 132 bytes, each coordinate
// right-aligned in a 64-byte field.
TEST(Records, EccPublicKeyFromPoint) {
    std::string x(32, '\0'), y(32, '\0');
    for (int i = 0; i < 32; ++i) {
        x[i] = static_cast<char>(i + 1);
        y[i] = static_cast<char>(0xA0 + i);
    }
    x[0] = 0;  // a leading zero stays in place
    skf::ECCPUBLICKEYBLOB blob;
    ASSERT_EQ(ecc_blob_from_point("\x04" + x + y, blob), RESULT_OK);
    // BitLen 256 at 0; X in bytes 36-67, Y in bytes 100-131.
    const std::string expected = le32(256) + std::string(32, '\0') + x + std::string(32, '\0') + y;
    EXPECT_EQ(hex(bytes_of(blob)), hex(expected));

    EXPECT_EQ(ecc_blob_from_point(x + y, blob), SAR_INVALIDPARAMERR);  // no 04 prefix
}

// A fresh SM2 key makes the round trip: point to record to DER must give exactly the key's own
// SubjectPublicKeyInfo encoding.
TEST(Records, EccPublicKeyToDerAndBack) {
    auto key = gmext::sm2_generate_key();
    gmext::bytes point;
    ASSERT_TRUE(gmext::key_public_point(key.get(), point));
    skf::ECCPUBLICKEYBLOB blob;
    ASSERT_EQ(ecc_blob_from_point(std::string(point.begin(), point.end()), blob), RESULT_OK);
    std::string der;
    ASSERT_EQ(ecc_blob_to_der(blob, der), RESULT_OK);
    gmext::bytes expected_der;
    ASSERT_TRUE(gmext::key_to_spki(key.get(), expected_der));
    EXPECT_EQ(hex(der), hex(std::string(expected_der.begin(), expected_der.end())));

    // 4104 bits is 513 bytes, more than a 64-byte coordinate field holds.
    blob.BitLen = 513 * 8;  // the module's BitLen is not trusted past the record
    EXPECT_EQ(ecc_blob_to_der(blob, der), SAR_INVALIDPARAMERR);
}

// The library's own SM2 encryption and decryption (the peer of the cipher record).
std::string library_sm2(EVP_PKEY* key, bool encrypt, const std::string& in) {
    // Two calls are made: the first, with a null output, asks for the length n; the second fills
    // the buffer and may lower n, hence the resize. Any failure returns "<failed>", which matches
    // neither the plain text nor any DER, so the calling check fails visibly.
    auto ctx = own(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = 0;
    if (!ctx ||
        (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        (encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &n, p, in.size())
                 : EVP_PKEY_decrypt(ctx.get(), nullptr, &n, p, in.size())) != 1)
        return "<failed>";
    std::string out(n, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if ((encrypt ? EVP_PKEY_encrypt(ctx.get(), o, &n, p, in.size())
                 : EVP_PKEY_decrypt(ctx.get(), o, &n, p, in.size())) != 1)
        return "<failed>";
    out.resize(n);
    return out;
}

// The record is the 164-byte header plus 16 bytes of C2. C1 x and y are each right-aligned in 64
// bytes (offsets 0-63 and 64-127), C3 sits at 128-159, CipherLen at 160-163, and C2 starts at 164.
TEST(Records, EccCipherRecordFromLibraryCiphertextAndBack) {
    auto key = gmext::sm2_generate_key();
    const std::string plain = "0123456789abcdef";
    const std::string der = library_sm2(key.get(), true, plain);
    sm2_cipher_parts parts;
    ASSERT_EQ(sm2_ciphertext_decode(der, parts), RESULT_OK);

    ecc_cipher_record record;
    ASSERT_EQ(sm2_ciphertext_to_ecc_cipher(der, record), RESULT_OK);
    const std::string blob(reinterpret_cast<const char*>(record.bytes().data), record.bytes().size);
    ASSERT_EQ(blob.size(), 164u + 16u);
    EXPECT_EQ(blob.substr(0, 32), std::string(32, '\0')) << "coordinates are right-aligned";
    EXPECT_EQ(blob.substr(32, 32), std::string(parts.c1x.begin(), parts.c1x.end()));
    EXPECT_EQ(blob.substr(64, 32), std::string(32, '\0'));
    EXPECT_EQ(blob.substr(96, 32), std::string(parts.c1y.begin(), parts.c1y.end()));
    EXPECT_EQ(blob.substr(128, 32), std::string(parts.c3.begin(), parts.c3.end()));
    EXPECT_EQ(hex(blob.substr(160, 4)), hex(le32(16)));
    EXPECT_EQ(blob.substr(164), parts.c2);
    EXPECT_EQ(record.get()->CipherLen, 16u);
    // get() and bytes() must view the same storage, not two copies.
    EXPECT_EQ(reinterpret_cast<const BYTE*>(record.get()), record.bytes().data);

    std::string back;
    // Bytes past CipherLen's end are ignored. Converting back must reproduce the library's DER
    // exactly, which the library then decrypts to the plain text.
    ASSERT_EQ(sm2_ciphertext_from_ecc_cipher(blob + "trailing", back), RESULT_OK);
    EXPECT_EQ(hex(back), hex(der));
    EXPECT_EQ(library_sm2(key.get(), false, back), plain);
}

TEST(Records, EccCipherRecordRefusesWhatDoesNotFit) {
    // C1 gets a nonzero x and a y with its top bit set. A C2 of k_max_ecc_cipher_length bytes
    // fills the area exactly, and one byte more is refused.
    sm2_cipher_parts parts;
    parts.c1x[31] = 1;
    parts.c1y[0] = 0x80;
    std::string der;
    ecc_cipher_record record;
    parts.c2.assign(k_max_ecc_cipher_length, 'c');
    ASSERT_EQ(sm2_ciphertext_encode(parts, der), RESULT_OK);
    ASSERT_EQ(sm2_ciphertext_to_ecc_cipher(der, record), RESULT_OK) << "348 bytes fill the area";
    EXPECT_EQ(record.bytes().size, k_ecc_cipher_area_size);
    const std::string full(reinterpret_cast<const char*>(record.bytes().data), record.bytes().size);

    parts.c2.push_back('c');
    ASSERT_EQ(sm2_ciphertext_encode(parts, der), RESULT_OK);
    EXPECT_EQ(sm2_ciphertext_to_ecc_cipher(der, record), SAR_INVALIDPARAMERR)
        << "C2 beyond the area";
    EXPECT_EQ(sm2_ciphertext_to_ecc_cipher("not der", record), SAR_INVALIDPARAMERR);

    // Byte 0 lies in the padding before x, so making it nonzero gives an x wider than 32 bytes.
    std::string wide_x = full;
    wide_x[0] = 1;
    // Each row is a malformed record: cut inside C2, cut inside the 164-byte header, empty, an x
    // that is too wide, or a CipherLen of 0xFFFFFFFF whose sum with the header does not fit in 32
    // bits.
    struct row {
        const char* name;
        std::string blob;
    } rows[] = {
        {"C2 one byte short", full.substr(0, full.size() - 1)},
        {"header cut", full.substr(0, 163)},
        {"empty", ""},
        {"x wider than 32 bytes", wide_x},
        {"CipherLen near 2^32", full.substr(0, 160) + le32(0xFFFFFFFF) + full.substr(164)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sm2_ciphertext_from_ecc_cipher(r.blob, der), SAR_INVALIDPARAMERR);
    }
}

// The expected record is: the ULONG 1, the algorithm, BitLen 256, the 2-byte key "k1" padded with
// 62 zeros to its 64-byte field, the public-key record, then the session cipher record. CipherLen
// 3 comes from C2 "abc".
TEST(Records, EnvelopedKeyRecordLayout) {
    sm2_cipher_parts parts;
    parts.c2 = "abc";
    std::string der;
    ASSERT_EQ(sm2_ciphertext_encode(parts, der), RESULT_OK);
    ecc_cipher_record session;
    ASSERT_EQ(sm2_ciphertext_to_ecc_cipher(der, session), RESULT_OK);
    skf::ECCPUBLICKEYBLOB point{};
    point.BitLen = 256;
    point.XCoordinate[63] = 7;
    enveloped_key_record record;
    ASSERT_EQ(make_enveloped_key(skf::SGD_SM4_ECB, point, gmext::byte_view("k1"), session, record),
              RESULT_OK);
    const std::string expected =
        le32(1) + le32(skf::SGD_SM4_ECB) + le32(256) + "k1" + std::string(62, '\0') +
        bytes_of(point) +
        std::string(reinterpret_cast<const char*>(session.bytes().data), session.bytes().size);
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(record.get()), expected.size())),
              hex(expected));
    EXPECT_EQ(record.get()->ECCCipherBlob.CipherLen, 3u);

    EXPECT_EQ(make_enveloped_key(skf::SGD_SM4_ECB, point, gmext::byte_view(std::string(65, 'k')),
                                 session, record),
              SAR_INVALIDPARAMERR)
        << "the encrypted key's field holds 64 bytes";
}

// A 1024-bit key gives a 128-byte modulus, right-aligned after 128 zero bytes in the 256-byte
// area. BN_bn2binpad fixes it at exactly 128 big-endian bytes so the comparison is byte for byte.
TEST(Records, RsaPublicKeyFromKeyAndBack) {
    auto ctx = own(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) == 1 &&
                EVP_PKEY_keygen(ctx.get(), &raw) == 1);
    auto key = own(raw);
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "n", &n), 1);
    auto n_owner = own(n);
    std::string modulus(128, '\0');
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(modulus.data()), 128);

    skf::RSAPUBLICKEYBLOB blob;
    ASSERT_EQ(rsa_blob_from_key(key.get(), blob), RESULT_OK);
    // AlgID 0x00010000, BitLen, Modulus right-aligned in 256, exponent 65537 in 4.
    const std::string expected = le32(0x00010000) + le32(1024) + std::string(128, '\0') + modulus +
                                 std::string("\x00\x01\x00\x01", 4);
    EXPECT_EQ(hex(bytes_of(blob)), hex(expected));

    std::string der;
    ASSERT_EQ(rsa_blob_to_der(blob, der), RESULT_OK);
    std::string spki;
    ASSERT_TRUE(encode_der(key.get(), i2d_PUBKEY, spki));
    EXPECT_EQ(hex(der), hex(spki));

    // 2049 bits is more than the 256-byte (2048-bit) modulus area holds.
    blob.BitLen = 2049;
    EXPECT_EQ(rsa_blob_to_der(blob, der), SAR_INVALIDPARAMERR);
}

// The DER is a SEQUENCE of 0x44 = 68 bytes: r as 02 1f with 31 bytes, its leading zero dropped,
// and s as 02 21 00 with 32 bytes. The 00 is needed because 0x99 has its top bit set, and 33 + 35
// = 68. In the record, each value becomes 32 zero bytes followed by 32 value bytes, 128 bytes in
// all.
TEST(Records, EccSignatureBothWays) {
    // r with a leading zero byte (31 significant bytes), s of 32 bytes.
    const std::string r = unhex("00" + std::string(62, '1'));
    const std::string s = unhex(std::string(64, '9'));
    const std::string der =
        unhex("3044021f" + std::string(62, '1') + "022100" + std::string(64, '9'));
    skf::ECCSIGNATUREBLOB blob;
    ASSERT_EQ(ecc_signature_from_der(der, blob), RESULT_OK);
    EXPECT_EQ(hex(bytes_of(blob)), hex(std::string(32, '\0') + r + std::string(32, '\0') + s));
    std::string back;
    ASSERT_EQ(ecc_signature_to_der(blob, back), RESULT_OK);
    EXPECT_EQ(hex(back), hex(der));
    // A sequence header claiming one byte, with none after it, is refused.
    EXPECT_EQ(ecc_signature_from_der("\x30\x01", blob), SAR_INVALIDPARAMERR);
}

// Each expected encoding is a fixed prefix followed by the 32 digest bytes unchanged.
TEST(Records, DigestInfoOfSha256AndSm3) {
    const std::string digest(32, '\x5A');
    gmext::bytes der;
    ASSERT_TRUE(gmext::digest_info_of_digest(EVP_sha256(), digest, der));
    EXPECT_EQ(hex(std::string(der.begin(), der.end())),
              "3031300d060960864801650304020105000420" + hex(digest));
    ASSERT_TRUE(gmext::digest_info_of_digest(EVP_sm3(), digest, der));
    // SM3 is 1.2.156.10197.1.401.
    EXPECT_EQ(hex(std::string(der.begin(), der.end())),
              "3030300c06082a811ccf550183110500"
              "0420" +
                  hex(digest));
    // A known SGD_ name maps to the library's digest; a bare "SGD" and an unknown name give null.
    EXPECT_EQ(digest_by_sgd_name("SGD_SHA1"), EVP_get_digestbyname("SHA1"));
    EXPECT_EQ(digest_by_sgd_name("SGD"), nullptr);
    EXPECT_EQ(digest_by_sgd_name("SGD_NOPE"), nullptr);
}

// The record built from the SM2 certificate must equal the one built from its raw 65-byte public
// point, which is taken with the library's own parser.
TEST(Records, EccBlobFromCertificateAndOtherKeys) {
    test::temp_dir dir;
    test::test_cert_options sm2;
    sm2.key = test::test_key::sm2;
    auto cert = test::make_test_cert(dir, "sm2", sm2);
    std::string der(cert.der.begin(), cert.der.end());
    skf::ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(ecc_blob_from_certificate(der, blob), RESULT_OK);
    EXPECT_EQ(ULONG{blob.BitLen}, 256u);

    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    auto x509 = own(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    const unsigned char* point = nullptr;
    int length = 0;
    ASSERT_EQ(
        X509_PUBKEY_get0_param(nullptr, &point, &length, nullptr, X509_get_X509_PUBKEY(x509.get())),
        1);
    ASSERT_EQ(length, 65);
    skf::ECCPUBLICKEYBLOB expected;
    ASSERT_EQ(ecc_blob_from_point(std::string(reinterpret_cast<const char*>(point), 65), expected),
              RESULT_OK);
    EXPECT_EQ(hex(bytes_of(blob)), hex(bytes_of(expected)));

    test::test_cert_options rsa;
    auto rsa_cert = test::make_test_cert(dir, "rsa", rsa);
    skf::ECCPUBLICKEYBLOB other{};
    // An RSA certificate parses but holds the wrong key type, which gives a different code from
    // input that is not a certificate at all.
    EXPECT_EQ(
        ecc_blob_from_certificate(std::string(rsa_cert.der.begin(), rsa_cert.der.end()), other),
        SAR_KEYINFOTYPEERR);
    EXPECT_EQ(ecc_blob_from_certificate("not a certificate", other), SAR_INVALIDPARAMERR);
}

// A field with no NUL yields all 32 bytes and no more; a NUL at index 5 cuts the text to five
// characters.
TEST(Records, DevinfoTextStopsAtNulOrWidth) {
    char field[32];
    std::memset(field, 'S', sizeof field);
    EXPECT_EQ(devinfo_text(field, sizeof field), std::string(32, 'S'));
    field[5] = '\0';
    EXPECT_EQ(devinfo_text(field, sizeof field), "SSSSS");
}

}  // namespace
}  // namespace velmora
