// Signatures and envelope opening with the current certificate: through the software
// provider (keys from PKCS#12 files imported by certstore) and through a software USB
// key with its PIN asked for by the scripted driver and, once, by the real
// pinentry-tty in a pseudo-terminal. Signatures are checked by `openssl pkeyutl`,
// envelopes are made by `openssl cms` and by the GM/T layer.
#include "keys/private_key_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "keys/cert_list.h"
#include "keys/keys_test_support.h"
#include "core/file_helpers.h"
#include "gmext/cms_sm2.h"
#include "gmext/ossl_ptr.h"
#include "platform/capi/cert_store.h"
#include "platform/win/dialog_program.h"
#include "platform/win/dialog_resources.h"
#include "platform/win/module_path.h"
#include "platform/win/pinentry_driver.h"
#include "resources/dialog_scripts.h"
#include "skf/device_registry.h"
#include "skf/pin_dialog.h"
#include "testsupport/terminal_person.h"

namespace velmora {
namespace {

using keys_test::cert_options;
using keys_test::k_usb_csp;
using keys_test::k_usb_module;
using skf_test::k_user_pin;
using test::shell_quote;
using test::test_key;

// Copies the first eight characters of the user PIN, one char to one char16_t, as the text the
// scripted driver types into the PIN edit control; a PIN of another length would need this count
// changed.
const std::u16string k_pin16(k_user_pin, k_user_pin + 8);

// Each test starts with three certificates in a fresh user: Alice and Bob with keys in the
// software provider, and Erin with an SM2 key in container C1 of application "APP" on the software
// USB key DEV1. None of the three is current until a test selects one.
class PrivateKeyOpsTest : public keys_test::user_fixture {
  protected:
    void SetUp() override {
        user_fixture::SetUp();
        // The PIN dialog is built from these templates, so every USB-key test below depends on
        // this check.
        ASSERT_TRUE(skf_test::dialog_templates_registered());
        // Alice comes from the legacy PKCS#12 form and is imported with `--keyspec signature`,
        // which the first test checks as key_spec 2. Her key usage allows both signing and key
        // encipherment.
        alice_ = store_cert_with_key("alice",
                                     cert_options(test_key::rsa2048, "/CN=Alice", "0x01",
                                                  "digitalSignature,keyEncipherment"),
                                     true, "--keyspec signature");
        // Bob comes from the PBES2/AES form and has keyEncipherment only; the envelope tests find
        // him by subject key identifier.
        bob_ = store_cert_with_key(
            "bob", cert_options(test_key::rsa2048, "/CN=Bob", "0x02", "keyEncipherment"), false);
        // The label "PinKey" is what the pinentry test waits for on the terminal before it types.
        make_device("DEV1", "SN0001", k_usb_module, "--label PinKey");
        erin_ = usb_cert("DEV1", "C1", "erin", cert_options(test_key::sm2, "/CN=Erin", "0x03"));
        set_sm2_csp_list(k_usb_csp);
    }

    // Asserts success so that each later step runs with a current certificate; the DN it returns
    // is not used.
    void select(int sign, const std::string& subject) {
        std::string dn;
        ASSERT_EQ(select_certificate(sign, subject, "", "", dn), RESULT_OK);
    }

    // `openssl pkeyutl -verify` of a signature over `data` with the certificate's key.
    bool peer_verifies(const test::test_cert& cert, const std::string& data,
                       const std::string& signature, const std::string& digest) {
        // The counter gives every verification its own file names in the shared temporary folder,
        // so one check never reads another check's files.
        std::string name = "v" + std::to_string(counter_++);
        test::write_file(dir() / (name + ".dat"), data);
        test::write_file(dir() / (name + ".sig"), signature);
        int status = 0;
        std::string out = test::run_openssl(
            "pkeyutl -verify -certin -inkey " + shell_quote(cert.cert_pem.string()) +
                " -rawin -digest " + digest + " -in " +
                shell_quote((dir() / (name + ".dat")).string()) + " -sigfile " +
                shell_quote((dir() / (name + ".sig")).string()) +
                (digest == "sm3" ? " -pkeyopt distid:1234567812345678" : ""),
            status);
        // Both the exit status and openssl's success text must agree before a signature counts as
        // verified.
        return status == 0 && out.find("Signature Verified Successfully") != std::string::npos;
    }

