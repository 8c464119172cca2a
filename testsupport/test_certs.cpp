// Test certificates through the openssl command line; see test_certs.h.
#include "testsupport/test_certs.h"

#include <unistd.h>

#include <ctime>
#include <functional>
#include <stdexcept>
#include <system_error>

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
    // Reached only for a value outside the four enumerators, which leaves genpkey with no
    // algorithm.
    return "";
}

// Digest and signing options for a signature made by a key of this kind.
std::string sign_args(test_key key) {
    // SM2 signs with SM3 and the fixed distinguishing identifier; every other key kind signs with
    // SHA-256.
    if (key == test_key::sm2) return "-sm3 -sigopt distid:1234567812345678";
    return "-sha256";
}

// Runs openssl and throws std::runtime_error carrying the command and its merged output when the
// exit status is nonzero.
void must(const std::string& args) {
    int status = 0;
    std::string out = run_openssl(args, status);
    if (status != 0) throw std::runtime_error("openssl " + args + " failed:\n" + out);
}

std::filesystem::path write_config(const temp_dir& dir, const std::string& name,
                                   const test_cert_options& o) {
    std::filesystem::path cfg = dir / (name + ".cnf");
    // The [dn] section is empty because the subject always comes from -subj; the [ext] section
    // holds the caller's extension lines and is used only when the command asks for -extensions
    // ext.
    write_file(cfg, "[req]\ndistinguished_name=dn\nutf8=yes\nstring_mask=utf8only\n[dn]\n[ext]\n" +
                        o.extensions + "\n");
    return cfg;
}

// Converts the PEM certificate to DER with openssl x509 and also keeps those bytes in memory, so
// the files and der always describe one certificate.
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
    // A '+' marks a multi-valued RDN, as in "/CN=A+OU=B"; without -multivalue-rdn openssl would
    // read "A+OU=B" as one CN value.
    if (o.subject.find('+') != std::string::npos) args += " -multivalue-rdn";
    return args;
}

// Made certificates are kept in the build tree, keyed by everything that shapes them
// (and the day, so that validity periods stay current): every test program, and
// every test process ctest starts, makes a given certificate and key once, and
// later calls copy the files. Two certificates of one test differ by name, so they
// still get keys of their own.
std::filesystem::path cache_dir_for(const std::string& what) {
    // The day is eight UTC digits (year, month, day), so entries change at UTC midnight and
    // certificates never carry a stale validity start.
    char day[16];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(day, sizeof day, "%Y%m%d", &tm);
    // The directory name is the decimal std::hash of the key plus "|" plus the day.
    const size_t h = std::hash<std::string>{}(what + "|" + day);
    return bin_dir().parent_path() / "test-cert-cache" / std::to_string(h);
}

// Every option that shapes the certificate is joined with '|', so changing any field or the name
// gives a different cache directory.
std::string cache_key(const char* kind, const std::string& name, const test_cert_options& o) {
    return std::string(kind) + "|" + name + "|" + std::to_string(static_cast<int>(o.key)) + "|" +
           o.subject + "|" + o.serial + "|" + o.extensions + "|" + std::to_string(o.days);
}

// The cached files of `name` copied into `dir`, when the cache has them.
bool from_cache(const std::filesystem::path& cached, const temp_dir& dir, const std::string& name,
                test_cert& c) {
    std::error_code ec;
    // All three files are checked before any is copied, so a missing file never leaves a partial
    // copy in dir.
    for (const char* ext : {".key", ".crt", ".der"})
        if (!std::filesystem::is_regular_file(cached / (name + ext), ec)) return false;
    for (const char* ext : {".key", ".crt", ".der"}) {
        std::filesystem::copy_file(cached / (name + ext), dir / (name + ext),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        // Any copy error reports a miss, and the caller then makes the certificate anew,
        // overwriting what was copied.
        if (ec) return false;
    }
    c.key_pem = dir / (name + ".key");
    c.cert_pem = dir / (name + ".crt");
    c.cert_der_path = dir / (name + ".der");
    c.der = read_binary(c.cert_der_path);
    return true;
}

// Publishes a made certificate: written beside the cache entry, then renamed into
// place, so that parallel test processes see a whole entry or none.
void to_cache(const std::filesystem::path& cached, const test_cert& c, const std::string& name) {
    std::error_code ec;
    std::filesystem::create_directories(cached.parent_path(), ec);
    std::filesystem::path staging =
        cached.parent_path() / (cached.filename().string() + ".tmp" + std::to_string(::getpid()));
    std::filesystem::create_directory(staging, ec);
    std::filesystem::copy_file(c.key_pem, staging / (name + ".key"), ec);
    if (!ec) std::filesystem::copy_file(c.cert_pem, staging / (name + ".crt"), ec);
    if (!ec) std::filesystem::copy_file(c.cert_der_path, staging / (name + ".der"), ec);
    // Renaming onto an entry that already exists fails, so the first complete entry wins. The
    // losing staging copy is removed, and every error here is ignored because the caller already
    // holds its certificate.
    if (!ec) std::filesystem::rename(staging, cached, ec);
    if (ec) std::filesystem::remove_all(staging, ec);
}

}  // namespace

