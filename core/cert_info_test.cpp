// Certificate fields checked against the openssl command line on certificates it
// made: names (RFC 2253 without MSB escapes), serial numbers, public keys, dates.
#include "core/cert_info.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <string>

#include "gmext/gm_init.h"
#include "gmext/ossl_ptr.h"
#include "testsupport/test_certs.h"

namespace velmora {
namespace {

using test::make_test_cert;
using test::shell_quote;
using test::test_cert;
using test::test_cert_options;
using test::test_key;

// Allocation failures on demand: the library's allocator is replaced before the
// program makes its first library call, and fails the allocation numbered
// `fail_at` (counted from when it was armed) and every one after it.
long fail_at = -1;
long allocations = 0;
bool failed = false;
bool take_allocation() {
    if (fail_at < 0) return true;
    if (allocations++ < fail_at) return true;
    failed = true;
    return false;
}
void* failing_malloc(size_t n, const char*, int) {
    return take_allocation() ? std::malloc(n) : nullptr;
}
void* failing_realloc(void* p, size_t n, const char*, int) {
    return take_allocation() ? std::realloc(p, n) : nullptr;
}
void plain_free(void* p, const char*, int) { std::free(p); }
const bool allocator_replaced =
    CRYPTO_set_mem_functions(failing_malloc, failing_realloc, plain_free) == 1;

std::string der_string(const test_cert& c) { return std::string(c.der.begin(), c.der.end()); }

// One field of `openssl x509 -noout -<option>` ("subject=...", "serial=...").
std::string openssl_field(const test_cert& c, const std::string& option) {
    int status = 0;
    std::string out =
        test::run_openssl("x509 -in " + shell_quote(c.cert_pem) + " -noout " + option, status);
    EXPECT_EQ(status, 0) << out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    size_t eq = out.find('=');
    return eq == std::string::npos ? out : out.substr(eq + 1);
}

// The key as openssl prints it: the PEM body joined into one base64 line.
std::string openssl_pubkey(const test_cert& c) {
    int status = 0;
    std::string out =
        test::run_openssl("x509 -in " + shell_quote(c.cert_pem) + " -noout -pubkey", status);
    std::string b64;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        if (line.rfind("-----", 0) != 0) b64 += line;
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return b64;
}

// What the system shows: openssl's text with the system's SERIALNUMBER spelling,
// cut to 256 bytes at a character boundary (worked out here on its own).
std::string shown_name(std::string text) {
    for (size_t at = 0; (at = text.find("serialNumber=", at)) != std::string::npos; ++at)
        if (at == 0 || text[at - 1] == ',' || text[at - 1] == '+')
            text.replace(at, 12, "SERIALNUMBER");
    if (text.size() > 256) {
        size_t end = 256;
        while ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
    }
    return text;
}

class CertInfoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gmext::gm_init()); }
    test::temp_dir dir_;
};

