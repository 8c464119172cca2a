// Encryption key pairs imported into a container of the software USB key. The
// inputs are made by independent peers, as a certificate authority would: the
// envelope by `openssl asn1parse -genconf`, its encrypted key by `openssl enc
// -sm4-ecb` / `-rc4`, the session key wrapped by `openssl pkeyutl -encrypt`. The key
// that arrived is proven by decrypting in the device what openssl encrypted to the
// encryption certificate.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>

#include "gmext/gm_init.h"
#include "skf/skf_key_blobs.h"
#include "skf/skf_test_support.h"

namespace velmora {
namespace {

using namespace skf_test;

std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)), 1);
    return s;
}

// What goes into a test envelope; empty optionals leave the item out.
struct envelope_parts {
    std::vector<std::string> recipient_keys;  // encryptedKey of each RecipientInfo
    std::optional<std::string> encrypted_content;
    std::string content_oid = "1.2.156.10197.1.104";
    std::string outer_oid = "1.2.156.10197.6.1.4.2.4";  // pkcs7-sm2signedAndEnvelopedData
};

class ContainerImport : public logged_in_fixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gmext::gm_init());
        logged_in_fixture::SetUp();
    }

    skf_container* container(const std::string& name) {
        if (!app_->find_container(name)) {
            EXPECT_EQ(app_->create_container(name), RESULT_OK);
        }
        return app_->find_container(name);
    }

    std::string openssl(const std::string& args) {
        int status = 0;
        std::string out = test::run_openssl(args, status);
        EXPECT_EQ(status, 0) << args << "\n" << out;
        return out;
    }

    // The container's signing public key as PEM, for openssl to encrypt to.
    std::string signing_key_pem(skf_container& c, const std::string& name) {
        std::string der;
        EXPECT_EQ(c.export_public_key(1, der), RESULT_OK);
        put(name + ".der", der);
        openssl("pkey -pubin -inform DER -in " + path(name + ".der") + " -out " +
                path(name + ".pem"));
        return path(name + ".pem");
    }

    // `plain` encrypted by openssl to the certificate's key and opened by the
    // container's encryption key: the imported key is the certificate's.
    void expect_decrypts_for(skf_container& c, const test::test_cert& cert) {
        const std::string plain = "opened by the imported key";
        openssl("x509 -in " + shell_quote(cert.cert_pem.string()) + " -pubkey -noout -out " +
                path("encpub.pem"));
        openssl("pkeyutl -encrypt -pubin -inkey " + path("encpub.pem") + " -in " +
                put("plain.txt", plain) + " -out " + path("ct.bin"));
        secure_bytes out;
        ASSERT_EQ(c.private_decrypt(0, test::read_file(dir() / "ct.bin"), out), RESULT_OK);
        EXPECT_EQ(std::string(out.begin(), out.end()), plain);
        std::string exported;
        ASSERT_EQ(c.export_certificate(0, exported), RESULT_OK);
        EXPECT_EQ(exported, std::string(cert.der.begin(), cert.der.end()));
    }

    std::string envelope(const envelope_parts& parts) {
        std::string conf = "asn1=SEQUENCE:ci\n[ci]\ntype=OID:" + parts.outer_oid +
                           "\ncontent=EXPLICIT:0,SEQUENCE:sed\n"
                           "[sed]\nversion=INTEGER:1\nrecipients=SET:recips\ndigests=SET:empty\n"
                           "eci=SEQUENCE:eci\nsigners=SET:empty\n[empty]\n[recips]\n";
        for (size_t i = 0; i < parts.recipient_keys.size(); ++i)
            conf += "r" + std::to_string(i) + "=SEQUENCE:ri" + std::to_string(i) + "\n";
        for (size_t i = 0; i < parts.recipient_keys.size(); ++i) {
            conf += "[ri" + std::to_string(i) +
                    "]\nversion=INTEGER:0\nias=SEQUENCE:ias\nkea=SEQUENCE:kea\n"
                    "ek=FORMAT:HEX,OCTETSTRING:" +
                    hex(parts.recipient_keys[i]) + "\n";
        }
        conf +=
            "[ias]\nissuer=SEQUENCE:empty\nserial=INTEGER:1\n"
            "[kea]\nalg=OID:1.2.156.10197.1.301.3\n"
            "[eci]\nct=OID:1.2.156.10197.6.1.4.2.1\nalg=SEQUENCE:cea\n";
        if (parts.encrypted_content)
            conf += parts.encrypted_content->empty()
                        ? "enc=IMPLICIT:0,OCTETSTRING:\n"
                        : "enc=IMPLICIT:0,FORMAT:HEX,OCTETSTRING:" + hex(*parts.encrypted_content) +
                              "\n";
        conf += "[cea]\nalg=OID:" + parts.content_oid + "\n";
        openssl("asn1parse -noout -genconf " + put("env.cnf", conf) + " -out " + path("env.der"));
        return test::read_file(dir() / "env.der");
    }

    // An SM2 encryption certificate with its 32-byte private scalar.
    test::test_cert sm2_cert(const std::string& name, std::string& scalar) {
        test::test_cert_options o;
        o.key = test::test_key::sm2;
        o.subject = "/CN=" + name;
        test::test_cert cert = test::make_test_cert(dir(), name, o);
        FILE* f = std::fopen(cert.key_pem.c_str(), "r");
        EXPECT_NE(f, nullptr);
        auto key = gmext::ossl_ptr<EVP_PKEY>(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        gmext::secure_bytes d;
        EXPECT_TRUE(key && gmext::key_private_scalar(key.get(), 32, d));
        scalar.assign(d.begin(), d.end());
        return cert;
    }
};

