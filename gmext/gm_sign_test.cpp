// Software signatures on every key and digest pair, checked by the openssl command
// line and by the library's SM2 verification over a digest computed in the test.
#include "gmext/gm_sign.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "gmext/gm_init.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_id.h"
#include "gmext/sm2_keys.h"
#include "testsupport/test_certs.h"

namespace velmora::gmext {
namespace {

using test::from_hex;
using test::shell_quote;

// GM/T 0003 curve parameters, written out here so that the test's Z does not use
// the code under test.
const char k_sm2_abg[] =
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
    "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
    "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
    "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";

// The buffer is fixed at 32 bytes, the SHA-256 output size, so `len` is not needed.
bytes sha256(const bytes& in) {
    bytes out(32);
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// An ASSERT failure inside a void helper only ends this helper; the test continues unless it
// checks for a fatal failure.
void write_public_pem(EVP_PKEY* key, const std::filesystem::path& p) {
    ossl_ptr<BIO> out(BIO_new_file(p.c_str(), "w"));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(PEM_write_bio_PUBKEY(out.get(), key), 1);
}

class GmSignTest : public ::testing::Test {
  protected:
    // The content is written to data.bin so that the openssl command line checks exactly the bytes
    // the in-memory calls sign.
    void SetUp() override {
        ASSERT_TRUE(gm_init());
        test::write_file(dir_ / "data.bin", data_);
    }
    // Returns the command's exit status, and keeps its output in last_output_ for failure
    // messages.
    int openssl(const std::string& args) {
        int status = 0;
        last_output_ = test::run_openssl(args, status);
        return status;
    }
    test::temp_dir dir_;
    std::string data_ = "data signed in software";
    std::string last_output_;
};

// Facts of the stock library these helpers exist for.
TEST_F(GmSignTest, LibraryRefusesSm2WithOtherDigestsAndRsaWithSm3) {
    ossl_ptr<EVP_PKEY> sm2 = sm2_generate_key();
    ossl_ptr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    ASSERT_NE(sm2, nullptr);
    ASSERT_NE(rsa, nullptr);
    // This calls EVP_DigestSignInit directly, bypassing the routing under test. ERR_clear_error
    // keeps refused attempts from leaving errors behind for later checks.
    auto stock_sign = [&](EVP_PKEY* key, const EVP_MD* md) {
        ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
        size_t len = 0;
        bool ok = EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx.get(), nullptr, &len,
                                 reinterpret_cast<const uint8_t*>(data_.data()), data_.size()) == 1;
        bytes sig(len);
        ok =
            ok && EVP_DigestSign(ctx.get(), sig.data(), &len,
                                 reinterpret_cast<const uint8_t*>(data_.data()), data_.size()) == 1;
        ERR_clear_error();
        return ok;
    };
    // These two cases are the routes that exist because the library refuses them; the third, RSA
    // with SHA-256, shows the library route itself works.
    EXPECT_FALSE(stock_sign(sm2.get(), EVP_sha256()));
    EXPECT_FALSE(stock_sign(rsa.get(), EVP_sm3()));
    EXPECT_TRUE(stock_sign(rsa.get(), EVP_sha256()));
}

TEST_F(GmSignTest, Sm2WithSm3AgreesWithOpensslBothWays) {
    ossl_ptr<EVP_PKEY> key = sm2_generate_key();
    write_public_pem(key.get(), dir_ / "pub.pem");
    // With -rawin and -digest sm3, the command line hashes Z || M itself, so the verdict depends
    // on the identity option given to it.
    const std::string verify = "pkeyutl -verify -pubin -inkey " + shell_quote(dir_ / "pub.pem") +
                               " -rawin -digest sm3 -in " + shell_quote(dir_ / "data.bin") +
                               " -sigfile " + shell_quote(dir_ / "sig.bin");
    // Our arithmetic: the peer accepts it with the identity, refuses it without.
    bytes ours;
    ASSERT_TRUE(sm2_sign_ec(key.get(), EVP_sm3(), data_, ours));
    test::write_binary(dir_ / "sig.bin", ours);
    EXPECT_EQ(openssl(verify + " -pkeyopt distid:1234567812345678"), 0) << last_output_;
    // Without the identity option the check is expected to fail, showing that Z enters the
    // signature.
    EXPECT_NE(openssl(verify), 0);
    // The library's signature verifies on our arithmetic, and the routed pair agrees.
    bytes theirs;
    // SM2 with SM3 takes the library route, so the next two checks cross the library and the EC
    // arithmetic in both directions.
    ASSERT_TRUE(digest_sign(key.get(), EVP_sm3(), data_, theirs));
    EXPECT_EQ(sm2_verify_ec(key.get(), EVP_sm3(), data_, theirs), 1);
    EXPECT_EQ(digest_verify(key.get(), EVP_sm3(), data_, ours), 1);
    test::write_binary(dir_ / "sig.bin", theirs);
    EXPECT_EQ(openssl(verify + " -pkeyopt distid:1234567812345678"), 0) << last_output_;
}

TEST_F(GmSignTest, Sm2WithSha256SignsOverTheSha256ZValue) {
    ossl_ptr<EVP_PKEY> key = sm2_generate_key();
    bytes sig;
    ASSERT_TRUE(digest_sign(key.get(), EVP_sha256(), data_, sig));
    EXPECT_EQ(digest_verify(key.get(), EVP_sha256(), data_, sig), 1);
    // The same signature fails under SM3 because Z and e are then made with another digest.
    EXPECT_EQ(digest_verify(key.get(), EVP_sm3(), data_, sig), 0);

    // Z = SHA-256(ENTL || ID || a || b || xG || yG || xA || yA), e = SHA-256(Z || M),
    // computed here; the library's SM2 verification over e must accept.
    bytes point;
    ASSERT_TRUE(key_public_point(key.get(), point));
    // ENTL is the identity's length in bits as two big-endian bytes: 16 bytes times 8 is 128.
    bytes z_in = {0x00, 0x80};
    z_in.insert(z_in.end(), sm2_default_id, sm2_default_id + 16);
    bytes abg = from_hex(k_sm2_abg);
    z_in.insert(z_in.end(), abg.begin(), abg.end());
    // This drops the first byte of the encoded point, so that only the coordinates xA || yA
    // follow, as in the formula above.
    z_in.insert(z_in.end(), point.begin() + 1, point.end());
    bytes e_in = sha256(z_in);
    e_in.insert(e_in.end(), data_.begin(), data_.end());
    bytes e = sha256(e_in);
    // Without -rawin the command line takes e.bin as a digest already made and checks the SM2
    // signature directly over e.
    test::write_binary(dir_ / "e.bin", e);
    test::write_binary(dir_ / "sig.bin", sig);
    write_public_pem(key.get(), dir_ / "pub.pem");
    EXPECT_EQ(openssl("pkeyutl -verify -pubin -inkey " + shell_quote(dir_ / "pub.pem") + " -in " +
                      shell_quote(dir_ / "e.bin") + " -sigfile " + shell_quote(dir_ / "sig.bin")),
              0)
        << last_output_;
}

TEST_F(GmSignTest, Sm2WithLongerDigestsAndTampering) {
    ossl_ptr<EVP_PKEY> key = sm2_generate_key();
    // These digests are 20, 48 and 64 bytes long, so e ranges from shorter than to longer than the
    // 32-byte order. This exercises the untruncated reduction mod n.
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha384(), EVP_sha512()}) {
        SCOPED_TRACE(EVP_MD_get0_name(md));
        bytes sig;
        ASSERT_TRUE(digest_sign(key.get(), md, data_, sig));
        EXPECT_EQ(digest_verify(key.get(), md, data_, sig), 1);
        EXPECT_EQ(digest_verify(key.get(), md, std::string("other"), sig), 0);
        // This flips the lowest bit of the last byte of the DER, which belongs to s.
        sig[sig.size() - 1] ^= 1;
        EXPECT_EQ(digest_verify(key.get(), md, data_, sig), 0);
        // An empty SEQUENCE fails to parse, and a malformed encoding answers 0, not -1.
        EXPECT_EQ(digest_verify(key.get(), md, data_, bytes{0x30, 0x00}), 0);
    }
    // A key without private part cannot sign; a missing key cannot verify.
    bytes point, sig;
    ASSERT_TRUE(key_public_point(key.get(), point));
    // This key is rebuilt from the point alone, so it has no private scalar for sm2_sign_number to
    // fetch.
    ossl_ptr<EVP_PKEY> pub = sm2_key_from_point(point);
    EXPECT_FALSE(digest_sign(pub.get(), EVP_sha256(), data_, sig));
    EXPECT_EQ(digest_verify(nullptr, EVP_sm3(), data_, sig), -1);
}

