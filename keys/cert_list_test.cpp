// The certificate list over real stores (filled by certstore from PKCS#12 files of
// the openssl command line) and a software USB key: order, filters, what each kind
// of entry carries, selection with and without the dialog, the decryption
// certificate by key identifier, fields, and the current certificate across
// rebuilds.
#include "keys/cert_list.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/codecs.h"
#include "keys/keys_test_support.h"
#include "gmext/ossl_ptr.h"

namespace velmora {
namespace {

using keys_test::cert_options;
using keys_test::k_soft_csp;
using keys_test::k_usb_csp;
using keys_test::k_usb_module;
using test::shell_quote;
using test::test_key;

// Gathers the subject DN of each list entry in list order, so that one vector comparison checks
// both which entries the last enumeration kept and their order.
std::vector<std::string> subjects() {
    std::vector<std::string> out;
    for (const cert_info& c : cert_list()) out.push_back(c.fields.subject_dn);
    return out;
}

// Returns the raw bytes of the certificate's subject key identifier, or an empty string when the
// DER does not parse or has no such extension. Carol's and Dave's identifiers serve as decryption
// misses below.
std::string key_id_of(const test::test_cert& c) {
    const auto* p = c.der.data();
    gmext::ossl_ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
    const ASN1_OCTET_STRING* ski = x ? X509_get0_subject_key_id(x.get()) : nullptr;
    if (ski == nullptr) return {};
    // The bytes are copied out while x still lives, because the get0 accessor returns a pointer
    // into the parsed certificate.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                       static_cast<size_t>(ASN1_STRING_length(ski)));
}

// A user with certificates of every kind:
//   MY:          Alice (RSA, key from a legacy PKCS#12, signing only), Bob (RSA, key
//                from an OpenSSL 3 PKCS#12, encryption only), Carol (no key), Pat (P-256)
//   ADDRESSBOOK: Dave (no key)
//   USB key:     Erin (SM2, container C1), Rex (RSA, container C2)
class CertListTest : public keys_test::user_fixture {
  protected:
    // Builds the stores and the USB key listed above. The last argument of store_cert_with_key is
    // true for Alice and false for Bob, which matches their legacy and OpenSSL 3 PKCS#12 files.
    void SetUp() override {
        user_fixture::SetUp();
        // digitalSignature alone makes Alice a signing-only certificate. Her serial 0x0A1B is what
        // the lower-case filter "a1b" matches.
        alice_ = store_cert_with_key(
            "alice",
            cert_options(test_key::rsa2048, "/O=Velmora/CN=Alice", "0x0A1B", "digitalSignature"),
            true);
        // Bob's serial 0xBEEF01 lets both "beef" and "EF01" match as substrings, which shows that
        // the serial filter ignores case.
        bob_ = store_cert_with_key(
            "bob",
            cert_options(test_key::rsa2048, "/O=Velmora/CN=Bob", "0xBEEF01", "keyEncipherment"),
            false);
        carol_ = store_cert("carol", cert_options(test_key::rsa2048, "/CN=Carol", "0x0C"));
        // Pat's P-256 certificate is not kept. It enters neither the signing list nor the
        // encryption list below, although Carol, who also has no key, enters the encryption list.
        store_cert("pat", cert_options(test_key::p256, "/CN=Pat", "0x0D"));
        // Dave sits in ADDRESSBOOK, so he is listed after every MY entry, and select_decrypt_cert
        // never picks him.
        dave_ =
            store_cert("dave", cert_options(test_key::rsa2048, "/CN=Dave", "0x0E"), "ADDRESSBOOK");
        make_device("DEV1", "SN0001", k_usb_module);
        // Rex's container is created explicitly before usb_cert writes into it. His RSA
        // certificate on the key never appears in either list.
        cli("create-container DEV1 APP C2", k_usb_module);
        erin_ = usb_cert("DEV1", "C1", "erin", cert_options(test_key::sm2, "/CN=Erin", "0x0F"));
        usb_cert("DEV1", "C2", "rex", cert_options(test_key::rsa2048, "/CN=Rex", "0x10"));
        // With this module list the USB key is enumerated. The second test empties the list to
        // show that the key then contributes nothing.
        set_sm2_csp_list(k_usb_csp);
    }
    test::test_cert alice_, bob_, carol_, dave_, erin_;
};

TEST_F(CertListTest, StoresThenUsbKeysInOrderWithTheirKeyPlaces) {
    // A sign value of 1 builds the signing list. The other three arguments are the subject, issuer
    // and serial filters, and empty strings filter nothing.
    ASSERT_EQ(enum_certificates(1, "", "", ""), RESULT_OK);
    // Signing: only certificates with a known key; the EC store certificate and the
    // RSA certificate of the USB key never enter.
    ASSERT_EQ(subjects(), (std::vector<std::string>{"CN=Alice,O=Velmora", "CN=Erin"}));
    const cert_info& alice = cert_list()[0];
    EXPECT_EQ(alice.csp_name, k_soft_csp);
    EXPECT_FALSE(alice.container_name.empty());
    // A key_spec of 1 marks Alice's store key in the signing list. Erin's SM2 key on the USB key
    // gets 2 here and 1 in the encryption list.
    EXPECT_EQ(alice.key_spec, 1);
    EXPECT_FALSE(alice.is_device_cert());
    EXPECT_EQ(alice.raw_data, der_of(alice_));
    const cert_info& erin = cert_list()[1];
    EXPECT_EQ(erin.csp_name, k_usb_csp);
    EXPECT_EQ(erin.device_name, "SN0001");
    EXPECT_EQ(erin.application_name, "APP");
    EXPECT_EQ(erin.container_name, "C1");
    EXPECT_EQ(erin.key_spec, 2);
    EXPECT_EQ(erin.fields.cert_type, "SM2");
    EXPECT_EQ(erin.raw_data, der_of(erin_));
    {
        // The guard holds device_list_lock while the registry is read. The block scope releases it
        // before the next enumeration.
        device_list_guard hold(device_list_lock());
        ASSERT_EQ(device_list().size(), 1u);
        EXPECT_EQ(device_list().front().certificates().front().csp_name, k_usb_csp);
    }

    // Encryption: the certificates without key join, ADDRESSBOOK after MY.
    ASSERT_EQ(enum_certificates(0, "", "", ""), RESULT_OK);
    EXPECT_EQ(subjects(),
              (std::vector<std::string>{"CN=Bob,O=Velmora", "CN=Carol", "CN=Dave", "CN=Erin"}));
    // Index 1 is Carol, who has no key: her provider name is empty and her key_spec is 0.
    EXPECT_TRUE(cert_list()[1].csp_name.empty());
    EXPECT_EQ(cert_list()[1].key_spec, 0);
    // Index 3 is Erin, whose key_spec is 1 in the encryption list where the signing list gave her
    // 2.
    EXPECT_EQ(cert_list()[3].key_spec, 1);

    // Each case names a list kind, the three filters and the subjects expected. An empty
    // expectation also means that the call returns CORE_E_NO_CERT_IN_STORE.
    struct filter_case {
        const char* name;
        int sign;
        std::string subject, issuer, serial;
        std::vector<std::string> expected;
    };
    // The subject filter is a case-sensitive substring match, while the serial filter ignores
    // case. "usage excludes" finds Bob by subject, but the signing list leaves out his
    // encryption-only certificate.
    const filter_case cases[] = {
        {"subject substring", 0, "Velmora", "", "", {"CN=Bob,O=Velmora"}},
        {"subject is case-sensitive", 0, "velmora", "", "", {}},
        {"issuer", 0, "", "CN=Dave", "", {"CN=Dave"}},
        {"serial in lower case", 0, "", "", "beef", {"CN=Bob,O=Velmora"}},
        {"serial in upper case", 0, "", "", "EF01", {"CN=Bob,O=Velmora"}},
        {"all three", 1, "Alice", "Velmora", "a1b", {"CN=Alice,O=Velmora"}},
        {"usage excludes", 1, "Bob", "", "", {}},
    };
    for (const filter_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(enum_certificates(c.sign, c.subject, c.issuer, c.serial),
                  c.expected.empty() ? CORE_E_NO_CERT_IN_STORE : RESULT_OK);
        // After a failed enumeration subjects() is empty, so a miss empties the list instead of
        // keeping the previous one.
        EXPECT_EQ(subjects(), c.expected);
    }
}

TEST_F(CertListTest, CurrentCertificateFollowsItsEncodingAndLeavesWithItsKey) {
    std::string dn;
    // Only Erin matches the subject filter. With a single entry select_certificate makes it
    // current without opening the dialog.
    ASSERT_EQ(select_certificate(0, "Erin", "", "", dn), RESULT_OK);
    EXPECT_EQ(dn, "CN=Erin");
    EXPECT_TRUE(driver_->seen_choices().empty()) << "one match needs no dialog";

    // Another position in a wider list: still current.
    ASSERT_EQ(enum_certificates(0, "", "", ""), RESULT_OK);
    // In the unfiltered encryption list Erin is at index 3, and she is still current because
    // current is tracked by her certificate's DER, not by her position.
    ASSERT_EQ(current_cert_index(), std::optional<size_t>(3));
    EXPECT_EQ(current_cert()->raw_data, der_of(erin_));

    // The key is pulled: its certificate leaves the list, and nothing is current.
    cli("remove-device DEV1", k_usb_module);
    ASSERT_EQ(enum_certificates(0, "", "", ""), RESULT_OK);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"CN=Bob,O=Velmora", "CN=Carol", "CN=Dave"}));
    EXPECT_EQ(current_cert(), nullptr);
    std::string out = "untouched";
    // With nothing current and no subject given, the field request fails and out keeps its
    // previous value.
    EXPECT_EQ(get_cert_info(0, "", "subjectdn", out), CORE_E_CERT_NOT_READY);
    EXPECT_EQ(out, "untouched");

    // Without a module list no USB key is listed, and the registry is left empty.
    cli("insert-device DEV1", k_usb_module);
    // The device is back, but the module list is empty, so the signing list holds only Alice.
    set_sm2_csp_list("");
    ASSERT_EQ(enum_certificates(1, "", "", ""), RESULT_OK);
    EXPECT_EQ(subjects(), std::vector<std::string>{"CN=Alice,O=Velmora"});
    // The guard is held until the end of the test while the registry is checked to be empty.
    device_list_guard hold(device_list_lock());
    EXPECT_TRUE(device_list().empty());
}