TEST_F(ContainerImport, Sm2EnvelopeAndRawKeyArriveInTheDevice) {
    skf_container* c = container("C1");
    std::string signing;
    ASSERT_EQ(c->gen_sign_key_pair(256, signing), RESULT_OK);
    const std::string sign_pem = signing_key_pem(*c, "signpub");
    std::string scalar;
    const test::test_cert enc = sm2_cert("enc", scalar);
    const std::string enc_der(enc.der.begin(), enc.der.end());

    // The issuer's envelope: SM4-ECB of the scalar, the session key SM2-encrypted.
    const std::string session = random_bytes(16);
    openssl("enc -sm4-ecb -K " + hex(session) + " -in " + put("d.bin", scalar) + " -out " +
            path("d.enc"));
    openssl("pkeyutl -encrypt -pubin -inkey " + sign_pem + " -in " + put("sk.bin", session) +
            " -out " + path("sk.enc"));
    envelope_parts parts;
    parts.recipient_keys = {test::read_file(dir() / "sk.enc")};
    parts.encrypted_content = test::read_file(dir() / "d.enc");
    ASSERT_EQ(parts.encrypted_content->size(), 48u);
    const std::string env = envelope(parts);
    clear_journal();
    ASSERT_EQ(c->import_enc_key_pair("ignored", env, enc_der), RESULT_OK);
    // The record as the device got it: version 1, SM4-ECB, 256 bits, the key from the
    // first byte of its field, the certificate's point, the cipher record of C1, C3, C2.
    const std::string record =
        unhex(field(journal("SKF_ImportECCKeyPair").at(0), "ENVELOPEDKEYBLOB"));
    skf::ECCPUBLICKEYBLOB point{};
    ASSERT_EQ(ecc_blob_from_certificate(enc_der, point), RESULT_OK);
    ecc_cipher_record cipher;
    ASSERT_EQ(sm2_ciphertext_to_ecc_cipher(parts.recipient_keys[0], cipher), RESULT_OK);
    const std::string cipher_blob(reinterpret_cast<const char*>(cipher.bytes().data),
                                  cipher.bytes().size);
    EXPECT_EQ(record,
              unhex("010000000104000000010000") + *parts.encrypted_content + std::string(16, '\0') +
                  std::string(reinterpret_cast<const char*>(&point), sizeof point) + cipher_blob);
    expect_decrypts_for(*c, enc);

    // A raw scalar is wrapped in software under a fresh session key.
    skf_container* c2 = container("C2");
    ASSERT_EQ(c2->gen_sign_key_pair(0, signing), RESULT_OK);
    std::string scalar2;
    const test::test_cert enc2 = sm2_cert("enc2", scalar2);
    ASSERT_EQ(c2->import_enc_key_pair("", scalar2, std::string(enc2.der.begin(), enc2.der.end())),
              RESULT_OK);
    expect_decrypts_for(*c2, enc2);
}