TEST_F(CertInfoTest, FieldsAgreeWithOpensslForRsaAndSm2) {
    struct row {
        const char* label;
        test_key key;
        const char* type;
        const char* sig_oid;
    } rows[] = {
        {"rsa", test_key::rsa2048, "RSA", "1.2.840.113549.1.1.11"},
        {"sm2", test_key::sm2, "SM2", "1.2.156.10197.1.501"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        test_cert_options o;
        o.key = r.key;
        o.subject = "/C=CN/O=Org/CN=Alice";
        o.serial = "0x00A1";
        o.extensions = "keyUsage=critical,digitalSignature,keyEncipherment";
        test_cert c = make_test_cert(dir_, r.label, o);
        cert_fields f;
        ASSERT_EQ(parse_cert_info(der_string(c), f), RESULT_OK);
        EXPECT_EQ(f.version, "V3");
        EXPECT_EQ(f.serial_number, openssl_field(c, "-serial"));
        EXPECT_EQ(f.serial_number, "A1");
        EXPECT_EQ(f.signature_algorithm, r.sig_oid);
        EXPECT_EQ(f.subject_dn, openssl_field(c, "-subject -nameopt RFC2253,-esc_msb"));
        EXPECT_EQ(f.subject_dn, "CN=Alice,O=Org,C=CN");
        EXPECT_EQ(f.issuer_dn, f.subject_dn);
        EXPECT_EQ(f.subject_cn, "CN=Alice");
        EXPECT_EQ(f.public_key, openssl_pubkey(c));
        EXPECT_EQ(f.cert_type, r.type);
        EXPECT_EQ(f.key_usage, 0xA0u);
        // openssl's ISO form is the same time with a "Z".
        EXPECT_EQ(f.not_before + "Z", openssl_field(c, "-startdate -dateopt iso_8601"));
        EXPECT_EQ(f.not_after + "Z", openssl_field(c, "-enddate -dateopt iso_8601"));
    }
}

TEST_F(CertInfoTest, NamesAgreeWithOpenssl) {
    const std::string han = "\xE5\xBC\xA0\xE4\xB8\x89";  // two Chinese characters
    const std::string o60(60, 'o');
    struct row {
        const char* label;
        std::string subject;
        std::string expected_cn;
        size_t expected_size = 0;
    } rows[] = {
        {"multi-valued", "/O=Org/CN=a+OU=b", "OU=b+CN=a"},
        {"escaped comma", "/O=Org/CN=Smith\\, John", "CN=Smith\\"},
        {"unknown oid", "/1.2.3.4=foo/CN=x", "CN=x"},
        {"chinese", "/O=" + han + "/CN=" + han, "CN=" + han},
        {"serial number", "/serialNumber=123/CN=a", "CN=a"},
        {"no comma", "/CN=only", "CN=only"},
        {"longer than 256", "/O=" + o60 + "/OU=" + o60 + "/OU=" + o60 + "/OU=" + o60 + "/CN=" + o60,
         ""},
        // Printed as "CN=xy,OU=...,OU=...,OU=...,O=" (200 bytes) and three-byte
        // characters: byte 256 falls inside the nineteenth, so 254 bytes are kept.
        {"cut inside a character",
         "/O=" + han + han + han + han + han + han + han + han + han + han + "/OU=" + o60 +
             "/OU=" + o60 + "/OU=" + o60 + "/CN=xy",
         "CN=xy", 254},
    };
    int i = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        test_cert_options o;
        o.key = test_key::sm2;
        o.subject = r.subject;
        test_cert c = make_test_cert(dir_, "n" + std::to_string(i++), o);
        cert_fields f;
        ASSERT_EQ(parse_cert_info(der_string(c), f), RESULT_OK);
        std::string full = openssl_field(c, "-subject -nameopt RFC2253,-esc_msb");
        EXPECT_EQ(f.subject_dn, shown_name(full));
        EXPECT_EQ(f.issuer_dn, f.subject_dn);
        EXPECT_LE(f.subject_dn.size(), 256u);
        if (!r.expected_cn.empty()) {
            EXPECT_EQ(f.subject_cn, r.expected_cn);
        }
        if (r.expected_size != 0) {
            EXPECT_EQ(f.subject_dn.size(), r.expected_size);
        }
        if (full.size() > 256) {
            EXPECT_EQ(full.compare(0, f.subject_dn.size(), f.subject_dn), 0);
            EXPECT_GE(f.subject_dn.size(), 254u);
        }
    }
}

TEST_F(CertInfoTest, SerialNumbersAndVersions) {
    struct row {
        const char* serial;
        const char* extensions;
        const char* expected_serial;
        const char* expected_version;
    } rows[] = {
        {"0x0ABC", "subjectKeyIdentifier=hash", "0ABC", "V3"},
        {"0", "", "0", "V1"},
        {"-5", "", "-05", "V1"},
        {"0x0102030405060708090A0B0C0D0E0F1011", "", "0102030405060708090A0B0C0D0E0F1011", "V1"},
    };
    int i = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.serial);
        test_cert_options o;
        o.key = test_key::sm2;
        o.serial = r.serial;
        o.extensions = r.extensions;
        test_cert c = make_test_cert(dir_, "s" + std::to_string(i++), o);
        cert_fields f;
        ASSERT_EQ(parse_cert_info(der_string(c), f), RESULT_OK);
        EXPECT_EQ(f.serial_number, r.expected_serial);
        // openssl shows zero as "00"; the record keeps the number's own "0".
        if (f.serial_number != "0") {
            EXPECT_EQ(f.serial_number, openssl_field(c, "-serial"));
        }
        EXPECT_EQ(f.version, r.expected_version);
        // No keyUsage extension: every bit, passes the signing and encryption tests.
        EXPECT_EQ(f.key_usage, k_key_usage_absent);
    }
}

