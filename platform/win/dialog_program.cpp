// Starting dialog programs; see dialog_program.h.
#include "platform/win/dialog_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/win/environment.h"
#include "base/secure_buffer.h"

namespace velmora::win {
namespace {

// Both checks are needed: stat alone would accept a file without execute permission, and access
// alone would accept a directory.
bool executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The pointers point into the strings of `argv`, so the result is only usable while `argv` lives
// unchanged. The trailing null is the terminator execve-style calls expect.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// A dialog program reaches the person through the session's variables; it gets those
// and nothing of ours (no setting, no descriptor beyond its standard streams).
struct dialog_environment {
    // `text` is declared before `envp` and is therefore built first; `envp` points into these
    // strings.
    std::vector<std::string> text = child_environment();
    std::vector<char*> envp = c_argv(text);
};

// Starts the dialog program with `in` as its standard input (-1: /dev/null) and
// `out` as its standard output; its errors go to /dev/null. Answers posix_spawn's
// code (0 with `pid` set).
int spawn_dialog(const std::string& path, const std::vector<std::string>& argv, int in, int out,
                 pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in < 0)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Closing every descriptor from 3 up in the child leaves it only the three standard streams
    // set up above.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto args = c_argv(argv);
    dialog_environment env;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), env.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Polls for about one second (100 tries, 10 ms apart) for the program to end by itself. After that
// it kills the program and waits for it, answering -1 because no exit status exists.
int reap(pid_t pid) {
    // Give the program a moment to end on its own after its input closed.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A program ended by a signal has no exit status, so it also answers -1.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace

bool find_program(const std::string& name, std::string& path) {
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) {
        if (!executable(name)) return false;
        path = name;
        return true;
    }
    const char* env = std::getenv("PATH");
    // Without PATH, a fixed list of three directories is searched in order.
    std::string dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Using `<=` lets the loop handle the last entry, and an empty entry (as in "/a::/b", which
    // yields "/a", "", "/b") is skipped.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && executable(dir + "/" + name)) {
            path = dir + "/" + name;
            return true;
        }
        start = end + 1;
    }
    return false;
}

program_channel::~program_channel() { finish(); }

bool program_channel::start(const std::string& path, const std::vector<std::string>& argv) {
    int sv[2];
    // The child's end serves as both its standard input and output. CLOEXEC keeps both ends out of
    // the child except where dup2 places them on 0 and 1.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid_t pid = -1;
    int rc = spawn_dialog(path, argv, sv[1], sv[1], pid);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        return false;
    }
    fd_ = sv[0];
    pid_ = pid;
    return true;
}

bool program_channel::write_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE failure instead of a SIGPIPE, and the
        // loop resends whatever a short send left behind.
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool program_channel::read_line(std::string& line, int timeout_ms, size_t max_len) {
    // The deadline is fixed once, so retries after EINTR or after a partial chunk do not extend
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A complete line already buffered is answered without touching the socket. Bytes after
        // the newline stay buffered for the next call.
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line.assign(buffer_, 0, nl);
            // The line may hold a secret (a PIN in a D line): wipe it from the buffer.
            wipe_memory(buffer_.data(), nl + 1);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        // With no newline yet, more than `max_len` buffered bytes ends the read as a failure.
        if (buffer_.size() > max_len) return false;
        int wait = -1;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait = static_cast<int>(left.count());
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char chunk[1024];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        wipe_memory(chunk, sizeof chunk);
    }
}

// Can be called again: `fd_` and `pid_` are reset, so the destructor after an explicit finish only
// clears an empty buffer and answers -1.
int program_channel::finish() {
    wipe_memory(buffer_.data(), buffer_.size());
    buffer_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    int status = -1;
    if (pid_ > 0) {
        status = reap(pid_);
        pid_ = -1;
    }
    return status;
}

int run_program(const std::string& path, const std::vector<std::string>& argv, std::string& output,
                size_t max_output) {
    output.clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = -1;
    int rc = spawn_dialog(path, argv, -1, fds[1], pid);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Reading goes on until end of stream even after the cap is reached, so the child is never
        // left blocked on a full pipe.
        if (n <= 0) break;
        if (output.size() < max_output)
            output.append(chunk, std::min(static_cast<size_t>(n), max_output - output.size()));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velmora::win
