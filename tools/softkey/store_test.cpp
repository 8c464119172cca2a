// The key's files on disk: atomic replacement with mode 0600, state that survives a
// writer killed with SIGKILL in the middle of its writes, and a corrupt device file
// that is reported (to the caller, the host's log and the tool's user) rather than
// taken for an empty key.
#include "tools/softkey/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "tools/softkey/sar_codes.h"
#include "tools/softkey/softkey_fixture.h"

namespace softkey::test {
namespace {

// A module loaded without a host's writer writes its own log, whose file it takes from
// SERVICE_LOG at its first line, which may come from any test of this program (the
// crypto library's failures are logged too): chosen while the program loads.
const std::filesystem::path& module_log() {
    static const std::filesystem::path* const path = [] {
        auto* made =
            new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("softkey-test-" + std::to_string(::getpid()) + ".log"));
        ::setenv("SERVICE_LOG", made->c_str(), 1);
        std::atexit([] {
            std::filesystem::remove(module_log());
            std::filesystem::remove(module_log().string() + ".1");
        });
        return made;
    }();
    return *path;
}
[[maybe_unused]] const bool k_module_log_chosen = (module_log(), true);

class SoftkeyStore : public softkey_fixture {};

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST_F(SoftkeyStore, FilesArePrivateAndReplacedAtomically) {
    std::vector<std::filesystem::path> devices;
    for (const auto& e : std::filesystem::directory_iterator(folder()))
        if (e.path().extension() == ".dev") devices.push_back(e.path());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].filename().string(), "44455631.dev");  // hex of the device name
    EXPECT_EQ(mode_of(devices[0]), 0600u);
    auto target = path("plain.txt");
    ASSERT_TRUE(atomic_write_file(target, "one"));
    ASSERT_TRUE(atomic_write_file(target, "two"));
    EXPECT_EQ(velmora::test::read_file(target), "two");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(atomic_write_file(path("missing-folder") / "x", "data"));
}

TEST_F(SoftkeyStore, ACorruptDeviceFileIsAnErrorNotAnEmptyKey) {
    velmora::test::write_file(path("44455631.dev"), "{\"format\":1,");
    DEVHANDLE h = nullptr;
    EXPECT_EQ(skf().ConnectDev(s("DEV1"), &h), SAR_FILEERR);
}

// A device file that does not read drops out of SKF_EnumDev's list as before, but not
// silently: the host's log names the file and what is wrong, and `softkey list` names
// it too and exits 1.
TEST_F(SoftkeyStore, ADamagedDeviceFileIsNamedInTheLogAndByTheTool) {
    const std::filesystem::path& log = module_log();
    cli("create-device DEV2 --auth-key 01");
    const auto file = path("44455631.dev");  // hex of DEV1
    const auto other = path("44455632.dev");
    const std::string intact = velmora::test::read_file(file);
    struct {
        const char* name;
        std::function<void()> damage;
        const char* what;
    } cases[] = {
        {"half a record",
         [&] { velmora::test::write_file(file, intact.substr(0, intact.size() / 2)); },
         "is not a whole device record"},
        {"another device's record",
         [&] { velmora::test::write_file(file, velmora::test::read_file(other)); },
         "holds the record of another device"},
        {"a folder",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         },
         "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file);
        c.damage();
        const size_t logged_before =
            std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
        char list[256] = {};
        ULONG size = sizeof list;
        ASSERT_EQ(skf().EnumDev(0, list, &size), SAR_OK);
        EXPECT_EQ(split_names(list, size), (std::vector<std::string>{"DEV2"}));
        const std::string logged = velmora::test::read_file(log).substr(logged_before);
        const std::string line = "device file " + file.string() + " " + c.what;
        EXPECT_NE(logged.find(line), std::string::npos) << logged;
        EXPECT_NE(logged.find("left out of the device list"), std::string::npos) << logged;

        std::string out;
        EXPECT_EQ(velmora::test::run_command(
                      velmora::test::shell_quote((velmora::test::bin_dir() / "softkey").string()) +
                          " --dir " + velmora::test::shell_quote(folder().string()) + " list",
                      out, true),
                  1)
            << out;
        EXPECT_NE(out.find("DEV2\n"), std::string::npos) << out;
        EXPECT_NE(out.find("softkey: " + line), std::string::npos) << out;
    }
    std::filesystem::remove_all(file);
    velmora::test::write_file(file, intact);
    EXPECT_EQ(cli("list"), "DEV1\nDEV2\n");
    unsetenv("SERVICE_LOG");
}

TEST_F(SoftkeyStore, StateSurvivesAWriterKilledMidWrite) {
    // A 32 KiB file rewritten over and over, each time with one byte value: after a
    // kill the file must hold one whole version, never a mix or nothing.
    constexpr size_t k_size = 32 * 1024;
    velmora::test::write_file(path("seed"), std::string(k_size, '\0'));
    cli("write-file DEV1 APP big " + path("seed").string() + " --write-rights 0xFF");
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DEVHANDLE dev = nullptr;
            HAPPLICATION app = nullptr;
            if (skf().ConnectDev(s("DEV1"), &dev) || skf().OpenApplication(dev, s("APP"), &app))
                _exit(3);
            std::vector<BYTE> data(k_size);
            for (unsigned i = 1;; ++i) {
                std::fill(data.begin(), data.end(), static_cast<BYTE>(i));
                if (skf().WriteFile(app, s("big"), 0, data.data(), k_size)) _exit(4);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + 11 * round));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended early with " << WEXITSTATUS(status);

        DEVHANDLE dev = connect();
        HAPPLICATION app = open_app(dev);
        std::vector<BYTE> back(k_size);
        ULONG len = 0;
        ASSERT_EQ(skf().ReadFile(app, s("big"), 0, k_size, back.data(), &len), SAR_OK);
        ASSERT_EQ(len, k_size);
        EXPECT_EQ(std::count(back.begin(), back.end(), back[0]), static_cast<long>(k_size));
        // The rest of the key is intact too, and nothing half-written is left behind.
        EXPECT_NE(cli("show DEV1").find("container C1"), std::string::npos);
        for (const auto& e : std::filesystem::directory_iterator(folder()))
            EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
        skf().DisConnectDev(dev);
    }
}

}  // namespace
}  // namespace softkey::test