TEST_F(CertInfoTest, KeyKinds) {
    test_cert_options o;
    o.key = test_key::rsa1024;
    o.extensions = "keyUsage=digitalSignature,decipherOnly";
    test_cert rsa = make_test_cert(dir_, "rsa1024", o);
    cert_fields f;
    ASSERT_EQ(parse_cert_info(der_string(rsa), f), RESULT_OK);
    EXPECT_EQ(f.cert_type, "RSA");
    EXPECT_EQ(f.public_key, openssl_pubkey(rsa));
    EXPECT_EQ(f.key_usage, 0x8080u);

    // A P-256 key is "SM2" by its length, but keeps its own curve in the public key.
    o.key = test_key::p256;
    o.extensions = "";
    test_cert p256 = make_test_cert(dir_, "p256", o);
    ASSERT_EQ(parse_cert_info(der_string(p256), f), RESULT_OK);
    EXPECT_EQ(f.cert_type, "SM2");
    EXPECT_EQ(f.public_key, openssl_pubkey(p256));
}

// Certificates whose fields take the less travelled ways: names in BMPString and
// IA5String, a key with explicit curve parameters, a keyUsage beside an extension that
// does not decode (the library takes the certificate for invalid: no usage at all). Names and keys
// agree with openssl, key usage with the library's own reading of the certificate.
TEST_F(CertInfoTest, UncommonCertificatesAgreeWithOpensslAndTheLibrary) {
    const auto made = [&](const std::string& name, const std::string& key_args,
                          const std::string& config) {
        test_cert c;
        c.cert_pem = dir_.path() / (name + ".crt");
        c.key_pem = dir_.path() / (name + ".key");
        const auto cnf = dir_.path() / (name + ".cnf");
        test::write_file(cnf, config);
        int status = 0;
        std::string out = test::run_openssl(
            "req -x509 " + key_args + " -nodes -keyout " + shell_quote(c.key_pem) + " -config " +
                shell_quote(cnf) + " -extensions ext -days 2 -out " + shell_quote(c.cert_pem),
            status);
        EXPECT_EQ(status, 0) << out;
        out = test::run_openssl("x509 -in " + shell_quote(c.cert_pem) + " -outform DER -out " +
                                    shell_quote(dir_.path() / (name + ".der")),
                                status);
        EXPECT_EQ(status, 0) << out;
        c.der = test::read_binary(dir_.path() / (name + ".der"));
        return c;
    };
    const std::string han = "\xE5\xBC\xA0\xE4\xB8\x89";
    const std::string bmp_names =
        "[req]\ndistinguished_name = dn\nstring_mask = default\n"
        "utf8 = yes\nprompt = no\n[dn]\nCN = " +
        han + " Zhang\nO = Odd, Org\nemailAddress = a@b.example\n";
    int status = 0;
    const auto params = dir_.path() / "explicit.param";
    std::string out = test::run_openssl(
        "ecparam -name prime256v1 -param_enc explicit -out " + shell_quote(params), status);
    ASSERT_EQ(status, 0) << out;
    struct row {
        const char* label;
        std::string key_args;
        std::string extensions;
    } rows[] = {
        {"bmp names", "-newkey rsa:1024", "keyUsage = critical,nonRepudiation,keyAgreement\n"},
        {"broken extension", "-newkey rsa:1024",
         "keyUsage = digitalSignature\nbasicConstraints = DER:05:00\n"},
        {"explicit curve", "-newkey ec:" + shell_quote(params), "subjectKeyIdentifier = hash\n"},
        {"sm2", "-newkey ec -pkeyopt ec_paramgen_curve:SM2", "keyUsage = keyCertSign\n"},
    };
    int i = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        test_cert c =
            made("u" + std::to_string(i++), r.key_args, bmp_names + "[ext]\n" + r.extensions);
        cert_fields f;
        ASSERT_EQ(parse_cert_info(der_string(c), f), RESULT_OK);
        EXPECT_EQ(f.subject_dn, shown_name(openssl_field(c, "-subject -nameopt RFC2253,-esc_msb")));
        EXPECT_EQ(f.issuer_dn, f.subject_dn);
        EXPECT_EQ(f.public_key, openssl_pubkey(c));
        EXPECT_EQ(f.serial_number, openssl_field(c, "-serial"));
        const unsigned char* p = c.der.data();
        ossl_ptr<X509> library(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(f.key_usage, X509_get_key_usage(library.get()));
        if (std::string(r.label) == "broken extension") {
            EXPECT_EQ(f.key_usage, 0u);
        }
    }
}

