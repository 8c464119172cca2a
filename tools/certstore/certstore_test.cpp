// The certstore program as a user runs it: PKCS#12 files made by `openssl pkcs12
// -export` (the legacy RC2/3DES form and OpenSSL 3's default form) import into "MY"
// and a container, and the imported key then signs through the provider as the
// certificate list would use it (verified by `openssl pkeyutl -verify`); clear
// errors on bad input; add, list, export and remove; export-pfx read back by openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/capi/capi_test_fixture.h"
#include "platform/capi/cert_store.h"
#include "platform/capi/crypt_provider.h"
#include "platform/capi/provider_registry.h"
#include "platform/win/last_error.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

using namespace velmora::capi::test;
using velmora::test::read_binary;
using velmora::test::shell_quote;

namespace {

// Tests run the built certstore binary as a separate process and then inspect its effects through
// the store and provider calls. files_ holds certificates and PKCS#12 files that are built once
// and shared by the whole suite. work_ is a fresh scratch directory for each test.
class CertstoreTest : public capi_home_fixture {
  protected:
    // Builds two RSA certificates, "user" and "other", and exports the user's certificate and key
    // twice with the same password. The password file ends in a newline, yet imports made with it
    // must open files exported with pass:s3cret, so the tool has to drop that newline. "wrong"
    // holds a different password for the refusal cases.
    static void SetUpTestSuite() {
        files_ = new velmora::test::temp_dir;
        make_rsa_cert(*files_, "user", "Import User");
        make_rsa_cert(*files_, "other", "Other");
        std::string base = shell_quote((*files_ / "user").string());
        // Both exports run in one shell line, and the second export runs only if the first one
        // succeeded.
        must_run("openssl pkcs12 -export -legacy -in " + base + ".pem -inkey " + base +
                 ".key -out " + base +
                 "-legacy.p12 -passout pass:s3cret && openssl pkcs12 -export -in " + base +
                 ".pem -inkey " + base + ".key -out " + base + "-default.p12 -passout pass:s3cret");
        velmora::test::write_file(*files_ / "password", "s3cret\n");
        velmora::test::write_file(*files_ / "wrong", "guess\n");
    }
    // Resets the pointer so that a later SetUpTestSuite can build the directory again.
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, because it dereferences files_.
    static std::string file(const std::string& name) { return (*files_ / name).string(); }

    // Runs certstore; answers the exit status with its output (stdout and stderr).
    int certstore(const std::string& args, std::string& output) {
        // The binary's path is quoted, while the args are pasted in unquoted, so callers must
        // quote any file names they pass in.
        return velmora::test::run_command(
            shell_quote((velmora::test::bin_dir() / "certstore").string()) + " " + args, output,
            true);
    }

    // The first certificate of MY opened as the certificate list opens it, with its
    // key-provider property.
    bool first_in_my(velmora::test::bytes& der, std::u16string& container, std::u16string& provider,
                     DWORD& spec) {
        // A null store makes the whole check fail rather than report an empty MY.
        HCERTSTORE s = CertOpenStore("System", 0, 0, 0x18000, u"MY");
        if (!s) return false;
        // Only the first certificate is read, so callers rely on MY holding just the imported one.
        // A re-import of the same certificate replaces its link rather than adding a second entry.
        PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
        bool ok = c != nullptr;
        if (ok) {
            der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
            DWORD size = 0;
            // The first call, with a null buffer, only asks for the size, and it fails when the
            // certificate has no key-provider property.
            ok = CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
            // The uint64_t elements give the buffer the alignment of the pointers inside
            // CRYPT_KEY_PROV_INFO. size/8+1 rounds up, so for example a size of 100 gets 13
            // elements, which is 104 bytes.
            std::vector<uint64_t> buf(size / 8 + 1);
            ok = ok && CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(),
                                                         &size);
            if (ok) {
                CRYPT_KEY_PROV_INFO info;
                std::memcpy(&info, buf.data(), sizeof info);
                container = info.pwszContainerName;
                provider = info.pwszProvName;
                spec = info.dwKeySpec;
            }
            // The context is freed before its store is closed.
            CertFreeCertificateContext(c);
        }
        CertCloseStore(s, 0);
        return ok;
    }

    // This is a raw pointer because gtest's suite-wide hooks are static. It is null outside a
    // running suite.
    static velmora::test::temp_dir* files_;
    velmora::test::temp_dir work_;
};

