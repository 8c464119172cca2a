// Environment variables with Win32 length rules, the private TEMP folder and the
// program path.
#include "platform/win/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/win/last_error.h"
#include "platform/win/module_path.h"
#include "base/winerror.h"
#include "testsupport/test_support.h"

namespace {

using velmora::test::temp_dir;

// Runs `body` in a forked child (a fresh call_once state, its own environment) and
// returns its exit status; the body answers 0 for success or a step number.
int in_child(const std::function<int()>& body) {
    // The child leaves through _exit with the body's answer, so it runs no exit handlers and no
    // test teardown of its own. Only the low 8 bits of the answer reach the parent.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 stands for a child that did not exit normally, e.g. one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Each row traces the length rules. For "abc" (3 units), a null buffer or a size of 3 or less
// answers 4, the size with its terminator; sizes 4 and 10 copy the value and answer 3. "中文x" is 3
// UTF-16 units even though its UTF-8 form is longer.
TEST(GetEnvironmentVariableW, LengthRules) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"VELMORA_T_VALUE", u"abc"));
    ASSERT_TRUE(SetEnvironmentVariableW(u"VELMORA_T_WIDE", u"中文x"));
    ASSERT_TRUE(SetEnvironmentVariableW(u"VELMORA_T_EMPTY", u""));
    // The answer is ignored: removing a variable that is not set succeeds anyway.
    SetEnvironmentVariableW(u"VELMORA_T_UNSET", nullptr);
    struct row {
        const char* name;
        const char16_t* var;
        bool null_buffer;
        DWORD size;
        DWORD expected;
        DWORD last_error;        // checked when the answer is 0
        const char16_t* copied;  // checked when the value fits
    } rows[] = {
        {"size query", u"VELMORA_T_VALUE", true, 0, 4, 0, nullptr},
        {"null buffer any size", u"VELMORA_T_VALUE", true, 10, 4, 0, nullptr},
        {"one short", u"VELMORA_T_VALUE", false, 3, 4, 0, nullptr},
        {"exact", u"VELMORA_T_VALUE", false, 4, 3, 0, u"abc"},
        {"larger", u"VELMORA_T_VALUE", false, 10, 3, 0, u"abc"},
        {"UTF-16 units", u"VELMORA_T_WIDE", false, 4, 3, 0, u"中文x"},
        {"UTF-16 units, one short", u"VELMORA_T_WIDE", false, 3, 4, 0, nullptr},
        {"unset", u"VELMORA_T_UNSET", false, 10, 0, ERROR_ENVVAR_NOT_FOUND, nullptr},
        {"empty value", u"VELMORA_T_EMPTY", false, 10, 0, ERROR_SUCCESS, u""},
        {"name with =", u"VELMORA=X", false, 10, 0, ERROR_ENVVAR_NOT_FOUND, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        char16_t buffer[10];
        // The '#' fill shows whether anything was written, and the preset 12345 shows that a 0
        // answer sets the last error, even to ERROR_SUCCESS for an empty value.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        SetLastError(12345);
        DWORD n = GetEnvironmentVariableW(r.var, r.null_buffer ? nullptr : buffer, r.size);
        EXPECT_EQ(n, r.expected);
        if (n == 0) {
            EXPECT_EQ(GetLastError(), r.last_error);
        }
        if (r.copied) {
            EXPECT_EQ(std::u16string(buffer), std::u16string(r.copied));
        }
        // An answer above the size is the size needed; in that case the buffer must keep its fill,
        // as in the "one short" row (4 > 3).
        if (!r.null_buffer && n > r.size) {
            EXPECT_EQ(buffer[0], u'#') << "buffer left alone";
        }
    }
}

