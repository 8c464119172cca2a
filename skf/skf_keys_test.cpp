// Container key operations, symmetric ciphers, MACs and verification of the device
// layer against the software USB key, with independent peers: SM2 signatures (SM3
// over Z and the data) verified by `openssl dgst -sigopt distid:...`, RSA signatures
// by `openssl pkeyutl`, SM4 results compared with `openssl enc`, SM2 ciphertexts made
// by `openssl pkeyutl -encrypt` decrypted in the device.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "core/soft_keys.h"
#include "skf/device_registry.h"
#include "skf/skf_key_blobs.h"
#include "gmext/ossl_ptr.h"
#include "skf/skf_test_support.h"

namespace velmora {
namespace {

using namespace skf_test;

// Plaintexts come back in the wiped buffer type, never a plain string.
std::string as_text(const secure_bytes& b) { return std::string(b.begin(), b.end()); }

// Adds two openssl helpers to the logged-in fixture. The tests below also use app_, c1_ and dev_
// from that fixture, and dir() as the scratch directory for every file handed to the command line.
class Keys : public logged_in_fixture {
  protected:
    // Writes DER public key as PEM for the openssl command line.
    std::filesystem::path public_pem(const std::string& der, const std::string& name) {
        // The .der and .pem paths come from the same name, so the returned path is the file pkey
        // wrote. EXPECT_EQ is used rather than ASSERT_EQ because gtest's ASSERT macros can only
        // appear in functions returning void.
        test::write_file(dir() / (name + ".der"), der);
        int status = 0;
        std::string out = test::run_openssl(
            "pkey -pubin -inform DER -in " + shell_quote((dir() / (name + ".der")).string()) +
                " -out " + shell_quote((dir() / (name + ".pem")).string()),
            status);
        EXPECT_EQ(status, 0) << out;
        return dir() / (name + ".pem");
    }