TEST_F(ContainerImport, EccInputsTheRecordCannotHoldNeverReachTheDevice) {
    skf_container* c = container("C1");
    std::string signing;
    ASSERT_EQ(c->gen_sign_key_pair(256, signing), RESULT_OK);
    const std::string sign_pem = signing_key_pem(*c, "signpub");
    std::string scalar;
    const std::string enc_der = [&] {
        auto cert = sm2_cert("enc", scalar);
        return std::string(cert.der.begin(), cert.der.end());
    }();
    openssl("pkeyutl -encrypt -pubin -inkey " + sign_pem + " -in " +
            put("sk.bin", random_bytes(16)) + " -out " + path("sk.enc"));
    const std::string wrapped = test::read_file(dir() / "sk.enc");
    // A well-formed SM2_ciphertext whose C2 (349 bytes) overflows the cipher area.
    openssl("asn1parse -noout -genconf " +
            put("ct.cnf",
                "asn1=SEQUENCE:ct\n[ct]\nx=INTEGER:1\ny=INTEGER:2\nc3=FORMAT:HEX,OCTETSTRING:" +
                    hex(std::string(32, '\x33')) +
                    "\nc2=FORMAT:HEX,OCTETSTRING:" + hex(std::string(349, '\x22')) + "\n") +
            " -out " + path("long_c2.der"));
    const std::string long_c2 = test::read_file(dir() / "long_c2.der");
    ASSERT_LE(long_c2.size(), 512u);
    test::test_cert_options rsa_options;
    const auto rsa = test::make_test_cert(dir(), "rsa", rsa_options);

    struct refusal {
        const char* what;
        std::string key_input;
        std::string certificate;
        result_code code;
    };
    const auto env = [&](std::vector<std::string> keys, std::optional<std::string> content) {
        envelope_parts p;
        p.recipient_keys = std::move(keys);
        p.encrypted_content = std::move(content);
        return envelope(p);
    };
    const std::string content(48, '\x5A');
    const std::vector<refusal> cases = {
        {"no recipient", env({}, content), enc_der, SAR_INVALIDPARAMERR},
        {"no encrypted content", env({wrapped}, std::nullopt), enc_der, SAR_INVALIDPARAMERR},
        {"empty encrypted content", env({wrapped}, std::string()), enc_der, SAR_INVALIDPARAMERR},
        {"encrypted key above 64 bytes", env({wrapped}, std::string(65, 'k')), enc_der,
         SAR_INVALIDPARAMERR},
        {"recipient key above 512 bytes", env({std::string(513, 'w')}, content), enc_der,
         SAR_INVALIDPARAMERR},
        {"recipient key not SM2_ciphertext", env({"not der"}, content), enc_der,
         SAR_INVALIDPARAMERR},
        {"C2 above 348 bytes", env({long_c2}, content), enc_der, SAR_INVALIDPARAMERR},
        {"raw key of 64 bytes", std::string(64, 'r'), enc_der, SAR_INVALIDPARAMERR},
        {"empty raw key", "", enc_der, SAR_INVALIDPARAMERR},
        {"certificate with an RSA key", env({wrapped}, content),
         std::string(rsa.der.begin(), rsa.der.end()), SAR_KEYINFOTYPEERR},
        {"no certificate", env({wrapped}, content), "junk", SAR_INVALIDPARAMERR},
    };
    for (const refusal& r : cases) {
        clear_journal();
        EXPECT_EQ(c->import_enc_key_pair("", r.key_input, r.certificate), r.code) << r.what;
        EXPECT_TRUE(journal("SKF_ImportECCKeyPair").empty()) << r.what;
        EXPECT_TRUE(journal("SKF_ExportPublicKey").empty()) << r.what;
    }

    // The cipher OID picks the device's algorithm: SM1 is 0x101 (which this key
    // does not support); an unknown one keeps SM4.
    for (const auto& [oid, alg] :
         {std::pair<std::string, std::string>{"1.2.156.10197.1.102", "01010000"},
          {"1.2.156.10197.1.103", "01020000"},
          {"1.2.840.113549.3.7", "01040000"}}) {
        envelope_parts p;
        p.recipient_keys = {wrapped};
        p.encrypted_content = content;
        p.content_oid = oid;
        clear_journal();
        EXPECT_NE(c->import_enc_key_pair("", envelope(p), enc_der), RESULT_OK);
        const std::string record = field(journal("SKF_ImportECCKeyPair").at(0), "ENVELOPEDKEYBLOB");
        EXPECT_EQ(record.substr(8, 8), alg) << oid;
    }
}

