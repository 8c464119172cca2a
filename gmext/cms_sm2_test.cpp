// SM2 key transport in CMS and the envelope view: envelopes opened by
// `openssl cms -decrypt`, their parts by `openssl pkeyutl -decrypt` and
// `openssl enc -d -sm4-cbc`, GM/T labels and the sm4-bc identifier.
#include "gmext/cms_sm2.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "gmext/ber_reader.h"
#include "gmext/der_writer.h"
#include "gmext/enveloped_view.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"
#include "gmext/gm_objects.h"
#include "gmext/ossl_ptr.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_pem.h"

namespace velmora::gmext {
namespace {

using test::shell_quote;
using test::to_hex;

using test::load_cert;
using test::load_key;

// Re-encodes `der` with every primitive element equal to `from` (whole TLV)
// replaced by `to`, lengths recomputed: a test-only way to relabel an algorithm.
bytes replace_element(byte_view der, const bytes& from, const bytes& to) {
    der_writer out;
    // std::function lets the lambda call itself. Each constructed element is reopened with its own
    // tag and length form, so indefinite-length BER stays indefinite and only definite lengths are
    // recomputed.
    std::function<void(const ber_element&)> walk = [&](const ber_element& e) {
        if (!e.constructed) {
            bytes tlv = e.encoded(der).to_bytes();
            out.add_encoded(tlv == from ? to : tlv);
            return;
        }
        std::vector<ber_element> kids;
        EXPECT_EQ(ber_children(der, e, kids), ber_status::ok);
        out.begin(e.tag, e.indefinite);
        for (const ber_element& k : kids) walk(k);
        out.end();
    };
    // Only the first top-level element is walked; any bytes after it do not reach the result.
    ber_element top;
    EXPECT_EQ(ber_read(der, 0, top), ber_status::ok);
    walk(top);
    bytes encoded;
    EXPECT_EQ(out.finish(encoded), der_write_status::ok);
    return encoded;
}

class CmsSm2Test : public ::testing::Test {
  protected:
    // Runs once for the suite. The directory and both certificates are shared by every test and
    // freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        ASSERT_TRUE(gm_init());
        dir_ = new test::temp_dir;
        test::test_cert_options o;
        o.key = test::test_key::sm2;
        o.subject = "/CN=SM2 recipient";
        sm2_ = new test::test_cert(test::make_test_cert(*dir_, "sm2", o));
        // The options object is reused, so the RSA certificate differs from the SM2 one only in
        // key and subject.
        o.key = test::test_key::rsa1024;
        o.subject = "/CN=RSA recipient";
        rsa_ = new test::test_cert(test::make_test_cert(*dir_, "rsa", o));
    }
    static void TearDownTestSuite() {
        delete sm2_;
        delete rsa_;
        delete dir_;
    }
    // Keeps the command's output in out_ for the checks and failure messages, and returns the
    // status run_openssl reports, which the tests expect to be 0.
    int openssl(const std::string& args) {
        int status = 0;
        out_ = test::run_openssl(args, status);
        return status;
    }
    // CMS_USE_KEYID names the recipient by subject key identifier, which the view checks as
    // version 2 and by_key_id. CMS_BINARY leaves the content bytes untranslated so decryptions
    // compare equal to plain_. An empty result means no envelope was made.
    bytes envelope(const test::test_cert& c, const EVP_CIPHER* cipher) {
        ossl_ptr<X509> cert = load_cert(c);
        ossl_ptr<BIO> in(BIO_new_mem_buf(plain_.data(), static_cast<int>(plain_.size())));
        ossl_ptr<CMS_ContentInfo> cms =
            cms_encrypt_to_cert(cert.get(), in.get(), cipher, CMS_USE_KEYID | CMS_BINARY);
        if (!cms) return {};
        bytes der;
        encode_der(cms.get(), i2d_CMS_ContentInfo, der);
        return der;
    }
    // decode_cms accepts stock and GM/T labels alike, so relabelled envelopes open here too. Any
    // failure yields "<failed>", which never equals plain_.
    std::string decrypt_in_process(const bytes& der, const test::test_cert& c) {
        content_labels found;
        ossl_ptr<CMS_ContentInfo> cms = decode_cms(der, found);
        ossl_ptr<EVP_PKEY> key = load_key(c);
        ossl_ptr<X509> cert = load_cert(c);
        ossl_ptr<BIO> out(BIO_new(BIO_s_mem()));
        if (!cms || CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), 0) != 1)
            return "<failed>";
        char* p = nullptr;
        long n = BIO_get_mem_data(out.get(), &p);
        return std::string(p, static_cast<size_t>(n));
    }

    static test::temp_dir* dir_;
    static test::test_cert* sm2_;
    static test::test_cert* rsa_;
    // Every envelope in the suite carries this text, and each decryption is compared with it.
    std::string plain_ = "envelope content for an SM2 recipient";
    std::string out_;
};