TEST_F(GmSignTest, RsaWithSm3IsPkcs1OverTheSm3DigestInfo) {
    ossl_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    bytes sig;
    ASSERT_TRUE(digest_sign(key.get(), EVP_sm3(), data_, sig));
    // A 2048-bit modulus gives a 256-byte PKCS#1 signature.
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_EQ(digest_verify(key.get(), EVP_sm3(), data_, sig), 1);
    // With SHA-256 the pair takes the library route, whose expected block differs, so the check
    // answers 0.
    EXPECT_EQ(digest_verify(key.get(), EVP_sha256(), data_, sig), 0);
    // The peer recovers the block: DigestInfo { sm3, NULL } and the SM3 of the data.
    write_public_pem(key.get(), dir_ / "pub.pem");
    test::write_binary(dir_ / "sig.bin", sig);
    // -verifyrecover removes the PKCS#1 padding and writes the block that was signed, so its exact
    // bytes can be compared.
    ASSERT_EQ(
        openssl("pkeyutl -verifyrecover -pubin -inkey " + shell_quote(dir_ / "pub.pem") + " -in " +
                shell_quote(dir_ / "sig.bin") + " -out " + shell_quote(dir_ / "info.bin")),
        0)
        << last_output_;
    ASSERT_EQ(openssl("dgst -sm3 -binary -out " + shell_quote(dir_ / "h.bin") + " " +
                      shell_quote(dir_ / "data.bin")),
              0);
    // The SM3 output is appended to the fixed prefix, so the comparison covers the whole recovered
    // block.
    bytes expected = from_hex("3030300C06082A811CCF5501831105000420");
    bytes h = test::read_binary(dir_ / "h.bin");
    expected.insert(expected.end(), h.begin(), h.end());
    EXPECT_PRED_FORMAT2(test::bytes_equal, test::read_binary(dir_ / "info.bin"), expected);
}

