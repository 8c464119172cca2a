// The installation script (scripts/setup-installation): a settings file whose seven
// values pass the settings module, and TLS files that the openssl command line reads
// back: a DER certificate for 127.0.0.1 and localhost, and its key in the legacy
// encrypted PEM form under key_pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/settings.h"
#include "testsupport/test_support.h"

namespace {

using velmora::installation_settings;
using velmora::setting;
using velmora::test::read_file;
using velmora::test::run_command;
using velmora::test::shell_quote;
using velmora::test::temp_dir;

std::map<std::string, std::string> read_settings_file(const std::filesystem::path& p) {
    std::map<std::string, std::string> vars;
    std::istringstream in(read_file(p));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
}

std::filesystem::path source_tree() { return velmora::test::source_dir(); }

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SetupInstallation : public ::testing::Test {
  protected:
    int run_setup(std::string& out) {
        // A HOME of the test's own: the script registers the installation's authority
        // in the NSS database there.
        std::filesystem::create_directories(dir_ / "user");
        const std::string cmd =
            "HOME=" + shell_quote((dir_ / "user").string()) +
            " VELMORA_HOME=" + shell_quote(home().string()) + " " +
            shell_quote((source_tree() / "scripts" / "setup-installation").string()) + " " +
            shell_quote(bin().string());
        return run_command(cmd, out);
    }
    // openssl with the key password in its environment (never on the command line).
    int openssl(const std::string& pass, const std::string& args, std::string& out) {
        return run_command("VELMORA_T_PASS=" + shell_quote(pass) + " openssl " + args, out, true);
    }
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path bin() const { return dir_ / "bin"; }
    temp_dir dir_;
};

TEST_F(SetupInstallation, MakesValidSettingsAndTlsFilesOnceAndKeepsThem) {
    std::string out;
    ASSERT_EQ(run_setup(out), 0) << out;
    const auto settings_file = home() / "settings.env";
    EXPECT_EQ(out, settings_file.string() + "\n");
    EXPECT_EQ(mode_of(home()), 0700u);
    EXPECT_EQ(mode_of(settings_file), 0600u);
    EXPECT_EQ(mode_of(bin() / "server.pem"), 0600u);

    const auto vars = read_settings_file(settings_file);
    const auto settings = installation_settings::load([&](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_TRUE(settings.problems().empty()) << settings.problems().front();
    const std::string pass = vars.at("VELMORA_KEY_PASS");

    // The key: traditional PEM, AES-256-CBC, opened by key_pass only.
    const std::string pem = read_file(bin() / "server.pem");
    EXPECT_EQ(
        pem.rfind("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,",
                  0),
        0u)
        << pem.substr(0, 120);
    const std::string key = shell_quote((bin() / "server.pem").string());
    const std::string cer = shell_quote((bin() / "server.cer").string());
    EXPECT_EQ(openssl(pass, "rsa -in " + key + " -passin env:VELMORA_T_PASS -check -noout", out), 0)
        << out;
    EXPECT_NE(openssl("wrong00", "rsa -in " + key + " -passin env:VELMORA_T_PASS -noout", out), 0);

    // The certificate: DER, for 127.0.0.1 and localhost, of that key, not a CA.
    ASSERT_EQ(openssl(pass, "x509 -inform DER -in " + cer + " -noout -text", out), 0) << out;
    EXPECT_NE(out.find("IP Address:127.0.0.1, DNS:localhost"), std::string::npos) << out;
    EXPECT_NE(out.find("CA:FALSE"), std::string::npos);
    EXPECT_NE(out.find("TLS Web Server Authentication"), std::string::npos);
    std::string cert_key, private_key;
    ASSERT_EQ(openssl(pass, "x509 -inform DER -in " + cer + " -noout -pubkey", cert_key), 0);
    ASSERT_EQ(openssl(pass, "pkey -in " + key + " -passin env:VELMORA_T_PASS -pubout", private_key),
              0);
    EXPECT_EQ(cert_key, private_key);

    // The unblock key's point is the setting.
    std::string point;
    ASSERT_EQ(run_command("openssl pkey -in " + shell_quote((home() / "unblock_key.pem").string()) +
                              " -pubout -outform DER | tail -c 65 | od -An -v -tx1 | tr -d ' \\n'",
                          point),
              0);
    EXPECT_EQ(point, vars.at("VELMORA_UNBLOCK_PUBLIC_KEY"));
    EXPECT_EQ(mode_of(home() / "unblock_key.pem"), 0600u);

    // A second run keeps everything.
    const std::string settings_before = read_file(settings_file);
    const std::string cer_before = read_file(bin() / "server.cer");
    ASSERT_EQ(run_setup(out), 0) << out;
    EXPECT_EQ(read_file(settings_file), settings_before);
    EXPECT_EQ(read_file(bin() / "server.cer"), cer_before);
    EXPECT_EQ(read_file(bin() / "server.pem"), pem);
}

TEST_F(SetupInstallation, RemakesTlsFilesThatDoNotOpenWithTheSettings) {
    std::string out;
    ASSERT_EQ(run_setup(out), 0) << out;
    const std::string cer_before = read_file(bin() / "server.cer");
    // A key file of another installation (another password).
    ASSERT_EQ(run_command("VELMORA_T_PASS=other00 openssl genrsa -aes256 -traditional -passout "
                          "env:VELMORA_T_PASS "
                          "-out " +
                              shell_quote((bin() / "server.pem").string()) + " 2048",
                          out, true),
              0);
    ASSERT_EQ(run_setup(out), 0) << out;
    EXPECT_NE(read_file(bin() / "server.cer"), cer_before);
    const auto vars = read_settings_file(home() / "settings.env");
    EXPECT_EQ(openssl(vars.at("VELMORA_KEY_PASS"),
                      "rsa -in " + shell_quote((bin() / "server.pem").string()) +
                          " -passin env:VELMORA_T_PASS -noout",
                      out),
              0)
        << out;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bin()), {}), 3)
        << "no temporary left";
}

}  // namespace