test::temp_dir* CmsSm2Test::dir_ = nullptr;
test::test_cert* CmsSm2Test::sm2_ = nullptr;
test::test_cert* CmsSm2Test::rsa_ = nullptr;

TEST_F(CmsSm2Test, Sm2EnvelopeOpenedByOpensslAndItsParts) {
    // SM4-CBC content to an SM2 recipient is the case cms_set_sm2_key_transport exists for.
    bytes der = envelope(*sm2_, EVP_sm4_cbc());
    ASSERT_FALSE(der.empty());
    test::write_binary(*dir_ / "env.der", der);
    ASSERT_EQ(openssl("asn1parse -inform DER -in " + shell_quote(*dir_ / "env.der")), 0) << out_;
    // asn1parse prints the dotted sm2Encryption OID once keyEncryptionAlgorithm has been filled.
    EXPECT_NE(out_.find(":1.2.156.10197.1.301.3"), std::string::npos) << out_;
    // The stock command line opens the envelope with the recipient's key and certificate; -binary
    // matches the CMS_BINARY used when encrypting.
    ASSERT_EQ(
        openssl("cms -decrypt -binary -inform DER -in " + shell_quote(*dir_ / "env.der") +
                " -inkey " + shell_quote(sm2_->key_pem) + " -recip " + shell_quote(sm2_->cert_pem)),
        0)
        << out_;
    EXPECT_EQ(out_, plain_);

    enveloped_view v;
    ASSERT_TRUE(read_enveloped(der, v));
    ASSERT_EQ(v.recipients.size(), 1u);
    const enveloped_recipient& r = v.recipients[0];
    EXPECT_EQ(r.type, CMS_RECIPINFO_TRANS);
    // Version 2 goes with the key-identifier form of the recipient identifier.
    EXPECT_EQ(r.version, 2);
    EXPECT_TRUE(r.by_key_id);
    EXPECT_EQ(r.key_encryption_oid, "1.2.156.10197.1.301.3");
    EXPECT_EQ(v.content_encryption_nid, NID_sm4_cbc);
    EXPECT_EQ(v.content_type_nid, NID_pkcs7_data);
    ASSERT_TRUE(v.has_iv);
    // 16 bytes is SM4's block size, which CBC uses as its IV length.
    EXPECT_EQ(v.iv.size(), 16u);

    // The peer opens the parts: SM2 decryption of the key, SM4-CBC of the content.
    test::write_binary(*dir_ / "ek.bin", r.encrypted_key);
    test::write_binary(*dir_ / "content.bin", v.encrypted_content);
    ASSERT_EQ(openssl("pkeyutl -decrypt -inkey " + shell_quote(sm2_->key_pem) + " -in " +
                      shell_quote(*dir_ / "ek.bin") + " -out " + shell_quote(*dir_ / "cek.bin")),
              0)
        << out_;
    bytes cek = test::read_binary(*dir_ / "cek.bin");
    // An SM4 key is 16 bytes.
    ASSERT_EQ(cek.size(), 16u);
    ASSERT_EQ(openssl("enc -d -sm4-cbc -K " + to_hex(cek) + " -iv " + to_hex(v.iv) + " -in " +
                      shell_quote(*dir_ / "content.bin")),
              0)
        << out_;
    EXPECT_EQ(out_, plain_);
    secure_bytes plain;
    // decrypt_content must agree with openssl enc on the same key and IV.
    ASSERT_TRUE(decrypt_content(v, cek, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), plain_);
}

