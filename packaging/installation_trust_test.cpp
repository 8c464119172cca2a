// The installation's own certification authority (scripts/setup-installation): what it
// may vouch for, read back by openssl; that nobody can sign with it afterwards; its
// registration in the user's NSS database and in Firefox profiles under one nickname,
// and its removal; certificates remade from a new authority when they are from before
// the authority or about to expire; and headless Chromium, with no certificate error
// ignored, reaching the service through that authority only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "testsupport/browser_page.h"
#include "testsupport/running_service.h"
#include "testsupport/test_support.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// How many times `needle` occurs in `text`.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// One installation: the program folder, the data folder and the user's HOME, all in a
// folder of the test's own.
class InstallationTrust : public ::testing::Test {
  protected:
    fs::path bin() const { return dir_ / "bin"; }
    fs::path data() const { return dir_ / "data"; }
    fs::path home() const { return dir_ / "user"; }
    fs::path nssdb() const { return home() / ".pki" / "nssdb"; }
    std::string nickname() const { return "Velmora local service (" + bin().string() + ")"; }

    void SetUp() override { fs::create_directories(home()); }

    // Runs the script (with `option` before the folder); `out` gets standard output,
    // `err` standard error.
    int setup(std::string& out, std::string& err, const std::string& option = "") {
        const fs::path err_file = dir_ / "stderr.txt";
        const int rc = run_command(
            "HOME=" + shell_quote(home().string()) +
                " VELMORA_HOME=" + shell_quote(data().string()) + " " +
                shell_quote((source_dir() / "scripts/setup-installation").string()) + " " + option +
                " " + shell_quote(bin().string()) + " 2>" + shell_quote(err_file.string()),
            out);
        err = read_file(err_file);
        return rc;
    }
    void setup_ok() {
        std::string out, err;
        ASSERT_EQ(setup(out, err), 0) << out << err;
    }
    // The installation's key password, from the settings the script wrote.
    std::string key_pass() const {
        const std::string settings = read_file(data() / "settings.env");
        const size_t at = settings.find("VELMORA_KEY_PASS=") + 17;
        return settings.substr(at, settings.find('\n', at) - at);
    }
    // openssl with the key password in its environment as VELMORA_T_PASS.
    std::string openssl(const std::string& args, int expected_rc = 0) {
        std::string out;
        EXPECT_EQ(run_command("VELMORA_T_PASS=" + shell_quote(key_pass()) + " openssl " + args, out,
                              true),
                  expected_rc)
            << args << "\n"
            << out;
        return out;
    }
    // certutil's list of a database ("" when it cannot be read).
    static std::string list(const fs::path& db, const std::string& nickname = "") {
        std::string out;
        run_command("certutil -L -d " + shell_quote("sql:" + db.string()) +
                        (nickname.empty() ? "" : " -a -n " + shell_quote(nickname)) +
                        " 2>/dev/null",
                    out);
        return out;
    }
    // The DER certificates the database holds under the installation's nickname, as
    // PEM text the way openssl writes it.
    std::string registered(const fs::path& db) const {
        std::string out;
        run_command("certutil -L -d " + shell_quote("sql:" + db.string()) + " -n " +
                        shell_quote(nickname()) + " -r 2>/dev/null | openssl x509 -inform DER",
                    out);
        return out;
    }
    std::string authority() const { return read_file(bin() / "server-ca.crt"); }
    std::string quoted(const std::string& name) const {
        return shell_quote((bin() / name).string());
    }

    temp_dir dir_;
};