    // An envelope by `openssl cms -encrypt` to `cert`, recipient named by key identifier.
    gmext::enveloped_view cms_envelope(const test::test_cert& cert, const std::string& data,
                                       const std::string& cipher) {
        std::string name = "e" + std::to_string(counter_++);
        test::write_file(dir() / (name + ".txt"), data);
        int status = 0;
        // `-keyid` names the recipient by subject key identifier, the only form
        // recipient_by_key_id matches. The legacy provider is loaded so that RC4 can be used.
        std::string out = test::run_openssl(
            "cms -encrypt -binary -keyid -provider legacy -provider default " + cipher + " -in " +
                shell_quote((dir() / (name + ".txt")).string()) + " -outform DER -out " +
                shell_quote((dir() / (name + ".der")).string()) + " " +
                shell_quote(cert.cert_pem.string()),
            status);
        EXPECT_EQ(status, 0) << out;
        gmext::enveloped_view view;
        EXPECT_TRUE(gmext::read_enveloped(
            gmext::byte_view(test::read_file(dir() / (name + ".der"))), view));
        return view;
    }

    static std::string text_of(const secure_bytes& b) { return std::string(b.begin(), b.end()); }
    // Gives the identifier of the first recipient, or an empty string when there is none. An empty
    // identifier matches no recipient, so decryption answers NTE_BAD_DATA.
    static std::string key_id(const gmext::enveloped_view& v) {
        return v.recipients.empty()
                   ? ""
                   : std::string(v.recipients[0].key_id.begin(), v.recipients[0].key_id.end());
    }

