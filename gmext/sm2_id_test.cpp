// SM2 identity and Z value, checked by the openssl command line and by the
// library's own SM2 verification over a digest we computed.
#include "gmext/sm2_id.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "gmext/gm_init.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_keys.h"
#include "testsupport/test_certs.h"

namespace velmora::gmext {
namespace {

using test::shell_quote;

bytes sign(EVP_PKEY* key, byte_view data, bool with_id) {
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (with_id) {
        if (!digest_sign_init(ctx.get(), EVP_sm3(), key)) return {};
    } else if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sm3(), nullptr, key) != 1) {
        return {};
    }
    size_t len = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data, data.size) != 1) return {};
    bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data, data.size) != 1) return {};
    sig.resize(len);
    return sig;
}

void write_public_pem(EVP_PKEY* key, const std::filesystem::path& p) {
    ossl_ptr<BIO> out(BIO_new_file(p.c_str(), "w"));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(PEM_write_bio_PUBKEY(out.get(), key), 1);
}

bool openssl_verifies(const test::temp_dir& dir, const bytes& sig, bool with_distid) {
    test::write_binary(dir / "sig.bin", sig);
    int status = 0;
    test::run_openssl("pkeyutl -verify -pubin -inkey " + shell_quote(dir / "pub.pem") +
                          " -rawin -digest sm3 -in " + shell_quote(dir / "data.bin") +
                          " -sigfile " + shell_quote(dir / "sig.bin") +
                          (with_distid ? " -pkeyopt distid:1234567812345678" : ""),
                      status);
    return status == 0;
}

class Sm2IdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gm_init());
        key_ = sm2_generate_key();
        ASSERT_NE(key_, nullptr);
        write_public_pem(key_.get(), dir_ / "pub.pem");
        test::write_file(dir_ / "data.bin", data_);
    }
    test::temp_dir dir_;
    ossl_ptr<EVP_PKEY> key_;
    std::string data_ = "message to sign";
};

TEST_F(Sm2IdTest, SignatureCarriesTheDefaultIdentity) {
    bytes sig = sign(key_.get(), data_, true);
    ASSERT_FALSE(sig.empty());
    EXPECT_TRUE(openssl_verifies(dir_, sig, true));
    // Without the identity the peer takes the empty one and must refuse: proves it is set.
    EXPECT_FALSE(openssl_verifies(dir_, sig, false));
}

// The stock library gives SM2 contexts no default identity at all.
TEST_F(Sm2IdTest, StockContextHasNoIdentity) {
    bytes sig = sign(key_.get(), data_, false);
    ASSERT_FALSE(sig.empty());
    EXPECT_FALSE(openssl_verifies(dir_, sig, true));
    EXPECT_TRUE(openssl_verifies(dir_, sig, false));
}

// The library cannot hand out the digest of a signing context (so the Z value of a
// key's digest is computed by sm2_message_digest).
TEST_F(Sm2IdTest, DigestFinalAfterSignInitFails) {
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    ASSERT_TRUE(digest_sign_init(ctx.get(), EVP_sm3(), key_.get()));
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), data_.data(), data_.size()), 1);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_NE(EVP_DigestFinal_ex(ctx.get(), out, &len), 1);
    ERR_clear_error();
}

TEST_F(Sm2IdTest, VerifyInitSetsTheIdentity) {
    bytes sig = sign(key_.get(), data_, true);
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    ASSERT_TRUE(digest_verify_init(ctx.get(), EVP_sm3(), key_.get()));
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                               reinterpret_cast<const uint8_t*>(data_.data()), data_.size()),
              1);
}

// The digest we compute, SM3(Z || M), is the one the library's SM2 signature covers.
TEST_F(Sm2IdTest, MessageDigestAgreesWithTheLibrary) {
    bytes sig = sign(key_.get(), data_, true);
    bytes e;
    ASSERT_TRUE(sm2_message_digest(key_.get(), EVP_sm3(), data_, e));
    ASSERT_EQ(e.size(), 32u);
    ossl_ptr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(pctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(pctx.get(), sig.data(), sig.size(), e.data(), e.size()), 1);
    e[0] ^= 1;
    EXPECT_NE(EVP_PKEY_verify(pctx.get(), sig.data(), sig.size(), e.data(), e.size()), 1);
}

TEST_F(Sm2IdTest, ZRefusesOtherCurves) {
    ossl_ptr<EVP_PKEY> p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_NE(p256, nullptr);
    bytes z;
    EXPECT_FALSE(sm2_compute_z(p256.get(), EVP_sm3(), byte_view(sm2_default_id), z));
    ossl_ptr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    EXPECT_FALSE(sm2_compute_z(rsa.get(), EVP_sm3(), byte_view(sm2_default_id), z));
}

}  // namespace
}  // namespace velmora::gmext