TEST_F(InstallationTrust, TheAuthorityVouchesOnlyForTheServiceAndNoFileHoldsItsKey) {
    setup_ok();
    // Nothing else beside the program: no key of the authority, no temporary.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(bin())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"server-ca.crt", "server.cer", "server.pem"}));

    const std::string text = openssl("x509 -in " + quoted("server-ca.crt") + " -noout -text");
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Certificate Sign\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("X509v3 Name Constraints: critical\n                Permitted:\n"
                        "                  IP:127.0.0.1/255.255.255.255\n"
                        "                  DNS:localhost\n            X509v3"),
              std::string::npos)
        << text;

    const std::string server = (dir_ / "server.crt").string();
    openssl("x509 -inform DER -in " + quoted("server.cer") + " -out " + shell_quote(server));
    EXPECT_EQ(openssl("verify -CAfile " + quoted("server-ca.crt") + " -purpose sslserver " +
                      shell_quote(server)),
              server + ": OK\n");
    const std::string leaf = openssl("x509 -in " + shell_quote(server) + " -noout -text");
    EXPECT_NE(leaf.find("IP Address:127.0.0.1, DNS:localhost"), std::string::npos) << leaf;
    EXPECT_NE(leaf.find("CA:FALSE"), std::string::npos) << leaf;
    EXPECT_NE(leaf.find("TLS Web Server Authentication"), std::string::npos) << leaf;

    // A certificate for another name, signed by a key of the test's own under the
    // authority's name (and no key identifier, so that openssl takes the authority for
    // its issuer), does not verify.
    const std::string subject =
        openssl("x509 -in " + quoted("server-ca.crt") + " -noout -subject -nameopt compat");
    ASSERT_EQ(subject.rfind("subject=", 0), 0u) << subject;
    const std::string own_key = (dir_ / "own.key").string(),
                      forged = (dir_ / "forged.crt").string();
    openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + shell_quote(own_key));
    openssl("req -x509 -new -key " + shell_quote(own_key) + " -subj " +
            shell_quote(subject.substr(8, subject.size() - 9)) +
            " -addext basicConstraints=critical,CA:TRUE -out " + shell_quote(dir_ / "fake_ca.crt"));
    openssl(
        "req -x509 -newkey rsa:2048 -noenc -keyout /dev/null -subj /CN=example.org"
        " -addext subjectAltName=DNS:example.org -addext basicConstraints=critical,CA:FALSE"
        " -addext authorityKeyIdentifier=none -CA " +
        shell_quote(dir_ / "fake_ca.crt") + " -CAkey " + shell_quote(own_key) + " -out " +
        shell_quote(forged));
    const std::string refused =
        openssl("verify -CAfile " + quoted("server-ca.crt") + " " + shell_quote(forged), 2);
    EXPECT_NE(refused.find("certificate signature failure"), std::string::npos) << refused;

    // No file of the installation (program folder, data folder) is a private key of
    // the authority's public key; server.pem and the unblock key show that the check
    // reads keys. The user's NSS database holds no private key at all.
    const std::string public_key =
        openssl("x509 -in " + quoted("server-ca.crt") + " -noout -pubkey");
    int keys = 0;
    for (const auto& folder : {bin(), data()})
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            std::string found;
            run_command("VELMORA_T_PASS=" + shell_quote(key_pass()) +
                            " openssl pkey -passin env:VELMORA_T_PASS -pubout -in " +
                            shell_quote(e.path().string()) + " 2>/dev/null </dev/null",
                        found);
            if (found.find("PUBLIC KEY") == std::string::npos) continue;
            ++keys;
            EXPECT_NE(found, public_key) << e.path();
        }
    std::string nss_keys;
    run_command("certutil -K -d " + shell_quote("sql:" + nssdb().string()), nss_keys, true);
    EXPECT_NE(nss_keys.find("no keys found"), std::string::npos) << nss_keys;
    EXPECT_EQ(keys, 2);
}