std::string run_openssl(const std::string& args, int& status) {
    std::string out;
    // stderr is merged into the returned output, so openssl's error text reaches must()'s
    // exception message.
    status = run_command("openssl " + args, out, true);
    return out;
}

bool openssl_request_verifies(const std::filesystem::path& request, bool der, bool with_distid) {
    int status = 0;
    // -inform DER is added only for a DER request; without it openssl reads PEM.
    std::string out = run_openssl("req -verify -noout" + std::string(der ? " -inform DER" : "") +
                                      " -in " + shell_quote(request) +
                                      (with_distid ? " -vfyopt distid:1234567812345678" : ""),
                                  status);
    return status == 0 && out.find("verify OK") != std::string::npos;
}

test_cert make_test_cert(const temp_dir& dir, const std::string& name, const test_cert_options& o) {
    // A lookup that misses makes the certificate and publishes it; later calls with the same name,
    // options and day copy the cached files.
    const std::filesystem::path cached = cache_dir_for(cache_key("self", name, o));
    test_cert c;
    if (from_cache(cached, dir, name, c)) return c;
    c = make_uncached_test_cert(dir, name, o);
    to_cache(cached, c, name);
    return c;
}

test_cert make_uncached_test_cert(const temp_dir& dir, const std::string& name,
                                  const test_cert_options& o) {
    std::filesystem::path key = dir / (name + ".key");
    std::filesystem::path pem = dir / (name + ".crt");
    must("genpkey " + keygen_args(o.key) + " -out " + shell_quote(key));
    std::filesystem::path cfg = write_config(dir, name, o);
    // The serial is passed unquoted, so it must be a single shell word such as "0x0A1B".
    // -extensions ext is added only when there are extension lines, since [ext] is otherwise
    // empty.
    must("req -new -x509 -config " + shell_quote(cfg) + " -key " + shell_quote(key) +
         subject_args(o) + " -set_serial " + o.serial + " -days " + std::to_string(o.days) + " " +
         sign_args(o.key) + (o.extensions.empty() ? "" : " -extensions ext") + " -out " +
         shell_quote(pem));
    return finish(dir, name, pem, key);
}

test_cert make_issued_cert(const temp_dir& dir, const std::string& name, const test_cert_options& o,
                           const test_cert& issuer, test_key issuer_key) {
    // The key also holds the issuer's key kind and the raw DER of the issuer certificate, so a
    // different issuer, or the same issuer remade on another run, gives another entry.
    const std::filesystem::path cached = cache_dir_for(
        cache_key("issued", name, o) + "|" + std::to_string(static_cast<int>(issuer_key)) + "|" +
        std::string(issuer.der.begin(), issuer.der.end()));
    test_cert c;
    if (from_cache(cached, dir, name, c)) return c;
    c = make_uncached_issued_cert(dir, name, o, issuer, issuer_key);
    to_cache(cached, c, name);
    return c;
}

test_cert make_uncached_issued_cert(const temp_dir& dir, const std::string& name,
                                    const test_cert_options& o, const test_cert& issuer,
                                    test_key issuer_key) {
    std::filesystem::path key = dir / (name + ".key");
    std::filesystem::path csr = dir / (name + ".csr");
    std::filesystem::path pem = dir / (name + ".crt");
    must("genpkey " + keygen_args(o.key) + " -out " + shell_quote(key));
    std::filesystem::path cfg = write_config(dir, name, o);
    // The request is signed with the subject's own key, using SM3 and the identifier when that key
    // is SM2.
    must("req -new -config " + shell_quote(cfg) + " -key " + shell_quote(key) + subject_args(o) +
         " " + sign_args(o.key) + " -out " + shell_quote(csr));
    // An SM2 request's self-signature must be checked with the same identifier it was signed with,
    // or x509 -req rejects the request.
    std::string verify_id = o.key == test_key::sm2 ? " -vfyopt distid:1234567812345678" : "";
    // The issuer's key kind picks the digest for the certificate signature. The config's [ext]
    // section is reused through -extfile, because x509 -req does not copy extensions from the
    // request.
    must("x509 -req -in " + shell_quote(csr) + verify_id + " -CA " + shell_quote(issuer.cert_pem) +
         " -CAkey " + shell_quote(issuer.key_pem) + " -set_serial " + o.serial + " -days " +
         std::to_string(o.days) + " " + sign_args(issuer_key) +
         (o.extensions.empty() ? "" : " -extfile " + shell_quote(cfg) + " -extensions ext") +
         " -out " + shell_quote(pem));
    return finish(dir, name, pem, key);
}

}  // namespace velmora::test
