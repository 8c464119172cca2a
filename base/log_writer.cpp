// Log writer: each line is built in memory and handed to the kernel in one write()
// on a file opened with O_APPEND, so lines never interleave and nothing waits in a
// user-space buffer when the process ends. An exclusive lock on the file orders the
// writes of every writer with rotation; a line that neither fills the file nor finds
// it rotated away goes out without it.
#include "base/log_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace velmora {
namespace {

// The mode a rotated file is left with, which tells its other writers to let it go.
constexpr mode_t k_rotated_mode = 0400;

int open_log(const std::string& path) {
    // The log folder may be shared with others: never follow a planted symlink.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void lock_fd(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void write_all(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

log_file& process_log() {
    // Never destroyed: worker threads may still log while the process exits.
    static log_file* const file = [] {
        const char* env = std::getenv("SERVICE_LOG");
        return new log_file((env && *env) ? env : k_default_log_name, k_log_rotate_size);
    }();
    return *file;
}

// The loading program's writer, when this copy is a module's.
std::atomic<log_line_fn*>& through() {
    static std::atomic<log_line_fn*> writer{nullptr};
    return writer;
}

const char* level_name(log_level level) {
    switch (level) {
        case log_level::info:
            return "info";
        case log_level::warn:
            return "warn";
        case log_level::error:
            return "error";
        case log_level::fatal:
            return "fatal";
    }
    return "?";
}

std::string base_name(const char* file) {
    std::string_view f(file ? file : "");
    if (auto slash = f.find_last_of('/'); slash != std::string_view::npos)
        f.remove_prefix(slash + 1);
    if (auto dot = f.find_last_of('.'); dot != std::string_view::npos && dot > 0)
        f = f.substr(0, dot);
    return std::string(f);
}

}  // namespace

log_file::log_file(std::string path, size_t rotate_size)
    : path_(std::move(path)), rotate_size_(rotate_size) {
    fd_ = open_log(path_);
}

log_file::~log_file() {
    if (fd_ >= 0) ::close(fd_);
}

// Locks the file at the path: another writer may have renamed the one this writer
// held, which then is the older file and no longer the log.
bool log_file::hold_current() {
    for (int tries = 0; tries < 8; ++tries) {
        if (fd_ < 0) fd_ = open_log(path_);
        if (fd_ < 0) return false;
        lock_fd(fd_);
        struct stat held {
        }, named{};
        if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return true;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
    return false;
}

// With the current file locked: the size is the file's, which counts every writer's
// lines.
void log_file::rotate_if_full(size_t adding) {
    struct stat held {};
    if (::fstat(fd_, &held) != 0) return;
    const auto size = static_cast<size_t>(held.st_size);
    if (size == 0 || size + adding <= rotate_size_) return;
    // One older file is kept; a line never straddles two files.
    std::string older = path_ + ".1";
    if (::rename(path_.c_str(), older.c_str()) != 0) return;
    // The older file loses its write bit: a writer that still holds it sees that in the
    // one fstat of its next line and finds the new file under the lock.
    ::fchmod(fd_, k_rotated_mode);
    int fd = open_log(path_);
    if (fd < 0) return;
    // The new file is locked before the old one is let go: a writer waiting for the old
    // one finds it renamed and then waits for this one.
    lock_fd(fd);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = fd;
}

void log_file::write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    // Most lines neither fill the file nor find it rotated away: one fstat tells, and
    // the line goes out without the lock (O_APPEND keeps it whole). A rotation by
    // another writer between the fstat and the write puts the line at the end of the
    // older file, never loses it.
    if (fd_ >= 0) {
        struct stat held {};
        if (::fstat(fd_, &held) == 0 && (held.st_mode & S_IWUSR) != 0 &&
            static_cast<size_t>(held.st_size) + line.size() <= rotate_size_) {
            write_all(fd_, line);
            return;
        }
    }
    if (!hold_current()) {
        write_all(2, line);
        return;
    }
    rotate_if_full(line.size());
    write_all(fd_, line);
    ::flock(fd_, LOCK_UN);
}

void log_file::sync() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::fsync(fd_);
}

std::string log_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string log_function_name(const char* pretty_function) {
    std::string_view f(pretty_function ? pretty_function : "");
    // Cut the parameter list (inside a lambda: that of the function around it), then
    // the return type: what is left is the qualified name.
    int depth = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '<') ++depth;
        if (f[i] == '>') --depth;
        if (f[i] == '(' && depth == 0) {
            f = f.substr(0, i);
            break;
        }
    }
    if (auto space = f.find_last_of(' '); space != std::string_view::npos)
        f.remove_prefix(space + 1);
    while (f.size() > 0 && (f.front() == '*' || f.front() == '&')) f.remove_prefix(1);
    for (std::string_view ns : {"velmora::server::", "velmora::"})
        if (f.substr(0, ns.size()) == ns) {
            f.remove_prefix(ns.size());
            break;
        }
    std::string name(f);
    constexpr std::string_view anonymous = "{anonymous}::";
    for (size_t at; (at = name.find(anonymous)) != std::string::npos;)
        name.erase(at, anonymous.size());
    return name;
}

std::string log_open() {
    if (through().load() != nullptr) return {};
    return process_log().path();
}

namespace {

void emit(log_level level, const char* file, int line, const char* func, std::string_view text) {
    if (log_line_fn* writer = through().load()) {
        writer(static_cast<int>(level), file, line, func, text.data(), text.size());
        return;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(tv.tv_usec / 1000));

    std::string out;
    out.reserve(text.size() + 96);
    out += stamp;
    out += millis;
    out += " [";
    out += level_name(level);
    out += "] ";
    out += log_escape(base_name(file));
    out += ':';
    out += std::to_string(line);
    out += ' ';
    out += log_escape(log_function_name(func));
    out += ": ";
    out += log_escape(text);
    out += '\n';

    log_file& log = process_log();
    log.write_line(out);
    if (level == log_level::fatal) {
        log.sync();
        // The framework's fatal ends the process at once; no exit-time destructors run
        // against worker threads that may still be serving.
        ::_exit(1);
    }
}

// What a module calls: the line as the module gave it, written here.
extern "C" void write_module_line(int level, const char* file, int line, const char* func,
                                  const char* text, size_t size) {
    const auto known = static_cast<log_level>(level);
    switch (known) {
        case log_level::info:
        case log_level::warn:
        case log_level::error:
        case log_level::fatal:
            break;
        default:
            return;
    }
    emit(known, file, line, func, std::string_view(text ? text : "", text ? size : 0));
}

}  // namespace

log_line_fn* log_line_writer() {
    // A module that was itself handed a writer hands that one on.
    if (log_line_fn* writer = through().load()) return writer;
    return &write_module_line;
}

void log_write_through(log_line_fn* writer) {
    // Never this copy's own: that would call itself.
    if (writer == &write_module_line) writer = nullptr;
    through().store(writer);
}

void log_vwrite(log_level level, const char* file, int line, const char* func, const char* fmt,
                va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    emit(level, file, line, func, text);
}

void log_text(log_level level, const char* file, int line, const char* func,
              std::string_view text) {
    emit(level, file, line, func, text);
}

void log_write(log_level level, const char* file, int line, const char* func, const char* fmt,
               ...) {
    va_list args;
    va_start(args, fmt);
    log_vwrite(level, file, line, func, fmt, args);
    va_end(args);
}

}  // namespace velmora