TEST_F(CertListTest, TheUserPicksAmongSeveralOrCancels) {
    // Dave twice in the list (both stores), held once in the dialog.
    certstore("add --store MY " + shell_quote(dave_.cert_der_path.string()));
    // Index 2 is the third dialog row, Dave. The dialog shows four rows because duplicates
    // collapse in its memory store.
    driver_->choose(2);
    std::string dn;
    ASSERT_EQ(select_certificate(0, "", "", "", dn, nullptr), RESULT_OK);
    const auto seen = driver_->seen_choices();
    ASSERT_EQ(seen.size(), 1u);
    const auto& rows = seen[0].rows;
    ASSERT_EQ(rows.size(), 4u) << "Bob, Carol, Dave, Erin";
    EXPECT_EQ(rows[2][0], u"Dave");
    // The location column is asked to be left out, so the expiration date is the last column.
    EXPECT_EQ(driver_->seen_choices()[0].columns.back(), u"Expiration date")
        << "no location column";
    EXPECT_EQ(dn, "CN=Dave");
    // The pick is mapped back by DER to the first matching entry, which is index 2, the MY copy.
    EXPECT_EQ(current_cert_index(), std::optional<size_t>(2))
        << "the first entry of that certificate";

    driver_->cancel();
    // A cancelled dialog returns CORE_E_USER_CANCELLED and leaves nothing current, although the
    // list itself was rebuilt.
    EXPECT_EQ(select_certificate(0, "", "", "", dn), CORE_E_USER_CANCELLED);
    EXPECT_EQ(current_cert(), nullptr);
}

