// SM2 keys on the stock library: what a decoded key is, keys made from a scalar or
// a point, and the encodings read back by openssl.
#include "gmext/sm2_keys.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "gmext/gm_init.h"
#include "testsupport/test_certs.h"

namespace velmora::gmext {
namespace {

using test::shell_quote;

// Every test requires gm_init and gets its own temporary directory for the files it hands to the
// command line.
class Sm2KeysTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(gm_init()); }
    // Returns the command's output, and `status` receives its exit status.
    std::string openssl(const std::string& args, int& status) {
        return test::run_openssl(args, status);
    }
    test::temp_dir dir_;
};

// Facts of the library: a key decoded on the SM2 curve is an SM2 key, not an EC one,
// and has no legacy id or EC_KEY.
TEST_F(Sm2KeysTest, DecodedKeysOnTheSm2CurveAreSm2Keys) {
    int status = 0;
    // The key is made by the command line on the SM2 curve as an EC algorithm key, then read back
    // through PEM decoding.
    openssl(
        "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + shell_quote(dir_ / "k.pem"),
        status);
    ASSERT_EQ(status, 0);
    ossl_ptr<BIO> in(BIO_new_file((dir_ / "k.pem").c_str(), "r"));
    ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_is_a(key.get(), "SM2"), 1);
    EXPECT_EQ(EVP_PKEY_is_a(key.get(), "EC"), 0);
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), -1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(EVP_PKEY_get1_EC_KEY(key.get()), nullptr);
#pragma GCC diagnostic pop
    ERR_clear_error();
    EXPECT_TRUE(is_sm2_key(key.get()));
    EXPECT_FALSE(is_ec_key(key.get()));
    // The same pointer shows that as_sm2_key shares an SM2 key instead of rebuilding it.
    EXPECT_EQ(as_sm2_key(key.get()).get(), key.get());
}

TEST_F(Sm2KeysTest, EcKeyOnTheSm2CurveBecomesSm2OtherCurvesDoNot) {
    // Generated in process with the "EC" type on the SM2 curve, unlike the decoded key above.
    ossl_ptr<EVP_PKEY> ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "SM2"));
    ASSERT_NE(ec, nullptr);
    ASSERT_TRUE(is_ec_key(ec.get()));
    ossl_ptr<EVP_PKEY> sm2 = as_sm2_key(ec.get());
    ASSERT_NE(sm2, nullptr);
    EXPECT_TRUE(is_sm2_key(sm2.get()));
    secure_bytes a, b;
    // Equal scalars show that the conversion keeps the private key.
    ASSERT_TRUE(key_private_scalar(ec.get(), 32, a));
    ASSERT_TRUE(key_private_scalar(sm2.get(), 32, b));
    EXPECT_EQ(a, b);
    ossl_ptr<EVP_PKEY> p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // Another curve, another key type and a null key all give null.
    EXPECT_EQ(as_sm2_key(p256.get()), nullptr);
    ossl_ptr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    EXPECT_EQ(as_sm2_key(rsa.get()), nullptr);
    EXPECT_EQ(as_sm2_key(nullptr), nullptr);
}

TEST_F(Sm2KeysTest, ScalarAndPointRoundTrip) {
    ossl_ptr<EVP_PKEY> key = sm2_generate_key();
    ASSERT_NE(key, nullptr);
    secure_bytes d;
    bytes point;
    ASSERT_TRUE(key_private_scalar(key.get(), 32, d));
    ASSERT_TRUE(key_public_point(key.get(), point));
    // 65 bytes: 04, then the 32-byte X and Y.
    ASSERT_EQ(point.size(), 65u);
    ossl_ptr<EVP_PKEY> again = sm2_key_from_scalar(d);
    ASSERT_NE(again, nullptr);
    bytes point2;
    ASSERT_TRUE(key_public_point(again.get(), point2));
    EXPECT_EQ(point, point2);
    // Skipping the 04 byte exercises the 64-byte X || Y form.
    ossl_ptr<EVP_PKEY> pub = sm2_key_from_point(byte_view(point.data() + 1, 64));
    ASSERT_NE(pub, nullptr);
    // The public-only key must compare equal to the generated key pair.
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), key.get()), 1);

    // Out of range: 0, n-1 (GM/T 0003 allows up to n-2), more than 32 bytes.
    bytes n_minus_1 =
        test::from_hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122");
    // 32 zero bytes pass the length check but are the scalar zero.
    EXPECT_EQ(sm2_key_from_scalar(bytes(32, 0)), nullptr);
    EXPECT_EQ(sm2_key_from_scalar(n_minus_1), nullptr);
    // The last byte 22 becomes 21 with no borrow, giving n-2, the largest scalar accepted.
    n_minus_1.back() -= 1;
    EXPECT_NE(sm2_key_from_scalar(n_minus_1), nullptr);
    // Thirty-three bytes are refused by length before any range check.
    EXPECT_EQ(sm2_key_from_scalar(bytes(33, 1)), nullptr);
    EXPECT_NE(sm2_key_from_scalar(bytes{0x01}), nullptr);
    // A point off the curve.
    point[64] ^= 1;
    // Flipping the low bit of Y's last byte is expected to take the point off the curve; the next
    // line clears the errors its rejection left.
    EXPECT_EQ(sm2_key_from_point(point), nullptr);
    ERR_clear_error();
}

TEST_F(Sm2KeysTest, Pkcs8AndSpkiReadByOpenssl) {
    ossl_ptr<EVP_PKEY> key = sm2_generate_key();
    // Both encodings are checked, with and without the public key in ECPrivateKey.
    for (bool with_public : {true, false}) {
        SCOPED_TRACE(with_public);
        secure_bytes der;
        ASSERT_TRUE(sm2_key_to_pkcs8(key.get(), with_public, der));
        // The secure_bytes are copied into plain bytes only for the file helper.
        test::write_binary(dir_ / "k.der", bytes(der.begin(), der.end()));
        int status = 0;
        std::string out =
            openssl("asn1parse -inform DER -in " + shell_quote(dir_ / "k.der"), status);
        ASSERT_EQ(status, 0);
        // The asn1parse output must name the id-ecPublicKey algorithm and the sm2 curve.
        EXPECT_NE(out.find("id-ecPublicKey"), std::string::npos) << out;
        EXPECT_NE(out.find(":sm2"), std::string::npos) << out;
        // ECPrivateKey's [1] publicKey (A1 44 03 42 00 04 ...) only when asked for.
        EXPECT_EQ(out.find("A14403420004") != std::string::npos, with_public) << out;
        // The readers recompute a left-out public key from the scalar.
        std::string text =
            openssl("pkey -inform DER -in " + shell_quote(dir_ / "k.der") +
                        " -pubout -outform DER -out " + shell_quote(dir_ / "pub.der"),
                    status);
        ASSERT_EQ(status, 0) << text;
        bytes spki;
        // The command line rebuilds the public key from each PKCS#8 encoding, including the one
        // without a public key, and its SubjectPublicKeyInfo must match key_to_spki of the
        // original key byte for byte.
        ASSERT_TRUE(key_to_spki(key.get(), spki));
        EXPECT_PRED_FORMAT2(test::bytes_equal, test::read_binary(dir_ / "pub.der"), spki);
    }
}

}  // namespace
}  // namespace velmora::gmext
