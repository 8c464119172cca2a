// SM2 ciphertext and key-file types against the crypto library's command line: its
// SM2 encryption output decodes, what we encode parses and decrypts there, and the
// key-file record keeps its certificate.
#include "core/sm2_asn1.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include "gmext/ossl_ptr.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::run_command;
using test::run_ok;
using test::shell_quote;
using test::temp_dir;

// DER made by the library's generator from an asn1parse configuration.
std::string generate_der(const temp_dir& dir, const std::string& conf) {
    // asn1parse -genconf builds the DER that the configuration describes, and -noout suppresses
    // the listing. Every call reuses gen.der, so each result is read before the next call.
    test::write_file(dir / "gen.cnf", conf);
    run_ok("openssl asn1parse -genconf " + shell_quote((dir / "gen.cnf").string()) +
           " -noout -out " + shell_quote((dir / "gen.der").string()));
    return test::read_file(dir / "gen.der");
}

// Each test gets its own temp_dir and, from SetUp, a fresh SM2 key pair in it.
class Sm2Ciphertext : public ::testing::Test {
  protected:
    void SetUp() override {
        // The private key comes from genpkey on the SM2 curve. The public half is written
        // separately because encryption takes it with -pubin.
        run_ok("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + key() +
               " 2>/dev/null && openssl pkey -in " + key() + " -pubout -out " + pub());
    }
    // Paths are shell-quoted because they are pasted into command lines.
    std::string key() const { return shell_quote((dir_ / "key.pem").string()); }
    std::string pub() const { return shell_quote((dir_ / "pub.pem").string()); }
    std::string encrypt_with_openssl(const std::string& plain) {
        test::write_file(dir_ / "plain", plain);
        // pkeyutl encrypts with the SM2 public key and writes the library's DER ciphertext, which
        // is the input sm2_ciphertext_decode is checked against.
        run_ok("openssl pkeyutl -encrypt -pubin -inkey " + pub() + " -in " +
               shell_quote((dir_ / "plain").string()) + " -out " +
               shell_quote((dir_ / "ct").string()));
        return test::read_file(dir_ / "ct");
    }
    std::string decrypt_with_openssl(const std::string& der) {
        test::write_file(dir_ / "ct2", der);
        std::string out;
        // A failed decryption yields "<failed>" instead of aborting, so the comparing EXPECT
        // reports a plain mismatch.
        if (run_command("openssl pkeyutl -decrypt -inkey " + key() + " -in " +
                            shell_quote((dir_ / "ct2").string()),
                        out) != 0)
            return "<failed>";
        return out;
    }
    temp_dir dir_;
};

TEST_F(Sm2Ciphertext, LibraryOutputDecodes) {
    const std::string plain = "0123456789abcdef";
    const std::string der = encrypt_with_openssl(plain);
    sm2_cipher_parts parts;
    ASSERT_EQ(sm2_ciphertext_decode(der, parts), RESULT_OK);
    // C2 has the plaintext's length: 16 bytes in, 16 bytes out.
    EXPECT_EQ(parts.c2.size(), 16u);

    EXPECT_EQ(decrypt_with_openssl(der), plain);
}

TEST_F(Sm2Ciphertext, EncodedPartsParseAndDecryptWithTheLibrary) {
    const std::string plain(100, 'p');
    sm2_cipher_parts parts;
    // The parts come from a real ciphertext, so the library decrypting our re-encoding shows that
    // every part survived the round trip.
    ASSERT_EQ(sm2_ciphertext_decode(encrypt_with_openssl(plain), parts), RESULT_OK);
    std::string der;
    ASSERT_EQ(sm2_ciphertext_encode(parts, der), RESULT_OK);
    test::write_file(dir_ / "ours.der", der);
    const std::string parsed =
        run_ok("openssl asn1parse -inform DER -in " + shell_quote((dir_ / "ours.der").string()));
    // asn1parse reports C3 as a 32-byte OCTET STRING at depth 1, inside the outer SEQUENCE.
    EXPECT_NE(parsed.find("d=1  hl=2 l=  32 prim: OCTET STRING"), std::string::npos) << parsed;
    // C2 is reported as 100 bytes, the plaintext's length.
    EXPECT_NE(parsed.find("d=1  hl=2 l= 100 prim: OCTET STRING"), std::string::npos) << parsed;
    EXPECT_EQ(decrypt_with_openssl(der), plain);
}