    // Returns the exit status so callers can compare it with 0 and stream `out`, the command's
    // output, when it fails.
    int openssl(const std::string& args, std::string& out) {
        int status = 0;
        out = test::run_openssl(args, status);
        return status;
    }
};

// C1 already exists from the fixture. With C2 through C16 the application holds 16 containers, so
// C17 is refused by the count limit.
TEST_F(Keys, ContainersCreateDeleteLimitsAndLookups) {
    clear_journal();
    ASSERT_EQ(app_->create_container("C2"), RESULT_OK);
    EXPECT_EQ(app_->create_container("C2"), SAR_CONTAINER_EXISTS);
    for (int i = 3; i <= 16; ++i)
        ASSERT_EQ(app_->create_container("C" + std::to_string(i)), RESULT_OK);
    EXPECT_EQ(app_->create_container("C17"), SAR_REACH_MAX_CONTAINER_COUNT);
    // 15 calls are C2 plus C3 through C16, the fourteen created by the loop. The duplicate C2 and
    // the refused C17 are therefore answered without calling SKF_CreateContainer.
    EXPECT_EQ(journal("SKF_CreateContainer").size(), 15u);
    // An empty name finds no container.
    EXPECT_EQ(app_->find_container(""), nullptr);
    ASSERT_EQ(app_->delete_container("C16"), RESULT_OK);
    EXPECT_EQ(app_->find_container("C16"), nullptr);
    // A container made elsewhere after the list was cached is still found.
    cli("create-container DEV1 APP LATER");
    skf_container* later = app_->find_container("LATER");
    ASSERT_NE(later, nullptr);
    // 9 is a sentinel, so the check below proves that get_type wrote the type.
    ULONG type = 9;
    ASSERT_EQ(later->get_type(type), RESULT_OK);
    EXPECT_EQ(type, skf::CONTAINER_TYPE_EMPTY);
}

// The fixture's C1 holds no key, so signing, exporting and decrypting all report
// SAR_KEYNOTFOUNTERR.
TEST_F(Keys, EmptyContainerHasNoKey) {
    ULONG type = 9;
    ASSERT_EQ(c1_->get_type(type), RESULT_OK);
    EXPECT_EQ(type, 0u);
    std::string out;
    EXPECT_EQ(c1_->sign_data("SGD_SM3", "data", out), SAR_KEYNOTFOUNTERR);
    EXPECT_EQ(c1_->export_public_key(1, out), SAR_KEYNOTFOUNTERR);
    secure_bytes plain;
    EXPECT_EQ(c1_->private_decrypt(1, "x", plain), SAR_KEYNOTFOUNTERR);
    // An empty slot: the size query's code, and no second call.
    clear_journal();
    EXPECT_NE(c1_->export_certificate(1, out), RESULT_OK);
    EXPECT_EQ(journal("SKF_ExportCertificate").size(), 1u);
    // Built directly from the module and application handle rather than found in the list, so only
    // the device can report that the name does not exist.
    skf_container ghost(app_->module(), app_->handle(), "NOPE");
    EXPECT_EQ(ghost.get_type(type), SAR_CONTAINER_NOT_EXIST);
}

TEST_F(Keys, Sm2SignatureWithZVerifiesWithOpenssl) {
    std::string public_key;
    ASSERT_EQ(c1_->gen_sign_key_pair(512, public_key), RESULT_OK);  // 512 and below: SM2
    ULONG type = 0, bits = 0;
    ASSERT_EQ(c1_->get_type(type), RESULT_OK);
    EXPECT_EQ(type, skf::CONTAINER_TYPE_ECC);
    std::string exported;
    ASSERT_EQ(c1_->export_public_key(1, exported, &bits), RESULT_OK);
    EXPECT_EQ(exported, public_key);
    // A key generated for 512 bits is exported with a BitLen of 256.
    EXPECT_EQ(bits, 256u);
    auto pem = public_pem(public_key, "sm2pub");

    const std::string data = "message signed inside the key";
    std::string signature;
    // Any hash name: SM2 keys sign SM3 over Z and the data.
    ASSERT_EQ(c1_->sign_data("SGD_SHA1", data, signature), RESULT_OK);
    std::string out;
    // distid gives openssl the identity that goes into Z. It must be the same identity the device
    // used, or the SM3 digest differs and verification fails.
    EXPECT_EQ(openssl("dgst -sm3 -verify " + shell_quote(pem.string()) +
                          " -sigopt distid:1234567812345678 -signature " +
                          put("sig.der", signature) + " " + put("data.bin", data),
                      out),
              0)
        << out;

    // Verified on the device too, with the container's key and with the DER key.
    EXPECT_EQ(dev_->verify_with_container("SGD_SM3", data, signature, *c1_), RESULT_OK);
    // One appended byte changes the digest, so the same signature must be rejected.
    EXPECT_NE(dev_->verify_with_container("SGD_SM3", data + "!", signature, *c1_), RESULT_OK);

    // Without a login the private key is not used.
    ASSERT_EQ(app_->clear_secure_state(), RESULT_OK);
    EXPECT_EQ(c1_->sign_data("SGD_SM3", data, signature), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(Keys, RsaSignaturesVerifyWithOpensslPkeyutl) {
    std::string public_key;
    ASSERT_EQ(c1_->gen_sign_key_pair(1024, public_key), RESULT_OK);
    ULONG type = 0;
    ASSERT_EQ(c1_->get_type(type), RESULT_OK);
    EXPECT_EQ(type, skf::CONTAINER_TYPE_RSA);
    auto pem = public_pem(public_key, "rsapub");
    const std::string data = "rsa signed data";
    std::string signature;
    ASSERT_EQ(c1_->sign_data("SGD_SHA256", data, signature), RESULT_OK);
    // 128 bytes is 1024 bits / 8, one modulus length.
    EXPECT_EQ(signature.size(), 128u);
    std::string out;
    // pkeyutl -verify takes the digest, not the data, so SHA-256 is computed first into
    // digest.bin.
    ASSERT_EQ(openssl("dgst -sha256 -binary -out " + shell_quote((dir() / "digest.bin").string()) +
                          " " + put("data.bin", data),
                      out),
              0);
    EXPECT_EQ(
        openssl("pkeyutl -verify -pubin -inkey " + shell_quote(pem.string()) +
                    " -pkeyopt digest:sha256 -in " + shell_quote((dir() / "digest.bin").string()) +
                    " -sigfile " + put("sig.bin", signature),
                out),
        0)
        << out;

    // With SM3 the DigestInfo carries SM3's identifier around the digest.
    clear_journal();
    ASSERT_EQ(c1_->sign_data("SGD_SM3", data, signature), RESULT_OK);
    std::string digest;
    ASSERT_EQ(digest_for_key("SGD_SM3", data, public_key, digest), RESULT_OK);
    // The 48-byte DigestInfo, 0x30 = 48, is a 14-byte algorithm identifier sequence followed by
    // the 34-byte OCTET STRING holding the 32-byte digest.
    EXPECT_EQ(field(journal("SKF_RSASignData").at(0), "pbData"),
              "3030300c06082a811ccf550183110500"
              "0420" +
                  hex(digest));
    // 0x104 = 260 is the signature buffer length the module was given, more than the 128 bytes a
    // 1024-bit signature needs.
    EXPECT_EQ(field(journal("SKF_RSASignData").at(0), "ulSignLen"), "0x00000104");
    EXPECT_EQ(dev_->verify_with_container("SGD_SM3", data, signature, *c1_), RESULT_OK);
    // An unknown hash name is refused as a parameter error.
    EXPECT_EQ(c1_->sign_data("SGD_NOPE", data, signature), SAR_INVALIDPARAMERR);
}

TEST_F(Keys, EncryptInSoftwareDecryptInTheDevice) {
    struct row {
        const char* name;
        ULONG bits;
        // Each row needs a length the encryption step must refuse with SAR_INDATALENERR.
        size_t too_long;  // plaintext the key (RSA) or the interface's buffer (SM2) cannot take
    };
    // Bits 0 generates SM2, as 512 and below do. For RSA-1024, 118 is one byte more than 128 − 11,
    // the most PKCS#1 v1.5 padding allows. That padding is pkeyutl's default, and the device
    // decrypts the ciphertext pkeyutl makes with it.
    for (const row& r : {row{"SM2", 0, 1000}, row{"RSA", 1024, 118}}) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(app_->create_container(r.name), RESULT_OK);
        skf_container* c = app_->find_container(r.name);
        ASSERT_NE(c, nullptr);
        std::string public_key;
        ASSERT_EQ(c->gen_sign_key_pair(r.bits, public_key), RESULT_OK);
        std::string ciphertext;
        secure_bytes plaintext;
        ASSERT_EQ(c->public_encrypt(1, "session key bytes", ciphertext), RESULT_OK);
        ASSERT_EQ(c->private_decrypt(1, ciphertext, plaintext), RESULT_OK);
        EXPECT_EQ(as_text(plaintext), "session key bytes");

        // A ciphertext made by openssl decrypts in the device as well.
        auto pem = public_pem(public_key, std::string("pub") + r.name);
        std::string out;
        ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey " + shell_quote(pem.string()) + " -in " +
                              put("p.bin", "from openssl") + " -out " +
                              shell_quote((dir() / "c.bin").string()),
                          out),
                  0)
            << out;
        ASSERT_EQ(c->private_decrypt(1, test::read_file(dir() / "c.bin"), plaintext), RESULT_OK);
        EXPECT_EQ(as_text(plaintext), "from openssl");
        // The refusal must leave the output string as it was.
        std::string kept = "kept";
        EXPECT_EQ(c->public_encrypt(1, std::string(r.too_long, 'p'), kept), SAR_INDATALENERR);
        EXPECT_EQ(kept, "kept");
    }
}

TEST_F(Keys, Sm2CipherRecordKeepsLeadingZerosAndRefusesLongC2) {
    std::string public_key;
    ASSERT_EQ(c1_->gen_sign_key_pair(0, public_key), RESULT_OK);
    // C1x of 31 significant bytes (a leading zero), C1y with its high bit set.
    const std::string x = std::string(1, '\0') + std::string(31, '\x11');
    const std::string y(32, '\xC2');
    const std::string c3(32, '\x33');
    const std::string c2 = "\x44\x55\x66\x77\x88";
    // The content is 109 bytes = 0x6d. The 31-byte INTEGER x takes 2+31=33 bytes, and y needs a 00
    // sign byte because its high bit is set, so it takes 3+32=35. C3 takes 2+32=34 and C2 takes
    // 2+5=7: 33+35+34+7 = 109.
    const std::string der = unhex(
        "306d"
        "021f" +
        std::string(62, '1') + "022100" + hex(y) + "0420" + hex(c3) + "0405" + hex(c2));
    clear_journal();
    secure_bytes plaintext{'u', 'n'};
    // The numbers are not a point produced for this key, so the module's decryption fails. The
    // plaintext must keep its old contents, "un".
    EXPECT_NE(c1_->private_decrypt(1, der, plaintext), RESULT_OK);  // not a point of this key
    EXPECT_EQ(as_text(plaintext), "un");
    auto lines = journal("SKF_PrvKeyDecrypt");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "ulKeySpec"), "0x00000002");
    // Each coordinate is right-aligned in a 64-byte field, so x's stripped leading zero comes
    // back: 32 zeros, then 0x00 and 31 bytes of 0x11. C3 follows, then CipherLen 5 little-endian,
    // then C2.
    EXPECT_EQ(field(lines[0], "ECCCIPHERBLOB"),
              hex(std::string(32, '\0') + x + std::string(32, '\0') + y + c3 + le32(5) + c2));
    // 0x400 = 1024 bytes of plaintext room offered to the module.
    EXPECT_EQ(field(lines[0], "ulDataLen"), "0x00000400");

    clear_journal();
    // 349 bytes is one past the 348-byte limit of k_max_ecc_cipher_length. The SEQUENCE length
    // 0x1c7 = 455 is 34+34+34 for the coordinates and C3, plus 4+349 for C2 with its long-form
    // 0x015d header.
    const std::string long_c2(349, 'c');
    std::string too_long = unhex(
        "308201c7"
        "0220" +
        hex(std::string(32, '\x11')) + "0220" + hex(std::string(32, '\x22')) + "0420" + hex(c3) +
        "0482015d" + hex(long_c2));
    EXPECT_EQ(c1_->private_decrypt(0, too_long, plaintext), SAR_INVALIDPARAMERR);
    EXPECT_EQ(c1_->private_decrypt(0, "not der", plaintext), SAR_INVALIDPARAMERR);
    // Both inputs are refused before any SKF_PrvKeyDecrypt call.
    EXPECT_TRUE(journal("SKF_PrvKeyDecrypt").empty());
}

