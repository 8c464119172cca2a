// SM2 encryption against `openssl pkeyutl` in both directions.
#include "gmext/sm2_cipher.h"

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

TEST(Sm2CipherTest, RoundTripsWithOpenssl) {
    ASSERT_TRUE(gm_init());
    test::temp_dir dir;
    ossl_ptr<EVP_PKEY> key = sm2_generate_key();
    {
        // The inner block closes both files, so the key files are complete before openssl reads
        // them.
        ossl_ptr<BIO> out(BIO_new_file((dir / "key.pem").c_str(), "w"));
        ASSERT_EQ(
            PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
        ossl_ptr<BIO> pub(BIO_new_file((dir / "pub.pem").c_str(), "w"));
        ASSERT_EQ(PEM_write_bio_PUBKEY(pub.get(), key.get()), 1);
    }
    const std::string secret = "0123456789ABCDEF";
    bytes ct;
    ASSERT_TRUE(sm2_encrypt(key.get(), secret, ct));
    // 0x30 is the DER SEQUENCE tag that opens the ciphertext.
    EXPECT_EQ(ct[0], 0x30);
    test::write_binary(dir / "ct.bin", ct);
    int status = 0;
    std::string out = test::run_openssl("pkeyutl -decrypt -inkey " + shell_quote(dir / "key.pem") +
                                            " -in " + shell_quote(dir / "ct.bin"),
                                        status);
    ASSERT_EQ(status, 0) << out;
    // pkeyutl writes the decrypted bytes to its output, which must equal the secret exactly.
    EXPECT_EQ(out, secret);

    test::write_file(dir / "plain.bin", secret);
    out = test::run_openssl("pkeyutl -encrypt -pubin -inkey " + shell_quote(dir / "pub.pem") +
                                " -in " + shell_quote(dir / "plain.bin") + " -out " +
                                shell_quote(dir / "ct2.bin"),
                            status);
    ASSERT_EQ(status, 0) << out;
    secure_bytes plain;
    ASSERT_TRUE(sm2_decrypt(key.get(), test::read_binary(dir / "ct2.bin"), plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);

    // A changed ciphertext fails its C3 check; other key kinds are refused.
    ct[ct.size() - 1] ^= 1;
    EXPECT_FALSE(sm2_decrypt(key.get(), ct, plain));
    ossl_ptr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    // An RSA key is refused before any encryption, and ct is still empty because sm2_encrypt
    // clears it first.
    EXPECT_FALSE(sm2_encrypt(rsa.get(), secret, ct));
    EXPECT_TRUE(ct.empty());
    // Clears whatever the failed calls left on the error queue.
    ERR_clear_error();
}

}  // namespace
}  // namespace velmora::gmext