TEST(Sm2CiphertextDecode, NumbersNotFixedWidthAndBadInputs) {
    temp_dir dir;
    const std::string hash(64, 'A');
    // x and y are written as short INTEGERs of one and two bytes, not 32.
    const std::string base = "asn1=SEQUENCE:ct\n[ct]\nx=INTEGER:0x01\ny=INTEGER:0x0203\n";
    // 64 hex characters make a 32-byte C3, and hex 616263 is the C2 "abc".
    const std::string good = generate_der(
        dir, base + "h=FORMAT:HEX,OCTETSTRING:" + hash + "\nc=FORMAT:HEX,OCTETSTRING:616263\n");
    sm2_cipher_parts parts;
    ASSERT_EQ(sm2_ciphertext_decode(good, parts), RESULT_OK);
    // 0x01 lands in the last byte, with zero padding in front.
    EXPECT_EQ(parts.c1x[31], 1);
    EXPECT_EQ(parts.c1x[0], 0);
    // 0x0203 fills the last two bytes: 02 at index 30 and 03 at index 31.
    EXPECT_EQ(parts.c1y[30], 2);
    EXPECT_EQ(parts.c1y[31], 3);
    EXPECT_EQ(parts.c2, "abc");

    // Each row breaks one rule. hash.substr(2) leaves 62 hex characters, a 31-byte C3, and 0x01
    // followed by 64 zeros is a 33-byte coordinate. Dropping C2 leaves the SEQUENCE short of a
    // member, and one byte after good fails the end check. One byte less cuts the last element,
    // and empty input decodes nothing.
    struct row {
        const char* name;
        std::string der;
    } rows[] = {
        {"hash of 31 bytes", generate_der(dir, base + "h=FORMAT:HEX,OCTETSTRING:" + hash.substr(2) +
                                                   "\nc=FORMAT:HEX,OCTETSTRING:616263\n")},
        {"coordinate of 33 bytes",
         generate_der(dir, "asn1=SEQUENCE:ct\n[ct]\nx=INTEGER:0x01" + std::string(64, '0') +
                               "\ny=INTEGER:1\nh=FORMAT:HEX,OCTETSTRING:" + hash +
                               "\nc=FORMAT:HEX,OCTETSTRING:61\n")},
        {"missing C2", generate_der(dir, base + "h=FORMAT:HEX,OCTETSTRING:" + hash + "\n")},
        {"trailing bytes", good + "x"},
        {"cut short", good.substr(0, good.size() - 1)},
        {"empty", ""},
    };
    for (const auto& r : rows) {
        // SCOPED_TRACE names the row in any failure message.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sm2_ciphertext_decode(r.der, parts), SAR_INVALIDPARAMERR);
    }
}

// A PKCS12_SM2 as the SM2 key file writer fills it.
ossl_ptr<PKCS12_SM2> make_record(const std::string& ext_value) {
    // PKCS12_SM2_new also allocates version, enc_data and extension, which the setters below fill
    // in place.
    auto record = own(PKCS12_SM2_new());
    EXPECT_TRUE(record);
    EXPECT_EQ(ASN1_INTEGER_set(record->version, 1), 1);
    // The same identifier serves as the content type and as the extension's object, as in
    // write_sm2_key_file.
    auto data_oid = own(OBJ_txt2obj("1.2.156.10197.6.1.4.2.1", 1));
    auto sm4_oid = own(OBJ_txt2obj("1.2.156.10197.1.104", 1));
    EXPECT_EQ(SM2_PrivateKey_set_content_type(record->enc_data, data_oid.get()), 1);
    EXPECT_EQ(SM2_PrivateKey_set_algorithm(record->enc_data, sm4_oid.get()), 1);
    // 48 bytes is the size of an encrypted 32-byte scalar with its padding block, and the
    // asn1parse check below looks for l=  48.
    const std::string cipher(48, '\x5A');
    EXPECT_EQ(SM2_PrivateKey_set_enc_data(
                  record->enc_data, reinterpret_cast<const unsigned char*>(cipher.data()), 48),
              1);
    // critical is never set, so the encoding carries no BOOLEAN in the extension.
    EXPECT_EQ(X509_EXTENSION_set_object(record->extension, data_oid.get()), 1);
    auto value = own(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(ext_value.data()),
                          static_cast<int>(ext_value.size()));
    EXPECT_EQ(X509_EXTENSION_set_data(record->extension, value.get()), 1);
    return record;
}

// encode_der's result is ignored, so a failure shows up as an empty string, which the caller
// asserts against.
std::string encode(PKCS12_SM2* record) {
    std::string der;
    encode_der(record, i2d_PKCS12_SM2, der);
    return der;
}