TEST_F(CertListTest, DecryptionCertificateByExactKeyIdentifier) {
    // Each select_decrypt_cert call rebuilds the encryption list and makes the first entry with
    // exactly this identifier current.
    std::string bob_id = key_id_of(bob_);
    // openssl's default subject key identifier is a 20-byte SHA-1 hash, so the prefix and the
    // extended cases below differ in length.
    ASSERT_EQ(bob_id.size(), 20u);
    ASSERT_EQ(select_decrypt_cert(bob_id), RESULT_OK);
    EXPECT_EQ(current_cert()->fields.subject_dn, "CN=Bob,O=Velmora");
    ASSERT_EQ(select_decrypt_cert(key_id_of(erin_)), RESULT_OK);
    EXPECT_EQ(current_cert()->fields.subject_dn, "CN=Erin");

    struct miss_case {
        const char* name;
        std::string key_id;
    };
    // A prefix, a longer value and an empty value fail because the match is exact. Carol is listed
    // but has no key, and Dave sits only in the address book.
    const miss_case misses[] = {
        {"a prefix", bob_id.substr(0, 8)},
        {"longer than every identifier", bob_id + "x"},
        {"empty", ""},
        {"a certificate without key", key_id_of(carol_)},
        {"an address-book certificate", key_id_of(dave_)},
    };
    for (const miss_case& m : misses) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(select_decrypt_cert(m.key_id), CRYPT_E_NO_DECRYPT_CERT);
        // select_decrypt_cert clears the current certificate before searching, so Erin from the
        // line above does not survive a miss.
        EXPECT_EQ(current_cert(), nullptr);
    }
}