TEST_F(CmsSm2Test, GmLabelsAndTheSm4BcIdentifier) {
    bytes der = envelope(*sm2_, EVP_sm4_cbc());
    bytes gm;
    ASSERT_TRUE(relabel_to_gm(der, true, gm));
    EXPECT_EQ(decrypt_in_process(gm, *sm2_), plain_);
    // Decodes and re-encodes byte for byte.
    content_labels found;
    ossl_ptr<CMS_ContentInfo> cms = decode_cms(gm, found);
    ASSERT_NE(cms, nullptr);
    // Decoding reports the GM/T labels it found for the outer and inner content types.
    EXPECT_EQ(found.outer_nid, gm_nid(gm_object::sm2_enveloped_data));
    EXPECT_EQ(found.inner_nid, gm_nid(gm_object::sm2_data));
    bytes again;
    // Re-encoding with the same labels must reproduce the input exactly.
    ASSERT_TRUE(encode_cms_gm(cms.get(), true, again));
    EXPECT_EQ(again, gm);
    enveloped_view v;
    ASSERT_TRUE(read_enveloped(gm, v));
    EXPECT_EQ(v.labels.outer_nid, gm_nid(gm_object::sm2_enveloped_data));
    EXPECT_EQ(v.content_type_nid, gm_nid(gm_object::sm2_data));

    // Content labelled sm4-bc (1.2.156.10197.1.104) decrypts as SM4-CBC.
    bytes sm4_cbc = test::from_hex("06082A811CCF55016802");
    bytes sm4_bc = test::from_hex("06072A811CCF550168");
    // replace_element returns an equal copy when `from` is absent, so the next assertion proves
    // the content-encryption OID was actually swapped.
    bytes bc = replace_element(gm, sm4_cbc, sm4_bc);
    ASSERT_NE(bc, gm);
    EXPECT_EQ(decrypt_in_process(bc, *sm2_), plain_);
    ASSERT_TRUE(read_enveloped(bc, v));
    // The view keeps the relabelled identifier, while content_cipher still maps it to SM4-CBC.
    EXPECT_EQ(v.content_encryption_nid, gm_nid(gm_object::sm4_bc));
    EXPECT_EQ(content_cipher(v.content_encryption_nid), EVP_sm4_cbc());
}

TEST_F(CmsSm2Test, RsaRecipientsKeepRsaAndTheirContentDecrypts) {
    // 3DES-CBC takes an 8-byte IV and RC4 none, so the IV-size check covers the zero case too.
    for (const EVP_CIPHER* cipher : {EVP_des_ede3_cbc(), EVP_rc4()}) {
        SCOPED_TRACE(EVP_CIPHER_get0_name(cipher));
        bytes der = envelope(*rsa_, cipher);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(decrypt_in_process(der, *rsa_), plain_);
        enveloped_view v;
        ASSERT_TRUE(read_enveloped(der, v));
        ASSERT_EQ(v.recipients.size(), 1u);
        // An RSA key is not SM2, so cms_set_sm2_key_transport left the algorithm the library set.
        EXPECT_EQ(v.recipients[0].key_encryption_nid, NID_rsaEncryption);
        EXPECT_EQ(v.content_encryption_nid, EVP_CIPHER_get_type(cipher));
        EXPECT_EQ(v.iv.size(), static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)));
        // Content key by the recipient's RSA key, then the content through the view.
        ossl_ptr<EVP_PKEY> key = load_key(*rsa_);
        ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        // 256 bytes exceeds what a 1024-bit RSA key can yield; EVP_PKEY_decrypt lowers len to the
        // real key size.
        size_t len = 256;
        bytes cek(len);
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        ASSERT_EQ(
            EVP_PKEY_decrypt(ctx.get(), cek.data(), &len, v.recipients[0].encrypted_key.data(),
                             v.recipients[0].encrypted_key.size()),
            1);
        cek.resize(len);
        secure_bytes plain;
        ASSERT_TRUE(decrypt_content(v, cek, plain));
        EXPECT_EQ(std::string(plain.begin(), plain.end()), plain_);
        // Flipping 0x10 in the first byte changes the key even for DES, which ignores the low bit
        // of each byte. The check passes if decryption fails on padding or, as with RC4 which has
        // none, yields other text.
        cek[0] ^= 0x10;  // not the DES parity bit
        EXPECT_FALSE(decrypt_content(v, cek, plain) &&
                     std::string(plain.begin(), plain.end()) == plain_);
    }
}

