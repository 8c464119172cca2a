// GM/T content-type relabelling, read back by openssl asn1parse (lengths checked by
// the peer), across the 127/128 and 255/256 length boundaries, with definite and
// indefinite lengths, and through the stock decoders.
#include "gmext/gm_content_types.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <regex>

#include "gmext/gm_init.h"
#include "gmext/gm_objects.h"
#include "gmext/ossl_ptr.h"
#include "testsupport/test_certs.h"

namespace velmora::gmext {
namespace {

using test::shell_quote;

// The dotted forms the GM/T labels are expected to show in asn1parse output.
const std::string k_sm2data = "1.2.156.10197.6.1.4.2.1";
const std::string k_sm2signed = "1.2.156.10197.6.1.4.2.2";
const std::string k_sm2enveloped = "1.2.156.10197.6.1.4.2.3";
const std::string k_sm2encrypted = "1.2.156.10197.6.1.4.2.5";

class GmContentTypesTest : public ::testing::Test {
  protected:
    // gm_init has to succeed before any relabelling. One RSA-1024 certificate and key, with a
    // subject key identifier, are made once and shared by every test in the suite.
    static void SetUpTestSuite() {
        ASSERT_TRUE(gm_init());
        dir_ = new test::temp_dir;
        test::test_cert_options o;
        o.key = test::test_key::rsa1024;
        o.extensions = "subjectKeyIdentifier=hash";
        rsa_ = new test::test_cert(test::make_test_cert(*dir_, "rsa", o));
    }
    static void TearDownTestSuite() {
        delete rsa_;
        delete dir_;
    }

    // openssl asn1parse of `der`; fails the test when the peer refuses the lengths.
    std::string asn1parse(const bytes& der) {
        // Every call writes the same file, so calls must not overlap. A refusal is recorded as a
        // test failure, but the output is still returned for the checks that follow.
        test::write_binary(*dir_ / "in.der", der);
        int status = 0;
        std::string out =
            test::run_openssl("asn1parse -inform DER -in " + shell_quote(*dir_ / "in.der"), status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out.find("Error"), std::string::npos) << out;
        return out;
    }

    // The OID printed at depth `d` in the n-th OBJECT line of that depth.
    static bool has_object(const std::string& parse, int depth, const std::string& oid) {
        // The depth is followed by whitespace, so d=1 does not match d=10. The dots in the OID are
        // escaped so they match only a literal dot.
        std::regex line("d=" + std::to_string(depth) +
                        "\\s+hl=\\d+\\s+l=\\s*\\d+\\s+prim: OBJECT\\s+:" +
                        std::regex_replace(oid, std::regex("\\."), "\\."));
        return std::regex_search(parse, line);
    }

    // Signs `content_len` bytes of 'c' with the shared key, in binary mode and without signed
    // attributes, and embeds the content. The result is empty when signing or encoding fails,
    // which callers assert against.
    bytes signed_data(size_t content_len) {
        ossl_ptr<BIO> cin(BIO_new_file(rsa_->cert_pem.c_str(), "r"));
        ossl_ptr<X509> cert(PEM_read_bio_X509(cin.get(), nullptr, nullptr, nullptr));
        ossl_ptr<BIO> kin(BIO_new_file(rsa_->key_pem.c_str(), "r"));
        ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr));
        std::string content(content_len, 'c');
        ossl_ptr<BIO> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        ossl_ptr<PKCS7> p7(
            PKCS7_sign(cert.get(), key.get(), nullptr, data.get(), PKCS7_BINARY | PKCS7_NOATTR));
        bytes der;
        if (p7) encode_der(p7.get(), i2d_PKCS7, der);
        return der;
    }

    static test::temp_dir* dir_;
    static test::test_cert* rsa_;
};

test::temp_dir* GmContentTypesTest::dir_ = nullptr;
test::test_cert* GmContentTypesTest::rsa_ = nullptr;