velmora::test::temp_dir* CertstoreTest::files_ = nullptr;

// Both PKCS#12 forms are imported into the same home in turn. The second pass therefore re-imports
// a certificate already in MY, and it must still end with a working key link.
TEST_F(CertstoreTest, ImportedPkcs12KeySignsThroughTheProvider) {
    for (const char* form : {"legacy", "default"}) {
        SCOPED_TRACE(form);
        std::string out;
        ASSERT_EQ(
            certstore("import-pfx " + shell_quote(file(std::string("user-") + form + ".p12")) +
                          " --password-file " + shell_quote(file("password")),
                      out),
            0)
            << out;
        velmora::test::bytes der;
        std::u16string container, provider;
        DWORD spec = 0;
        ASSERT_TRUE(first_in_my(der, container, provider, spec));
        EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, der, read_binary(file("user.cer")));
        // An empty provider in the request falls back to the default RSA provider, which is the
        // name checked here.
        EXPECT_EQ(provider, u"Microsoft Enhanced Cryptographic Provider v1.0");
        EXPECT_EQ(spec, AT_KEYEXCHANGE);
        // The container name is the braced random GUID made when no --container is given.
        EXPECT_EQ(container.front(), u'{') << "a new container named like Windows names one";

        // Sign as the private-key operations do: acquire by container and provider,
        // hash, sign with the key specification, reverse.
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(
            CryptAcquireContextW(&prov, container.c_str(), provider.c_str(), PROV_RSA_FULL, 0))
            << std::hex << GetLastError();
        HCRYPTHASH hash = 0;
        const std::string data = "signed through the imported key";
        ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                                  static_cast<DWORD>(data.size()), 0));
        velmora::test::bytes sig(512);
        DWORD len = 512;
        ASSERT_TRUE(CryptSignHashW(hash, spec, nullptr, 0, sig.data(), &len));
        sig.resize(len);
        // CryptoAPI returns signatures least-significant byte first, and OpenSSL expects them
        // most-significant byte first.
        std::reverse(sig.begin(), sig.end());
        CryptDestroyHash(hash);
        CryptReleaseContext(prov, 0);
        velmora::test::write_binary(work_ / "sig.bin", sig);
        velmora::test::write_file(work_ / "data.txt", data);
        // The data is hashed separately, so pkeyutl checks the signature against a ready SHA-256
        // digest using the public key taken from user.pem.
        std::string verify = must_run(
            "openssl dgst -sha256 -binary -out " + shell_quote((work_ / "d.bin").string()) + " " +
            shell_quote((work_ / "data.txt").string()) +
            " && openssl pkeyutl -verify -certin -inkey " + shell_quote(file("user.pem")) +
            " -in " + shell_quote((work_ / "d.bin").string()) + " -sigfile " +
            shell_quote((work_ / "sig.bin").string()) + " -pkeyopt digest:sha256");
        EXPECT_NE(verify.find("Signature Verified Successfully"), std::string::npos) << verify;

        // The provider record locates the container's directory on disk, so the key file's
        // permissions can be checked.
        velmora::capi::provider_info p;
        ASSERT_EQ(velmora::capi::find_provider("Microsoft Enhanced Cryptographic Provider v1.0", p),
                  0u);
        struct stat st {};
        // Copying UTF-16 units into char one by one works only because GUID names are ASCII.
        std::string c8(container.begin(), container.end());
        ASSERT_EQ(stat((velmora::capi::container_path(p, c8) / "exchange.p8").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(certstore("list", out), 0);
        EXPECT_NE(out.find("CN=Import User"), std::string::npos) << out;
        // list must show the container that the new link names, quoted, which ties the listing to
        // the import just made.
        EXPECT_NE(out.find("container \"" + c8 + "\""), std::string::npos) << out;
    }
}