// A PKCS#7 signedAndEnvelopedData under the GM/T label: the parts a key import reads.
TEST_F(CmsSm2Test, ViewOfSignedAndEnvelopedData) {
    ossl_ptr<X509> cert = load_cert(*rsa_);
    ossl_ptr<EVP_PKEY> key = load_key(*rsa_);
    ossl_ptr<PKCS7> p7(PKCS7_new());
    ASSERT_EQ(PKCS7_set_type(p7.get(), NID_pkcs7_signedAndEnveloped), 1);
    ASSERT_NE(PKCS7_add_signature(p7.get(), cert.get(), key.get(), EVP_sha256()), nullptr);
    ASSERT_NE(PKCS7_add_recipient(p7.get(), cert.get()), nullptr);
    ASSERT_EQ(PKCS7_set_cipher(p7.get(), EVP_aes_128_cbc()), 1);
    // The BIO chain signs and encrypts what is written to it. PKCS7_dataFinal after the flush
    // stores the signature and the encrypted content in p7.
    ossl_ptr<BIO> chain(PKCS7_dataInit(p7.get(), nullptr));
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(BIO_write(chain.get(), plain_.data(), static_cast<int>(plain_.size())),
              static_cast<int>(plain_.size()));
    ASSERT_EQ(BIO_flush(chain.get()), 1);
    ASSERT_EQ(PKCS7_dataFinal(p7.get(), chain.get()), 1);
    bytes gm;
    ASSERT_TRUE(encode_pkcs7_gm(p7.get(), false, gm));

    enveloped_view v;
    ASSERT_TRUE(read_enveloped(gm, v));
    EXPECT_EQ(v.labels.outer_nid, gm_nid(gm_object::sm2_signed_and_enveloped_data));
    ASSERT_EQ(v.recipients.size(), 1u);
    EXPECT_EQ(v.recipients[0].type, CMS_RECIPINFO_TRANS);
    // PKCS#7 recipients are named by issuer and serial number. So by_key_id stays false and the
    // whole issuer-and-serial encoding is kept.
    EXPECT_FALSE(v.recipients[0].by_key_id);
    EXPECT_FALSE(v.recipients[0].issuer_and_serial.empty());
    // The view reports the content cipher as a dotted OID; here it is the AES-128-CBC set above.
    EXPECT_EQ(v.content_encryption_oid, "2.16.840.1.101.3.4.1.2");
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t len = 256;
    bytes cek(len);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), cek.data(), &len, v.recipients[0].encrypted_key.data(),
                               v.recipients[0].encrypted_key.size()),
              1);
    cek.resize(len);
    secure_bytes plain;
    ASSERT_TRUE(decrypt_content(v, cek, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), plain_);
    // The same label refused by CMS: its content stays undecoded and cannot be opened.
    content_labels found;
    ossl_ptr<CMS_ContentInfo> cms = decode_cms(gm, found);
    ossl_ptr<BIO> out(BIO_new(BIO_s_mem()));
    // Either decode_cms refuses the label or CMS_decrypt fails on it; both outcomes pass.
    EXPECT_TRUE(!cms || CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), 0) != 1);
    // Clears the errors these failures left queued, so later tests start with an empty queue.
    ERR_clear_error();
}

TEST_F(CmsSm2Test, ViewRefusesWhatIsNotAnEnvelope) {
    enveloped_view v;
    // Empty input, an empty SEQUENCE and a certificate are all refused.
    EXPECT_FALSE(read_enveloped(bytes{}, v));
    EXPECT_FALSE(read_enveloped(bytes{0x30, 0x00}, v));
    EXPECT_FALSE(read_enveloped(sm2_->der, v));  // a certificate
    // A P-256 recipient takes key agreement; SM2 fixing leaves it alone.
    test::test_cert_options o;
    o.key = test::test_key::p256;
    test::test_cert ec = test::make_test_cert(*dir_, "p256", o);
    // A P-256 key is of type EC, which CMS_encrypt serves by key agreement. The view only records
    // that recipient's type.
    bytes der = envelope(ec, EVP_aes_128_cbc());
    ASSERT_FALSE(der.empty());
    ASSERT_TRUE(read_enveloped(der, v));
    ASSERT_EQ(v.recipients.size(), 1u);
    EXPECT_EQ(v.recipients[0].type, CMS_RECIPINFO_AGREE);
}

}  // namespace
}  // namespace velmora::gmext
