// Processes over /proc and posix_spawn. A process handle owns the child's exit
// status once it has been reaped, so several waiters and GetExitCodeProcess agree,
// and a process ID is never waited for twice.
#include "platform/win/process_api.h"
#include "base/codecs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/win/command_line.h"
#include "platform/win/file_api.h"
#include "platform/win/kernel_handles.h"
#include "platform/win/last_error.h"
#include "base/winerror.h"

// The caller's own environment, passed to the child when no environment block is given.
extern char** environ;

namespace {

using velmora::win::find_kernel_object_as;
using velmora::win::insert_kernel_object;
using velmora::win::kernel_object;

// One snapshot line: process ID, parent process ID and image name.
struct process_row {
    DWORD pid;
    DWORD parent;
    std::u16string image;
};

// rows is filled once at creation; next is the walking cursor, guarded by mutex because the same
// handle may be walked from several threads.
struct snapshot_object : kernel_object {
    std::vector<process_row> rows;
    size_t next = 0;
    std::mutex mutex;
};

// A process the caller may use: one it started (then `child` is set and the exit
// status is kept here) or one of the snapshot.
struct process_object : kernel_object {
    pid_t pid = 0;
    // Only children are waited for. WaitForSingleObject refuses other handles, and
    // GetExitCodeProcess probes them with kill instead.
    bool child = false;
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool reaping = false;  // one waiter is in waitpid; the others wait for it
    // Set once the status is known and never cleared; exit_code is final from then on.
    bool ended = false;
    // Stays STILL_ACTIVE until the child is reaped, then becomes the exit status or
    // ERROR_PROCESS_ABORTED.
    DWORD exit_code = STILL_ACTIVE;
};

struct thread_object : kernel_object {};

struct token_object : kernel_object {
    // Always getuid() at creation; CreateProcessAsUserA refuses a token with any other uid.
    uid_t uid;
};

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

bool owned_by_caller(const std::filesystem::path& p) {
    struct stat st {};
    // The owner of a /proc/<pid> entry is the process's user, so this check keeps only the
    // caller's own processes.
    return ::stat(p.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// The user has a logon session when the login manager made their private runtime
// folder (owned by the user, mode 0700).
bool has_logon_session() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    // An unset variable and an empty one both count as no session.
    if (!dir || !*dir) return false;
    struct stat st {};
    // (st_mode & 077) == 0 means no group or other permission bits are set: mode 0700 or tighter.
    return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

std::u16string image_of(pid_t pid) {
    std::error_code ec;
    std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    std::string name;
    if (!ec) {
        // For example, a link to /usr/bin/bash gives "bash".
        name = exe.filename().string();
    } else {
        // Without access to the program file (a kernel thread, a process ending): its
        // short name.
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
        if (f) {
            char buf[64] = {};
            // fgets stops at the newline or after 63 bytes; the newline that ends comm is dropped
            // below.
            if (std::fgets(buf, sizeof buf, f)) name = buf;
            std::fclose(f);
            if (!name.empty() && name.back() == '\n') name.pop_back();
        }
    }
    // A name that utf8_to_utf16 rejects gives an empty image instead of failing the whole
    // snapshot.
    try {
        return velmora::utf8_to_utf16(name);
    } catch (...) {
        return u"";
    }
}

DWORD parent_of(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    // Returns 0 when the process is gone or its stat line cannot be parsed.
    if (!f) return 0;
    char buf[512] = {};
    // One byte of buf is left unread, so the zeroed buffer stays terminated for sscanf.
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so the
    // fields are read after its last closing parenthesis.
    std::string_view line(buf, n);
    size_t close = line.rfind(')');
    if (close == std::string_view::npos) return 0;
    unsigned long ppid = 0;
    char state = 0;
    // For "42 (my (app)) S 1 …", the fields after the last ')' give state 'S' and ppid 1.
    if (std::sscanf(buf + close + 1, " %c %lu", &state, &ppid) != 2) return 0;
    return static_cast<DWORD>(ppid);
}

BOOL fill_entry(snapshot_object& snap, PROCESSENTRY32W* entry) {
    // The caller must set dwSize to at least the structure size before the call.
    if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(snap.mutex);
    if (snap.next >= snap.rows.size()) return fail(ERROR_NO_MORE_FILES);
    const process_row& row = snap.rows[snap.next++];
    DWORD size = entry->dwSize;
    // Zeroes every field but keeps the caller's dwSize.
    std::memset(entry, 0, sizeof *entry);
    entry->dwSize = size;
    entry->th32ProcessID = row.pid;
    entry->th32ParentProcessID = row.parent;
    // Threads are not counted; every entry reports one.
    entry->cntThreads = 1;
    // The name is cut to MAX_PATH - 1 units, leaving room for the terminator.
    size_t n = std::min<size_t>(row.image.size(), MAX_PATH - 1);
    std::memcpy(entry->szExeFile, row.image.data(), n * sizeof(WCHAR));
    entry->szExeFile[n] = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Reaps the child once; the other waiters sleep on the condition until it is done.
// `deadline` null: no time limit.
bool wait_for_end(process_object& p, const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        // If another thread is in waitpid, wait on the condition until it finishes. With a
        // deadline, give up on timeout unless the process ended in the meantime.
        if (p.ended) return true;
        if (!p.reaping) break;
        if (deadline) {
            if (p.ended_cv.wait_until(lock, *deadline) == std::cv_status::timeout && !p.ended)
                return false;
        } else {
            p.ended_cv.wait(lock);
        }
    }
    // This thread becomes the reaper and drops the lock, so other waiters and GetExitCodeProcess
    // are not held up during waitpid.
    p.reaping = true;
    lock.unlock();
    int status = 0;
    bool ended = false;
    for (;;) {
        // With a deadline, WNOHANG polls every 5 ms. Without one, waitpid blocks, so it never
        // returns 0, and the deadline is read only when one was given.
        pid_t r = ::waitpid(p.pid, &status, deadline ? WNOHANG : 0);
        if (r == p.pid) {
            ended = true;
            break;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Reaped elsewhere (SIGCHLD ignored): the status is lost.
            status = -1;
            ended = true;
            break;
        }
        // GetExitCodeProcess passes a deadline of "now", which makes this a single poll.
        if (std::chrono::steady_clock::now() >= *deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    lock.lock();
    // reaping is cleared even on timeout, so a later waiter can take over the reaping.
    p.reaping = false;
    if (ended) {
        p.ended = true;
        // A child killed by a signal, or one whose status was lost, gets ERROR_PROCESS_ABORTED.
        if (status >= 0 && WIFEXITED(status))
            p.exit_code = static_cast<DWORD>(WEXITSTATUS(status));
        else
            p.exit_code = ERROR_PROCESS_ABORTED;
    }
    // Wakes every sleeper; each one then sees ended or becomes the next reaper.
    p.ended_cv.notify_all();
    return ended;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    // Only process snapshots are supported; the second argument is ignored.
    if (flags != TH32CS_SNAPPROCESS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto snap = std::make_shared<snapshot_object>();
    const pid_t self = ::getpid();
    // With a logon session, the calling process is listed first under the name "explorer.exe"; it
    // also appears again with its real image from /proc.
    if (has_logon_session())
        snap->rows.push_back({static_cast<DWORD>(self), parent_of(self), u"explorer.exe"});
    DIR* dir = ::opendir("/proc");
    if (!dir) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    while (dirent* d = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(d->d_name, &end, 10);
        // Entries that are not wholly a positive number, such as "self", are skipped.
        if (!end || *end || pid <= 0) continue;
        if (!owned_by_caller(std::filesystem::path("/proc") / d->d_name)) continue;
        snap->rows.push_back({static_cast<DWORD>(pid), parent_of(static_cast<pid_t>(pid)),
                              image_of(static_cast<pid_t>(pid))});
    }
    ::closedir(dir);
    SetLastError(ERROR_SUCCESS);
    return insert_kernel_object(std::move(snap));
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
    auto snap = find_kernel_object_as<snapshot_object>(snapshot);
    if (!snap) return fail(ERROR_INVALID_HANDLE);
    {
        std::lock_guard<std::mutex> lock(snap->mutex);
        // Resetting the cursor lets the same snapshot be walked again from the start.
        snap->next = 0;
    }
    return fill_entry(*snap, entry);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
    auto snap = find_kernel_object_as<snapshot_object>(snapshot);
    if (!snap) return fail(ERROR_INVALID_HANDLE);
    return fill_entry(*snap, entry);
}

HANDLE OpenProcess(DWORD, BOOL, DWORD process_id) {
    std::filesystem::path p = std::filesystem::path("/proc") / std::to_string(process_id);
    struct stat st {};
    // The access and inherit arguments are ignored. The handle is not marked as a child, so
    // WaitForSingleObject refuses it.
    if (process_id == 0 || ::stat(p.c_str(), &st) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (st.st_uid != ::getuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto proc = std::make_shared<process_object>();
    proc->pid = static_cast<pid_t>(process_id);
    SetLastError(ERROR_SUCCESS);
    return insert_kernel_object(std::move(proc));
}

// The token always carries the caller's uid, whichever process handle is given.
BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
    if (!token) return fail(ERROR_INVALID_PARAMETER);
    auto proc = find_kernel_object_as<process_object>(process);
    if (!proc) return fail(ERROR_INVALID_HANDLE);
    auto tok = std::make_shared<token_object>();
    tok->uid = ::getuid();
    *token = insert_kernel_object(std::move(tok));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CreateProcessAsUserA(HANDLE token, LPCSTR application_name, LPSTR command_line,
                          SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*, BOOL inherit_handles,
                          DWORD creation_flags, LPVOID environment, LPCSTR current_directory,
                          STARTUPINFOA* startup_info, PROCESS_INFORMATION* info) {
    auto tok = find_kernel_object_as<token_object>(token);
    if (!tok) return fail(ERROR_INVALID_HANDLE);
    if (tok->uid != ::getuid()) return fail(ERROR_PRIVILEGE_NOT_HELD);
    if (!application_name || !command_line || !startup_info || !info)
        return fail(ERROR_INVALID_PARAMETER);
    if (startup_info->cb != sizeof(STARTUPINFOA)) return fail(ERROR_INVALID_PARAMETER);
    // lpDesktop may be null or "winsta0\\default"; any other desktop is refused.
    if (startup_info->lpDesktop && std::strcmp(startup_info->lpDesktop, "winsta0\\default") != 0)
        return fail(ERROR_INVALID_PARAMETER);
    // Only what the service asks for: its own folder, the normal priority, and handles
    // only as the standard streams.
    const bool std_handles = (startup_info->dwFlags & STARTF_USESTDHANDLES) != 0;
    // STARTF_USESTDHANDLES together with inherit_handles TRUE is accepted, and so are neither. The
    // flag without inheritance, inheritance without the flag, a current folder, or any creation
    // flag other than NORMAL_PRIORITY_CLASS fails.
    if ((startup_info->dwFlags & ~STARTF_USESTDHANDLES) || inherit_handles != std_handles ||
        current_directory || (creation_flags & ~NORMAL_PRIORITY_CLASS))
        return fail(ERROR_INVALID_PARAMETER);
    int std_fds[3] = {-1, -1, -1};
    if (std_handles) {
        const HANDLE given[3] = {startup_info->hStdInput, startup_info->hStdOutput,
                                 startup_info->hStdError};
        // A null or INVALID_HANDLE_VALUE stream keeps -1, and the child later opens /dev/null in
        // its place.
        for (int i = 0; i < 3; ++i)
            if (given[i] && given[i] != INVALID_HANDLE_VALUE &&
                !velmora::win::descriptor_of_handle(given[i], std_fds[i]))
                return fail(ERROR_INVALID_HANDLE);
    }
    std::vector<std::string> env_text;
    if (environment) {
        // The environment block is a sequence of NUL-terminated strings ended by an empty string.
        for (const char* e = static_cast<const char*>(environment); *e; e += std::strlen(e) + 1)
            env_text.emplace_back(e);
    }
    std::vector<char*> envp;
    // envp points into env_text, so env_text must outlive the posix_spawn call.
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args;
    // The child's argv, including argv[0], comes from the command line, not from application_name.
    if (!velmora::win::split_command_line(command_line, args)) return fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    // Checked before spawning so that the Win32 error codes can be chosen; ENOTDIR maps to path
    // not found.
    if (::stat(application_name, &st) != 0)
        return fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    if (!S_ISREG(st.st_mode) || ::access(application_name, X_OK) != 0)
        return fail(ERROR_ACCESS_DENIED);

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child starts with the default signal actions and an empty signal mask,
    // whatever the calling thread blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // No handle inheritance: the standard streams asked for, and every other descriptor
    // closed in the child (a socket accepted by another thread may not be close-on-exec
    // yet).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (std_handles) {
        // For a missing stream, /dev/null is opened read-only for input and write-only for output
        // and error.
        const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
        for (int i = 0; i < 3; ++i) {
            if (std_fds[i] >= 0)
                posix_spawn_file_actions_adddup2(&actions, std_fds[i], i);
            else
                posix_spawn_file_actions_addopen(&actions, i, "/dev/null", modes[i], 0);
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, application_name, &actions, &attr, argv.data(),
                           environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number rather than setting errno.
    if (rc != 0) return fail(rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);

    auto proc = std::make_shared<process_object>();
    proc->pid = pid;
    proc->child = true;
    info->hProcess = insert_kernel_object(std::move(proc));
    // The thread handle is an empty object, and the thread ID repeats the process ID.
    info->hThread = insert_kernel_object(std::make_shared<thread_object>());
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto proc = find_kernel_object_as<process_object>(handle);
    if (!proc || !proc->child) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Without a time limit, wait_for_end returns only once the process has ended, or its status is
    // known to be lost.
    if (milliseconds == INFINITE) return wait_for_end(*proc, nullptr) ? WAIT_OBJECT_0 : WAIT_FAILED;
    // A wait of 0 ms polls once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return wait_for_end(*proc, &deadline) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
    if (!exit_code) return fail(ERROR_INVALID_PARAMETER);
    auto proc = find_kernel_object_as<process_object>(process);
    if (!proc) return fail(ERROR_INVALID_HANDLE);
    if (proc->child) {
        auto now = std::chrono::steady_clock::now();
        // A single non-blocking poll: a child that has ended is reaped here and its code read;
        // otherwise STILL_ACTIVE remains.
        wait_for_end(*proc, &now);
        std::lock_guard<std::mutex> lock(proc->mutex);
        *exit_code = proc->exit_code;
    } else {
        *exit_code = ::kill(proc->pid, 0) == 0 || errno == EPERM ? STILL_ACTIVE : 0;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