// Every refusal names what is wrong; a code comes with the system's text (the
// English texts under VELMORA_LANG=1033). 0 done, 1 failed, 2 not understood.
TEST_F(CertstoreTest, BadInputGetsAClearError) {
    velmora::test::write_file(work_ / "junk", "not a certificate at all");
    std::string made;
    // Made first so that the last case meets a container that already exists.
    ASSERT_EQ(certstore("create-container taken --bits 1024", made), 0) << made;
    // Set before the cases so that every child process started by run_command inherits it.
    setenv("VELMORA_LANG", "1033", 1);
    // Each case gives the command line, the exit status it expects and a text that must appear
    // somewhere in the combined output.
    struct {
        const char* name;
        std::string args;
        int status;
        const char* message;
    } cases[] = {
        {"wrong password",
         "import-pfx " + shell_quote(file("user-default.p12")) + " --password-file " +
             shell_quote(file("wrong")),
         1, "wrong password"},
        {"wrong password, legacy form",
         "import-pfx " + shell_quote(file("user-legacy.p12")) + " --password-file " +
             shell_quote(file("wrong")),
         1, "wrong password"},
        {"no password given", "import-pfx " + shell_quote(file("user-default.p12")), 1,
         "user-default.p12: no password was given and the file needs one"},
        {"not a PKCS#12 file", "import-pfx " + shell_quote(file("user.cer")), 1,
         "not a PKCS#12 file"},
        {"not a certificate", "add " + shell_quote((work_ / "junk").string()), 1,
         "not a certificate"},
        {"unknown store", "list --store Personal", 1, "unknown store: Personal"},
        {"unknown store for add", "add --store Foo " + shell_quote(file("user.cer")), 1,
         "unknown store: Foo"},
        {"missing file", "add /nonexistent/x.cer", 1, "cannot read /nonexistent/x.cer"},
        {"unknown command", "frobnicate", 2, "unknown command frobnicate"},
        {"password as an argument", "import-pfx x.p12 --password s3cret", 2,
         "unknown option --password"},
        {"no command", "", 2, "usage: certstore"},
        {"extra argument", "list extra", 2, "list: unexpected argument extra"},
        {"second file for import-pfx", "import-pfx a.p12 b.p12", 2,
         "import-pfx: unexpected argument b.p12"},
        {"option of another command", "list --out x.cer", 2, "list: unknown option --out"},
        {"missing thumbprint", "remove", 2,
         "remove: missing arguments\nusage: certstore remove [--store NAME] THUMBPRINT"},
        {"option without a value", "list --store", 2, "option --store needs a value"},
        {"code with its text", "provider-remove \"No Such CSP\"", 1,
         "cannot remove the provider No Such CSP: The keyset is not defined. (0x80090019)"},
        {"container that exists", "create-container taken", 1,
         "cannot create container taken: Object already exists. (0x8009000F)"},
    };
    // The cases share one home, and all of them are refusals, so none of them changes what a later
    // case sees.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(certstore(c.args, out), c.status) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    // Unset so that later tests in the same process get the default message language.
    unsetenv("VELMORA_LANG");
    // A failed import leaves no container behind.
    std::string out;
    // An exact match means only the container made at the start exists, so none of the refused
    // imports left one behind.
    ASSERT_EQ(certstore("containers", out), 0);
    EXPECT_EQ(out, "taken\n");
}

TEST_F(CertstoreTest, AddListExportRemove) {
    std::string out;
    // One add takes two files in different encodings, PEM and DER, and both go into the same
    // store.
    ASSERT_EQ(certstore("add --store ADDRESSBOOK " + shell_quote(file("user.pem")) + " " +
                            shell_quote(file("other.cer")),
                        out),
              0)
        << out;
    // The output starts with the first certificate's thumbprint, which is 40 hex digits because
    // SHA-1 gives 20 bytes.
    std::string thumb = out.substr(0, 40);
    ASSERT_EQ(certstore("export --store ADDRESSBOOK " + thumb + " --out " +
                            shell_quote((work_ / "x.cer").string()),
                        out),
              0)
        << out;
    // Export writes DER even though the certificate was added from PEM.
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, read_binary(work_ / "x.cer"),
                        read_binary(file("user.cer")));
    // A device that takes no byte: a certificate fits the stream's buffer, so the
    // failure only shows when the file is closed.
    EXPECT_EQ(certstore("export --store ADDRESSBOOK " + thumb + " --out /dev/full", out), 1) << out;
    EXPECT_NE(out.find("cannot write /dev/full"), std::string::npos) << out;
    // The store name is given in lower case here, so store names must match regardless of case.
    ASSERT_EQ(certstore("list --store addressbook", out), 0);
    EXPECT_LT(out.find("CN=Import User"), out.find("CN=Other")) << "listed in the order added";
    ASSERT_EQ(certstore("remove --store ADDRESSBOOK " + thumb, out), 0) << out;
    ASSERT_EQ(certstore("list --store ADDRESSBOOK", out), 0);
    EXPECT_EQ(out.find("CN=Import User"), std::string::npos) << out;
    // A second remove of the same thumbprint finds nothing, and that counts as a failure with exit
    // 1.
    EXPECT_EQ(certstore("remove --store ADDRESSBOOK " + thumb, out), 1);
}