    test::test_cert alice_, bob_, erin_;
    int counter_ = 0;
};

TEST_F(PrivateKeyOpsTest, ProviderSignaturesVerifyAtThePeer) {
    select(1, "Alice");
    // 2 is the signature key spec that was chosen at import.
    ASSERT_EQ(current_cert()->key_spec, 2);
    const std::string data = "to be signed\0with a zero byte";
    struct hash_case {
        const char* sgd;
        const char* openssl;
    };
    for (const hash_case& h : {hash_case{"SGD_SHA1", "sha1"}, hash_case{"SGD_SHA256", "sha256"},
                               hash_case{"SGD_SHA512", "sha512"}}) {
        SCOPED_TRACE(h.sgd);
        std::string signature;
        ASSERT_EQ(sign_with_current_cert(data, h.sgd, signature), RESULT_OK);
        // 256 bytes is the modulus size of an RSA-2048 key. The provider writes this many bytes,
        // and the code then reverses them into big-endian order.
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(peer_verifies(alice_, data, signature, h.openssl));
    }

    struct failure_case {
        const char* name;
        std::string hash, container;
        result_code rc;
    };
    // The failures edit the current entry in place. Each one runs on the copy that
    // sign_with_current_cert takes of the entry at that moment.
    const std::string container = current_cert()->container_name;
    const failure_case failures[] = {
        {"SM3 in any case", "sgd_sm3", container, CORE_E_BAD_HASH_ALG},
        {"unknown hash: the provider's own error", "SGD_MD5", container, NTE_BAD_ALGID},
        {"container gone", "SGD_SHA256", "no such container", NTE_BAD_KEYSET},
    };
    for (const failure_case& f : failures) {
        SCOPED_TRACE(f.name);
        // A container name the provider does not know makes CryptAcquireContextW fail, and its
        // last error is passed through unchanged.
        current_cert()->container_name = f.container;
        std::string signature = "kept";
        EXPECT_EQ(sign_with_current_cert(data, f.hash, signature), f.rc);
        // The output is assigned only on success, so on every failure it keeps its previous value.
        EXPECT_EQ(signature, "kept");
    }
}

// A file opened for reading signs as its bytes given as data do, at either home of the
// key: a provider hashes it piece by piece, a USB key gets it whole under the budget.
TEST_F(PrivateKeyOpsTest, AFileSignsAsItsBytes) {
    test::temp_dir dir;
    std::string data;
    for (int i = 0; i < 40000; ++i) data.push_back(static_cast<char>(i * 7 + i / 300));
    test::write_file(dir / "f", data);
    // The file is opened again on each call, because signing reads the rest of the file and leaves
    // nothing for a second use.
    const auto sign_file = [&](const std::string& hash, std::string& signature) {
        file_reader file;
        const result_code rc = file.open((dir / "f").string());
        return rc != RESULT_OK ? rc : sign_with_current_cert(file, hash, signature);
    };

    select(1, "Alice");
    std::string from_file, from_data;
    ASSERT_EQ(sign_file("SGD_SHA256", from_file), RESULT_OK);
    ASSERT_EQ(sign_with_current_cert(data, "SGD_SHA256", from_data), RESULT_OK);
    // RSA PKCS#1 v1.5 signatures are deterministic, so the file path and the memory path must give
    // the same bytes. SM2 signatures are not deterministic, so Erin's signature is only verified.
    EXPECT_EQ(from_file, from_data);
    EXPECT_TRUE(peer_verifies(alice_, data, from_file, "sha256"));

    select(1, "Erin");
    // Erin's key starts out logged out: the first attempt asks for a login, and this one queued
    // answer satisfies it.
    driver_->answer({{k_pin_edit_id, k_pin16}});
    ASSERT_EQ(sign_file("SGD_SHA256", from_file), RESULT_OK);
    EXPECT_TRUE(peer_verifies(erin_, data, from_file, "sm3"));
    EXPECT_EQ(whole_file_budget().held(), 0u) << "the whole read is given back";
}

TEST_F(PrivateKeyOpsTest, UsbKeySignsSm3AfterAWrongThenRightPin) {
    select(1, "Erin");
    // A wrong PIN is queued first and then the right one. The two dialogs counted below show that
    // the login asked a second time before the signature was tried again.
    driver_->answer({{k_pin_edit_id, u"00000000"}});
    driver_->answer({{k_pin_edit_id, k_pin16}});
    std::string signature;
    // Whatever hash is asked for, the key signs SM3 with the default identity.
    ASSERT_EQ(sign_with_current_cert("nonce", "SGD_SHA256", signature), RESULT_OK);
    EXPECT_TRUE(peer_verifies(erin_, "nonce", signature, "sm3"));
    EXPECT_EQ(driver_->seen().size(), 2u);
    {
        device_list_guard hold(device_list_lock());
        // get_current_container copied the selected entry into skf_current_cert, so the device
        // layer's look-ups by subject find Erin's record in C1.
        EXPECT_EQ(skf_current_cert().raw_data, der_of(erin_));
        EXPECT_EQ(skf_current_cert().container_name, "C1");
    }
    // The login lasts: no dialog for the next signature.
    ASSERT_EQ(sign_with_current_cert("again", "SGD_SM3", signature), RESULT_OK);
    EXPECT_TRUE(peer_verifies(erin_, "again", signature, "sm3"));
    EXPECT_EQ(driver_->seen().size(), 2u);

    // A rebuild disconnects the key: the next signature asks again, and cancelling
    // answers NTE_PERM.
    select(1, "Erin");
    driver_->cancel();
    EXPECT_EQ(sign_with_current_cert("nonce", "SGD_SM3", signature), NTE_PERM);
    EXPECT_EQ(driver_->seen().size(), 3u);

    // The key is pulled after the selection: the key fails, then no device is left.
    select(1, "Erin");
    // With the device removed, the stale container is still in device_list, so the key itself
    // fails. Once the list is cleared, find_device finds nothing and the answer becomes
    // CORE_E_CERT_NOT_FOUND.
    cli("remove-device DEV1", k_usb_module);
    EXPECT_EQ(sign_with_current_cert("nonce", "SGD_SM3", signature), CORE_E_SIGN_FAILED);
    {
        device_list_guard hold(device_list_lock());
        device_list().clear();
    }
    EXPECT_EQ(sign_with_current_cert("nonce", "SGD_SM3", signature), CORE_E_CERT_NOT_FOUND);
}

TEST_F(PrivateKeyOpsTest, ALockedPinEndsTheSignatureWithItsCode) {
    // DEV1 is replaced by DEV2, whose application allows only one try, so the first wrong PIN
    // locks it.
    cli("delete-device DEV1", k_usb_module);
    cli("create-device DEV2 --serial SN0002 --auth-key " + std::string(skf_test::k_auth_key_hex),
        k_usb_module);
    cli(std::string("create-app DEV2 APP --admin-pin ") + skf_test::k_admin_pin + " --user-pin " +
            k_user_pin + " --retries 1",
        k_usb_module);
    cli("create-container DEV2 APP C1", k_usb_module);
    usb_cert("DEV2", "C1", "finn", cert_options(test_key::sm2, "/CN=Finn", "0x04"));
    select(1, "Finn");
    for (int i = 0; i < 3; ++i) driver_->answer({{k_pin_edit_id, u"00000000"}});
    std::string signature;
    EXPECT_EQ(sign_with_current_cert("nonce", "SGD_SM3", signature), SAR_PIN_LOCKED);
    // Only one of the three queued answers is used: the lock ends the login, and run_with_login
    // returns the login's code without a second attempt.
    EXPECT_EQ(driver_->seen().size(), 1u);
}

// A person at a terminal answers the real pinentry-tty.
TEST_F(PrivateKeyOpsTest, PinTypedIntoPinentryTty) {
    std::string program;
    ASSERT_TRUE(win::find_program("pinentry-tty", program));
    test::terminal_person person;
    ASSERT_TRUE(person.ok());
    win::pinentry_options o;
    o.program = program;
    o.ttyname = person.tty_name();
    o.ttytype = "dumb";
    auto previous = win::set_dialog_driver(std::make_shared<win::pinentry_driver>(o));

    select(1, "Erin");
    person.answer_when(
        [](const std::string& screen) {
            // The test types only once the label and at least 30 more characters are on screen, so
            // the prompt has been drawn before the PIN arrives.
            const size_t label = screen.find("PinKey");
            return label != std::string::npos && screen.size() > label + 30;
        },
        std::string(k_user_pin) + "\r");
    std::string signature;
    result_code rc = sign_with_current_cert("typed", "SGD_SM3", signature);
    // The screen is collected before the old driver is restored, so a failing assert can show what
    // the terminal displayed.
    const std::string screen = person.finish();
    win::set_dialog_driver(previous);
    ASSERT_EQ(rc, RESULT_OK) << screen;
    EXPECT_TRUE(peer_verifies(erin_, "typed", signature, "sm3"));
    EXPECT_EQ(screen.find(k_user_pin), std::string::npos) << "the PIN is not echoed";
}

TEST_F(PrivateKeyOpsTest, ProviderOpens3desAndRc4EnvelopesOfOpenssl) {
    // Each cipher name is appended to the plaintext, so a result decrypted from the wrong envelope
    // would not match.
    const std::string data(1000, 'x');
    for (const char* cipher : {"-des3", "-rc4"}) {
        SCOPED_TRACE(cipher);
        gmext::enveloped_view view = cms_envelope(bob_, data + cipher, cipher);
        ASSERT_EQ(select_decrypt_cert(key_id(view)), RESULT_OK);
        EXPECT_EQ(current_cert()->fields.subject_dn, "CN=Bob");
        secure_bytes plain;
        ASSERT_EQ(decrypt_envelope_with_cert(view, key_id(view), "", plain), RESULT_OK);
        EXPECT_EQ(text_of(plain), data + cipher);
        std::string out = (dir() / (std::string(cipher) + ".out")).string();
        ASSERT_EQ(decrypt_envelope_with_cert(view, key_id(view), out, plain), RESULT_OK);
        // decrypt_envelope_with_cert clears `plaintext` first, so the earlier result does not
        // survive a call that writes to a file.
        EXPECT_TRUE(plain.empty());
        EXPECT_EQ(test::read_file(out), data + cipher);
    }

    // Refusals, each before the provider is asked.
    gmext::enveloped_view good = cms_envelope(bob_, "secret", "-des3");
    ASSERT_EQ(select_decrypt_cert(key_id(good)), RESULT_OK);
    struct refusal {
        const char* name;
        std::function<void(gmext::enveloped_view&)> change;
        result_code rc;
    };
    const refusal refusals[] = {
        {"AES content",
         [&](gmext::enveloped_view& v) { v = cms_envelope(bob_, "secret", "-aes128"); },
         NTE_BAD_ALGID},
        {"no recipients", [](gmext::enveloped_view& v) { v.recipients.clear(); }, NTE_BAD_DATA},
        {"no recipient with the identifier",
         [](gmext::enveloped_view& v) { v.recipients[0].key_id[0] ^= 1; }, NTE_BAD_DATA},
        {"no encrypted content", [](gmext::enveloped_view& v) { v.has_content = false; },
         NTE_BAD_DATA},
        {"key too long",
         [](gmext::enveloped_view& v) { v.recipients[0].encrypted_key.resize(1013, 1); },
         NTE_BAD_LEN},
        // The IV chains into the only block: its padding bytes no longer check.
        {"content that does not decrypt", [](gmext::enveloped_view& v) { v.iv.back() ^= 0x55; },
         NTE_BAD_DATA},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        gmext::enveloped_view v = good;
        r.change(v);
        secure_bytes plain;
        std::string out = (dir() / "refused.out").string();
        EXPECT_EQ(decrypt_envelope_with_cert(v, key_id(good), out, plain), r.rc);
        // deliver runs only after a successful decryption, so no refusal can create the output
        // file.
        EXPECT_FALSE(std::filesystem::exists(out)) << "no output written";
    }
}

TEST_F(PrivateKeyOpsTest, UsbKeyOpensAnSm2Envelope) {
    const auto* p = erin_.der.data();
    gmext::ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(erin_.der.size())));
    ASSERT_NE(cert, nullptr);
    const std::string data = "for Erin's key only";
    gmext::ossl_ptr<BIO> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    gmext::ossl_ptr<CMS_ContentInfo> cms =
        gmext::cms_encrypt_to_cert(cert.get(), in.get(), EVP_sm4_cbc(), CMS_BINARY | CMS_USE_KEYID);
    ASSERT_NE(cms, nullptr);
    gmext::enveloped_view view;
    ASSERT_TRUE(gmext::read_enveloped(cms.get(), view));
    ASSERT_EQ(select_decrypt_cert(key_id(view)), RESULT_OK);
    EXPECT_EQ(current_cert()->fields.subject_dn, "CN=Erin");