TEST_F(GmSignTest, OtherPairsAreTheLibrarys) {
    ossl_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    bytes sig;
    ASSERT_TRUE(digest_sign(key.get(), EVP_sha256(), data_, sig));
    write_public_pem(key.get(), dir_ / "pub.pem");
    test::write_binary(dir_ / "sig.bin", sig);
    // RSA with SHA-256 is the library route, so the stock dgst command must accept the signature
    // as is.
    EXPECT_EQ(openssl("dgst -sha256 -verify " + shell_quote(dir_ / "pub.pem") + " -signature " +
                      shell_quote(dir_ / "sig.bin") + " " + shell_quote(dir_ / "data.bin")),
              0)
        << last_output_;
    // SM2 signing refuses keys of other curves.
    ossl_ptr<EVP_PKEY> p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // A P-256 key is refused by sm2_sign_ec, and as_sm2_key does not convert it either.
    EXPECT_FALSE(sm2_sign_ec(p256.get(), EVP_sm3(), data_, sig));
    EXPECT_EQ(as_sm2_key(p256.get()), nullptr);
}

}  // namespace
// Content given in pieces signs and verifies as the whole content does, on every
// route: RSA PKCS#1 (deterministic) to the same bytes, SM2 to signatures the one-piece
// check accepts and the other way round.
TEST_F(GmSignTest, PiecesSignAndVerifyAsTheWholeContent) {
    ossl_ptr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    ossl_ptr<EVP_PKEY> sm2 = sm2_generate_key();
    std::string content;
    // The content is 5000 varied bytes. Signing cuts it every 999 bytes (six pieces, the last of 5
    // bytes) and verifying every 1000, so the two sides never share their cuts.
    for (int i = 0; i < 5000; ++i) content += static_cast<char>(i * 31 + 7);
    const auto sign_in_pieces = [&](EVP_PKEY* key, const EVP_MD* md, bytes& sig) {
        piecewise_signer signer;
        if (!signer.begin(key, md)) return false;
        for (size_t at = 0; at < content.size(); at += 999)
            if (!signer.update(std::string_view(content).substr(at, 999))) return false;
        return signer.finish(sig);
    };
    const auto verify_in_pieces = [&](EVP_PKEY* key, const EVP_MD* md, const std::string& data,
                                      const bytes& sig) {
        piecewise_verifier check;
        // When begin fails, no pieces are given, and finish then answers -1.
        if (check.begin(key, md))
            for (size_t at = 0; at < data.size(); at += 1000)
                check.update(std::string_view(data).substr(at, 1000));
        return check.finish(sig);
    };
    struct row {
        const char* name;
        EVP_PKEY* key;
        const EVP_MD* md;
        bool deterministic;
    } rows[] = {
        {"RSA, library", rsa.get(), EVP_sha256(), true},
        {"RSA with SM3", rsa.get(), EVP_sm3(), true},
        {"SM2 with SM3, library", sm2.get(), EVP_sm3(), false},
        {"SM2 with another digest", sm2.get(), EVP_sha256(), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes whole, pieces;
        ASSERT_TRUE(digest_sign(r.key, r.md, content, whole));
        ASSERT_TRUE(sign_in_pieces(r.key, r.md, pieces));
        // PKCS#1 v1.5 involves no randomness, so the RSA rows must match byte for byte. SM2 draws
        // a fresh k each time, so those rows are only cross-verified.
        if (r.deterministic) {
            EXPECT_EQ(pieces, whole);
        }
        EXPECT_EQ(digest_verify(r.key, r.md, content, pieces), 1);
        EXPECT_EQ(verify_in_pieces(r.key, r.md, content, whole), 1);
        // One extra byte changes the digest, so the whole-content signature must be refused.
        EXPECT_EQ(verify_in_pieces(r.key, r.md, content + "x", whole), 0);
        // The flipped middle byte may break the DER or change a value. The test fixes no verdict
        // and only requires that the piecewise and one-shot checks answer alike.
        whole[whole.size() / 2] ^= 1;
        EXPECT_EQ(verify_in_pieces(r.key, r.md, content, whole),
                  digest_verify(r.key, r.md, content, whole));
    }
    // With a null key, begin fails, and finish answers -1 without any pieces having been given.
    piecewise_verifier none;
    EXPECT_FALSE(none.begin(nullptr, EVP_sm3()));
    EXPECT_EQ(none.finish(bytes{}), -1);
}

}  // namespace velmora::gmext
