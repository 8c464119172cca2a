// The PKCS#12 input table; see pfx_cases.h. The command line makes every form it can
// (an independent writer); the library builds the rest.
#include "testsupport/pfx_cases.h"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "gmext/gm_content_types.h"
#include "gmext/ossl_ptr.h"
#include "testsupport/test_pem.h"

namespace velmora::test {
namespace {

using gmext::safe_bags;
using gmext::safe_list;

// One password serves the key bags, the MAC and the openssl exports unless a case passes another.
constexpr const char* k_password = "s3cret";

// The exception propagates out of make_pfx_table, so a case that cannot be built fails the whole
// table.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("cannot build the PKCS#12 case: ") + what);
}

// One bag list: the certificate (with a localKeyID when `cert_id`) and a key bag
// under the case password (with the same localKeyID); either may be absent.
safe_bags make_bags(X509* cert, bool cert_id, EVP_PKEY* key) {
    // The certificate and the key get the same four-byte localKeyID, which is what pairs them in a
    // reader.
    unsigned char id[] = {0x01, 0x02, 0x03, 0x04};
    // Starts null; the first add call creates the stack. A certificate bag always precedes the key
    // bag.
    STACK_OF(PKCS12_SAFEBAG)* raw = nullptr;
    if (cert != nullptr) {
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&raw, cert);
        require(bag != nullptr, "certificate bag");
        if (cert_id) require(PKCS12_add_localkeyid(bag, id, sizeof id) == 1, "localKeyID");
    }
    if (key != nullptr) {
        // Key bag shrouded with AES-256-CBC at 2048 iterations under the case password, with no
        // key-usage attribute.
        PKCS12_SAFEBAG* bag = PKCS12_add_key(&raw, key, 0, 2048, NID_aes_256_cbc, k_password);
        require(bag != nullptr, "key bag");
        require(PKCS12_add_localkeyid(bag, id, sizeof id) == 1, "localKeyID");
    }
    return safe_bags(raw);
}

// A PKCS#12 of data safes, one per bag list, with a MAC under the case password.
// The same file with its outer safe labelled pkcs7-sm2data.
bytes to_gm_labels(const bytes& der) {
    bytes gm;
    // Throws when the relabelling fails, instead of returning the unchanged file.
    require(gmext::relabel_pfx_to_gm(der, gm), "GM/T labels");
    return gm;
}

// A safe_nid of -1 packs each bag list as a plain data safe, not an encrypted one.
bytes build_pfx(const std::vector<safe_bags>& lists) {
    STACK_OF(PKCS7)* raw = nullptr;
    for (const safe_bags& bags : lists)
        require(PKCS12_add_safe(&raw, bags.get(), -1, 0, nullptr) == 1, "safe");
    safe_list safes(raw);
    ossl_ptr<PKCS12> p12(PKCS12_add_safes(safes.get(), 0));
    require(p12 != nullptr, "safe list");
    // A length of -1 measures the password up to its zero byte; a null salt and digest take the
    // library's defaults; 2048 iterations.
    require(PKCS12_set_mac(p12.get(), k_password, -1, nullptr, 0, 2048, nullptr) == 1, "MAC");
    bytes out;
    require(encode_der(p12.get(), i2d_PKCS12, out), "encoding");
    return out;
}

