// The process calls against Windows' documented behaviour: the snapshot of the user's
// own processes with the session's desktop shell, and a started program's exit code,
// arguments (quoted by command_line.h), descriptors (its standard streams only) and
// environment.
#include "platform/win/process_api.h"
#include "base/codecs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>

#include "platform/win/command_line.h"
#include "platform/win/environment.h"
#include "platform/win/file_api.h"
#include "platform/win/last_error.h"
#include "base/winerror.h"
#include "testsupport/test_support.h"

namespace {

using velmora::test::temp_dir;
using velmora::win::quote_command_line_argument;

using velmora::test::scoped_env;

// Walks a snapshot with Process32FirstW and then Process32NextW until one returns FALSE,
// collecting image names and, when `pids` is given, process IDs in the same order, so index i of
// both lists describes one entry.
std::vector<std::u16string> snapshot_names(std::vector<DWORD>* pids = nullptr) {
    std::vector<std::u16string> names;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e{};
    // The full size must be set before the first call; a smaller value such as 4 is refused with
    // 87, as RefusesWhatWindowsRefuses checks.
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
        names.push_back(e.szExeFile);
        if (pids) pids->push_back(e.th32ProcessID);
    }
    // The loop stops on any FALSE, so the last error tells the normal end of the list (18) from a
    // failure partway through it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(CloseHandle(snap));
    return names;
}

TEST(ProcessSnapshot, TheSessionShellComesFirstOnlyInALogonSession) {
    // The runtime folder is made private to the user, like the per-session folder a login manager
    // creates, so that pointing XDG_RUNTIME_DIR at it makes the snapshot see a logon session.
    temp_dir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    std::vector<DWORD> pids;
    {
        scoped_env env("XDG_RUNTIME_DIR", runtime.path().c_str());
        std::vector<std::u16string> names = snapshot_names(&pids);
        ASSERT_FALSE(names.empty());
        // In a session the shell entry comes first, and its ID is the test process itself.
        EXPECT_EQ(names[0], u"explorer.exe");
        EXPECT_EQ(pids[0], static_cast<DWORD>(::getpid()));
        // The test program itself is listed under its own image name.
        std::u16string self = velmora::utf8_to_utf16(
            std::filesystem::read_symlink("/proc/self/exe").filename().string());
        // The search starts after the shell entry, which is also this process, so the program must
        // appear a second time under its own image name.
        EXPECT_NE(std::find(names.begin() + 1, names.end(), self), names.end());
    }
    // Without XDG_RUNTIME_DIR there is no session, so no entry anywhere in the list is named
    // explorer.exe.
    scoped_env none("XDG_RUNTIME_DIR", nullptr);
    std::vector<std::u16string> names = snapshot_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), u"explorer.exe"), names.end());
}

