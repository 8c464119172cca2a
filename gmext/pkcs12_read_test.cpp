// The PKCS#12 reader on the shared table of inputs (files of `openssl pkcs12 -export`
// and files built with the library): the answer, the key, the certificate, the CA
// list and the label found; and that a refusal leaves nothing behind.
#include "gmext/pkcs12_read.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "gmext/gm_init.h"
#include "gmext/gm_objects.h"
#include "testsupport/pfx_cases.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_pem.h"

namespace velmora::gmext {
namespace {

// Hands back the certificate's DER so it can be compared byte for byte. If encoding fails, the
// EXPECT records the failure and the buffer stays empty, so the later comparison fails as well
// instead of the test stopping.
test::bytes der_of(X509* cert) {
    test::bytes out;
    EXPECT_TRUE(encode_der(cert, i2d_X509, out));
    return out;
}

// Turns the table's outcome into the reader's answer. Both ok and ok_without_certificate map to
// ok, because the reader signals a missing certificate only through a null `cert`.
pkcs12_status expected_status(test::pfx_outcome outcome) {
    switch (outcome) {
        case test::pfx_outcome::ok:
        case test::pfx_outcome::ok_without_certificate:
            return pkcs12_status::ok;
        case test::pfx_outcome::not_pkcs12:
            return pkcs12_status::not_pkcs12;
        case test::pfx_outcome::malformed:
            return pkcs12_status::malformed;
        case test::pfx_outcome::bad_password:
            return pkcs12_status::bad_password;
        case test::pfx_outcome::no_key:
            return pkcs12_status::no_key;
    }
    // Reached only with a value outside the listed enumerators.
    return pkcs12_status::malformed;
}

TEST(Pkcs12Read, ReadsThePkcs12CaseTable) {
    ASSERT_TRUE(gm_init());
    test::temp_dir dir;
    const test::pfx_table table = test::make_pfx_table(dir);
    const test::test_cert& user = table.user;
    ossl_ptr<EVP_PKEY> user_key = test::load_key(user.key_pem);
    ASSERT_NE(user_key, nullptr);
    for (const test::pfx_case& c : table.cases) {
        SCOPED_TRACE(c.name);
        pkcs12_contents got;
        EXPECT_EQ(read_pkcs12(c.file, c.password, got), expected_status(c.expected))
            << test::pfx_outcome_name(c.expected);
        // Every answer, refusals included, must leave the library's error queue empty.
        EXPECT_EQ(ERR_peek_error(), 0u);
        // A refusal must leave `got` fully empty: no key DER, no key, no certificate and no CA
        // list.
        if (c.expected != test::pfx_outcome::ok &&
            c.expected != test::pfx_outcome::ok_without_certificate) {
            EXPECT_TRUE(got.key_der.empty());
            EXPECT_FALSE(got.key || got.cert || got.ca);
            continue;
        }
        ASSERT_NE(got.key, nullptr);
        // The key is checked twice, once as the library object and once re-parsed from `key_der`,
        // so the two fields are proven to hold the same key.
        EXPECT_EQ(EVP_PKEY_eq(got.key.get(), user_key.get()), 1);
        // The PKCS#8 is the same key.
        const unsigned char* p = got.key_der.data();
        ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(got.key_der.size())));
        ossl_ptr<EVP_PKEY> from_der(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
        ASSERT_NE(from_der, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(from_der.get(), user_key.get()), 1);
        // The CA list is expected on every ok answer, even with no other certificates, because the
        // reader creates the list before reading any safe.
        ASSERT_NE(got.ca, nullptr);
        if (c.expected == test::pfx_outcome::ok) {
            ASSERT_NE(got.cert, nullptr);
            EXPECT_PRED_FORMAT2(test::bytes_equal, der_of(got.cert.get()), user.der);
            // The case states how many CA certificates it holds; the single entry is compared with
            // the table's CA only when that count is 1.
            ASSERT_EQ(static_cast<size_t>(sk_X509_num(got.ca.get())), c.ca_certificates);
            if (c.ca_certificates == 1) {
                EXPECT_PRED_FORMAT2(test::bytes_equal, der_of(sk_X509_value(got.ca.get(), 0)),
                                    table.ca.der);
            }
        } else {
            EXPECT_EQ(got.cert, nullptr);
        }
        // The label found says which form the outer safe had.
        const bool gm = c.name.find("sm2data") != std::string::npos;
        EXPECT_EQ(got.labels.outer_nid, gm ? gm_nid(gm_object::sm2_data) : NID_pkcs7_data);
    }
}

}  // namespace
}  // namespace velmora::gmext
