// Per-user folders, atomic writes and hex path components.
#include "platform/win/user_paths.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <optional>
#include <cstdlib>
#include <string>

#include "testsupport/test_support.h"

namespace {

using velmora::test::read_file;
using velmora::test::temp_dir;
using velmora::test::write_file;
namespace win = velmora::win;

// Masks off the file-type bits. It returns 0 when stat fails, so a missing path fails a mode check
// instead of stopping the test.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets environment variables for one test and restores them afterwards.
class scoped_env {
  public:
    // Saves a name's value only on its first set, so the destructor restores the value from before
    // the test even when a test sets the same name twice. The old text is copied before setenv can
    // invalidate getenv's pointer. A null value unsets the variable.
    void set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~scoped_env() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Each row sets the three variables, then checks the folder velmora_home picks and that it was
// created with mode 0700.
TEST(VelmoraHome, DefaultsAndCreatesPrivateFolders) {
    temp_dir dir;
    struct row {
        const char* name;
        const char* velmora_home;
        const char* xdg_data_home;
        const char* home;
        std::filesystem::path expected;
    } rows[] = {
        {"VELMORA_HOME wins", "vh", "xdg", "h", dir / "vh"},
        {"XDG_DATA_HOME", nullptr, "xdg", "h", dir / "xdg" / "velmora"},
        {"empty VELMORA_HOME is unset", "", "xdg", "h", dir / "xdg" / "velmora"},
        {"HOME", nullptr, nullptr, "h", dir / "h" / ".local" / "share" / "velmora"},
        {"relative XDG_DATA_HOME is ignored", nullptr, "relative", "h2",
         dir / "h2" / ".local" / "share" / "velmora"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        scoped_env env;
        // Names become absolute below the temporary folder. Null, empty and the literal "relative"
        // pass through as they are, so the empty-variable and relative-path rules are exercised.
        auto abs = [&](const char* v) -> std::string {
            if (!v || !*v || std::string(v) == "relative") return v ? v : "";
            return (dir.path() / v).string();
        };
        std::string vh = abs(r.velmora_home), xdg = abs(r.xdg_data_home), home = abs(r.home);
        // A null column unsets the variable, while an empty text sets it to empty.
        env.set("VELMORA_HOME", r.velmora_home ? vh.c_str() : nullptr);
        env.set("XDG_DATA_HOME", r.xdg_data_home ? xdg.c_str() : nullptr);
        env.set("HOME", home.c_str());
        std::filesystem::path got;
        ASSERT_FALSE(win::velmora_home(got));
        EXPECT_EQ(got, r.expected);
        EXPECT_EQ(mode_of(got), 0700u);
        // Only in the rows that fall back to HOME: the intermediate .local folder shows that
        // missing parents are also made with 0700.
        if (!r.velmora_home && !r.xdg_data_home) {
            EXPECT_EQ(mode_of(dir / r.home / ".local"), 0700u);
        }
    }
}

TEST(VelmoraHome, AFileInTheWayIsAnError) {
    temp_dir dir;
    write_file(dir / "file", "x");
    scoped_env env;
    env.set("VELMORA_HOME", (dir / "file").c_str());
    std::filesystem::path got;
    EXPECT_EQ(win::velmora_home(got), std::make_error_code(std::errc::not_a_directory));
    // Below a file, stat fails with an error other than "missing", and that error is returned.
    env.set("VELMORA_HOME", (dir / "file" / "below").c_str());
    EXPECT_TRUE(win::velmora_home(got));
}

TEST(RuntimeDir, RuntimeFolderOrPrivateFallback) {
    temp_dir dir;
    scoped_env env;
    env.set("XDG_RUNTIME_DIR", dir.path().c_str());
    std::filesystem::path got;
    ASSERT_FALSE(win::runtime_dir(got));
    EXPECT_EQ(got, dir.path());

    // A missing XDG_RUNTIME_DIR is not created; instead the fallback VELMORA_HOME/run is, with
    // 0700.
    env.set("XDG_RUNTIME_DIR", (dir / "missing").c_str());
    env.set("VELMORA_HOME", (dir / "home").c_str());
    ASSERT_FALSE(win::runtime_dir(got));
    EXPECT_EQ(got, dir / "home" / "run");
    EXPECT_EQ(mode_of(got), 0700u);
}

TEST(WriteFileAtomic, WritesWithModeAndReplaces) {
    temp_dir dir;
    const auto target = dir / "key";
    ASSERT_FALSE(win::write_file_atomic(target, std::string_view("first")));
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    // fchmod ignores the umask, so 0640 is the exact mode. The longer text fully replaces the
    // shorter one.
    ASSERT_FALSE(win::write_file_atomic(target, std::string_view("second, longer"), 0640));
    EXPECT_EQ(read_file(target), "second, longer");
    EXPECT_EQ(mode_of(target), 0640u);
    // Empty data still replaces the target, with no write call at all.
    ASSERT_FALSE(win::write_file_atomic(target, std::string_view("")));
    EXPECT_EQ(read_file(target), "");
    // Only "key" remains, so the three replacements left no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no temporary left";
}

TEST(WriteFileAtomic, FailureLeavesTheOldFileAndNoTemporary) {
    temp_dir dir;
    const auto target = dir / "key";
    write_file(target, "old contents");

    // A write that fails half way (file size limit): the child reports what it got.
    pid_t pid = fork();
    // Runs in a forked child so that the 4-byte file size limit and the ignored SIGXFSZ stay out
    // of the test process. The first write takes 4 bytes and the next fails with EFBIG, which
    // comes back as file_too_large through the exit code.
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            4, 4
        };
        setrlimit(RLIMIT_FSIZE, &lim);
        auto ec = win::write_file_atomic(target, std::string(1000, 'n'));
        _exit(ec == std::errc::file_too_large ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write reports EFBIG";
    EXPECT_EQ(read_file(target), "old contents");

    // The rename fails: the target is a folder.
    std::filesystem::create_directory(dir / "folder");
    // A non-empty folder as the target makes the rename of a file over it fail, so the folder's
    // contents must survive.
    write_file(dir / "folder" / "inside", "x");
    EXPECT_TRUE(win::write_file_atomic(dir / "folder", std::string_view("new")));
    EXPECT_EQ(read_file(dir / "folder" / "inside"), "x");

    // The folder is missing.
    EXPECT_TRUE(win::write_file_atomic(dir / "missing" / "key", std::string_view("new")));

    // "key" and "folder" are the only entries: neither the failed writes nor the missing-folder
    // case left a temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2)
        << "no temporary left";
}

// The rows cover path separators, an embedded NUL and multi-byte UTF-8; each must encode byte by
// byte and decode back to the same bytes.
TEST(HexPathComponent, EncodesEveryByteAndRoundTrips) {
    struct row {
        std::string name;
        std::string hex;
    } rows[] = {
        {"MY", "4d59"},
        {"../..", "2e2e2f2e2e"},
        {"", ""},
        {std::string("a\0b", 3), "610062"},
        {"证书", "e8af81e4b9a6"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.hex);
        EXPECT_EQ(win::hex_path_component(r.name), r.hex);
        std::string back;
        ASSERT_TRUE(win::unhex_path_component(r.hex, back));
        EXPECT_EQ(back, r.name);
    }
    std::string out;
    // An odd number of digits and non-hex characters are both refused.
    EXPECT_FALSE(win::unhex_path_component("abc", out));
    EXPECT_FALSE(win::unhex_path_component("zz", out));
    // Upper-case digits decode too, though encoding always writes lower case.
    EXPECT_TRUE(win::unhex_path_component("4D59", out));
    EXPECT_EQ(out, "MY");
}

}  // namespace
