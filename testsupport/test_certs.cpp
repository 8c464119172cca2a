// Test certificates through the openssl command line; see test_certs.h.
#include "testsupport/test_certs.h"

#include <stdexcept>

namespace velmora::test {
namespace {

std::string keygen_args(test_key key) {
    switch (key) {
        case test_key::rsa2048:
            return "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
        case test_key::rsa1024:
            return "-algorithm RSA -pkeyopt rsa_keygen_bits:1024";
        case test_key::sm2:
            return "-algorithm SM2";
        case test_key::p256:
            return "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
    }
    return "";
}

// Digest and signing options for a signature made by a key of this kind.
std::string sign_args(test_key key) {
    if (key == test_key::sm2) return "-sm3 -sigopt distid:1234567812345678";
    return "-sha256";
}

void must(const std::string& args) {
    int status = 0;
    std::string out = run_openssl(args, status);
    if (status != 0) throw std::runtime_error("openssl " + args + " failed:\n" + out);
}

std::filesystem::path write_config(const temp_dir& dir, const std::string& name,
                                   const test_cert_options& o) {
    std::filesystem::path cfg = dir / (name + ".cnf");
    write_file(cfg, "[req]\ndistinguished_name=dn\nutf8=yes\nstring_mask=utf8only\n[dn]\n[ext]\n" +
                        o.extensions + "\n");
    return cfg;
}

test_cert finish(const temp_dir& dir, const std::string& name, const std::filesystem::path& pem,
                 const std::filesystem::path& key) {
    test_cert c;
    c.cert_pem = pem;
    c.key_pem = key;
    c.cert_der_path = dir / (name + ".der");
    must("x509 -in " + shell_quote(pem) + " -outform DER -out " + shell_quote(c.cert_der_path));
    c.der = read_binary(c.cert_der_path);
    return c;
}

std::string subject_args(const test_cert_options& o) {
    std::string args = " -utf8 -subj " + shell_quote(o.subject);
    if (o.subject.find('+') != std::string::npos) args += " -multivalue-rdn";
    return args;
}

}  // namespace

std::string run_openssl(const std::string& args, int& status) {
    std::string out;
    status = run_command("openssl " + args, out, true);
    return out;
}

bool openssl_request_verifies(const std::filesystem::path& request, bool der, bool with_distid) {
    int status = 0;
    std::string out = run_openssl("req -verify -noout" + std::string(der ? " -inform DER" : "") +
                                      " -in " + shell_quote(request) +
                                      (with_distid ? " -vfyopt distid:1234567812345678" : ""),
                                  status);
    return status == 0 && out.find("verify OK") != std::string::npos;
}

test_cert make_test_cert(const temp_dir& dir, const std::string& name, const test_cert_options& o) {
    std::filesystem::path key = dir / (name + ".key");
    std::filesystem::path pem = dir / (name + ".crt");
    must("genpkey " + keygen_args(o.key) + " -out " + shell_quote(key));
    std::filesystem::path cfg = write_config(dir, name, o);
    must("req -new -x509 -config " + shell_quote(cfg) + " -key " + shell_quote(key) +
         subject_args(o) + " -set_serial " + o.serial + " -days " + std::to_string(o.days) + " " +
         sign_args(o.key) + (o.extensions.empty() ? "" : " -extensions ext") + " -out " +
         shell_quote(pem));
    return finish(dir, name, pem, key);
}

test_cert make_issued_cert(const temp_dir& dir, const std::string& name, const test_cert_options& o,
                           const test_cert& issuer, test_key issuer_key) {
    std::filesystem::path key = dir / (name + ".key");
    std::filesystem::path csr = dir / (name + ".csr");
    std::filesystem::path pem = dir / (name + ".crt");
    must("genpkey " + keygen_args(o.key) + " -out " + shell_quote(key));
    std::filesystem::path cfg = write_config(dir, name, o);
    must("req -new -config " + shell_quote(cfg) + " -key " + shell_quote(key) + subject_args(o) +
         " " + sign_args(o.key) + " -out " + shell_quote(csr));
    std::string verify_id = o.key == test_key::sm2 ? " -vfyopt distid:1234567812345678" : "";
    must("x509 -req -in " + shell_quote(csr) + verify_id + " -CA " + shell_quote(issuer.cert_pem) +
         " -CAkey " + shell_quote(issuer.key_pem) + " -set_serial " + o.serial + " -days " +
         std::to_string(o.days) + " " + sign_args(issuer_key) +
         (o.extensions.empty() ? "" : " -extfile " + shell_quote(cfg) + " -extensions ext") +
         " -out " + shell_quote(pem));
    return finish(dir, name, pem, key);
}

}  // namespace velmora::test