TEST_F(InstallationTrust, RegistersOnceUnderOneNicknameAndUntrustRemovesIt) {
    // Firefox profiles: one it runs (the lock link names a process that runs: this
    // one), one whose Firefox has ended (the link stays behind) and one without a link.
    const fs::path free_profile = home() / ".mozilla/firefox/a1b2.default-esr";
    const fs::path used_profile = home() / ".mozilla/firefox/c3d4.work";
    const fs::path ended_profile = home() / ".mozilla/firefox/e5f6.ended";
    for (const auto& p : {free_profile, used_profile, ended_profile}) {
        fs::create_directories(p);
        run_ok("certutil -N --empty-password -d " + shell_quote("sql:" + p.string()));
    }
    fs::create_symlink("127.0.1.1:+" + std::to_string(::getpid()), used_profile / "lock");
    // No process has a number beyond the largest the kernel gives.
    const long pid_max = std::stol(read_file("/proc/sys/kernel/pid_max"));
    fs::create_symlink("127.0.1.1:+" + std::to_string(pid_max + 1), ended_profile / "lock");
    const std::string used_before = read_file(used_profile / "cert9.db");

    std::string out, err;
    ASSERT_EQ(setup(out, err), 0) << err;
    EXPECT_EQ(out, (data() / "settings.env").string() + "\n");
    EXPECT_EQ(err, "setup-installation: \"" + nickname() +
                       "\" trusted for 127.0.0.1 and localhost in: ~/.pki/nssdb (added), "
                       "Firefox profile a1b2.default-esr (added), Firefox profile e5f6.ended "
                       "(added); skipped: Firefox profile c3d4.work (in use: " +
                       (used_profile / "lock").string() + ")\n");
    const std::string first = authority();
    for (const auto& db : {nssdb(), free_profile, ended_profile}) {
        SCOPED_TRACE(db);
        EXPECT_NE(list(db).find(nickname() + "   "), std::string::npos) << list(db);
        EXPECT_NE(list(db).find("   C,,"), std::string::npos) << list(db);
        EXPECT_EQ(registered(db), first);
    }
    EXPECT_EQ(read_file(used_profile / "cert9.db"), used_before);

    // Again: nothing changes, one certificate under the nickname.
    ASSERT_EQ(setup(out, err), 0) << err;
    EXPECT_NE(err.find("~/.pki/nssdb (unchanged), Firefox profile a1b2.default-esr (unchanged)"),
              std::string::npos)
        << err;
    EXPECT_EQ(count_of(list(nssdb(), nickname()), "BEGIN CERTIFICATE"), 1u);

    // A key that no longer opens: new files from a new authority, which replaces the
    // old one in every database.
    fs::remove(bin() / "server.pem");
    ASSERT_EQ(setup(out, err), 0) << err;
    EXPECT_NE(err.find("~/.pki/nssdb (replaced), Firefox profile a1b2.default-esr (replaced)"),
              std::string::npos)
        << err;
    ASSERT_NE(authority(), first);
    for (const auto& db : {nssdb(), free_profile}) {
        SCOPED_TRACE(db);
        EXPECT_EQ(count_of(list(db, nickname()), "BEGIN CERTIFICATE"), 1u);
        EXPECT_EQ(registered(db), authority());
    }

    // --untrust takes the nickname out and leaves the installation's files.
    const std::string cer = read_file(bin() / "server.cer");
    ASSERT_EQ(setup(out, err, "--untrust"), 0) << err;
    EXPECT_EQ(out, "");
    EXPECT_NE(
        err.find(
            "no longer trusted in: ~/.pki/nssdb (removed), Firefox profile "
            "a1b2.default-esr (removed), Firefox profile e5f6.ended (removed); skipped: Firefox "
            "profile c3d4.work"),
        std::string::npos)
        << err;
    for (const auto& db : {nssdb(), free_profile, ended_profile}) {
        SCOPED_TRACE(db);
        EXPECT_EQ(list(db).find("Velmora"), std::string::npos) << list(db);
    }
    EXPECT_EQ(read_file(bin() / "server.cer"), cer);
}

