// Test certificates made by the openssl command line (an independent peer): RSA,
// SM2 and P-256 keys, self-signed or issued by a test CA, with the subject,
// serial number and extensions a test asks for. SM2 certificates and requests are
// signed with the GM/T default identity (-sigopt distid:1234567812345678).
#pragma once

#include <filesystem>
#include <string>

#include "testsupport/test_support.h"

namespace velmora::test {

/// Key kind of a test certificate.
enum class test_key { rsa2048, rsa1024, sm2, p256 };

struct test_cert_options {
    test_key key = test_key::rsa2048;
    /// Subject in the -subj form of openssl req ("/C=CN/O=Org/CN=Alice"); "+" joins a
    /// multi-valued relative name (passed with -multivalue-rdn). UTF-8 allowed.
    std::string subject = "/CN=Test";
    /// Serial number for -set_serial (decimal or 0x-prefixed hex).
    std::string serial = "0x0A1B";
    /// Extension lines of the certificate (config syntax); empty: no extensions
    /// beyond what openssl adds itself. Example: "keyUsage=critical,digitalSignature".
    std::string extensions = "subjectKeyIdentifier=hash";
    /// Days of validity.
    int days = 365;
};

/// One made certificate with its private key; files live in the caller's temp_dir.
struct test_cert {
    std::filesystem::path cert_pem;
    std::filesystem::path cert_der_path;
    std::filesystem::path key_pem;  ///< PKCS#8 PEM, unencrypted
    bytes der;                      ///< the certificate in DER
};

/// Makes a self-signed certificate named `name` (files name.crt, name.der, name.key
/// in `dir`). Throws std::runtime_error with openssl's output when a command fails.
/// The same name and options give the same certificate and key for the day: they are
/// made once and then copied from a cache in the build tree.
test_cert make_test_cert(const temp_dir& dir, const std::string& name,
                         const test_cert_options& options);
/// The same, always made anew (a test that needs a fresh key).
test_cert make_uncached_test_cert(const temp_dir& dir, const std::string& name,
                                  const test_cert_options& options);

/// Makes a certificate issued by `issuer` (its key signs; SM2 issuers sign with SM3
/// and the default identity, RSA issuers with SHA-256).
test_cert make_issued_cert(const temp_dir& dir, const std::string& name,
                           const test_cert_options& options, const test_cert& issuer,
                           test_key issuer_key);
/// The same, always made anew.
test_cert make_uncached_issued_cert(const temp_dir& dir, const std::string& name,
                                    const test_cert_options& options, const test_cert& issuer,
                                    test_key issuer_key);

/// True when `openssl req -verify` accepts the request's self-signature (with
/// -vfyopt distid:1234567812345678 when `with_distid`). The command exits 0 also on a
/// failed check, so the verdict is read from its output.
bool openssl_request_verifies(const std::filesystem::path& request, bool der, bool with_distid);

/// Runs an openssl command line (arguments already quoted) and returns its output
/// (stdout and stderr); `status` receives the exit status.
std::string run_openssl(const std::string& args, int& status);

}  // namespace velmora::test