TEST_F(CertInfoTest, BytesThatAreNoCertificateLeaveTheRecord) {
    cert_fields f;
    f.subject_dn = "kept";
    f.key_usage = 7;
    for (std::string bad :
         {std::string(), std::string("\x30\x03\x02\x01\x01", 5), std::string(100, 'x')}) {
        EXPECT_EQ(parse_cert_info(bad, f), SAR_FAIL);
        EXPECT_EQ(f.subject_dn, "kept");
        EXPECT_EQ(f.key_usage, 7u);
    }
    // A certificate cut short.
    test_cert_options o;
    o.key = test_key::sm2;
    test_cert c = make_test_cert(dir_, "cut", o);
    std::string der = der_string(c);
    EXPECT_EQ(parse_cert_info(der.substr(0, der.size() - 1), f), SAR_FAIL);
    EXPECT_EQ(f.subject_dn, "kept");
}

// A key with explicit curve parameters takes the path that rebuilds the key
// information with a copied parameter; every allocation in turn fails once the
// sweep reaches it, and each run must end in a code, never in a double release.
TEST_F(CertInfoTest, AllocationFailuresEndInACode) {
    ASSERT_TRUE(allocator_replaced) << "a library call ran before the allocator was replaced";
    int status = 0;
    const std::string key = (dir_.path() / "explicit.key").string();
    const std::string cert = (dir_.path() / "explicit.der").string();
    std::string out = test::run_openssl(
        "ecparam -name prime256v1 -param_enc explicit -genkey -noout -out " + shell_quote(key),
        status);
    ASSERT_EQ(status, 0) << out;
    out =
        test::run_openssl("req -new -x509 -key " + shell_quote(key) +
                              " -subj /CN=Explicit -days 1 -outform DER -out " + shell_quote(cert),
                          status);
    ASSERT_EQ(status, 0) << out;
    const test::bytes der_bytes = test::read_binary(cert);
    const std::string der(der_bytes.begin(), der_bytes.end());
    cert_fields whole;
    ASSERT_EQ(parse_cert_info(der, whole), RESULT_OK);

    for (long n = 0; n < 100000; ++n) {
        cert_fields f;
        allocations = 0;
        failed = false;
        fail_at = n;
        result_code rc = parse_cert_info(der, f);
        fail_at = -1;
        ERR_clear_error();
        if (!failed) {
            // The run got through without a forced failure: the sweep is complete.
            EXPECT_EQ(rc, RESULT_OK);
            EXPECT_EQ(f.public_key, whole.public_key);
            EXPECT_GT(n, 0);
            return;
        }
    }
    FAIL() << "the sweep did not end";
}

TEST_F(CertInfoTest, RecordsAreValues) {
    cert_info a;
    a.device_name = "dev";
    EXPECT_FALSE(a.is_device_cert());
    a.application_name = "app";
    a.fields.subject_dn = "CN=x";
    cert_info b = a;
    a.fields.subject_dn.clear();
    EXPECT_TRUE(b.is_device_cert());
    EXPECT_EQ(b.fields.subject_dn, "CN=x");
}

}  // namespace
}  // namespace velmora