// A store that does not read completely is an error, and is never rewritten: the
// next add must not drop what could not be read (a certificate's key link).
TEST_F(CertstoreTest, DamagedManifestIsAnErrorAndStaysAsItIs) {
    std::string out;
    // A single add leaves the default store's manifest with a header line and one entry line.
    ASSERT_EQ(certstore("add " + shell_quote(file("user.cer")), out), 0) << out;
    const std::filesystem::path manifest =
        std::filesystem::path(std::getenv("VELMORA_HOME")) / "stores" / "4d59" / "manifest";
    const std::string good = velmora::test::read_file(manifest);
    struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"newer format", "velmora-store 2\n" + good.substr(good.find('\n') + 1), "line 1"},
        {"damaged line", good + "0123 not a line\n", "line 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::write_binary(manifest, velmora::test::to_bytes(c.text));
        EXPECT_EQ(certstore("list", out), 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(certstore("add " + shell_quote(file("other.cer")), out), 1) << out;
        EXPECT_EQ(velmora::test::read_file(manifest), c.text);
    }
}

// A certificate file that does not read leaves the store's list shorter: `list` names
// the file and exits 1 instead of listing the rest as if the store were whole.
TEST_F(CertstoreTest, ListNamesACertificateFileThatDoesNotRead) {
    std::string out;
    ASSERT_EQ(certstore("add " + shell_quote(file("user.cer")), out), 0) << out;
    // The store's certificate file is found by its .cer extension, since its name is not known in
    // advance.
    const std::filesystem::path dir =
        std::filesystem::path(std::getenv("VELMORA_HOME")) / "stores" / "4d59";
    std::filesystem::path cer;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".cer") cer = e.path();
    ASSERT_FALSE(cer.empty());
    const std::string good = velmora::test::read_file(cer);
    struct {
        const char* name;
        std::function<void()> damage;
        const char* what;
    } cases[] = {
        {"missing", [&] { std::filesystem::remove(cer); }, " is missing"},
        {"not a certificate", [&] { velmora::test::write_file(cer, "not DER"); },
         " holds no certificate"},
        {"another certificate",
         [&] { velmora::test::write_file(cer, velmora::test::read_file(file("other.cer"))); },
         " holds another certificate"},
    };
    // Each case damages the file and expects list to fail naming it, then restores the original
    // bytes. The final list must succeed, so every case starts from an intact store.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        EXPECT_EQ(certstore("list", out), 1) << out;
        EXPECT_NE(out.find("certificate file " + cer.string() + c.what), std::string::npos) << out;
        velmora::test::write_file(cer, good);
        ASSERT_EQ(certstore("list", out), 0) << out;
    }
}

// The subject is given in OpenSSL's slash form. The listing must show the attributes in reverse
// order and spell the serial-number attribute in upper case.
TEST_F(CertstoreTest, NamesPrintAsTheCertificateRecordDoes) {
    velmora::test::test_cert_options o;
    o.subject = "/CN=Serial Holder/serialNumber=ID-42";
    velmora::test::temp_dir dir;
    velmora::test::test_cert c = velmora::test::make_test_cert(dir, "serial", o);
    std::string out;
    ASSERT_EQ(certstore("add --store ADDRESSBOOK " + shell_quote(c.cert_pem.string()), out), 0)
        << out;
    ASSERT_EQ(certstore("list --store ADDRESSBOOK", out), 0) << out;
    EXPECT_NE(out.find("subject: SERIALNUMBER=ID-42,CN=Serial Holder"), std::string::npos) << out;
}

TEST_F(CertstoreTest, HelpGoesToStandardOutput) {
    std::string out;
    // With false and stderr sent to /dev/null, only standard output is captured, so the usage text
    // must appear there for the find to succeed.
    int rc = velmora::test::run_command(
        shell_quote((velmora::test::bin_dir() / "certstore").string()) + " --help 2>/dev/null", out,
        false);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("usage: certstore"), std::string::npos) << out;
}

