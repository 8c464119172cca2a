// Log writer: each line is built in memory and handed to the kernel in one write()
// on a file opened with O_APPEND, so lines never interleave and nothing waits in a
// user-space buffer when the process ends. A mutex orders the writes with rotation.
#include "platform/server/server_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace velmora::server {
namespace {

struct log_sink {
    int fd = 2;
    std::string path;
    size_t size = 0;  // bytes in the current file
    std::mutex mutex;
};

int open_log(const std::string& path) {
    // The log folder may be shared with others: never follow a planted symlink.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

log_sink& sink() {
    // Never destroyed: worker threads may still log while the process exits.
    static log_sink* s = [] {
        auto* made = new log_sink;
        const char* env = std::getenv("SERVICE_LOG");
        made->path = (env && *env) ? env : k_default_log_name;
        int fd = open_log(made->path);
        if (fd >= 0) {
            made->fd = fd;
            struct stat st {};
            if (::fstat(fd, &st) == 0) made->size = static_cast<size_t>(st.st_size);
        }
        return made;
    }();
    return *s;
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
    // Cut the parameter list, then the return type: what is left is the qualified name.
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
    if (f.substr(0, 13) == "{anonymous}::") f.remove_prefix(13);
    return std::string(f);
}

std::string log_open() { return sink().path; }

namespace {

void emit(log_level level, const char* file, int line, const char* func, std::string_view text) {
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

    log_sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd != 2 && s.size > 0 && s.size + out.size() > k_log_rotate_size) {
        // One older file is kept; a line never straddles two files.
        std::string older = s.path + ".1";
        if (::rename(s.path.c_str(), older.c_str()) == 0) {
            int fd = open_log(s.path);
            if (fd >= 0) {
                ::close(s.fd);
                s.fd = fd;
                s.size = 0;
            }
        }
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t w = ::write(s.fd, p, left);
        if (w < 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    s.size += out.size() - left;
    if (level == log_level::fatal) {
        ::fsync(s.fd);
        // The framework's fatal ends the process at once; no exit-time destructors run
        // against worker threads that may still be serving.
        ::_exit(1);
    }
}

}  // namespace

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

}  // namespace velmora::server
