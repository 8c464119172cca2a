// Envelopes with certificates of the current user's list: the recipient chosen by
// subject DN (it becomes current) or the current certificate, its key usage and
// cipher tested in that order; RSA envelopes opened by openssl, SM2 ones (from the
// USB key) under the GM/T types. Envelopes of openssl opened with the store
// certificate their first recipient names, also when that recipient is not the
// first in DER order.
#include <openssl/x509.h>

#include "core/codecs.h"
#include "keys/keys_test_support.h"
#include "keys/envelopes.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"
#include "gmext/gm_objects.h"
#include "platform/win/dialog_resources.h"
#include "platform/win/module_path.h"
#include "resources/dialog_scripts.h"
#include "skf/pin_dialog.h"
#include "testsupport/test_envelopes.h"

namespace velmora {
namespace {

using keys_test::cert_options;
using test::run_ok;
using test::shell_quote;
using test::test_key;

// Bob is an RSA encryption certificate and Dave an RSA signing certificate, both with store keys.
// Erin is an SM2 certificate on the USB key, whose PIN is 87654321.
class EnvelopeStoreTest : public keys_test::user_fixture {
  protected:
    void SetUp() override {
        // The GM/T objects are registered before the fixture runs, so gm_nid and relabel_to_stock
        // below know the SM2 content types.
        ASSERT_TRUE(gmext::gm_init());
        user_fixture::SetUp();
        // The PIN dialog's template.
        ASSERT_TRUE(skf_test::dialog_templates_registered());
        bob_ = store_cert_with_key(
            "bob", cert_options(test_key::rsa2048, "/O=Velmora/CN=Bob", "0xB0B", "keyEncipherment"),
            false);
        dave_ = store_cert_with_key(
            "dave", cert_options(test_key::rsa2048, "/CN=Dave", "0xDA", "digitalSignature"), false);
        make_device("DEV1", "SN0001", keys_test::k_usb_module);
        erin_ = usb_cert("DEV1", "C1", "erin", cert_options(test_key::sm2, "/CN=Erin", "0x0F"));
        set_sm2_csp_list(keys_test::k_usb_csp);
    }
    // Decrypts with the openssl command line, using the certificate's PEM and key files, and
    // returns the plaintext. Every call reuses env.der and plain.bin in the test directory.
    std::string openssl_open(const std::string& der, const test::test_cert& c) {
        const auto in = dir() / "env.der";
        const auto out = dir() / "plain.bin";
        test::write_binary(in, test::to_bytes(der));
        run_ok("openssl cms -decrypt -binary -inform DER -in " + shell_quote(in.string()) +
               " -recip " + shell_quote(c.cert_pem.string()) + " -inkey " +
               shell_quote(c.key_pem.string()) + " -out " + shell_quote(out.string()));
        return test::read_file(out);
    }
    test::test_cert bob_, dave_, erin_;
};

TEST_F(EnvelopeStoreTest, RecipientBySubjectOrTheCurrentCertificate) {
    std::string envelope;
    // Before any enumeration nothing is current, and an empty subject names no certificate.
    EXPECT_EQ(envelope_encrypt_data_by_subject("", "x", "3DES", envelope), CORE_E_CERT_NOT_READY)
        << "nothing selected yet";
    ASSERT_EQ(enum_certificates(0, "", "", ""), RESULT_OK);
    // After enumeration, an unknown subject still leaves nothing current, so the call fails the
    // same way.
    EXPECT_EQ(envelope_encrypt_data_by_subject("CN=Nobody", "x", "3DES", envelope),
              CORE_E_CERT_NOT_READY);

    // A subject that matches makes Bob current, as the next lines check.
    ASSERT_EQ(envelope_encrypt_data_by_subject("CN=Bob,O=Velmora", "to bob", "3DES", envelope),
              RESULT_OK);
    ASSERT_NE(current_cert(), nullptr);
    EXPECT_EQ(current_cert()->fields.subject_dn, "CN=Bob,O=Velmora");
    EXPECT_EQ(openssl_open(base64_decode(envelope), bob_), "to bob");
    // The unknown subject keeps Bob current, so RC4 is used with his certificate and accepted.
    ASSERT_EQ(envelope_encrypt_data_by_subject("CN=Nobody", "again", "RC4", envelope), RESULT_OK)
        << "a subject nobody has keeps the current certificate";
    // SM4 is refused for Bob's RSA certificate, while Erin's SM2 certificate takes SM4 further
    // down.
    EXPECT_EQ(envelope_encrypt_data_by_subject("", "x", "SM4", envelope), NTE_INVALID_PARAMETER);

    ASSERT_EQ(enum_certificates(1, "", "", ""), RESULT_OK);
    // Dave is found in the signing list but lacks keyEncipherment. The usage failure is reported
    // before the SM4 cipher is looked at.
    EXPECT_EQ(envelope_encrypt_data_by_subject("CN=Dave", "x", "SM4", envelope),
              CORE_E_CERT_NOT_READY)
        << "a signing certificate of the list; usage is tested before the cipher";
    ASSERT_EQ(enum_certificates(0, "", "", ""), RESULT_OK);

    ASSERT_EQ(envelope_encrypt_data_by_subject("CN=Erin", "to erin", "3DES", envelope), RESULT_OK);
    gmext::bytes stock;
    gmext::content_labels found;
    const std::string der = base64_decode(envelope);
    // Erin's envelope carries the GM/T outer and inner types. relabel_to_stock swaps them for the
    // stock types and reports the labels it found, so openssl can open the result.
    ASSERT_TRUE(gmext::relabel_to_stock(der, stock, found));
    EXPECT_EQ(found.outer_nid, gmext::gm_nid(gmext::gm_object::sm2_enveloped_data));
    EXPECT_EQ(found.inner_nid, gmext::gm_nid(gmext::gm_object::sm2_data));
    EXPECT_EQ(openssl_open(std::string(stock.begin(), stock.end()), erin_), "to erin");
}

TEST_F(EnvelopeStoreTest, FileBySubject) {
    ASSERT_EQ(enum_certificates(0, "", "", ""), RESULT_OK);
    const std::string source = (dir() / "a.txt").string();
    test::write_file(source, "file for bob");
    const std::string dest = (dir() / "a.p7e").string();
    EXPECT_EQ(envelope_encrypt_file_by_subject("CN=Bob,O=Velmora", source, "SM4", dest),
              NTE_INVALID_PARAMETER);
    EXPECT_FALSE(std::filesystem::exists(dest)) << "the cipher is tested before the files";
    // The empty subject uses the current certificate, Bob, and the cipher name is accepted in
    // lower case.
    ASSERT_EQ(envelope_encrypt_file_by_subject("", source, "3des", dest), RESULT_OK);
    EXPECT_EQ(openssl_open(test::read_file(dest), bob_), "file for bob");
}

// An envelope made by openssl cms -encrypt for `c` (base64 of its DER).
std::string openssl_envelope(const test::temp_dir& dir, const std::string& options,
                             const test::test_cert& c, const std::string& data) {
    test::write_binary(dir / "plain.in", test::to_bytes(data));
    // With "-keyid" in options the recipient is named by subject key identifier. Without it
    // openssl names the recipient by issuer and serial, which the opening code rejects.
    run_ok("openssl cms -encrypt -binary -outform DER " + options + " -in " +
           shell_quote((dir / "plain.in").string()) + " -out " +
           shell_quote((dir / "env.out").string()) + " " + shell_quote(c.cert_pem.string()));
    return base64_encode(test::read_file(dir / "env.out"));
}

TEST_F(EnvelopeStoreTest, OpenedWithTheStoreCertificateTheRecipientNames) {
    // The embedded NUL and the explicit length of 13 check that the plaintext passes through as
    // binary data.
    const std::string data("for bob\0 only", 13);
    secure_string plain;
    ASSERT_EQ(envelope_decrypt_data_by_store_cert(
                  openssl_envelope(dir(), "-des3 -keyid", bob_, data), "rsa", plain),
              RESULT_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), data);
    ASSERT_NE(current_cert(), nullptr);
    EXPECT_EQ(current_cert()->fields.subject_dn, "CN=Bob,O=Velmora")
        << "the recipient became current";