TEST_F(CertstoreTest, ConcurrentAddsFromTwoProcessesBothStay) {
    std::string prog = shell_quote((velmora::test::bin_dir() / "certstore").string());
    std::string out;
    // Ten background adds, five of each certificate, run at the same time against one store. wait
    // returns only after all of them have finished.
    ASSERT_EQ(velmora::test::run_command("for i in 1 2 3 4 5; do " + prog + " add " +
                                             shell_quote(file("user.cer")) + " >/dev/null & " +
                                             prog + " add " + shell_quote(file("other.cer")) +
                                             " >/dev/null & done; wait",
                                         out, true),
              0)
        << out;
    ASSERT_EQ(certstore("list", out), 0);
    EXPECT_NE(out.find("CN=Import User"), std::string::npos) << out;
    EXPECT_NE(out.find("CN=Other"), std::string::npos) << out;
    // Once find has located the entry, find equal to rfind means it occurs exactly once, so
    // concurrent duplicate adds collapse into one.
    EXPECT_EQ(out.find("subject: CN=Other"), out.rfind("subject: CN=Other"))
        << "one entry per certificate";
}

TEST_F(CertstoreTest, ExportPfxReadsBackWithOpenssl) {
    std::string out;
    ASSERT_EQ(certstore("create-container signer --keyspec signature --bits 1024", out), 0) << out;
    // When the named environment variable is unset, the import is refused with exit 1 before any
    // container is made.
    ASSERT_EQ(certstore("import-pfx " + shell_quote(file("user-default.p12")) +
                            " --container mine --password-env PFXPW",
                        out),
              1)
        << out;
    EXPECT_NE(out.find("environment variable PFXPW is not set"), std::string::npos) << out;
    setenv("PFXPW", "s3cret", 1);
    ASSERT_EQ(certstore("import-pfx " + shell_quote(file("user-default.p12")) +
                            " --container mine --password-env PFXPW",
                        out),
              0)
        << out;
    // Unset right away so that no later command or test sees the password.
    unsetenv("PFXPW");
    // Like add, import-pfx starts its output with the 40-digit thumbprint.
    std::string thumb = out.substr(0, 40);
    ASSERT_EQ(
        certstore("export-pfx " + thumb + " --out " + shell_quote((work_ / "out.p12").string()) +
                      " --password-file " + shell_quote(file("password")),
                  out),
        0)
        << out;
    // The file is new and private; without a password nothing is written.
    struct stat st {};
    // lstat checks the path itself, not any target it could point to.
    ASSERT_EQ(::lstat((work_ / "out.p12").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A missing password is a usage error, exit 2, and it must be caught before the output file is
    // opened.
    EXPECT_EQ(
        certstore("export-pfx " + thumb + " --out " + shell_quote((work_ / "again.p12").string()),
                  out),
        2)
        << out;
    EXPECT_FALSE(std::filesystem::exists(work_ / "again.p12"));
    std::filesystem::create_symlink(work_ / "target", work_ / "link.p12");
    EXPECT_EQ(
        certstore("export-pfx " + thumb + " --out " + shell_quote((work_ / "link.p12").string()) +
                      " --password-file " + shell_quote(file("password")),
                  out),
        1)
        << out;
    EXPECT_FALSE(std::filesystem::exists(work_ / "target"));
    EXPECT_EQ(
        certstore("export-pfx " + thumb + " --out " + shell_quote((work_ / "out.p12").string()) +
                      " --password-file " + shell_quote(file("password")),
                  out),
        1)
        << "an existing file is not replaced";
    // OpenSSL must open the exported file with the same password and yield the key whose public
    // half matches the original certificate's.
    std::string key = must_run("openssl pkcs12 -in " + shell_quote((work_ / "out.p12").string()) +
                               " -passin pass:s3cret -nocerts -nodes | openssl pkey -pubout");
    std::string expected = velmora::test::read_file(file("user.pub"));
    EXPECT_NE(key.find(expected), std::string::npos) << key;
    ASSERT_EQ(certstore("containers", out), 0);
    EXPECT_NE(out.find("mine\n"), std::string::npos);
    EXPECT_NE(out.find("signer\n"), std::string::npos);
}

}  // namespace