// The inner ContentInfo's length crosses 127/128 at 112 content bytes and 255/256 at
// 238: the extra OID byte moves it into the longer length form.
TEST_F(GmContentTypesTest, SignedDataAcrossLengthBoundaries) {
    // This range spans both length boundaries named above, with a margin on each side.
    for (size_t len = 100; len <= 260; ++len) {
        SCOPED_TRACE(len);
        bytes stock = signed_data(len);
        ASSERT_FALSE(stock.empty());
        bytes gm;
        ASSERT_TRUE(relabel_to_gm(stock, true, gm));
        // Two OIDs one byte longer each, plus a longer length form at the boundaries.
        EXPECT_EQ(gm.size(), stock.size() + 2 + (len == 112 || len == 238 ? 1 : 0));
        content_labels found;
        bytes back;
        ASSERT_TRUE(relabel_to_stock(gm, back, found));
        EXPECT_PRED_FORMAT2(test::bytes_equal, back, stock);
        EXPECT_EQ(found.outer_nid, gm_nid(gm_object::sm2_signed_data));
        EXPECT_EQ(found.inner_nid, gm_nid(gm_object::sm2_data));
        // The GM/T form must decode through the stock decoder with its content still embedded, not
        // detached.
        ossl_ptr<PKCS7> p7 = decode_pkcs7(gm, found);
        ASSERT_NE(p7, nullptr);
        EXPECT_EQ(OBJ_obj2nid(p7->type), NID_pkcs7_signed);
        EXPECT_EQ(PKCS7_get_detached(p7.get()), 0);
        // Only the lengths on either side of each boundary are checked by the external parser. The
        // outer OID sits at depth 1, and the inner one at depth 4: [0], SignedData, contentInfo,
        // OID.
        if (len == 111 || len == 112 || len == 113 || len == 237 || len == 238 || len == 239) {
            std::string parse = asn1parse(gm);
            EXPECT_TRUE(has_object(parse, 1, k_sm2signed)) << parse;
            EXPECT_TRUE(has_object(parse, 4, k_sm2data)) << parse;
        }
    }
}

TEST_F(GmContentTypesTest, OuterOnlyAndStockInputUnchanged) {
    bytes stock = signed_data(20);
    bytes gm;
    // With `inner` false only the outer label changes, so depth 4 still shows the stock data type.
    ASSERT_TRUE(relabel_to_gm(stock, false, gm));
    std::string parse = asn1parse(gm);
    EXPECT_TRUE(has_object(parse, 1, k_sm2signed)) << parse;
    EXPECT_TRUE(has_object(parse, 4, "pkcs7-data")) << parse;
    content_labels found;
    bytes same;
    // A stock input passes through relabel_to_stock byte for byte and reports the stock numbers as
    // found.
    ASSERT_TRUE(relabel_to_stock(stock, same, found));
    EXPECT_EQ(same, stock);
    EXPECT_EQ(found.outer_nid, NID_pkcs7_signed);
    EXPECT_EQ(found.inner_nid, NID_pkcs7_data);
    EXPECT_TRUE(is_content_type(gm_nid(gm_object::sm2_signed_data), NID_pkcs7_signed));
    EXPECT_TRUE(is_content_type(NID_pkcs7_signed, NID_pkcs7_signed));
    EXPECT_FALSE(is_content_type(gm_nid(gm_object::sm2_data), NID_pkcs7_signed));
    // Not a ContentInfo at all.
    for (const bytes& bad : {bytes{}, bytes{0x30, 0x05, 0x06}, bytes{0x02, 0x01, 0x00}}) {
        EXPECT_FALSE(relabel_to_stock(bad, same, found));
        EXPECT_FALSE(relabel_to_gm(bad, true, same));
    }
}

// Streamed (indefinite-length) envelope from the openssl command line.
TEST_F(GmContentTypesTest, IndefiniteLengthEnvelope) {
    test::write_file(*dir_ / "plain.txt", std::string(300, 'p'));
    int status = 0;
    std::string out =
        test::run_openssl("cms -encrypt -stream -binary -aes128 -outform DER -in " +
                              shell_quote(*dir_ / "plain.txt") + " -out " +
                              shell_quote(*dir_ / "env.der") + " " + shell_quote(rsa_->cert_pem),
                          status);
    ASSERT_EQ(status, 0) << out;
    bytes stock = test::read_binary(*dir_ / "env.der");
    // -stream makes the command write the outer ContentInfo in indefinite-length form.
    ASSERT_EQ(stock[1], 0x80);  // indefinite form from the start
    bytes gm;
    ASSERT_TRUE(relabel_to_gm(stock, true, gm));
    // The relabelled envelope keeps the indefinite form, since rebuild reuses each element's
    // length form.
    ASSERT_EQ(gm[1], 0x80);
    std::string parse = asn1parse(gm);
    EXPECT_TRUE(has_object(parse, 1, k_sm2enveloped)) << parse;
    // The inner label is searched for anywhere, not at a fixed depth.
    EXPECT_NE(parse.find(k_sm2data), std::string::npos) << parse;
    content_labels found;
    bytes back;
    ASSERT_TRUE(relabel_to_stock(gm, back, found));
    EXPECT_PRED_FORMAT2(test::bytes_equal, back, stock);

    // The GM/T-labelled envelope decodes and opens with the recipient's key.
    ossl_ptr<CMS_ContentInfo> cms = decode_cms(gm, found);
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(found.outer_nid, gm_nid(gm_object::sm2_enveloped_data));
    ossl_ptr<BIO> kin(BIO_new_file(rsa_->key_pem.c_str(), "r"));
    ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr));
    ossl_ptr<BIO> plain(BIO_new(BIO_s_mem()));
    ASSERT_EQ(CMS_decrypt(cms.get(), key.get(), nullptr, nullptr, plain.get(), CMS_BINARY), 1);
    char* p = nullptr;
    long n = BIO_get_mem_data(plain.get(), &p);
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), std::string(300, 'p'));
}

