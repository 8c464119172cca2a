// The single-instance lock, the hidden window with its message loop, and the start
// sequence of the process shell across two real processes: a second start finds the
// first one's window, brings it forward and exits at once; SIGTERM closes the window
// and the first process ends with exit code 0.
#include "platform/win/window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/last_error.h"
#include "platform/win/module_path.h"
#include "platform/win/single_instance.h"
#include "base/winerror.h"
#include "testsupport/test_support.h"

// Used by start_child to copy this process's environment into each child it spawns.
extern char** environ;

namespace {

using velmora::test::temp_dir;

// The messages each test window saw, in order.
thread_local std::vector<UINT>* t_seen = nullptr;

// The test window procedure records every message except WM_NULL into t_seen when a test has set
// it. WM_DESTROY posts a quit with code 0, so GetMessageW then returns false and the loop's
// msg.wParam is 0. WM_PAINT is answered without painting. Everything else goes to DefWindowProcW,
// and the close test's recorded sequence shows that this turns WM_CLOSE into WM_DESTROY.
LRESULT CALLBACK_like_shell(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (t_seen && message != WM_NULL) t_seen->push_back(message);
    switch (message) {
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_PAINT:
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

// The RegisterClassExW result is ignored, so registering a name that already exists fails
// silently.
void register_class(const char16_t* name) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = CALLBACK_like_shell;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(IDC_ARROW));
    // The brush is a system colour index plus one, the form a class background may take.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(COLOR_WINDOW + 1));
    wc.lpszClassName = name;
    RegisterClassExW(&wc);
}

// The start sequence of the shell: lock, or find the first instance and bring it
// forward; window; message loop. Returns the exit code.
int shell_main(const char16_t* name) {
    // The lock is tested through GetLastError rather than the handle. A taken name returns null
    // with ERROR_ALREADY_EXISTS, so a second start never reaches the release below.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        HWND other = FindWindowW(name, name);
        // The second start's exit code is SetForegroundWindow's result. It is 1 when the first
        // window was found and brought forward, and 0 when FindWindowW gave null.
        return SetForegroundWindow(other);
    }
    register_class(name);
    // The window is centred. For a 1920 by 1080 screen this gives x = (1920 - 480) / 2 = 720 and y
    // = (1080 - 320) / 2 = 380, the position the close test uses.
    int x = (GetSystemMetrics(SM_CXSCREEN) - 480) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - 320) / 2;
    // The title equals the class name, so a later start's FindWindowW(name, name) matches this
    // window. Style 0 leaves it hidden.
    CreateWindowExW(WS_EX_TOPMOST, name, name, 0, x, y, 480, 320, nullptr, nullptr,
                    GetModuleHandleW(nullptr), nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // The lock is held for the whole message loop and is released only after WM_QUIT ends it.
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return static_cast<int>(msg.wParam);
}

// Run as a child process by the tests below (skipped when run on its own).
TEST(ShellChild, Run) {
    // start_child sets this variable. Without it the test is an ordinary run and skips.
    const char* role = std::getenv("VELMORA_TEST_SHELL_NAME");
    if (!role) GTEST_SKIP() << "child process of the two-process tests";
    // Each byte becomes one UTF-16 unit, which suits the ASCII names passed here.
    std::u16string name(role, role + std::strlen(role));
    std::fflush(stdout);
    // _exit skips stdio flushing and gtest's own exit, so stdout is flushed first and the process
    // code is exactly shell_main's result.
    _exit(shell_main(name.c_str()));
}