// server.cer made by the test, of the installation's key: self-signed as installations
// before the authority had it, or issued by an authority of the test's own that it
// puts in server-ca.crt, lasting `days`.
TEST_F(InstallationTrust, RemakesCertificatesFromBeforeTheAuthorityOrAboutToExpire) {
    struct {
        const char* name;
        bool self_signed;
        int days;
        bool remade;
    } cases[] = {
        {"self-signed, from before the authority", true, 825, true},
        {"expires within 30 days", false, 29, true},
        {"lasts 31 days more", false, 31, false},
    };
    setup_ok();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = quoted("server.pem");
        const std::string cer = (dir_ / "made.crt").string();
        const std::string common = " -key " + key +
                                   " -passin env:VELMORA_T_PASS -subj /CN=127.0.0.1"
                                   " -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
                                   " -addext basicConstraints=critical,CA:FALSE"
                                   " -addext extendedKeyUsage=serverAuth -days " +
                                   std::to_string(c.days) + " -out " + shell_quote(cer);
        if (c.self_signed) {
            openssl("req -x509 -new" + common);
            fs::remove(bin() / "server-ca.crt");
        } else {
            const std::string ca_key = (dir_ / "ca.key").string();
            openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                    shell_quote(ca_key));
            openssl("req -x509 -new -key " + shell_quote(ca_key) +
                    " -subj /CN=Test -addext basicConstraints=critical,CA:TRUE -days 100 -out " +
                    quoted("server-ca.crt"));
            openssl("req -x509 -new -CA " + quoted("server-ca.crt") + " -CAkey " +
                    shell_quote(ca_key) + common);
        }
        openssl("x509 -in " + shell_quote(cer) + " -outform DER -out " + quoted("server.cer"));
        const std::string before = read_file(bin() / "server.cer");
        const std::string authority_before = read_file(bin() / "server-ca.crt");

        std::string out, err;
        ASSERT_EQ(setup(out, err), 0) << err;
        EXPECT_EQ(read_file(bin() / "server.cer") != before, c.remade);
        EXPECT_EQ(authority() != authority_before, c.remade);
        openssl("x509 -inform DER -in " + quoted("server.cer") + " -out " + shell_quote(cer));
        openssl("verify -CAfile " + quoted("server-ca.crt") + " " + shell_quote(cer));
        EXPECT_EQ(registered(nssdb()), authority());
    }
}

// A page of another origin fetches a route with a pre-flight from the service that
// serves the script's server.cer, in Chromium whose HOME is the user's the script
// registered the authority for; with an NSS database that lacks the authority the
// same fetch fails.
TEST_F(InstallationTrust, ChromiumReachesTheServiceThroughTheRegisteredAuthorityOnly) {
    if (!chromium_available()) GTEST_SKIP() << "chromium is not installed";
    setup_ok();
    service_options options;
    options.extra_files = {bin() / "server.cer", bin() / "server.pem"};
    options.env["VELMORA_KEY_PASS"] = key_pass();
    running_service svc(options);
    const std::string page =
        R"(<!doctype html><html><body><script>
(async () => {
  let out;
  try {
    const r = await fetch(')" +
        svc.url("/util/b64encode?data=abcd") +
        R"(', {method: 'POST', headers: {'Authorization': 'Basic dXNlcjpwdw=='}});
    out = JSON.stringify(await r.json());
  } catch (e) { out = 'error: ' + e; }
  await fetch('/result', {method: 'POST', body: out});
})();
</script></body></html>)";

    EXPECT_EQ(run_page_in_chromium(page, std::chrono::seconds(90), home()),
              R"({"status":200,"message":"success","data":"YWJjZA=="})");

    const fs::path stranger = dir_ / "stranger";
    fs::create_directories(stranger / ".pki/nssdb");
    run_ok("certutil -N --empty-password -d " +
           shell_quote("sql:" + (stranger / ".pki/nssdb").string()));
    EXPECT_EQ(run_page_in_chromium(page, std::chrono::seconds(90), stranger),
              "error: TypeError: Failed to fetch");
}

TEST_F(InstallationTrust, FirefoxProfileGetsTheAuthority) {
    std::string firefox;
    if (run_command("command -v firefox-esr", firefox) != 0)
        GTEST_SKIP() << "firefox-esr is not installed (the registration in a profile's "
                        "database is tested without it above)";
    firefox.erase(firefox.find_last_not_of('\n') + 1);
    // Firefox makes a profile's certificate database on its first start with it.
    const fs::path profile = home() / ".mozilla/firefox/t1.velmora-test";
    fs::create_directories(profile);
    std::string out;
    run_command("HOME=" + shell_quote(home().string()) + " timeout 60 " + shell_quote(firefox) +
                    " --headless --no-remote --profile " + shell_quote(profile.string()) +
                    " --screenshot " + shell_quote((dir_ / "shot.png").string()) +
                    " about:blank 2>&1",
                out);
    ASSERT_TRUE(fs::exists(profile / "cert9.db")) << out;
    setup_ok();
    EXPECT_NE(list(profile).find(nickname() + "   "), std::string::npos) << list(profile);
    EXPECT_EQ(registered(profile), authority());
}

}  // namespace
}  // namespace velmora::test