// Every truncation and a flipped length byte: refused cleanly, never read past the end.
TEST_F(GmContentTypesTest, DamagedEncodingsAreRefused) {
    bytes gm;
    ASSERT_TRUE(relabel_to_gm(signed_data(40), true, gm));
    content_labels found;
    bytes out;
    // Every strict prefix is refused, because the outer length then runs past the bytes that are
    // left.
    for (size_t n = 0; n < gm.size(); ++n) {
        bytes cut(gm.begin(), gm.begin() + static_cast<long>(n));
        EXPECT_FALSE(relabel_to_stock(cut, out, found)) << n;
    }
    // Flipping the top bit of each of the first 40 bytes can give any result. Only completing
    // without reading outside the buffer is required.
    for (size_t at = 0; at < 40; ++at) {
        bytes bad = gm;
        bad[at] ^= 0x80;
        relabel_to_stock(bad, out, found);  // any answer, but within bounds
        relabel_to_gm(bad, true, out);
    }
    // Nesting beyond the reader's depth limit.
    bytes deep;
    // 100 nested indefinite-length SEQUENCEs, closed by 100 end-of-contents pairs.
    for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x30, 0x80});
    for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x00, 0x00});
    EXPECT_FALSE(relabel_to_stock(deep, out, found));
}

TEST_F(GmContentTypesTest, EncryptedDataMapsToArcFive) {
    test::write_file(*dir_ / "plain.txt", "secret");
    int status = 0;
    // The envelope is built from a fixed key on the command line, so the test needs no recipient.
    std::string out = test::run_openssl(
        "cms -EncryptedData_encrypt -aes-128-cbc -secretkey 000102030405060708090A0B0C0D0E0F "
        "-outform DER -in " +
            shell_quote(*dir_ / "plain.txt") + " -out " + shell_quote(*dir_ / "enc.der"),
        status);
    ASSERT_EQ(status, 0) << out;
    bytes stock = test::read_binary(*dir_ / "enc.der");
    bytes gm;
    ASSERT_TRUE(relabel_to_gm(stock, true, gm));
    std::string parse = asn1parse(gm);
    EXPECT_TRUE(has_object(parse, 1, k_sm2encrypted)) << parse;
    // The inner OID is at depth 4: [0], EncryptedData, encryptedContentInfo, OID.
    EXPECT_TRUE(has_object(parse, 4, k_sm2data)) << parse;
    content_labels found;
    bytes back;
    ASSERT_TRUE(relabel_to_stock(gm, back, found));
    // The whole round trip gives back the command's bytes exactly.
    EXPECT_EQ(back, stock);
    EXPECT_EQ(found.outer_nid, gm_nid(gm_object::sm2_encrypted_data));
}

TEST_F(GmContentTypesTest, Pkcs12RelabelsOnlyTheAuthSafe) {
    int status = 0;
    std::string out = test::run_openssl(
        "pkcs12 -export -passout pass:pw -in " + shell_quote(rsa_->cert_pem) + " -inkey " +
            shell_quote(rsa_->key_pem) + " -out " + shell_quote(*dir_ / "a.p12"),
        status);
    ASSERT_EQ(status, 0) << out;
    bytes stock = test::read_binary(*dir_ / "a.p12");
    bytes gm;
    ASSERT_TRUE(relabel_pfx_to_gm(stock, gm));
    std::string parse = asn1parse(gm);
    // The authSafe's OID sits at depth 2: the PFX, the authSafe SEQUENCE, then the OID.
    EXPECT_TRUE(has_object(parse, 2, k_sm2data)) << parse;
    content_labels found;
    ossl_ptr<PKCS12> p12 = decode_pkcs12(gm, found);
    ASSERT_NE(p12, nullptr);
    EXPECT_EQ(found.outer_nid, gm_nid(gm_object::sm2_data));
    // The MAC covers the content, not the label: it still verifies.
    EXPECT_EQ(PKCS12_verify_mac(p12.get(), "pw", 2), 1);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // The relabelled file still parses with the password into a key and certificate, which are
    // freed through owners.
    ASSERT_EQ(PKCS12_parse(p12.get(), "pw", &key, &cert, nullptr), 1);
    ossl_ptr<EVP_PKEY> key_owner(key);
    ossl_ptr<X509> cert_owner(cert);
    EXPECT_NE(key, nullptr);
    EXPECT_NE(cert, nullptr);
    bytes back;
    ASSERT_TRUE(relabel_pfx_to_stock(gm, back, found));
    // relabel_pfx always rebuilds, yet the stock labels come back byte for byte.
    EXPECT_EQ(back, stock);
}

}  // namespace
}  // namespace velmora::gmext