TEST_F(ContainerImport, FailedCertificateImportAfterTheKeyIsReported) {
    skf_container* c = container("C1");
    std::string signing;
    ASSERT_EQ(c->gen_sign_key_pair(256, signing), RESULT_OK);
    std::string scalar;
    const auto enc = sm2_cert("enc", scalar);
    fault("SKF_ImportCertificate", SAR_FAIL);
    clear_journal();
    EXPECT_EQ(c->import_enc_key_pair("", scalar, std::string(enc.der.begin(), enc.der.end())),
              SAR_FAIL);
    // The key pair went in; only the certificate failed.
    EXPECT_EQ(journal("SKF_ImportECCKeyPair").at(0).rfind("SKF_ImportECCKeyPair 0x00000000", 0),
              0u);

    // An empty container has no key to unwrap with.
    EXPECT_EQ(container("EMPTY")->import_enc_key_pair("", scalar, "x"), SAR_KEYNOTFOUNTERR);
}

TEST_F(ContainerImport, RsaKeyUnderSessionKeyOrInTheClear) {
    skf_container* c = container("C1");
    std::string signing;
    ASSERT_EQ(c->gen_sign_key_pair(2048, signing), RESULT_OK);
    const std::string sign_pem = signing_key_pem(*c, "signpub");
    test::test_cert_options o;
    o.subject = "/CN=rsa enc";
    const auto enc = test::make_test_cert(dir(), "enc", o);
    const std::string enc_der(enc.der.begin(), enc.der.end());

    // The issuer's form: RC4 of the PKCS#8 key under a session key wrapped to the
    // signing key (modulus length: the device opens it).
    const std::string session = random_bytes(16);
    put("p8.der", pkcs8_der(enc.key_pem));
    openssl("enc -rc4 -provider legacy -provider default -K " + hex(session) + " -in " +
            path("p8.der") + " -out " + path("p8.rc4"));
    openssl("pkeyutl -encrypt -pubin -inkey " + sign_pem + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
            put("sk.bin", session) + " -out " + path("sk.enc"));
    const std::string wrapped = test::read_file(dir() / "sk.enc");
    ASSERT_EQ(wrapped.size(), 256u);
    const std::string protected_key = test::read_file(dir() / "p8.rc4");
    // A key that does not open to PKCS#8 goes no further than the session key.
    clear_journal();
    EXPECT_EQ(c->import_enc_key_pair(wrapped, "x" + protected_key, enc_der), SAR_INVALIDPARAMERR);
    EXPECT_EQ(journal("SKF_PrvRsaKeyDecrypt").size(), 1u);
    EXPECT_TRUE(journal("SKF_ImportRSAKeyPair").empty());
    EXPECT_EQ(c->import_enc_key_pair(wrapped, protected_key, "junk"), SAR_INVALIDPARAMERR);
    EXPECT_TRUE(journal("SKF_ImportRSAKeyPair").empty());
    ASSERT_EQ(c->import_enc_key_pair(wrapped, protected_key, enc_der), RESULT_OK);
    expect_decrypts_for(*c, enc);

    // Any other session-key length: a DER RSAPrivateKey in the clear.
    skf_container* c2 = container("C2");
    ASSERT_EQ(c2->gen_sign_key_pair(1024, signing), RESULT_OK);
    openssl("rsa -in " + shell_quote(enc.key_pem.string()) + " -traditional -outform DER -out " +
            path("rsa.der"));
    clear_journal();
    ASSERT_EQ(c2->import_enc_key_pair("Qw", test::read_file(dir() / "rsa.der"), enc_der),
              RESULT_OK);
    EXPECT_TRUE(journal("SKF_PrvRsaKeyDecrypt").empty());
    const std::string line = journal("SKF_ImportRSAKeyPair").at(0);
    EXPECT_EQ(field(line, "ulSymAlgId"), "0x00000401");
    EXPECT_EQ(field(line, "pbWrappedKey").size(), 2u * 128);
    expect_decrypts_for(*c2, enc);
}

}  // namespace
}  // namespace velmora
