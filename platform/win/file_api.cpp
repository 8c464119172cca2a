// Win32 file calls over POSIX descriptors. Handles are keys of a process-wide table
// (never raw descriptors), so a stale or foreign handle is met with
// ERROR_INVALID_HANDLE instead of touching an unrelated descriptor.
#include "platform/win/file_api.h"
#include "base/codecs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/win/kernel_handles.h"
#include "platform/win/last_error.h"
#include "base/errno_map.h"
#include "base/winerror.h"

namespace {

using velmora::win32_from_errno;

// One open file; the descriptor is closed when the last user lets go, so a read
// that runs while another thread closes the handle still uses a valid descriptor.
struct open_file {
    int fd = -1;
    bool can_read = false;
    bool can_write = false;
    bool pipe = false;      // an end of CreatePipe: reads answer what has arrived
    bool borrowed = false;  // a standard stream: the handle does not own it
    ~open_file() {
        if (fd >= 0 && !borrowed) ::close(fd);
    }
};

std::mutex g_table_mutex;
std::unordered_map<uintptr_t, std::shared_ptr<open_file>> g_table;

HANDLE register_file(std::shared_ptr<open_file> f) {
    HANDLE h = velmora::win::next_handle_value();
    std::lock_guard<std::mutex> lock(g_table_mutex);
    g_table.emplace(reinterpret_cast<uintptr_t>(h), std::move(f));
    return h;
}

std::shared_ptr<open_file> find_file(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    auto it = g_table.find(reinterpret_cast<uintptr_t>(h));
    return it == g_table.end() ? nullptr : it->second;
}

HANDLE fail_open(DWORD code) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// Windows tells a missing file (2) from a missing folder on the way to it (3); POSIX
// answers ENOENT for both, so look at the parent.
DWORD missing_file_code(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
    std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

DWORD open_error(int e, const std::string& path) {
    return e == ENOENT ? missing_file_code(path) : win32_from_errno(e);
}

std::string native_path(LPCWSTR name) {
    if (name == nullptr) return {};
    return velmora::utf16_to_utf8(std::u16string(name));
}

}  // namespace

HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* /*security_attributes*/, DWORD creation_disposition,
                   DWORD /*flags_and_attributes*/, HANDLE template_file) {
    if (file_name == nullptr || template_file != nullptr) return fail_open(ERROR_INVALID_PARAMETER);
    const std::u16string wide(file_name);
    // The conversion skips what is not valid UTF-16, as the system's conversions do.
    const std::string path = velmora::utf16_to_utf8(wide);
    if (path.empty()) return fail_open(ERROR_PATH_NOT_FOUND);

    const bool want_read = (desired_access & GENERIC_READ) != 0;
    const bool want_write = (desired_access & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;

    bool truncate = false;
    bool may_create = false;
    bool must_create = false;
    switch (creation_disposition) {
        case CREATE_NEW:
            must_create = true;
            break;
        case CREATE_ALWAYS:
            may_create = true;
            truncate = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            may_create = true;
            break;
        case TRUNCATE_EXISTING:
            if (!want_write) return fail_open(ERROR_INVALID_PARAMETER);
            truncate = true;
            break;
        default:
            return fail_open(ERROR_INVALID_PARAMETER);
    }

    // Refuse what is not a regular file before opening it: opening a device or a FIFO
    // can have effects of its own. The check is repeated on the open descriptor.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return fail_open(ERROR_ACCESS_DENIED);
        if (must_create) return fail_open(ERROR_FILE_EXISTS);
    }

    const mode_t mode = 0666;  // less the umask, like a file created with a default ACL
    int fd = -1;
    bool existed = true;
    if (must_create) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        existed = false;
    } else if (may_create) {
        // Tell an existing file from a new one (Windows reports 183 for the former)
        // and never truncate before the exclusion is held.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
            if (fd >= 0) {
                existed = false;
                break;
            }
            if (errno != EEXIST) break;
            fd = ::open(path.c_str(), flags);
            if (fd < 0 && errno != ENOENT) break;
        }
    } else {
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) return fail_open(open_error(errno, path));

    auto file = std::make_shared<open_file>();
    file->fd = fd;
    file->can_read = want_read;
    file->can_write = want_write;

    if (::fstat(fd, &st) != 0) return fail_open(win32_from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail_open(ERROR_ACCESS_DENIED);
    if (::flock(fd, (share_mode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        int e = errno;
        return fail_open(e == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : win32_from_errno(e));
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        return fail_open(win32_from_errno(errno));
    if (truncate && existed && ::ftruncate(fd, 0) != 0) return fail_open(win32_from_errno(errno));

    HANDLE h = register_file(std::move(file));
    SetLastError(
        existed && (creation_disposition == CREATE_ALWAYS || creation_disposition == OPEN_ALWAYS)
            ? ERROR_ALREADY_EXISTS
            : ERROR_SUCCESS);
    return h;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, void* overlapped) {
    auto f = find_file(file);
    if (!f) return fail(ERROR_INVALID_HANDLE);
    if (read == nullptr || overlapped != nullptr || (buffer == nullptr && to_read > 0))
        return fail(ERROR_INVALID_PARAMETER);
    *read = 0;
    if (!f->can_read) return fail(ERROR_ACCESS_DENIED);
    auto* out = static_cast<unsigned char*>(buffer);
    DWORD total = 0;
    // A synchronous ReadFile on a disk file delivers the whole request unless the end
    // of the file comes first.
    while (total < to_read) {
        ssize_t n = ::read(f->fd, out + total, to_read - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            *read = total;
            return fail(win32_from_errno(errno));
        }
        if (n == 0) {
            // A pipe whose writers have all gone is broken, as Windows reports it.
            if (f->pipe && total == 0) return fail(ERROR_BROKEN_PIPE);
            break;
        }
        total += static_cast<DWORD>(n);
        if (f->pipe) break;
    }
    *read = total;
    return TRUE;
}

namespace {

// write() to a pipe without a reader raises SIGPIPE, which would end the process: the
// signal is blocked on this thread for the call, and one it raised is taken back.
ssize_t write_without_sigpipe(int fd, const void* data, size_t size) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n = ::write(fd, data, size);
    const int e = errno;
    if (n < 0 && e == EPIPE && !was_pending) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return n;
}

}  // namespace

BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written, void* overlapped) {
    auto f = find_file(file);
    if (!f) return fail(ERROR_INVALID_HANDLE);
    if (written == nullptr || overlapped != nullptr || (buffer == nullptr && to_write > 0))
        return fail(ERROR_INVALID_PARAMETER);
    *written = 0;
    if (!f->can_write) return fail(ERROR_ACCESS_DENIED);
    const auto* in = static_cast<const unsigned char*>(buffer);
    DWORD total = 0;
    while (total < to_write) {
        ssize_t n = f->pipe ? write_without_sigpipe(f->fd, in + total, to_write - total)
                            : ::write(f->fd, in + total, to_write - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            *written = total;
            return fail(errno == EPIPE ? ERROR_NO_DATA : win32_from_errno(errno));
        }
        if (n == 0) {
            *written = total;
            return fail(ERROR_DISK_FULL);
        }
        total += static_cast<DWORD>(n);
    }
    *written = total;
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    auto f = find_file(file);
    if (!f) return fail(ERROR_INVALID_HANDLE);
    if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return fail(win32_from_errno(errno));
    size->QuadPart = static_cast<int64_t>(st.st_size);
    return TRUE;
}

BOOL CreatePipe(HANDLE* read_pipe, HANDLE* write_pipe, SECURITY_ATTRIBUTES*, DWORD) {
    if (read_pipe == nullptr || write_pipe == nullptr) return fail(ERROR_INVALID_PARAMETER);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(win32_from_errno(errno));
    auto reader = std::make_shared<open_file>();
    reader->fd = fds[0];
    reader->can_read = true;
    reader->pipe = true;
    auto writer = std::make_shared<open_file>();
    writer->fd = fds[1];
    writer->can_write = true;
    writer->pipe = true;
    *read_pipe = register_file(std::move(reader));
    *write_pipe = register_file(std::move(writer));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE GetStdHandle(DWORD which) {
    if (which != STD_INPUT_HANDLE && which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE)
        return fail_open(ERROR_INVALID_PARAMETER);
    auto stream = std::make_shared<open_file>();
    stream->fd = static_cast<int>(STD_INPUT_HANDLE - which);
    stream->can_read = which == STD_INPUT_HANDLE;
    stream->can_write = which != STD_INPUT_HANDLE;
    stream->pipe = true;  // a terminal or pipe as often as a file: answer what has arrived
    stream->borrowed = true;
    SetLastError(ERROR_SUCCESS);
    return register_file(std::move(stream));
}

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<open_file> f;
    {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_table.end()) {
            // Not a file: a snapshot, process, thread or token handle, or none.
            if (velmora::win::remove_kernel_object(handle)) return TRUE;
            return fail(ERROR_INVALID_HANDLE);
        }
        f = std::move(it->second);
        g_table.erase(it);
    }
    // The descriptor (and with it the lock) goes when the last user lets go.
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR file_name) {
    const std::string path = native_path(file_name);
    if (path.empty()) return fail(ERROR_PATH_NOT_FOUND);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (::unlink(path.c_str()) != 0) return fail(open_error(errno, path));
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags) {
    if ((flags & ~MOVEFILE_REPLACE_EXISTING) != 0) return fail(ERROR_INVALID_PARAMETER);
    const std::string from = native_path(existing_name);
    const std::string to = native_path(new_name);
    if (from.empty() || to.empty()) return fail(ERROR_PATH_NOT_FOUND);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail(open_error(errno, from));
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) {
        // Without replacement the new name must be free; link + unlink keeps that
        // test and the rename one step (no window in which another file could appear).
        if (::link(from.c_str(), to.c_str()) != 0)
            return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : open_error(errno, to));
        ::unlink(from.c_str());
        return TRUE;
    }
    if (::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(open_error(errno, to));
    return TRUE;
}

namespace velmora::win {

bool descriptor_of_handle(HANDLE handle, int& fd) {
    auto f = find_file(handle);
    if (!f) return false;
    fd = f->fd;
    return true;
}

}  // namespace velmora::win
