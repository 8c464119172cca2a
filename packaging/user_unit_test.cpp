// The systemd user unit: its options are ones a user manager applies, systemd's own
// checker (systemd-analyze --user verify) finds nothing to say, and under a user
// manager of the test's own (packaging/user_manager_check) it starts with the graphical
// session and its display, stops with it, and neither fails nor restarts when an
// instance already runs, while a missing settings file fails it without restarts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "service/service_thread.h"
#include "testsupport/running_service.h"
#include "testsupport/test_support.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

std::string unit_template() {
    return read_file(source_dir() / "packaging" / "velmora_host.service");
}

// The unit as installed: the program folder and the data folder filled in.
std::string installed_unit(const fs::path& bin, const fs::path& home) {
    std::string text = unit_template();
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"@BINDIR@", bin.string()},
          {"@VELMORA_HOME@", home.string()}})
        for (size_t at = text.find(token); at != std::string::npos; at = text.find(token))
            text.replace(at, token.size(), value);
    return text;
}

// "Key=value" lines of the unit (comments left out), in order.
std::multimap<std::string, std::string> unit_keys(const std::string& text) {
    std::multimap<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        size_t eq = line.find('=');
        if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return keys;
}

bool has(const std::multimap<std::string, std::string>& keys, const std::string& key,
         const std::string& value) {
    auto [from, to] = keys.equal_range(key);
    for (auto it = from; it != to; ++it) {
        std::istringstream words(it->second);
        std::string w;
        while (words >> w)
            if (w == value) return true;
    }
    return false;
}

TEST(UserUnit, RunsInTheGraphicalSessionWithOptionsAUserManagerApplies) {
    auto keys = unit_keys(unit_template());
    EXPECT_TRUE(has(keys, "PartOf", "graphical-session.target"));
    EXPECT_TRUE(has(keys, "After", "graphical-session.target"));
    EXPECT_TRUE(has(keys, "WantedBy", "graphical-session.target"));
    EXPECT_FALSE(has(keys, "WantedBy", "default.target"));
    // Options that need a mount namespace, which a user manager sets up only with
    // PrivateUsers=.
    if (keys.count("PrivateUsers") == 0) {
        for (const char* key :
             {"PrivateTmp", "PrivateDevices", "ProtectSystem", "ProtectHome", "ReadOnlyPaths",
              "InaccessiblePaths", "ProtectKernelTunables", "ProtectControlGroups", "MountFlags"}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(keys.count(key), 0u);
        }
    }
    // The settings come from the folder scripts/setup-installation writes, filled in at
    // install time; a missing file is left to the program to explain.
    EXPECT_TRUE(has(keys, "EnvironmentFile", "-@VELMORA_HOME@/settings.env"));
    EXPECT_TRUE(has(keys, "Environment", "\"VELMORA_HOME=@VELMORA_HOME@\""));
    // A second instance ends with SetForegroundWindow's TRUE: no failure, no restart;
    // a wrong setting is not restarted either.
    EXPECT_TRUE(has(keys, "Restart", "on-failure"));
    EXPECT_TRUE(has(keys, "SuccessExitStatus", "1"));
    EXPECT_TRUE(has(keys, "RestartPreventExitStatus", std::to_string(k_exit_config)));
}

TEST(UserUnit, SystemdAnalyzeVerifyFindsNothing) {
    std::string tool;
    ASSERT_EQ(run_command("command -v systemd-analyze", tool), 0)
        << "systemd-analyze is installed by scripts/install-deps test";
    temp_dir dir;
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::path unit = dir / "velmora_host.service";
    write_file(unit, installed_unit(bin_dir(), dir / "home"));
    std::string out;
    int rc = run_command("XDG_RUNTIME_DIR=" + shell_quote((dir / "run").string()) +
                             " systemd-analyze --user verify " + shell_quote(unit.string()),
                         out, true);
    EXPECT_EQ(rc, 0) << out;
    // Unknown keys and bad values are only warnings: the output must be empty.
    EXPECT_EQ(out, "");
}

// The user manager needs /run/systemd/system, which exists only where PID 1 is systemd;
// as root the test makes it in a mount namespace of its own.
bool can_start_a_user_manager(std::string& why) {
    std::string out;
    if (::access("/usr/lib/systemd/systemd", X_OK) != 0) {
        why = "systemd is not installed";
        return false;
    }
    if (::access("/run/systemd/system", F_OK) == 0) return true;
    if (::geteuid() != 0 || ::access("/run/systemd", F_OK) != 0 ||
        run_command("unshare --mount --propagation private true", out, true) != 0) {
        why = "PID 1 is not systemd and no private mount namespace can be made";
        return false;
    }
    return true;
}

std::string line_of(const std::string& out, const std::string& name) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex("(^|\n)" + name + ": ([^\n]*)"))) return m[2];
    return "(missing)";
}

TEST(UserUnit, UnderAUserManager) {
    std::string why;
    if (!can_start_a_user_manager(why)) GTEST_SKIP() << why;
    // A program folder with the TLS files, and the settings scripts/run would load.
    service_options options;
    options.start = false;
    running_service prepared(options);
    temp_dir work;
    fs::path home = work / "home";
    fs::create_directories(home);
    uint16_t port = free_loopback_port();
    write_file(home / "settings.env",
               "# test settings\nVELMORA_KEY_PASS=" + std::string(k_test_key_pass) +
                   "\nVELMORA_LISTEN_PORT=" + std::to_string(port) + "\n");
    ::chmod((home / "settings.env").c_str(), 0600);
    fs::path unit = work / "velmora_host.service";
    write_file(unit, installed_unit(prepared.program_dir(), home));

    std::string out;
    int rc = run_command(
        "unshare --mount --propagation private " +
            shell_quote((source_dir() / "packaging" / "user_manager_check").string()) + " " +
            shell_quote(work.path().string()) + " " + shell_quote(unit.string()) + " " +
            shell_quote(prepared.program_dir().string()) + " " + std::to_string(port),
        out, true);
    ASSERT_EQ(rc, 0) << out << read_file(work / "manager.log");
    EXPECT_EQ(line_of(out, "manager"), "running") << out;
    EXPECT_EQ(line_of(out, "session start"), "listening") << out;
    EXPECT_EQ(line_of(out, "display"), "DISPLAY=:99") << out;
    // Properties in systemctl's order: ActiveState, SubState, Result, NRestarts.
    EXPECT_NE(line_of(out, "session end")
                  .find("Result=success NRestarts=0 ActiveState=inactive "
                        "SubState=dead"),
              std::string::npos)
        << out;
    EXPECT_NE(line_of(out, "already running")
                  .find("Result=success NRestarts=0 ActiveState=inactive SubState=dead"),
              std::string::npos)
        << out;
    EXPECT_NE(line_of(out, "no settings")
                  .find("Result=exit-code NRestarts=0 ActiveState=failed SubState=failed"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace velmora::test
