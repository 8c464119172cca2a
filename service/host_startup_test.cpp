// Start-ups that cannot serve: the real velmora_host started with a prepared
// environment and program folder; each cause has its own message on standard error,
// with the full path of the file or the variable and value at fault, and an exit code
// that tells a logon unit whether starting again can help.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/service_thread.h"
#include "testsupport/running_service.h"
#include "testsupport/test_support.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// A second key, encrypted with the test password, that is not the certificate's.
const fs::path& other_key() {
    // The key is made once per process on first use: the static temp_dir keeps its folder alive,
    // and the path is allocated with new and never deleted, so the returned reference stays valid
    // for the whole run.
    static const fs::path* path = [] {
        static temp_dir folder;
        fs::path p = folder / "other.pem";
        std::string out;
        // The key is encrypted with k_test_key_pass, so it opens with the service's password and
        // the start fails only on its pairing with server.cer.
        int rc = run_command(
            "openssl genrsa -aes256 -traditional -passout pass:" + std::string(k_test_key_pass) +
                " -out " + shell_quote(p.string()) + " 2048",
            out, true);
        // A failed openssl run throws, which fails the test that first asked for the key and shows
        // openssl's output.
        if (rc != 0) throw std::runtime_error("openssl genrsa failed: " + out);
        return new fs::path(p);
    }();
    return *path;
}

// Finds the entry that starts with "name=" in the service's prepared environment; for
// "VELMORA_HOME=/tmp/h" it returns "/tmp/h". The "=" in the prefix keeps a longer name with the
// same start from matching. An absent variable gives "", the same as an empty one.
std::string variable(const running_service& svc, const std::string& name) {
    for (const auto& e : svc.environment())
        if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    return {};
}

// One start that cannot serve: env is set and the names in unset are removed for the service,
// prepare (may be null) alters the program folder, and exit_code is the exit the start must end
// with.
struct start_case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    // Changes the program folder before the start.
    std::function<void(const fs::path& program_dir)> prepare;
    int exit_code;
    // Texts the message must hold; "{dir}" stands for the program folder, "{home}" for
    // VELMORA_HOME.
    std::vector<std::string> expected;
};

// Every occurrence of each token is replaced, searching again from the start after each
// replacement; "{dir}/server.pem" with program folder /tmp/p becomes "/tmp/p/server.pem".
std::string expand(std::string text, const running_service& svc) {
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"{dir}", svc.program_dir().string()},
          {"{home}", variable(svc, "VELMORA_HOME")}}) {
        for (size_t at = text.find(token); at != std::string::npos; at = text.find(token))
            text.replace(at, token.size(), value);
    }
    return text;
}

TEST(HostStartup, EachCauseHasItsOwnMessageAndExitCode) {
    // Builds a prepare step that deletes one named file from the program folder.
    auto remove = [](const char* name) {
        return [name](const fs::path& dir) { fs::remove(dir / name); };
    };
    // Every case expects k_exit_config: each cause lies in the files or settings, so starting
    // again cannot help until they change.
    const start_case cases[] = {
        {"port abc",
         {{"VELMORA_LISTEN_PORT", "abc"}},
         {},
         nullptr,
         k_exit_config,
         {"VELMORA_LISTEN_PORT=\"abc\" is not a port number"}},
        {"port 70000",
         {{"VELMORA_LISTEN_PORT", "70000"}},
         {},
         nullptr,
         k_exit_config,
         {"VELMORA_LISTEN_PORT=\"70000\" is not a port number"}},
        {"port -1",
         {{"VELMORA_LISTEN_PORT", "-1"}},
         {},
         nullptr,
         k_exit_config,
         {"VELMORA_LISTEN_PORT=\"-1\" is not a port number"}},
        {"port 3515x",
         {{"VELMORA_LISTEN_PORT", "3515x"}},
         {},
         nullptr,
         k_exit_config,
         {"VELMORA_LISTEN_PORT=\"3515x\" is not a port number"}},
        {"port empty",
         {{"VELMORA_LISTEN_PORT", ""}},
         {},
         nullptr,
         k_exit_config,
         {"VELMORA_LISTEN_PORT=\"\" is not a port number"}},
        {"no settings",
         {},
         {"VELMORA_KEY_PASS"},
         nullptr,
         k_exit_config,
         {"the private key {dir}/server.pem is encrypted and the installation settings give "
          "no password",
          "VELMORA_KEY_PASS", "is not set", "scripts/setup-installation", "{home}/settings.env"}},
        {"server.pem missing",
         {},
         {},
         remove("server.pem"),
         k_exit_config,
         {"the private key {dir}/server.pem does not exist (scripts/setup-installation"}},
        {"server.cer missing",
         {},
         {},
         remove("server.cer"),
         k_exit_config,
         {"the certificate {dir}/server.cer does not exist (scripts/setup-installation"}},
        {"key of another certificate",
         {},
         {},
         [](const fs::path& dir) {
             // Overwrites the certificate's own key with the other one, which opens with the test
             // password but does not match server.cer.
             fs::copy_file(other_key(), dir / "server.pem", fs::copy_options::overwrite_existing);
         },
         k_exit_config,
         {"the private key {dir}/server.pem is not the key of the certificate "
          "{dir}/server.cer"}},
        {"wrong key password",
         {{"VELMORA_KEY_PASS", "wr0ngpw"}},
         {},
         nullptr,
         k_exit_config,
         {"the private key {dir}/server.pem does not open with VELMORA_KEY_PASS (wrong key "
          "password)"}},
        {"damaged key",
         {},
         {},
         [](const fs::path& dir) { write_file(dir / "server.pem", "not a key\n"); },
         k_exit_config,
         {"the private key {dir}/server.pem is damaged"}},
        {"damaged certificate",
         {},
         {},
         [](const fs::path& dir) { write_file(dir / "server.cer", "not a certificate\n"); },
         k_exit_config,
         {"the certificate {dir}/server.cer is damaged"}},
    };
    // Each case gets a fresh service built with start false, so prepare can change its folder
    // before the single start attempt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_options options;
        options.start = false;
        options.env = c.env;
        options.unset = c.unset;
        running_service svc(options);
        if (c.prepare) c.prepare(svc.program_dir());
        EXPECT_FALSE(svc.start());
        EXPECT_EQ(svc.last_exit(), c.exit_code);
        std::string err = svc.stderr_text();
        // The message must begin with the program's name at position zero, not merely contain it.
        EXPECT_EQ(err.rfind("velmora_host: ", 0), 0u) << err;
        // Each expected text is expanded against this service's own folder and home before the
        // search, since both differ per case.
        for (const auto& text : c.expected)
            EXPECT_NE(err.find(expand(text, svc)), std::string::npos) << text << "\n" << err;
        // One line, and only the wrong password is called one.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Only that case may use the phrase, so a start with a missing, damaged or mismatched file
        // is never reported as a password problem.
        if (std::string(c.name) != "wrong key password") {
            EXPECT_EQ(err.find("wrong key password"), std::string::npos) << err;
        }
    }
}

}  // namespace
}  // namespace velmora::test