TEST_F(Keys, ImportPlainKeyPairsAndCertificates) {
    test::test_cert_options sm2;
    sm2.key = test::test_key::sm2;
    sm2.subject = "/CN=SM2 holder";
    auto cert = test::make_test_cert(dir(), "sm2", sm2);
    const std::string der(cert.der.begin(), cert.der.end());
    clear_journal();
    ASSERT_EQ(c1_->import_ext_key_pair(1, pkcs8_der(cert.key_pem)), RESULT_OK);
    // The records the module got: the certificate's point, and the scalar.
    auto line = journal("SKF_ImportExtECCKeyPair").at(0);
    EXPECT_EQ(field(line, "bSignFlag"), "0x00000001");
    skf::ECCPUBLICKEYBLOB expected{};
    ASSERT_EQ(ecc_blob_from_certificate(der, expected), RESULT_OK);
    EXPECT_EQ(field(line, "ECCPUBLICKEYBLOB"), hex(bytes_of(expected)));
    const std::string private_record = unhex(field(line, "ECCPRIVATEKEYBLOB"));
    // 68 bytes is a 4-byte BitLen and a 64-byte field. The 32-byte scalar is right-aligned in that
    // field, so the first 36 bytes are BitLen 256 and 32 zeros.
    ASSERT_EQ(private_record.size(), 68u);
    EXPECT_EQ(private_record.substr(0, 36), le32(256) + std::string(32, '\0'));

    // Creating a container rebuilds the list: records are looked up again after it.
    ASSERT_EQ(app_->create_container("C2"), RESULT_OK);
    skf_container* other = app_->find_container("C2");
    c1_ = app_->find_container("C1");
    ASSERT_TRUE(other && c1_);
    std::string generated;
    ASSERT_EQ(other->gen_sign_key_pair(0, generated), RESULT_OK);
    EXPECT_EQ(other->import_certificate(1, der), SAR_KEYUSAGEERR);  // another key
    EXPECT_EQ(c1_->import_certificate(1, "junk"), SAR_INVALIDPARAMERR);
    ASSERT_EQ(c1_->import_certificate(1, der), RESULT_OK);
    std::string exported;
    ASSERT_EQ(c1_->export_certificate(1, exported), RESULT_OK);
    EXPECT_EQ(exported, der);

    // RSA 2048 into the encryption slot of a fresh container.
    test::test_cert_options rsa;
    rsa.subject = "/CN=RSA holder";
    auto rsa_cert = test::make_test_cert(dir(), "rsa", rsa);
    ASSERT_EQ(app_->create_container("C3"), RESULT_OK);
    skf_container* c3 = app_->find_container("C3");
    ASSERT_NE(c3, nullptr);
    clear_journal();
    ASSERT_EQ(c3->import_ext_key_pair(1, pkcs8_der(rsa_cert.key_pem)), RESULT_OK);
    const std::string record =
        unhex(field(journal("SKF_ImportExtRSAKeyPair").at(0), "RSAPRIVATEKEYBLOB"));
    // The public part starts with AlgID and BitLen 2048, then the 256-byte modulus. The exponent
    // therefore begins at 4+4+256 = 264; here it is 65537, right-aligned in its 4 bytes.
    ASSERT_EQ(record.size(), 1164u);
    EXPECT_EQ(record.substr(0, 8), le32(0x00010000) + le32(2048));
    EXPECT_EQ(record.substr(264, 4), std::string("\x00\x01\x00\x01", 4));
    ASSERT_EQ(c3->import_certificate(1, std::string(rsa_cert.der.begin(), rsa_cert.der.end())),
              RESULT_OK);
    std::string signature;
    ASSERT_EQ(c3->sign_data("SGD_SHA256", "abc", signature), RESULT_OK);
    std::string out;
    // The certificate's own public key, extracted by openssl, checks the signature made with the
    // imported key. This proves that key pair and certificate match.
    ASSERT_EQ(
        openssl("x509 -in " + shell_quote(rsa_cert.cert_pem.string()) + " -pubkey -noout -out " +
                    shell_quote((dir() / "rsa_holder.pub").string()),
                out),
        0);
    EXPECT_EQ(openssl("dgst -sha256 -verify " + shell_quote((dir() / "rsa_holder.pub").string()) +
                          " -signature " + put("rsig.bin", signature) + " " + put("abc.txt", "abc"),
                      out),
              0)
        << out;

    c1_ = app_->find_container("C1");
    ASSERT_NE(c1_, nullptr);
    EXPECT_EQ(c1_->import_ext_key_pair(1, "not pkcs8"), SAR_INVALIDPARAMERR);
    EXPECT_EQ(ERR_peek_error(), 0u);  // the decoder's complaints are not left behind
}