TEST(SetEnvironmentVariableW, SetsRemovesAndRefusesBadNames) {
    EXPECT_TRUE(SetEnvironmentVariableW(u"VELMORA_T_SET", u"été"));
    // The value is stored as UTF-8 in the real environment, where getenv and child processes read
    // it.
    EXPECT_STREQ(std::getenv("VELMORA_T_SET"), "été") << "children see UTF-8";
    EXPECT_TRUE(SetEnvironmentVariableW(u"VELMORA_T_SET", nullptr));
    EXPECT_EQ(std::getenv("VELMORA_T_SET"), nullptr);
    EXPECT_TRUE(SetEnvironmentVariableW(u"VELMORA_T_SET", nullptr)) << "removing twice";
    // Empty names and names containing '=' are refused before the environment is touched.
    for (const char16_t* bad : {u"", u"A=B"}) {
        SetLastError(0);
        EXPECT_FALSE(SetEnvironmentVariableW(bad, u"x"));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    SetLastError(0);
    EXPECT_FALSE(SetEnvironmentVariableW(nullptr, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The run happens in a child, so the parent's environment and its once-only init state stay as
// they were. Unsetting TEMP sends init to the XDG_RUNTIME_DIR branch.
TEST(InitProcessEnvironment, TempIsTheRuntimeFolderWhenSet) {
    temp_dir runtime;
    EXPECT_EQ(in_child([&] {
                  unsetenv("TEMP");
                  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
                  if (velmora::win::init_process_environment()) return 1;
                  const char* t = getenv("TEMP");
                  return t && runtime.path() == t ? 0 : 2;
              }),
              0);
}

// With no runtime folder, TEMP becomes VELMORA_HOME/tmp. Steps 3 and 4 check that both that folder
// and the home folder it creates have mode 0700.
TEST(InitProcessEnvironment, TempIsAPrivateFolderOfVelmoraHomeWithoutRuntimeFolder) {
    temp_dir dir;
    const auto home = dir.path() / "home";
    EXPECT_EQ(in_child([&] {
                  unsetenv("TEMP");
                  unsetenv("XDG_RUNTIME_DIR");
                  setenv("VELMORA_HOME", home.c_str(), 1);
                  if (velmora::win::init_process_environment()) return 1;
                  const char* t = getenv("TEMP");
                  if (!t || home / "tmp" != t) return 2;
                  struct stat st {};
                  if (stat(t, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700)
                      return 3;
                  if (stat(home.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) return 4;
                  // The TEMP value reads back through the Win32 call.
                  char16_t buffer[512];
                  DWORD n = GetEnvironmentVariableW(u"TEMP", buffer, 512);
                  // When the value fits in 512 units, n is its length without the terminator.
                  return n == (home / "tmp").string().size() ? 0 : 5;
              }),
              0);
}

// A TEMP that is already set is kept even though a usable runtime folder is given.
TEST(InitProcessEnvironment, TempAlreadySetIsKept) {
    temp_dir runtime;
    EXPECT_EQ(in_child([&] {
                  setenv("TEMP", "/somewhere/else", 1);
                  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
                  if (velmora::win::init_process_environment()) return 1;
                  return std::string(getenv("TEMP")) == "/somewhere/else" ? 0 : 2;
              }),
              0);
}

TEST(GetModuleFileNameA, BufferRules) {
    char expected[4096] = {};
    // The zeroed array and the size-1 limit leave the readlink result terminated.
    ssize_t len = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(len, 1);
    const DWORD n = static_cast<DWORD>(len);

    char buffer[4096];
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, sizeof buffer), n);
    EXPECT_STREQ(buffer, expected);
    // A size of n+1 exactly holds the path and its terminator.
    EXPECT_EQ(GetModuleFileNameA(GetModuleHandleW(nullptr), buffer, n + 1), n) << "exact fit";
    EXPECT_STREQ(buffer, expected);

    SetLastError(0);
    // A buffer of size n gets the first n-1 characters and a terminator, answers n and sets
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, n), n) << "one short answers the size";
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(buffer), std::string(expected, n - 1)) << "cut and terminated";

    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(nullptr, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    int other = 0;
    SetLastError(0);
    // A handle other than the program's own, or null, finds no module.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&other), buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    std::filesystem::path folder;
    // An empty result means success; the folder joined with the program's file name must rebuild
    // the full path.
    ASSERT_FALSE(velmora::win::program_folder(folder));
    EXPECT_EQ(folder / std::filesystem::path(expected).filename(), std::filesystem::path(expected));
}

}  // namespace

namespace velmora_take_tests {

// A taken variable is gone for getenv and for /proc/<pid>/environ, which shows the
// block the process started with; PATH is in that block of every test run.
TEST(TakeEnvironmentVariable, GoneFromTheEnvironmentAndFromTheStartBlock) {
    // PATH is taken only in the child, so the parent keeps it. Step 5 checks that the start-up
    // block shown by /proc/self/environ no longer holds "PATH=value"; steps 6 and 7 check that a
    // second take fails and empties the value.
    EXPECT_EQ(in_child([] {
                  const char* before = std::getenv("PATH");
                  if (!before || !*before) return 1;
                  const std::string expected = before;
                  velmora::secure_string value;
                  if (!velmora::win::take_environment_variable("PATH", value)) return 2;
                  if (std::string(value.begin(), value.end()) != expected) return 3;
                  if (std::getenv("PATH")) return 4;
                  const std::string shown = velmora::test::read_file("/proc/self/environ");
                  if (shown.find("PATH=" + expected) != std::string::npos) return 5;
                  if (velmora::win::take_environment_variable("PATH", value)) return 6;
                  if (!value.empty()) return 7;
                  return 0;
              }),
              0);
}

TEST(ChildEnvironment, TheSessionAndWhatTheCallerNames) {
    ASSERT_EQ(::setenv("VELMORA_T_SECRET", "s3cret", 1), 0);
    ASSERT_EQ(::setenv("VELMORA_T_KEEP_ONE", "1", 1), 0);
    ASSERT_EQ(::setenv("VELMORA_T_KEEPER", "2", 1), 0);
    ASSERT_EQ(::setenv("LC_TIME", "C", 1), 0);
    const auto has = [](const std::vector<std::string>& env, const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    const auto session = velmora::win::child_environment();
    EXPECT_TRUE(has(session, std::string("PATH=") + std::getenv("PATH")));
    EXPECT_TRUE(has(session, "LC_TIME=C"));
    EXPECT_FALSE(has(session, "VELMORA_T_SECRET=s3cret"));
    EXPECT_FALSE(has(session, "VELMORA_T_KEEP_ONE=1"));
    // "VELMORA_T_KEEP_*" matches names starting with "VELMORA_T_KEEP_", which excludes
    // VELMORA_T_KEEPER. "VELMORA_T" must match a name whole, so VELMORA_T_SECRET stays out.
    // LC_TIME passes through the session pattern "LC_*".
    const auto named = velmora::win::child_environment({"VELMORA_T_KEEP_*", "VELMORA_T"});
    EXPECT_TRUE(has(named, "VELMORA_T_KEEP_ONE=1"));
    EXPECT_FALSE(has(named, "VELMORA_T_KEEPER=2")) << "a prefix is matched as given";
    EXPECT_FALSE(has(named, "VELMORA_T_SECRET=s3cret")) << "a name is matched whole";
    ::unsetenv("VELMORA_T_SECRET");
    ::unsetenv("VELMORA_T_KEEP_ONE");
    ::unsetenv("VELMORA_T_KEEPER");
    ::unsetenv("LC_TIME");
}

}  // namespace velmora_take_tests