// Starts this test program as a second process running ShellChild.Run.
pid_t start_child(const std::string& runtime, const std::string& name) {
    std::filesystem::path self;
    // A nonzero result from program_path is taken as failure and yields -1.
    if (velmora::win::program_path(self)) return -1;
    std::vector<std::string> env_text = {"VELMORA_TEST_SHELL_NAME=" + name,
                                         "XDG_RUNTIME_DIR=" + runtime};
    // The two variables go first and any inherited copies are dropped, so the child sees only this
    // test's values. The counts 16 and 24 are the prefix lengths including '='.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 &&
            std::strncmp(*e, "VELMORA_TEST_SHELL_NAME=", 24) != 0)
            env_text.emplace_back(*e);
    // envp points into env_text's strings, which must outlive the posix_spawn call.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = self.string(), filter = "--gtest_filter=ShellChild.Run";
    char* argv[] = {arg0.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes to /dev/null, which keeps its gtest output out of this run.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn reports failure by its return value, not errno.
    if (posix_spawn(&pid, arg0.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child to end (up to `seconds`); its exit status, -1 for a timeout,
// or 128 + signal.
int wait_child(pid_t pid, int seconds) {
    // The loop polls every 50 ms, seconds * 20 times. For example, 20 seconds gives 400 polls.
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // A child killed by SIGTERM (15) reports 143, which is kept apart from 0, 1 and the -1
        // timeout.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Polls often, so that a signal sent on return meets the child as soon after the
// window appeared as it can.
bool wait_for_file(const std::filesystem::path& p, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

class WindowTest : public ::testing::Test {
  protected:
    // XDG_RUNTIME_DIR points at the temporary folder for the test, so lock files and window
    // sockets land there. TearDown restores the old value, or unsets the variable if there was
    // none.
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    temp_dir runtime_;
    std::optional<std::string> saved_;
};

TEST_F(WindowTest, MutexIsExclusivePerNameAndReleasedByClose) {
    // Presetting the error to 99 proves that a successful CreateMutexW sets ERROR_SUCCESS itself.
    SetLastError(99);
    HANDLE first = CreateMutexW(nullptr, TRUE, u"velmora_t_mutex");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(runtime_ / "velmora_t_mutex.lock"));

    // A taken name is refused even inside the same process.
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, u"velmora_t_mutex"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE other = CreateMutexW(nullptr, TRUE, u"velmora_t_other");
    EXPECT_NE(other, nullptr) << "names are independent";

    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_TRUE(CloseHandle(first));
    // Once closed, the handle no longer releases.
    EXPECT_FALSE(ReleaseMutex(first));
    HANDLE again = CreateMutexW(nullptr, TRUE, u"velmora_t_mutex");
    EXPECT_NE(again, nullptr) << "a lock file left behind is locked again";
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(again);
    CloseHandle(other);
}

TEST_F(WindowTest, MutexNamesThatAreNotFileNamesAreRefused) {
    // The refused names are empty, dot-led, containing a separator or containing a space. Below,
    // null and a 201-character name are refused too.
    for (const char16_t* bad : {u"", u".hidden", u"a/b", u"..", u"a\\b", u"with space"}) {
        SetLastError(0);
        EXPECT_EQ(CreateMutexW(nullptr, TRUE, bad), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    std::u16string long_name(201, u'a');
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, long_name.c_str()), nullptr);
}

TEST_F(WindowTest, CloseRunsDestroyAndEndsTheLoopWithCodeZero) {
    register_class(u"velmora_t_close");
    std::vector<UINT> seen;
    t_seen = &seen;
    HWND w = CreateWindowExW(WS_EX_TOPMOST, u"velmora_t_close", u"title", 0, 720, 380, 480, 320,
                             nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    RECT r{};
    ASSERT_TRUE(GetWindowRect(w, &r));
    EXPECT_EQ(r.right - r.left, 480);
    EXPECT_EQ(r.bottom - r.top, 320);
    EXPECT_EQ(velmora::win::window_ex_style(w), WS_EX_TOPMOST);
    EXPECT_FALSE(IsWindowVisible(w));
    // FindWindowW reaches the window through its published socket, and class names match
    // regardless of case.
    EXPECT_EQ(FindWindowW(u"VELMORA_T_CLOSE", u"title"), w) << "class names ignore case";
    EXPECT_TRUE(std::filesystem::exists(runtime_ / "velmora_t_close.window"));

    // Closing from another thread, as a signal or a second process would.
    std::thread([w] { PostMessageW(w, WM_CLOSE, 0, 0); }).join();
    MSG msg{};
    int dispatched = 0;
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        DispatchMessageW(&msg);
        ++dispatched;
    }
    t_seen = nullptr;
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 0u);
    // Only WM_CLOSE is dispatched from the queue. WM_DESTROY and WM_NCDESTROY arrive inside that
    // dispatch, and WM_QUIT ends the loop without being dispatched.
    EXPECT_EQ(dispatched, 1);
    EXPECT_EQ(seen,
              (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(PostMessageW(w, WM_CLOSE, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(std::filesystem::exists(runtime_ / "velmora_t_close.window"))
        << "socket withdrawn";
    EXPECT_EQ(FindWindowW(u"velmora_t_close", nullptr), nullptr);
}

TEST_F(WindowTest, UnknownClassAndBadClassRecords) {
    SetLastError(0);
    EXPECT_EQ(CreateWindowExW(0, u"velmora_t_none", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                              nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    WNDCLASSEXW wc{};
    // A size of 12 is refused with ERROR_INVALID_PARAMETER, and registering the same class twice
    // fails the second time.
    wc.cbSize = 12;
    wc.lpfnWndProc = CALLBACK_like_shell;
    wc.lpszClassName = u"velmora_t_bad";
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    wc.cbSize = 48;  // the 32-bit size the shell states
    EXPECT_NE(RegisterClassExW(&wc), 0);
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
}

TEST_F(WindowTest, SecondStartBringsTheFirstForwardAndExits) {
    // This process is the first instance; a second process runs the start sequence.
    const char16_t* name = u"velmora_t_shell";
    // This process takes the lock and makes the window, playing the first instance. The child then
    // finds the lock taken and brings this window forward.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
    ASSERT_NE(mutex, nullptr);
    register_class(name);
    std::vector<UINT> seen;
    t_seen = &seen;
    HWND w = CreateWindowExW(WS_EX_TOPMOST, name, name, 0, 0, 0, 480, 320, nullptr, nullptr,
                             nullptr, nullptr);
    ASSERT_NE(w, nullptr);

    pid_t second = start_child(runtime_.path().string(), "velmora_t_shell");
    ASSERT_GT(second, 0);
    std::atomic<int> second_status{-2};
    // After the child ends or times out, the waiter closes the window, so the loop below always
    // ends. The initial -2 shows whether wait_child ever returned.
    std::thread waiter([&] {
        second_status = wait_child(second, 20);
        PostMessageW(w, WM_CLOSE, 0, 0);
    });
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
    waiter.join();
    t_seen = nullptr;
    EXPECT_EQ(second_status.load(), 1) << "the second start returns SetForegroundWindow's TRUE";
    // The child's SetForegroundWindow arrives as a WM_ACTIVATE dispatched by this loop.
    EXPECT_NE(std::find(seen.begin(), seen.end(), WM_ACTIVATE), seen.end())
        << "the first was brought forward";
    CloseHandle(mutex);
}

TEST_F(WindowTest, TwoProcessesOneInstanceAndSigtermEndsWithZero) {
    const std::string name = "velmora_t_two";
    pid_t first = start_child(runtime_.path().string(), name);
    ASSERT_GT(first, 0);
    // The second start is held back until the first has published its window. Before that point,
    // FindWindowW would give null and the second would exit with 0.
    ASSERT_TRUE(wait_for_file(runtime_ / (name + ".window"), 20));

    pid_t second = start_child(runtime_.path().string(), name);
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_child(second, 20), 1) << "second start exits at once with TRUE";
    // waitpid with WNOHANG returns 0 while the first child is still running.
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first keeps running";

    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(wait_child(first, 20), 0) << "SIGTERM closes the window; the loop returns 0";
    // After a signal closes the window, its socket is gone.
    EXPECT_FALSE(std::filesystem::exists(runtime_ / (name + ".window")));

    // With the first gone, a new start is the first instance again.
    pid_t third = start_child(runtime_.path().string(), name);
    ASSERT_TRUE(wait_for_file(runtime_ / (name + ".window"), 20));
    ASSERT_EQ(kill(third, SIGINT), 0);
    EXPECT_EQ(wait_child(third, 20), 0) << "SIGINT closes too";
}

TEST_F(WindowTest, FindWindowWithoutAnyWindow) {
    SetLastError(0);
    EXPECT_EQ(FindWindowW(u"velmora_t_nobody", nullptr), nullptr);
    // With nothing published, FindWindowW fails with ERROR_FILE_NOT_FOUND, and SetForegroundWindow
    // on null returns false.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SetForegroundWindow(nullptr));
}

}  // namespace