TEST_F(CertListTest, FieldsOfTheNamedOrCurrentCertificate) {
    ASSERT_EQ(enum_certificates(0, "", "", ""), RESULT_OK);
    struct field_case {
        const char* name;
        int sign;
        std::string subject, type;
        result_code rc;
        std::string expected;
    };
    // The cases run in order and share state. Dave becomes current and serves the next cases until
    // Bob is named. A Bob without a provider yields CRYPT_E_NO_KEY_PROPERTY with out emptied. An
    // unknown type returns RESULT_OK without writing. "CN=Nobody" leaves Bob current.
    const field_case cases[] = {
        {"subject DN in any case", 0, "CN=Dave", "SubjectDN", RESULT_OK, "CN=Dave"},
        {"unknown type keeps the output", 0, "", "subject", RESULT_OK, "kept"},
        {"current without a name", 0, "", "serialnumber", RESULT_OK, "0E"},
        {"no provider", 0, "", "cspname", CRYPT_E_NO_KEY_PROPERTY, ""},
        {"provider", 0, "CN=Bob,O=Velmora", "CSPName", RESULT_OK, k_soft_csp},
        {"subject CN", 0, "", "subjectcn", RESULT_OK, "CN=Bob"},
        {"issuer", 0, "", "issuerdn", RESULT_OK, "CN=Bob,O=Velmora"},
        {"type", 0, "CN=Erin", "certtype", RESULT_OK, "SM2"},
        {"raw data", 0, "", "rawdata", RESULT_OK, base64_encode(der_of(erin_))},
        // Bob is encryption-only: the look-up still makes him current.
        {"usage lacking", 1, "CN=Bob,O=Velmora", "subjectdn", CORE_E_CERT_NOT_READY, "kept"},
        {"current after the failed usage", 0, "CN=Nobody", "subjectdn", RESULT_OK,
         "CN=Bob,O=Velmora"},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept";
        EXPECT_EQ(get_cert_info(c.sign, c.subject, c.type, out), c.rc);
        // Each case starts out as "kept", so an unchanged value shows that the call never wrote to
        // it.
        EXPECT_EQ(out, c.expected);
    }
    // The control's form never looks up.
    std::string out;
    // The overload without a subject reads whatever is current, which is still Bob from the last
    // case.
    ASSERT_EQ(get_cert_info(0, "subjectdn", out), RESULT_OK);
    EXPECT_EQ(out, "CN=Bob,O=Velmora");
}

TEST(Sm2CspList, PiecesMapToModulesInOrder) {
    // Empty pieces, unknown names and a name with a leading space map to nothing. The order of the
    // names that map is kept.
    set_sm2_csp_list(
        "|Longmai mToken GM3000 CSP V1.1||No Such CSP| CFCA FOR UKEY CSP v1.1.0|CFCA FOR UKEY CSP "
        "v1.1.0");
    EXPECT_EQ(sm2_module_list(), (std::vector<std::string>{"mtoken_gm3000", "CFCA_UKEY_GMAPI"}));
    set_sm2_csp_list("CFCA FOR UKEY CSP v1.1.0|CFCA FOR UKEY CSP v1.1.0");
    // An exact duplicate maps a second time, so the module list can hold the same module twice.
    EXPECT_EQ(sm2_module_list(), (std::vector<std::string>{"CFCA_UKEY_GMAPI", "CFCA_UKEY_GMAPI"}));
    // The module list is global and this test has no fixture, so it is cleared for the tests that
    // follow.
    sm2_module_list().clear();
}

using EmptyUser = keys_test::user_fixture;

TEST_F(EmptyUser, NothingToListOrSelect) {
    EXPECT_EQ(enum_certificates(0, "", "", ""), CORE_E_NO_CERT_IN_STORE);
    std::string dn = "kept";
    // Enumeration fails first, so dn keeps its value and nothing becomes current.
    EXPECT_EQ(select_certificate(1, "", "", "", dn), CORE_E_NO_CERT_IN_STORE);
    EXPECT_EQ(dn, "kept");
    EXPECT_EQ(current_cert(), nullptr);
    // An empty user gets the enumeration failure, not CRYPT_E_NO_DECRYPT_CERT, because
    // select_decrypt_cert returns that failure before it searches.
    EXPECT_EQ(select_decrypt_cert("abc"), CORE_E_NO_CERT_IN_STORE);
}

}  // namespace
}  // namespace velmora
