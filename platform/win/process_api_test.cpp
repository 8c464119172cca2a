// The process calls against Windows' documented behaviour: the command-line quoting
// rules both ways, the snapshot of the user's own processes with the session's
// desktop shell, and a started program's exit code and arguments.
#include "platform/win/process_api.h"
#include "base/codecs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>

#include "platform/win/file_api.h"
#include "platform/win/last_error.h"
#include "base/winerror.h"
#include "testsupport/test_support.h"

namespace {

using velmora::test::temp_dir;
using velmora::win::quote_command_line_argument;
using velmora::win::split_command_line;

// Sets an environment variable for the scope and puts the old value back.
class scoped_env {
  public:
    scoped_env(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~scoped_env() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(CommandLine, QuotedValuesComeBackUnchanged) {
    const std::vector<std::string> values = {
        "",          "plain", "two words", "say \"hi\"", "trailing\\", "\\\\server\\share\\",
        "back\\\"q", "\"",    "\\",        "tab\there",  "a\\\\\"b",   "{GUID} \"x\" \\\" y",
    };
    std::string line = quote_command_line_argument("/opt/velmora/vaultlink");
    for (const std::string& v : values) line += " " + quote_command_line_argument(v);
    std::vector<std::string> args;
    ASSERT_TRUE(split_command_line(line, args));
    ASSERT_EQ(args.size(), values.size() + 1);
    EXPECT_EQ(args[0], "/opt/velmora/vaultlink");
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(args[i + 1], values[i]) << line;
}

TEST(CommandLine, SplitsAsTheWindowsParserDoes) {
    struct row {
        const char* line;
        std::vector<std::string> args;
    } rows[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" -c", {"C:\\Program Files\\x.exe", "-c"}},
        {"p a\\\\b \"c d\"", {"p", "a\\\\b", "c d"}},
        {"p \"a\\\"b\"", {"p", "a\"b"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"\"", {"p", ""}},
        {"p ab\"c d\"e", {"p", "abc de"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<std::string> args;
        ASSERT_TRUE(split_command_line(r.line, args));
        EXPECT_EQ(args, r.args);
    }
    std::vector<std::string> args;
    EXPECT_FALSE(split_command_line("", args));
    EXPECT_FALSE(split_command_line("\"\" x", args));
}

std::vector<std::u16string> snapshot_names(std::vector<DWORD>* pids = nullptr) {
    std::vector<std::u16string> names;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
        names.push_back(e.szExeFile);
        if (pids) pids->push_back(e.th32ProcessID);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(CloseHandle(snap));
    return names;
}

TEST(ProcessSnapshot, TheSessionShellComesFirstOnlyInALogonSession) {
    temp_dir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    std::vector<DWORD> pids;
    {
        scoped_env env("XDG_RUNTIME_DIR", runtime.path().c_str());
        std::vector<std::u16string> names = snapshot_names(&pids);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names[0], u"explorer.exe");
        EXPECT_EQ(pids[0], static_cast<DWORD>(::getpid()));
        // The test program itself is listed under its own image name.
        std::u16string self = velmora::utf8_to_utf16(
            std::filesystem::read_symlink("/proc/self/exe").filename().string());
        EXPECT_NE(std::find(names.begin() + 1, names.end(), self), names.end());
    }
    scoped_env none("XDG_RUNTIME_DIR", nullptr);
    std::vector<std::u16string> names = snapshot_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), u"explorer.exe"), names.end());
}

TEST(ProcessSnapshot, RefusesWhatWindowsRefuses) {
    EXPECT_EQ(CreateToolhelp32Snapshot(0x8, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{};
    e.dwSize = 4;
    EXPECT_FALSE(Process32FirstW(snap, &e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(snap);
    EXPECT_FALSE(Process32FirstW(snap, &e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(snap));
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

class StartedProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(::getpid()));
        ASSERT_NE(self, nullptr);
        ASSERT_TRUE(OpenProcessToken(self, TOKEN_ALL_ACCESS, &token_));
        CloseHandle(self);
        program_ = dir_ / "helper";
        velmora::test::write_file(
            program_,
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0.args\"\n"
            "[ -n \"$HELPER_SLEEP\" ] && sleep \"$HELPER_SLEEP\"\nexit 7\n");
        ::chmod(program_.c_str(), 0700);
    }
    void TearDown() override { CloseHandle(token_); }

    BOOL start(const std::filesystem::path& program, std::string command_line,
               PROCESS_INFORMATION& pi) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        char desktop[] = "winsta0\\default";
        si.lpDesktop = desktop;
        return CreateProcessAsUserA(token_, program.c_str(), command_line.data(), nullptr, nullptr,
                                    FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi);
    }

    temp_dir dir_;
    std::filesystem::path program_;
    HANDLE token_ = nullptr;
};

TEST_F(StartedProgram, GetsEachValueAsOneArgumentAndGivesItsExitCode) {
    std::string line = quote_command_line_argument(program_.string()) + " " +
                       quote_command_line_argument("-c") + " " +
                       quote_command_line_argument("my \"box\" \\x\\") + " " +
                       quote_command_line_argument("$(touch pwned); `id`");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(start(program_, line, pi)) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(pi.hProcess));
    EXPECT_TRUE(CloseHandle(pi.hThread));
    EXPECT_EQ(velmora::test::read_file(program_.string() + ".args"),
              "[-c]\n[my \"box\" \\x\\]\n[$(touch pwned); `id`]\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(StartedProgram, WaitersAgreeAndATimeOutLeavesItRunning) {
    scoped_env slow("HELPER_SLEEP", "1");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(start(program_, quote_command_line_argument(program_.string()), pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    auto other =
        std::async(std::launch::async, [&] { return WaitForSingleObject(pi.hProcess, INFINITE); });
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(other.get(), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST_F(StartedProgram, StartFailuresGiveTheWindowsCodes) {
    velmora::test::write_file(dir_ / "not_executable", "#!/bin/sh\n");
    ::chmod((dir_ / "not_executable").c_str(), 0600);
    struct row {
        const char* name;
        std::filesystem::path program;
        DWORD code;
    } rows[] = {
        {"missing", dir_ / "vaultlink", ERROR_FILE_NOT_FOUND},
        {"not executable", dir_ / "not_executable", ERROR_ACCESS_DENIED},
        {"a folder", dir_.path(), ERROR_ACCESS_DENIED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        PROCESS_INFORMATION pi{};
        EXPECT_FALSE(start(r.program, quote_command_line_argument(r.program.string()), pi));
        EXPECT_EQ(GetLastError(), r.code);
    }
    PROCESS_INFORMATION pi{};
    STARTUPINFOA si{};
    si.cb = 68;
    std::string line = "x";
    EXPECT_FALSE(CreateProcessAsUserA(token_, program_.c_str(), line.data(), nullptr, nullptr,
                                      FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CreateProcessAsUserA(nullptr, program_.c_str(), line.data(), nullptr, nullptr,
                                      FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
