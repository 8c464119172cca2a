// GM/T objects, signature pairs and start-up, against the stock library's answers.
#include "gmext/gm_objects.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gmext/gm_init.h"
#include "gmext/gm_request.h"
#include "gmext/ossl_ptr.h"
#include "testsupport/test_certs.h"

namespace velmora::gmext {
namespace {

class GmObjectsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(gm_init()); }
};

std::string oid_text(int nid) {
    char buf[80];
    OBJ_obj2txt(buf, sizeof buf, OBJ_nid2obj(nid), 1);
    return buf;
}

TEST_F(GmObjectsTest, EveryObjectIsFoundByOidAndByItsNames) {
    const gm_object all[] = {gm_object::pkcs7_sm2,
                             gm_object::sm2_data,
                             gm_object::sm2_signed_data,
                             gm_object::sm2_enveloped_data,
                             gm_object::sm2_signed_and_enveloped_data,
                             gm_object::sm2_key_agreement_info,
                             gm_object::sm2_encrypted_data,
                             gm_object::sm2_encryption,
                             gm_object::sm1_bc,
                             gm_object::ssf33_bc,
                             gm_object::sm4_bc};
    for (gm_object o : all) {
        SCOPED_TRACE(gm_short_name(o));
        int nid = gm_nid(o);
        ASSERT_NE(nid, NID_undef);
        EXPECT_EQ(OBJ_txt2nid(gm_oid(o)), nid);
        EXPECT_EQ(OBJ_txt2nid(gm_short_name(o)), nid);
        EXPECT_EQ(oid_text(nid), gm_oid(o));
        EXPECT_STREQ(OBJ_nid2sn(nid), gm_short_name(o));
    }
    // The encryptedData / keyAgreementInfo arcs are not in table order.
    EXPECT_EQ(OBJ_txt2nid("pkcs7-sm2encryptedData"), gm_nid(gm_object::sm2_encrypted_data));
    EXPECT_EQ(oid_text(gm_nid(gm_object::sm2_encrypted_data)), "1.2.156.10197.6.1.4.2.5");
    EXPECT_EQ(oid_text(gm_nid(gm_object::sm2_key_agreement_info)), "1.2.156.10197.6.1.4.2.6");
    EXPECT_EQ(OBJ_txt2nid("sm4-bc"), gm_nid(gm_object::sm4_bc));
    EXPECT_EQ(OBJ_txt2nid("SM4-Block-Cipher"), gm_nid(gm_object::sm4_bc));
    // SM4-CBC stays its own object.
    EXPECT_STREQ(OBJ_nid2ln(OBJ_txt2nid("1.2.156.10197.1.104.2")), "sm4-cbc");
}

// On this library the numbers of the patched build name other objects (1197 is
// KMAC256) and SM2-with-SM3 is built in: the system must go by OID.
TEST_F(GmObjectsTest, LibraryNumbersDifferFromThePatchedBuild) {
    EXPECT_STREQ(OBJ_nid2sn(1197), "KMAC256");
    EXPECT_EQ(gm_nid(gm_object::sm2_with_sm3), NID_SM2_with_SM3);
    EXPECT_EQ(oid_text(NID_SM2_with_SM3), "1.2.156.10197.1.501");
}

TEST_F(GmObjectsTest, SignaturePairsAreTheSystems) {
    // The stock table answers (SM3, SM2 key type); ours answers id-ecPublicKey.
    int md = 0, pk = 0;
    ASSERT_EQ(OBJ_find_sigid_algs(NID_SM2_with_SM3, &md, &pk), 1);
    EXPECT_EQ(pk, NID_sm2);
    ASSERT_TRUE(find_sigid_algs(NID_SM2_with_SM3, &md, &pk));
    EXPECT_EQ(md, NID_sm3);
    EXPECT_EQ(pk, NID_X9_62_id_ecPublicKey);

    int sig = 0;
    ASSERT_TRUE(find_sigid_by_algs(&sig, NID_sm3, NID_X9_62_id_ecPublicKey));
    EXPECT_EQ(sig, NID_SM2_with_SM3);
    EXPECT_FALSE(find_sigid_by_algs(&sig, NID_sm3, NID_sm2));
    // Other pairs are the library's.
    ASSERT_TRUE(find_sigid_algs(NID_sha256WithRSAEncryption, &md, &pk));
    EXPECT_EQ(md, NID_sha256);
    EXPECT_EQ(pk, NID_rsaEncryption);
    ASSERT_TRUE(find_sigid_by_algs(&sig, NID_sha256, NID_rsaEncryption));
    EXPECT_EQ(sig, NID_sha256WithRSAEncryption);
    EXPECT_FALSE(find_sigid_algs(NID_undef, &md, &pk));
}

TEST_F(GmObjectsTest, Sm4BcAndLegacyCiphersAreAvailable) {
    EXPECT_EQ(EVP_get_cipherbyname("SM4-Block-Cipher"), EVP_sm4_cbc());
    // RC4 lives in the legacy provider, loaded at start-up.
    ossl_ptr<EVP_CIPHER> rc4(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
    EXPECT_NE(rc4, nullptr);
    ossl_ptr<EVP_CIPHER> rc2(EVP_CIPHER_fetch(nullptr, "RC2-CBC", nullptr));
    EXPECT_NE(rc2, nullptr);
}

// Why the pairs are a table of our own: adding the system's pair to the library's
// table breaks the verification of SM2 certificates (run in a child process).
TEST_F(GmObjectsTest, PatchingTheLibraryPairTableBreaksSm2Certificates) {
    test::temp_dir dir;
    test::test_cert_options o;
    o.key = test::test_key::sm2;
    test::test_cert c = test::make_test_cert(dir, "sm2", o);
    const unsigned char* p = c.der.data();
    ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
    ASSERT_NE(cert, nullptr);
    // Without an identity the library checks over the empty one: refused.
    EXPECT_NE(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
    ERR_clear_error();
    ASSERT_EQ(verify_certificate(cert.get(), X509_get0_pubkey(cert.get())), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            OBJ_add_sigid(NID_SM2_with_SM3, NID_sm3, NID_X9_62_id_ecPublicKey);
            std::exit(verify_certificate(cert.get(), X509_get0_pubkey(cert.get())) == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(3), "");
}

// RC4 exists only in the legacy provider: a fresh library context without it has none.
TEST_F(GmObjectsTest, Rc4NeedsTheLegacyProvider) {
    OSSL_LIB_CTX* fresh = OSSL_LIB_CTX_new();
    ASSERT_NE(fresh, nullptr);
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(fresh, "RC4", nullptr);
    EXPECT_EQ(rc4, nullptr);
    EVP_CIPHER_free(rc4);
    OSSL_LIB_CTX_free(fresh);
    ERR_clear_error();
}

TEST(GmInitTest, ConcurrentCallsAgree) {
    std::vector<std::thread> threads;
    std::vector<int> answers(8, -1);
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&answers, i] { answers[i] = gm_init() ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int a : answers) EXPECT_EQ(a, 1);
    EXPECT_TRUE(gm_init());
}

// Creating an object without an OID crashes this library, so creation always goes
// by OID; an existing OID keeps its number.
TEST_F(GmObjectsTest, RecreatingByOidKeepsNumbers) {
    EXPECT_EQ(OBJ_txt2nid("1.2.156.10197.1.501"), NID_SM2_with_SM3);
    EXPECT_EQ(OBJ_create("1.2.156.10197.6.1.4.2.3", "x-dup", "x-dup"), NID_undef);
    ERR_clear_error();
}

}  // namespace
}  // namespace velmora::gmext