TEST(ProcessSnapshot, RefusesWhatWindowsRefuses) {
    // Any flag other than TH32CS_SNAPPROCESS is refused with 87.
    EXPECT_EQ(CreateToolhelp32Snapshot(0x8, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{};
    e.dwSize = 4;
    EXPECT_FALSE(Process32FirstW(snap, &e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Once closed, the handle is no longer a snapshot, so the walk fails with 6 and a second
    // CloseHandle fails too.
    CloseHandle(snap);
    EXPECT_FALSE(Process32FirstW(snap, &e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(snap));
    // ID 0 names no process of the user, so the result is null with 87.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Each test gets a token for its own user and a helper script. The script writes each argument in
// brackets, one per line, to "<script>.args", sleeps HELPER_SLEEP seconds when that variable is
// set, and exits with 7, which differs from 0 and from 1067.
class StartedProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // The token comes from the test's own process, since only the caller's own user can be
        // started.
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

    // The desktop is passed as a writable local array because lpDesktop is a non-const LPSTR. The
    // command line is taken by value so `.data()` gives the writable buffer that
    // CreateProcessAsUserA requires.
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
    // The program path is the first value, so the script sees the rest as $1 onward. The third
    // value holds inner quotes and a trailing backslash, which Windows quoting must keep intact
    // before the closing quote. The fourth holds shell syntax.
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
    // Each value comes back unchanged as exactly one argument.
    EXPECT_EQ(velmora::test::read_file(program_.string() + ".args"),
              "[-c]\n[my \"box\" \\x\\]\n[$(touch pwned); `id`]\n");
    // The program runs in the caller's folder, so a missing "pwned" file there shows that no shell
    // evaluated the argument.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(StartedProgram, WaitersAgreeAndATimeOutLeavesItRunning) {
    // With a null environment the program inherits the caller's, so it sleeps for one second.
    scoped_env slow("HELPER_SLEEP", "1");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(start(program_, quote_command_line_argument(program_.string()), pi));
    // A 10 ms wait ends before the one-second sleep does, and the process is left running.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // A second thread waits at the same time; both waits must see the end of the same process.
    auto other =
        std::async(std::launch::async, [&] { return WaitForSingleObject(pi.hProcess, INFINITE); });
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(other.get(), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

// The descriptors a program holds, as /proc shows them: "N -> target" lines.
std::vector<std::string> descriptor_lines(const std::string& listing) {
    // Only lines containing " -> " are kept, so the "total" header is skipped. Each kept line is
    // cut at the last space before the arrow, so "... 3 -> /dev/null" becomes "3 -> /dev/null". A
    // final line without a newline ends at the listing's size.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos) {
            size_t name = line.rfind(' ', arrow - 1);
            out.push_back(line.substr(name + 1));
        }
        start = end + 1;
    }
    return out;
}

// Whatever the caller holds open, close-on-exec or not (a listening socket, a file),
// the program gets only its standard streams: by default the caller's, with
// STARTF_USESTDHANDLES the handles given. An environment block is all it sees.
TEST_F(StartedProgram, GetsOnlyItsStandardStreamsAndTheEnvironmentGiven) {
    // This socket and the file opened below lack close-on-exec, so only the starting code can keep
    // them out of the program.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // not close-on-exec
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(listener, &st), 0);
    const std::string socket_target = "socket:[" + std::to_string(st.st_ino) + "]";
    const std::string held_path = (dir_ / "held").string();
    const int held = ::open(held_path.c_str(), O_RDWR | O_CREAT, 0600);  // nor this
    ASSERT_GE(held, 0);

    const auto lister = dir_ / "lister";
    // The lister records its own descriptors and environment. When READ_INPUT is set, it also
    // copies its standard input to "<lister>.input".
    velmora::test::write_file(lister,
                              "#!/bin/sh\nls -l /proc/$$/fd > \"$0.fds\"\nenv > \"$0.env\"\n"
                              "[ -n \"$READ_INPUT\" ] && cat > \"$0.input\"\nexit 0\n");
    ::chmod(lister.c_str(), 0700);
    const std::string line = quote_command_line_argument(lister.string());

    // The first row uses the caller's streams and environment. The second uses a pipe for input, a
    // file for output, no error handle, and its own environment block.
    struct row {
        const char* name;
        bool std_handles;
    } rows[] = {{"the caller's streams", false}, {"a pipe and a file", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Removes any input file left by an earlier run so it cannot satisfy the check at the end.
        std::filesystem::remove(lister.string() + ".input");
        STARTUPINFOA si{};
        si.cb = sizeof si;
        HANDLE input_read = nullptr, input_write = nullptr, output = nullptr;
        const std::u16string out_name = velmora::utf8_to_utf16((dir_ / "out").string());
        std::string environment;
        if (r.std_handles) {
            ASSERT_TRUE(CreatePipe(&input_read, &input_write, nullptr, 0));
            output = CreateFileW(out_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(output, INVALID_HANDLE_VALUE);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = input_read;
            si.hStdOutput = output;
            // The block replaces the whole environment, so PATH is given for the script's ls, env
            // and cat.
            static const char block[] = "READ_INPUT=1\0ONLY=this\0PATH=/usr/bin:/bin\0";
            environment.assign(block, sizeof block);  // the literal's own zero ends the block
        }
        std::string command = line;
        PROCESS_INFORMATION pi{};
        // inherit_handles must match the use of STARTF_USESTDHANDLES; a mismatch in either
        // direction is refused with 87.
        ASSERT_TRUE(CreateProcessAsUserA(
            token_, lister.c_str(), command.data(), nullptr, nullptr, r.std_handles,
            NORMAL_PRIORITY_CLASS, r.std_handles ? environment.data() : nullptr, nullptr, &si, &pi))
            << GetLastError();
        if (r.std_handles) {
            // The caller's read end is no longer needed. Closing the write end after writing gives
            // cat end-of-file; without it, the wait below would never return.
            CloseHandle(input_read);
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(input_write, "given\n", 6, &written, nullptr));
            CloseHandle(input_write);
        }
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
        // Starting at 99 keeps a call that leaves `code` untouched from passing as 0.
        DWORD code = 99;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, 0u);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        if (output) CloseHandle(output);

        const std::string listing = velmora::test::read_file(lister.string() + ".fds");
        for (const std::string& fd : descriptor_lines(listing)) {
            EXPECT_EQ(fd.find("socket:"), std::string::npos) << listing;
            EXPECT_EQ(fd.find(held_path), std::string::npos) << listing;
        }
        const std::string env = velmora::test::read_file(lister.string() + ".env");
        if (r.std_handles) {
            EXPECT_EQ(velmora::test::read_file(lister.string() + ".input"), "given\n");
            // The shell keeps the streams it was given on descriptors of its own while
            // it redirects, so they are looked for by target.
            EXPECT_NE(listing.find(" -> pipe:["), std::string::npos) << listing;
            EXPECT_NE(listing.find(" -> " + (dir_ / "out").string() + "\n"), std::string::npos)
                << listing;
            // The null hStdError reaches the program as /dev/null.
            EXPECT_NE(listing.find(" -> /dev/null\n"), std::string::npos) << listing;
            EXPECT_NE(env.find("ONLY=this\n"), std::string::npos) << env;
            // The absence of HOME shows the block replaced the caller's environment instead of
            // adding to it.
            EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
        } else {
            // With a null environment the caller's own variables, HOME among them, reach the
            // program.
            EXPECT_NE(env.find("HOME="), std::string::npos) << env;
        }
    }
    ::close(held);
    ::close(listener);
}

TEST_F(StartedProgram, StandardHandlesFollowTheWindowsRules) {
    std::string command = quote_command_line_argument(program_.string());
    PROCESS_INFORMATION pi{};
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    // Standard handles need bInheritHandles, and bInheritHandles passes nothing else.
    EXPECT_FALSE(CreateProcessAsUserA(token_, program_.c_str(), command.data(), nullptr, nullptr,
                                      FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Passing TRUE without the flag is refused as well.
    si.dwFlags = 0;
    EXPECT_FALSE(CreateProcessAsUserA(token_, program_.c_str(), command.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = token_;  // not a file or a pipe
    EXPECT_FALSE(CreateProcessAsUserA(token_, program_.c_str(), command.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A missing program gives 2. A file without execute permission and a folder both give 5.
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
    // A null token is refused with 6.
    EXPECT_FALSE(CreateProcessAsUserA(nullptr, program_.c_str(), line.data(), nullptr, nullptr,
                                      FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
