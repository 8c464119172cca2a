// The program's log: one file named by the environment variable SERVICE_LOG (read
// once, when the first line is written), "acl_master.log" in the current folder
// without it. Each line carries the time, the level, the source file, the line and the
// function. Formats are literals checked by the compiler; whatever a value holds,
// control bytes, bytes from 0x7F up and backslashes are written escaped (\xHH), so
// outside text can neither forge a line, nor be mistaken for an escape, nor act as a
// format. A fatal line ends the process after it is written.
//
// One writer per process: a USB-key module the program loads has its own copy of this
// code, and is handed the program's writer (log_line_writer) when it is loaded, so its
// lines go through the program's file, size count and rotation. Programs that share
// one file (the service and the import program it starts) rotate it under a lock on
// the file, so a rotation by one never splits or drops another's lines. The file is
// rotated at k_log_rotate_size: the full file becomes "<name>.1" (replacing the older
// one) and a new file is started.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

enum class log_level { info, warn, error, fatal };

// Name of the log file when SERVICE_LOG is not set, as the framework's default.
inline constexpr const char* k_default_log_name = "acl_master.log";
// Size at which the log file is rotated (one older file is kept).
inline constexpr size_t k_log_rotate_size = 10 * 1024 * 1024;

// Writes one line. `file` and `func` are the caller's __FILE__ and
// __PRETTY_FUNCTION__ (shortened to "class::method" in the line). A fatal line ends the
// process with exit code 1 after the line is on disk.
void log_write(log_level level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void log_vwrite(log_level level, const char* file, int line, const char* func, const char* fmt,
                va_list args) __attribute__((format(printf, 5, 0)));

// Writes one line whose message is `text` as it is (escaped like any value; a zero
// byte does not end it).
void log_text(log_level level, const char* file, int line, const char* func, std::string_view text);

// Opens the log file now (otherwise done by the first line); later changes of
// SERVICE_LOG have no effect. Returns the path in use.
std::string log_open();

// The text with control bytes (below 0x20), bytes from 0x7F up and backslashes
// written as \xHH.
std::string log_escape(std::string_view text);

// "bool velmora::http_servlet::doGet(...)" -> "http_servlet::doGet". Inside a lambda
// the name is that of the function around it.
std::string log_function_name(const char* pretty_function);

// The writer of a process as a plain function, which a loaded module can call: the
// level as log_level's value, the caller's file, line and function, the message and its
// length.
extern "C" {
typedef void log_line_fn(int level, const char* file, int line, const char* func, const char* text,
                         size_t size);
// What a module of this system exports under k_log_writer_setter: the loading program
// hands it its writer. A module from elsewhere lacks it and keeps its own ways.
typedef void set_log_writer_fn(log_line_fn* writer);
}

inline constexpr const char* k_log_writer_setter = "velmora_set_log_writer";

// This process's writer, to hand to a module it loads.
log_line_fn* log_line_writer();

// From now on every line of this copy goes to `writer` (the loading program's), or
// again to this copy's own file when it is null.
void log_write_through(log_line_fn* writer);

// One log file as one writer holds it: its descriptor, and the rotation at
// `rotate_size`. The file may have other writers, in this process or another: each
// line is written under an exclusive lock on the file, after the writer has made sure
// that it holds the file now at `path` (another may have rotated it away) and has
// rotated it when the line would take it past its size.
class log_file {
  public:
    log_file(std::string path, size_t rotate_size);
    ~log_file();
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;

    const std::string& path() const { return path_; }
    // Writes `line` (a whole line with its newline) in one piece; to the standard error
    // when the file cannot be opened.
    void write_line(std::string_view line);
    // Flushes the file to disk.
    void sync();

  private:
    bool hold_current();
    void rotate_if_full(size_t adding);

    std::string path_;
    size_t rotate_size_;
    int fd_ = -1;
    std::mutex mutex_;
};

}  // namespace velmora

#define VELMORA_LOG_AT(level, ...)                                                             \
    ::velmora::log_write(::velmora::log_level::level, __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                         __VA_ARGS__)
#define VELMORA_LOG_INFO(...) VELMORA_LOG_AT(info, __VA_ARGS__)
#define VELMORA_LOG_WARN(...) VELMORA_LOG_AT(warn, __VA_ARGS__)
#define VELMORA_LOG_ERROR(...) VELMORA_LOG_AT(error, __VA_ARGS__)
#define VELMORA_LOG_FATAL(...) VELMORA_LOG_AT(fatal, __VA_ARGS__)