TEST(Pkcs12Sm2, EncodesTheKeyFileLayoutAndKeepsTheCertificate) {
    temp_dir dir;
    // Any valid certificate will do as the extension value, and a one-day self-signed P-256
    // certificate is quick to make.
    run_ok(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=holder "
        "-days 1 "
        "-keyout " +
        shell_quote((dir / "k.pem").string()) + " -outform DER -out " +
        shell_quote((dir / "c.der").string()) + " 2>/dev/null");
    const std::string cert = test::read_file(dir / "c.der");
    auto record = make_record(cert);
    const std::string der = encode(record.get());
    ASSERT_FALSE(der.empty());

    test::write_file(dir / "p12sm2.der", der);
    const std::string parsed =
        run_ok("openssl asn1parse -inform DER -in " + shell_quote((dir / "p12sm2.der").string()));
    // version appears at depth 1, then the three SM2_PrivateKey members at depth 2.
    const char* expected[] = {
        "d=1  hl=2 l=   1 prim: INTEGER           :01",
        "d=2  hl=2 l=  10 prim: OBJECT            :1.2.156.10197.6.1.4.2.1",
        "d=2  hl=2 l=   7 prim: OBJECT            :1.2.156.10197.1.104",
        "d=2  hl=2 l=  48 prim: OCTET STRING",
    };
    for (const char* line : expected)
        EXPECT_NE(parsed.find(line), std::string::npos) << line << "\n" << parsed;
    EXPECT_EQ(parsed.find("BOOLEAN"), std::string::npos) << "critical stays absent";

    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // Decoding runs PKCS12_SM2_cb, which parses the extension value into certificate.
    auto decoded = own(d2i_PKCS12_SM2(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(decoded);
    ASSERT_NE(decoded->certificate, nullptr);
    std::string cert_out;
    ASSERT_TRUE(encode_der(decoded->certificate, i2d_X509, cert_out));
    // The decoded certificate re-encodes to exactly the bytes that were stored.
    EXPECT_EQ(cert_out, cert);
    EXPECT_EQ(ASN1_STRING_length(decoded->enc_data->enc_data), 48);
    // certificate is outside the template, so its presence does not change the encoding.
    EXPECT_EQ(encode(decoded.get()), der) << "decoding and encoding again gives the same bytes";

    // Through a base64 filter, as the key file is read: the text comes from the
    // library's command line, one line without breaks.
    const std::string text =
        run_ok("openssl base64 -A -in " + shell_quote((dir / "p12sm2.der").string()));
    BIO* chain = BIO_new(BIO_f_base64());
    // The text is one line, so the filter must not wait for line breaks.
    BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain, BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    auto chain_owner = own(chain);
    // out is null, so the record comes only from the return value.
    auto from_bio = own(d2i_PKCS12_SM2_bio(chain, nullptr));
    ASSERT_TRUE(from_bio);
    EXPECT_NE(from_bio->certificate, nullptr);
}

TEST(Pkcs12Sm2, ValueThatIsNoCertificateStillDecodes) {
    auto record = make_record("not a certificate");
    const std::string der = encode(record.get());
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    auto decoded = own(d2i_PKCS12_SM2(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(decoded);
    // The extension value is kept, but it is no certificate: the record still decodes and only
    // certificate is null.
    EXPECT_EQ(decoded->certificate, nullptr);
    // The callback's mark and pop removed the errors of the failed d2i_X509.
    EXPECT_EQ(ERR_peek_error(), 0u) << "the failed certificate leaves no error behind";
}

TEST(Pkcs12Sm2, Setters) {
    auto oid = own(OBJ_txt2obj("1.2.3.4", 1));
    EXPECT_EQ(SM2_PrivateKey_set_content_type(nullptr, oid.get()), 0);
    EXPECT_EQ(SM2_PrivateKey_set_algorithm(nullptr, oid.get()), 0);
    // A null key fails before the length or the data are looked at.
    EXPECT_EQ(SM2_PrivateKey_set_enc_data(nullptr, nullptr, 0), 0);
    auto key = own(SM2_PrivateKey_new());
    ASSERT_EQ(SM2_PrivateKey_set_content_type(key.get(), oid.get()), 1);
    // A null identifier returns 1 and keeps the earlier identifier, as OBJ_cmp then shows.
    EXPECT_EQ(SM2_PrivateKey_set_content_type(key.get(), nullptr), 1)
        << "no identifier changes nothing";
    EXPECT_EQ(OBJ_cmp(key->content_type, oid.get()), 0);
    // The pointer differs while the value is equal, so the setter stored a copy made by OBJ_dup.
    EXPECT_NE(key->content_type, oid.get()) << "the field holds a copy";
}

}  // namespace
}  // namespace velmora