    // The SM2 certificate of the USB key, after the PIN.
    ASSERT_EQ(enum_certificates(0, "", "", ""), RESULT_OK);
    std::string envelope;
    // Erin is found by subject in the rebuilt list, and her envelope uses SM4 under the GM/T
    // types.
    ASSERT_EQ(envelope_encrypt_data_by_subject("CN=Erin", "for erin", "SM4", envelope), RESULT_OK);
    // The PIN is queued before decryption because the USB key's private key prompts for it.
    driver_->answer({{k_pin_edit_id, std::u16string(u"87654321")}});
    ASSERT_EQ(envelope_decrypt_data_by_store_cert(envelope, "SM2", plain), RESULT_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "for erin");

    test::test_cert stranger =
        test::make_test_cert(dir(), "stranger", cert_options(test_key::rsa2048, "/CN=S", "0x5"));
    struct row {
        const char* name;
        std::string envelope;
        const char* type;
        result_code expected;
    } rows[] = {
        {"nobody has the key identifier", openssl_envelope(dir(), "-des3 -keyid", stranger, "x"),
         "RSA", CRYPT_E_NO_DECRYPT_CERT},
        {"type test before the certificate", openssl_envelope(dir(), "-des3 -keyid", stranger, "x"),
         "SM2", CORE_E_BAD_ENVELOPE_TYPE},
        {"recipient by issuer and serial", openssl_envelope(dir(), "-des3", bob_, "x"), "RSA",
         CORE_E_BAD_ENVELOPE_FORMAT},
        {"a cipher the provider lacks", openssl_envelope(dir(), "-aes-128-cbc -keyid", bob_, "x"),
         "RSA", NTE_BAD_ALGID},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(envelope_decrypt_data_by_store_cert(r.envelope, r.type, plain), r.expected);
    }
}

TEST_F(EnvelopeStoreTest, FileOpenedWithTheStoreCertificateIsWholeOrAbsent) {
    const std::string sealed = (dir() / "a.p7e").string();
    test::write_binary(sealed, test::to_bytes(base64_decode(
                                   openssl_envelope(dir(), "-des3 -keyid", bob_, "file for bob"))));
    const std::string opened = (dir() / "a.txt").string();
    ASSERT_EQ(envelope_decrypt_file_by_store_cert(sealed, "RSA", opened), RESULT_OK);
    EXPECT_EQ(test::read_file(opened), "file for bob");
    // A second opening into the now-existing destination no longer succeeds.
    EXPECT_EQ(envelope_decrypt_file_by_store_cert(sealed, "RSA", opened), 0x800700B7u);

    const std::string aes = (dir() / "aes.p7e").string();
    test::write_binary(
        aes,
        test::to_bytes(base64_decode(openssl_envelope(dir(), "-aes-128-cbc -keyid", bob_, "x"))));
    const std::string failed = (dir() / "failed.txt").string();
    // A cipher the provider lacks fails after staging began, and the destination is never created.
    EXPECT_EQ(envelope_decrypt_file_by_store_cert(aes, "RSA", failed), NTE_BAD_ALGID);
    EXPECT_FALSE(std::filesystem::exists(failed));
    EXPECT_EQ(envelope_decrypt_file_by_store_cert((dir() / "missing.p7e").string(), "RSA", failed),
              0x80070002u)
        << "files are tested first";
    for (const auto& e : std::filesystem::directory_iterator(dir().path()))
        EXPECT_EQ(e.path().string().find(".~"), std::string::npos)
            << "no temporary file left: " << e.path();
}

// One envelope for Bob (RSA, the software provider) and Erin (SM2, the USB key), its
// recipients in DER order and reversed: whichever comes first is the one matched,
// and its own encrypted key opens the envelope, by data and by file. openssl opens
// both orders with either key.
TEST_F(EnvelopeStoreTest, TheFirstRecipientOpensInEitherOrder) {
    // The embedded NUL and the explicit length of 17 again check binary pass-through.
    const std::string data("for both\0 of them", 17);
    const std::string sorted = test::envelope_for({&bob_, &erin_}, data, EVP_des_ede3_cbc());
    const std::string orders[] = {sorted, test::with_recipients_reversed(sorted)};
    // The reversal really changes which recipient comes first, so the two iterations test
    // different first recipients.
    ASSERT_NE(test::recipient_key_ids(orders[0])[0], test::recipient_key_ids(orders[1])[0]);
    int n = 0;
    for (const std::string& der : orders) {
        const std::vector<std::string> ids = test::recipient_key_ids(der);
        ASSERT_EQ(ids.size(), 2u);
        // The first recipient is identified by comparing the first identifier with Bob's subject
        // key identifier.
        const bool bob_first = ids[0] == test::subject_key_id(bob_);
        const test::test_cert& first = bob_first ? bob_ : erin_;
        SCOPED_TRACE(bob_first ? "Bob first" : "Erin first");
        EXPECT_EQ(openssl_open(der, bob_), data);
        EXPECT_EQ(openssl_open(der, erin_), data);

        // Every opening rebuilds the list, so the USB key asks for its PIN each time.
        if (!bob_first) driver_->answer({{k_pin_edit_id, std::u16string(u"87654321")}});
        secure_string plain;
        // "RSA" passes for both orders, which shows that this envelope carries the stock types
        // whichever recipient comes first.
        ASSERT_EQ(envelope_decrypt_data_by_store_cert(base64_encode(der), "RSA", plain), RESULT_OK);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), data);
        ASSERT_NE(current_cert(), nullptr);
        // The current certificate is the first recipient's entry, not the entry of any recipient
        // the list happens to hold.
        EXPECT_EQ(current_cert()->raw_data, der_of(first));

        const std::string sealed = (dir() / ("two" + std::to_string(n) + ".p7e")).string();
        // n is incremented only here, after the sealed name was built, so both files of one
        // iteration share a number.
        const std::string opened = (dir() / ("two" + std::to_string(n++) + ".txt")).string();
        test::write_binary(sealed, test::to_bytes(der));
        if (!bob_first) driver_->answer({{k_pin_edit_id, std::u16string(u"87654321")}});
        ASSERT_EQ(envelope_decrypt_file_by_store_cert(sealed, "RSA", opened), RESULT_OK);
        EXPECT_EQ(test::read_file(opened), data);
    }
}

}  // namespace
}  // namespace velmora