    driver_->answer({{k_pin_edit_id, k_pin16}});
    secure_bytes plain;
    // This overload takes the identifier of the first decoded recipient and looks it up again in
    // the re-encoded view.
    ASSERT_EQ(decrypt_envelope_with_cert(cms.get(), "", plain), RESULT_OK);
    EXPECT_EQ(text_of(plain), data);
    EXPECT_EQ(driver_->seen().size(), 1u);
    std::string missing_folder = (dir() / "no" / "such" / "out.txt").string();
    // The login from the first call still holds, so no dialog is shown. The write into a missing
    // folder fails, and the USB path maps that failure to NTE_DECRYPTION_FAILURE.
    EXPECT_EQ(decrypt_envelope_with_cert(cms.get(), missing_folder, plain), NTE_DECRYPTION_FAILURE);
}

// A PIN dialog open during a signature holds device_list_lock, the lock the operation
// takes after the caller's handler lock: no other thread gets it until the dialog is
// answered, and work that needs no lock goes on. The lock is probed from another
// thread with try_lock, so the answer does not depend on timing.
TEST_F(PrivateKeyOpsTest, AnOpenPinDialogHoldsTheDeviceLock) {
    select(1, "Erin");
    win::scripted_driver::step blocked;
    blocked.act = win::scripted_driver::step::action::answer;
    blocked.texts = {{k_pin_edit_id, k_pin16}};
    // A blocking step keeps the dialog open, with device_list_lock held, until release() is
    // called.
    blocked.block = true;
    driver_->push(blocked);

    std::string signature;
    // A nonzero start value means a success seen after join can only have come from the signer
    // thread.
    result_code signed_rc = 1;
    std::thread signer([&] { signed_rc = sign_with_current_cert("nonce", "SGD_SM3", signature); });
    // This waits until the signer is inside the dialog, so the probes below run while the lock is
    // held.
    ASSERT_TRUE(driver_->wait_until_blocked(std::chrono::seconds(20)));

    // Needs no lock: reads the store.
    HCERTSTORE store = CertOpenStore(sz_CERT_STORE_PROV_SYSTEM, 0, 0, 0x18000, u"MY");
    EXPECT_NE(store, nullptr);
    if (store != nullptr) CertCloseStore(store, 0);
    // A successful probe releases the lock at once, so the signer is never kept waiting by the
    // test.
    const bool taken = device_list_lock().try_lock();
    if (taken) device_list_lock().unlock();
    EXPECT_FALSE(taken) << "the device lock was free while the PIN dialog was open";

    // A request of the device layer queued behind the dialog gets the lock once the
    // signature is done.
    std::atomic<bool> device_lock{false};
    std::thread skf_request([&] {
        device_list_guard hold(device_list_lock());
        device_lock = true;
    });
    // Releasing the dialog lets the signature finish and free the lock. The queued request can
    // only take the lock after that, so both joins end.
    driver_->release();
    signer.join();
    skf_request.join();
    EXPECT_EQ(signed_rc, RESULT_OK);
    EXPECT_TRUE(device_lock.load());
    EXPECT_TRUE(peer_verifies(erin_, "nonce", signature, "sm3"));
}

}  // namespace
}  // namespace velmora