// A P-384 key cannot fill the SM2 records, so it is refused before SKF_ImportExtECCKeyPair is
// reached.
TEST_F(Keys, EcKeyOfAnotherSizeNeverReachesTheDevice) {
    std::string out;
    ASSERT_EQ(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " +
                          shell_quote((dir() / "p384.pem").string()),
                      out),
              0)
        << out;
    clear_journal();
    EXPECT_EQ(c1_->import_ext_key_pair(0, pkcs8_der(dir() / "p384.pem")), SAR_INVALIDPARAMERR);
    EXPECT_TRUE(journal("SKF_ImportExtECCKeyPair").empty());
}

// A second module lacks only the ECC import entry point. SM2 import answers not-supported, while
// RSA import and signing in the same container still work.
TEST_F(Keys, ModuleWithoutTheEccImportAnswersNotSupportedForItOnly) {
    const std::string module = "softkey_test_no_ext_ecc";
    make_device("NOEXT", "NE1", module);
    skf_device* d = device("NE1", module);
    ASSERT_NE(d, nullptr);
    skf_application* app = d->find_application("APP");
    ULONG retry = 0;
    // Imports need the user PIN verified first.
    ASSERT_EQ(app->verify_pin(k_user_pin, k_user_pin_type, retry), RESULT_OK);
    skf_container* c = app->find_container("C1");
    ASSERT_NE(c, nullptr);
    test::test_cert_options sm2;
    sm2.key = test::test_key::sm2;
    auto cert = test::make_test_cert(dir(), "sm2", sm2);
    EXPECT_EQ(c->import_ext_key_pair(1, pkcs8_der(cert.key_pem)), SAR_NOTSUPPORTYETERR);
    auto rsa_cert = test::make_test_cert(dir(), "rsa", test::test_cert_options{});
    EXPECT_EQ(c->import_ext_key_pair(1, pkcs8_der(rsa_cert.key_pem)), RESULT_OK);
    std::string signature;
    EXPECT_EQ(c->sign_data("SGD_SHA256", "x", signature), RESULT_OK);
}

