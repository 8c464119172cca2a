// The framework's logger: one file named by the environment variable SERVICE_LOG
// (read once, when the first line is written), "acl_master.log" in the current folder
// without it. Each line carries the time, the level, the source file, the line and the
// function. Formats are literals checked by the compiler; whatever a value holds,
// control bytes, bytes from 0x7F up and backslashes are written escaped (\xHH), so
// outside text can neither forge a line, nor be mistaken for an escape, nor act as a
// format. A fatal line ends the process after it is written. The file is rotated at
// k_log_rotate_size: the full file becomes "<name>.1" (replacing the older one) and a
// new file is started.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::server {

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

// "bool velmora::http_servlet::doGet(...)" -> "http_servlet::doGet".
std::string log_function_name(const char* pretty_function);

}  // namespace velmora::server

#define SERVER_LOG_AT(level, ...)                                                         \
    ::velmora::server::log_write(::velmora::server::log_level::level, __FILE__, __LINE__, \
                                 __PRETTY_FUNCTION__, __VA_ARGS__)
#define SERVER_LOG_INFO(...) SERVER_LOG_AT(info, __VA_ARGS__)
#define SERVER_LOG_WARN(...) SERVER_LOG_AT(warn, __VA_ARGS__)
#define SERVER_LOG_ERROR(...) SERVER_LOG_AT(error, __VA_ARGS__)
#define SERVER_LOG_FATAL(...) SERVER_LOG_AT(fatal, __VA_ARGS__)