std::vector<pfx_case> make_pfx_cases(const temp_dir& dir, const pfx_table& certs) {
    int number = 0;
    // Names files case1.p12, case2.p12, … in call order. A failed export throws with openssl's
    // output.
    auto exported = [&](const std::string& options, const std::string& password = k_password) {
        const std::filesystem::path out = dir / ("case" + std::to_string(++number) + ".p12");
        int status = 0;
        const std::string output = run_openssl(
            "pkcs12 -export " + options + " -in " + shell_quote(certs.user.cert_pem.string()) +
                " -inkey " + shell_quote(certs.user.key_pem.string()) + " -passout " +
                shell_quote("pass:" + password) + " -out " + shell_quote(out.string()),
            status);
        if (status != 0)
            throw std::runtime_error("openssl pkcs12 -export " + options + ": " + output);
        return read_binary(out);
    };
    // Only the first case carries the CA as well.
    const std::string with_ca = "-certfile " + shell_quote(certs.ca.cert_pem.string());

    const bytes current = exported(with_ca);
    const bytes in_clear = exported("-keypbe NONE -certpbe NONE");
    const bytes no_mac = exported("-nomac");
    const bytes no_mac_in_clear = exported("-nomac -keypbe NONE -certpbe NONE");
    // Exported with "pass:" and nothing after it, which is an empty password.
    const bytes empty = exported("", "");
    const bytes empty_no_mac = exported("-nomac", "");
    // Six bytes appended after the complete DER of the current form.
    bytes trailing = current;
    trailing.insert(trailing.end(), {0x00, 0x00, 'j', 'u', 'n', 'k'});

    ossl_ptr<EVP_PKEY> user_key = load_key(certs.user.key_pem);
    ossl_ptr<EVP_PKEY> other_key = load_key(certs.other.key_pem);
    ossl_ptr<X509> user_cert = load_cert(certs.user);
    require(user_key && other_key && user_cert, "the test certificates");
    std::vector<safe_bags> two_safes;
    // The first safe holds only the other key; the second holds the user's certificate and key.
    two_safes.push_back(make_bags(nullptr, false, other_key.get()));
    two_safes.push_back(make_bags(user_cert.get(), true, user_key.get()));
    std::vector<safe_bags> no_id;
    // Only the key bag has a localKeyID, so the certificate has no key to pair with.
    no_id.push_back(make_bags(user_cert.get(), false, user_key.get()));
    // A PFX with an empty data content and thus no safes.
    ossl_ptr<PKCS12> empty_list(PKCS12_init(NID_pkcs7_data));
    bytes no_safe_list;
    require(empty_list && encode_der(empty_list.get(), i2d_PKCS12, no_safe_list), "empty list");

    const std::string p = k_password;
    return {
        {"current form with its CA", current, p, pfx_outcome::ok, 1},
        {"legacy form", exported("-legacy"), p, pfx_outcome::ok},
        {"nothing encrypted", in_clear, p, pfx_outcome::ok},
        {"nothing encrypted, wrong password", in_clear, "S3cret", pfx_outcome::bad_password},
        {"no MAC", no_mac, p, pfx_outcome::ok},
        {"no MAC, wrong password", no_mac, "S3cret", pfx_outcome::bad_password},
        // Nothing protects such a file: every password reads it.
        {"no MAC, nothing encrypted, any password", no_mac_in_clear, "other", pfx_outcome::ok},
        {"empty password", empty, "", pfx_outcome::ok},
        {"empty password, read with a password", empty, p, pfx_outcome::bad_password},
        {"empty password without MAC", empty_no_mac, "", pfx_outcome::ok},
        {"wrong password", current, "S3cret", pfx_outcome::bad_password},
        {"the right password and more after a zero byte", current, p + std::string(1, '\0') + "x",
         pfx_outcome::bad_password},
        {"no key", exported("-nokeys"), p, pfx_outcome::no_key},
        {"no certificate", exported("-nocerts"), p, pfx_outcome::ok_without_certificate},
        {"outer safe labelled pkcs7-sm2data", to_gm_labels(current), p, pfx_outcome::ok, 1},
        {"bytes after the file", trailing, p, pfx_outcome::ok, 1},
        {"no PKCS#12", to_bytes("not a pfx"), p, pfx_outcome::not_pkcs12},
        {"no safe list", no_safe_list, p, pfx_outcome::malformed},
        // The later safe's key counts; its certificate goes with it.
        {"two keys in two safes", build_pfx(two_safes), p, pfx_outcome::ok},
        {"certificate bag without localKeyID", build_pfx(no_id), p,
         pfx_outcome::ok_without_certificate},
    };
}

}  // namespace

// The user certificate is issued by the table CA with an RSA 2048 key; the other is standalone.
// Cases come last because they read the PEM paths of all three.
pfx_table make_pfx_table(const temp_dir& dir) {
    pfx_table table;
    table.ca = make_test_cert(dir, "table-ca", test_cert_options{});
    test_cert_options user_options;
    user_options.subject = "/CN=Table User";
    table.user = make_issued_cert(dir, "table-user", user_options, table.ca, test_key::rsa2048);
    test_cert_options other_options;
    other_options.subject = "/CN=Table Other";
    table.other = make_test_cert(dir, "table-other", other_options);
    table.cases = make_pfx_cases(dir, table);
    return table;
}

// A readable name for test output; "?" covers values outside the enumerators.
const char* pfx_outcome_name(pfx_outcome outcome) {
    switch (outcome) {
        case pfx_outcome::ok:
            return "ok";
        case pfx_outcome::ok_without_certificate:
            return "ok without certificate";
        case pfx_outcome::not_pkcs12:
            return "not PKCS#12";
        case pfx_outcome::malformed:
            return "malformed";
        case pfx_outcome::bad_password:
            return "bad password";
        case pfx_outcome::no_key:
            return "no key";
    }
    return "?";
}

}  // namespace velmora::test