TEST_F(Keys, Sm4ModesEqualOpensslEnc) {
    const std::string key = unhex("0123456789abcdeffedcba9876543210");
    const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
    // 33 bytes: ECB and CBC pad to 48, while CFB and OFB keep 33, which is why openssl gets -nopad
    // for them.
    const std::string data = "thirty-three bytes of plain text!";
    struct row {
        const char* name;
        ULONG alg;
        const char* openssl_mode;
        bool with_iv;
        bool padded;
    };
    const row rows[] = {
        {"ECB", skf::SGD_SM4_ECB, "sm4-ecb", false, true},
        {"CBC", skf::SGD_SM4_CBC, "sm4-cbc", true, true},
        {"CFB", skf::SGD_SM4_CFB, "sm4-cfb", true, false},
        {"OFB", skf::SGD_SM4_OFB, "sm4-ofb", true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string ciphertext, out;
        secure_bytes plaintext;
        ASSERT_EQ(dev_->encrypt(r.alg, key, r.with_iv ? iv : "", data, ciphertext), RESULT_OK);
        std::string args = std::string("enc -e -") + r.openssl_mode + " -K " + hex(key) +
                           (r.with_iv ? " -iv " + hex(iv) : "") + (r.padded ? "" : " -nopad") +
                           " -in " + put("plain.bin", data) + " -out " +
                           shell_quote((dir() / "cipher.bin").string());
        ASSERT_EQ(openssl(args, out), 0) << out;
        // Compared as hex so a mismatch prints readable bytes.
        EXPECT_EQ(hex(ciphertext), hex(test::read_file(dir() / "cipher.bin")));
        ASSERT_EQ(dev_->decrypt(r.alg, key, r.with_iv ? iv : "", ciphertext, plaintext), RESULT_OK);
        EXPECT_EQ(as_text(plaintext), data);
    }
}

TEST_F(Keys, SessionKeyAndIvReachTheModuleAsTheRecordsSay) {
    const std::string short_key = unhex("0123456789abcdef");  // 8 bytes
    const std::string iv8 = unhex("a1a2a3a4a5a6a7a8");
    clear_journal();
    std::string ciphertext;
    ASSERT_EQ(dev_->encrypt(skf::SGD_SM4_CBC, short_key, iv8, "sixteen byte msg", ciphertext),
              RESULT_OK);
    // The 8-byte key reaches SKF_SetSymmKey followed by 8 zero bytes, 16 bytes in all.
    EXPECT_EQ(field(journal("SKF_SetSymmKey").at(0), "pbKey"),
              hex(short_key + std::string(8, '\0')));
    // An 8-byte IV: the 8 bytes, then zeros; IVLen 16, PaddingType 1, FeedBitLen 128.
    EXPECT_EQ(field(journal("SKF_EncryptInit").at(0), "BLOCKCIPHERPARAM"),
              hex(iv8 + std::string(24, '\0') + le32(16) + le32(1) + le32(128)));
    // A full 16-byte message gains a whole padding block under CBC, so 0x20 = 32 bytes.
    EXPECT_EQ(field(journal("SKF_Encrypt").at(0), "ulEncryptedLen"), "0x00000020");
    // One handle closed: the session key's.
    EXPECT_EQ(journal("SKF_CloseHandle").size(), 1u);

    std::string out;
    // A 33-byte IV is longer than the 32-byte IV field of the block-cipher record.
    EXPECT_EQ(dev_->encrypt(skf::SGD_SM4_CBC, short_key, std::string(33, 'i'), "x", out),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(dev_->encrypt(skf::SGD_SM1_ECB, short_key, "", "x", out), SAR_NOTSUPPORTYETERR);

    // A failed initialisation: the IV is zero again and the key handle closed.
    clear_journal();
    // Makes the module's SKF_EncryptInit fail. Afterwards the device's cipher record must hold a
    // zero IV again and the key handle must still be closed.
    fault("SKF_EncryptInit", SAR_FAIL);
    EXPECT_EQ(dev_->encrypt(skf::SGD_SM4_CBC, short_key, iv8, "x", out), SAR_FAIL);
    EXPECT_EQ(hex(bytes_of(dev_->cipher_params())),
              hex(std::string(32, '\0') + le32(16) + le32(1) + le32(128)));
    EXPECT_EQ(journal("SKF_CloseHandle").size(), 1u);
}

TEST_F(Keys, MacIsSixteenBytesAndClosesBothHandles) {
    const std::string key = unhex("0123456789abcdeffedcba9876543210");
    clear_journal();
    std::string mac;
    ASSERT_EQ(dev_->mac(skf::SGD_SM4_MAC, key, std::string(16, '\0'), std::string(32, 'm'), mac),
              RESULT_OK);
    EXPECT_EQ(mac.size(), 16u);
    // Two handles closed: the MAC's and its key's.
    EXPECT_EQ(journal("SKF_CloseHandle").size(), 2u);
    std::string again;
    ASSERT_EQ(dev_->mac(skf::SGD_SM4_MAC, key, std::string(16, '\0'), std::string(32, 'm'), again),
              RESULT_OK);
    EXPECT_EQ(again, mac);
    // With PaddingType 1 the CBC-MAC covers the padded data: the last block of SM4-CBC.
    std::string out;
    ASSERT_EQ(openssl("enc -e -sm4-cbc -K " + hex(key) + " -iv " + hex(std::string(16, '\0')) +
                          " -in " + put("m.bin", std::string(32, 'm')) + " -out " +
                          shell_quote((dir() / "m.enc").string()),
                      out),
              0);
    // 32 bytes of 'm' pad to 48 bytes of SM4-CBC output. substr(32) is the last 16-byte block,
    // which the MAC must equal.
    EXPECT_EQ(hex(mac), hex(test::read_file(dir() / "m.enc").substr(32)));
}

TEST_F(Keys, VerifySoftwareSignaturesOnTheDevice) {
    const std::string data = "signed by openssl";
    std::string out;
    // RSA: openssl signs, the device verifies the digest.
    auto rsa = test::make_test_cert(dir(), "rsa", test::test_cert_options{});
    ASSERT_EQ(openssl("dgst -sha256 -sign " + shell_quote(rsa.key_pem.string()) + " -out " +
                          shell_quote((dir() / "rsa.sig").string()) + " " + put("d.bin", data),
                      out),
              0);
    ASSERT_EQ(openssl("x509 -in " + shell_quote(rsa.cert_pem.string()) + " -pubkey -noout -out " +
                          shell_quote((dir() / "rsa.pub").string()),
                      out),
              0);
    ASSERT_EQ(openssl("pkey -pubin -in " + shell_quote((dir() / "rsa.pub").string()) +
                          " -outform DER -out " + shell_quote((dir() / "rsa.pub.der").string()),
                      out),
              0);
    const std::string rsa_pub = test::read_file(dir() / "rsa.pub.der");
    std::string digest;
    ASSERT_EQ(digest_for_key("SGD_SHA256", data, rsa_pub, digest), RESULT_OK);
    const std::string rsa_sig = test::read_file(dir() / "rsa.sig");
    EXPECT_EQ(dev_->rsa_verify("SGD_SHA256", digest, rsa_sig, rsa_pub), RESULT_OK);
    // A zero digest does not match the signature and must fail.
    EXPECT_NE(dev_->rsa_verify("SGD_SHA256", std::string(32, '\0'), rsa_sig, rsa_pub), RESULT_OK);
    EXPECT_EQ(dev_->rsa_verify("SGD_NOPE", digest, rsa_sig, rsa_pub), SAR_INVALIDPARAMERR);
    // A key that does not decode is a parameter error, not a failed verification.
    EXPECT_EQ(dev_->rsa_verify("SGD_SHA256", digest, rsa_sig, "junk"), SAR_INVALIDPARAMERR);

    // SM2: openssl signs with the default identity, the device verifies SM3(Z || data).
    test::test_cert_options sm2;
    sm2.key = test::test_key::sm2;
    auto sm2_cert = test::make_test_cert(dir(), "sm2", sm2);
    ASSERT_EQ(openssl("dgst -sm3 -sign " + shell_quote(sm2_cert.key_pem.string()) +
                          " -sigopt distid:1234567812345678 -out " +
                          shell_quote((dir() / "sm2.sig").string()) + " " + put("d.bin", data),
                      out),
              0)
        << out;
    // Runs through the shell, piping the PEM key into pkey to get DER in one command.
    ASSERT_EQ(openssl("x509 -in " + shell_quote(sm2_cert.cert_pem.string()) +
                          " -pubkey -noout | openssl pkey -pubin -outform DER -out " +
                          shell_quote((dir() / "sm2.pub.der").string()),
                      out),
              0);
    const std::string sm2_pub = test::read_file(dir() / "sm2.pub.der");
    ASSERT_EQ(digest_for_key("SGD_SM3", data, sm2_pub, digest), RESULT_OK);
    const std::string sm2_sig = test::read_file(dir() / "sm2.sig");
    EXPECT_EQ(dev_->ecc_verify("SGD_SM3", digest, sm2_sig, sm2_pub), RESULT_OK);
    EXPECT_NE(dev_->ecc_verify("SGD_SM3", std::string(32, '\0'), sm2_sig, sm2_pub), RESULT_OK);
    EXPECT_EQ(dev_->ecc_verify("SGD_SM3", digest, "junk", sm2_pub), SAR_INVALIDPARAMERR);
    // An RSA key passed to ECC verification is refused as a parameter error.
    EXPECT_EQ(dev_->ecc_verify("SGD_SM3", digest, sm2_sig, rsa_pub), SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using namespace skf_test;

// Little-endian 32-bit encoding: 256 becomes 00 01 00 00.
std::string le32_of(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Right-aligns a big-endian number in a field of `width` bytes.
std::string right(const BIGNUM* n, int width) {
    // The output is zero-filled first, and BN_bn2binpad writes the number big-endian with leading
    // zeros. A 32-byte r in a width of 64 thus becomes 32 zeros and r.
    std::string out(width, '\0');
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), width);
    return out;
}

using Journal = skf_fixture;

// Each entry point is driven once, then the argument the module recorded is compared with a value
// derived independently by openssl.
TEST_F(Journal, RecordsAndArgumentsOfTheRemainingEntryPoints) {
    make_device("DEV1", "SER1");
    skf_device* dev = device("SER1");
    ASSERT_NE(dev, nullptr);
    skf_application* app = dev->find_application("APP");
    ULONG retry = 0;
    ASSERT_EQ(app->verify_pin(k_user_pin, k_user_pin_type, retry), RESULT_OK);
    ASSERT_EQ(app->create_container("R"), RESULT_OK);
    skf_container* ecc = app->find_container("C1");
    skf_container* rsa = app->find_container("R");
    ASSERT_TRUE(ecc && rsa);
    clear_journal();

    std::string ecc_pub, rsa_pub, sig, out, cert;
    ASSERT_EQ(ecc->gen_sign_key_pair(256, ecc_pub), RESULT_OK);
    ASSERT_EQ(rsa->gen_sign_key_pair(2048, rsa_pub), RESULT_OK);
    ASSERT_EQ(ecc->sign_data("SGD_SM3", "abc", sig), RESULT_OK);
    std::string digest;
    ASSERT_EQ(digest_for_key("SGD_SM3", "abc", ecc_pub, digest), RESULT_OK);
    ASSERT_EQ(dev->ecc_verify("SGD_SM3", digest, sig, ecc_pub), RESULT_OK);
    std::string rsa_sig;
    ASSERT_EQ(rsa->sign_data("SGD_SHA256", "abc", rsa_sig), RESULT_OK);
    std::string rsa_digest;
    ASSERT_EQ(digest_for_key("SGD_SHA256", "abc", rsa_pub, rsa_digest), RESULT_OK);
    ASSERT_EQ(dev->rsa_verify("SGD_SHA256", rsa_digest, rsa_sig, rsa_pub), RESULT_OK);
    const std::string key(16, '\x42');
    ASSERT_EQ(dev->mac(skf::SGD_SM4_MAC, key, "12345678", "data", out), RESULT_OK);
    secure_bytes plain;
    // Expected to fail. Only the arguments recorded for SKF_DecryptInit and SKF_Decrypt are
    // checked.
    EXPECT_NE(dev->decrypt(skf::SGD_SM4_ECB, key, "", std::string(16, 'x'), plain), RESULT_OK);
    // The result is ignored; only the size query's ulCertLen of 0 is checked below.
    ecc->export_certificate(0, cert);

    // Independent expectations: the point and the signature's numbers as openssl
    // reads them, placed at the offsets of the layout table.
    const auto* p = reinterpret_cast<const unsigned char*>(ecc_pub.data());
    // openssl reads the exported key independently. Its "pub" parameter is 04 || X || Y, so X
    // starts at offset 1 and Y at 33.
    auto spki = own(d2i_PUBKEY(nullptr, &p, static_cast<long>(ecc_pub.size())));
    ASSERT_TRUE(spki);
    unsigned char point[65];
    size_t point_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(spki.get(), "pub", point, sizeof point, &point_len),
              1);
    ASSERT_EQ(point_len, 65u);
    const std::string x(reinterpret_cast<char*>(point) + 1, 32),
        y(reinterpret_cast<char*>(point) + 33, 32);
    const auto* s = reinterpret_cast<const unsigned char*>(sig.data());
    auto ecdsa = own(d2i_ECDSA_SIG(nullptr, &s, static_cast<long>(sig.size())));
    ASSERT_TRUE(ecdsa);
    const auto* q = reinterpret_cast<const unsigned char*>(rsa_pub.data());
    auto rsa_key = own(d2i_PUBKEY(nullptr, &q, static_cast<long>(rsa_pub.size())));
    // EVP_PKEY_get_bn_param allocates n; own() takes ownership so it is freed.
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(rsa_key.get(), "n", &n), 1);
    auto n_owner = own(n);

    struct row {
        const char* entry;
        const char* field;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"SKF_GenECCKeyPair", "ulAlgId", "0x00020100"},
        {"SKF_GenRSAKeyPair", "ulBitsLen", "0x00000800"},
        {"SKF_ExportPublicKey", "ulBlobLen", "0x00000084"},
        {"SKF_ECCSignData", "pbData", hex(digest)},
        {"SKF_ECCVerify", "ECCPUBLICKEYBLOB",
         hex(le32_of(256) + std::string(32, '\0') + x + std::string(32, '\0') + y)},
        {"SKF_ECCVerify", "pbData", hex(digest)},
        {"SKF_ECCVerify", "ECCSIGNATUREBLOB",
         hex(right(ECDSA_SIG_get0_r(ecdsa.get()), 64) + right(ECDSA_SIG_get0_s(ecdsa.get()), 64))},
        {"SKF_RSAVerify", "RSAPUBLICKEYBLOB",
         hex(le32_of(0x00010000) + le32_of(2048) + right(n, 256) +
             std::string("\x00\x01\x00\x01", 4))},
        {"SKF_RSAVerify", "pbData", "3031300d060960864801650304020105000420" + hex(rsa_digest)},
        {"SKF_RSAVerify", "pbSignature", hex(rsa_sig)},
        {"SKF_MacInit", "BLOCKCIPHERPARAM",
         hex(std::string("12345678") + std::string(24, '\0') + le32_of(16) + le32_of(1) +
             le32_of(128))},
        {"SKF_Mac", "ulMacLen", "0x00000028"},
        {"SKF_DecryptInit", "BLOCKCIPHERPARAM",
         hex(std::string(32, '\0') + le32_of(16) + le32_of(1) + le32_of(128))},
        {"SKF_Decrypt", "ulDataLen", "0x00000020"},
        {"SKF_ExportCertificate", "ulCertLen", "0x00000000"},
    };
    // Only the first line of each entry is checked. The first SKF_ExportPublicKey line is
    // therefore the ECC record's size, and the RSA size is searched among all lines below.
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.entry) + " " + r.field);
        auto lines = journal(r.entry);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(field(lines.front(), r.field), r.expected);
    }
    // The RSA public-key export asks for the 268-byte record.
    bool saw_rsa_export = false;
    // 0x10C = 268 = 4 AlgID + 4 BitLen + 256 modulus + 4 exponent.
    for (const std::string& line : journal("SKF_ExportPublicKey"))
        saw_rsa_export |= field(line, "ulBlobLen") == "0x0000010C";
    EXPECT_TRUE(saw_rsa_export);
    EXPECT_EQ(journal("SKF_CloseHandle").size(), 3u);  // MAC, its key, the decryption key
}

}  // namespace
}  // namespace velmora
