// Environment variables with Win32 length rules over the POSIX environment, and the
// private TEMP folder; see environment.h.
#include "platform/win/environment.h"
#include "base/codecs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/last_error.h"
#include "platform/win/user_paths.h"
#include "base/winerror.h"

extern char** environ;

namespace {

std::mutex& environment_mutex() {
    // Never destroyed: threads may still read the environment while the process ends.
    static auto* m = new std::mutex;
    return *m;
}

std::string to_utf8(LPCWSTR text) { return velmora::utf16_to_utf8(std::u16string(text)); }

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string key = to_utf8(name);
    std::u16string value;
    {
        std::lock_guard<std::mutex> lock(environment_mutex());
        const char* v =
            key.empty() || key.find('=') != std::string::npos ? nullptr : std::getenv(key.c_str());
        if (v == nullptr) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        value = velmora::utf8_to_utf16(std::string(v));
    }
    if (value.empty()) {
        // Windows answers 0 for an empty value and leaves no failure code behind.
        if (buffer != nullptr && size >= 1) buffer[0] = 0;
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    const DWORD length = static_cast<DWORD>(value.size());
    if (buffer == nullptr || size <= length) return length + 1;  // needed, terminator included
    std::memcpy(buffer, value.data(), value.size() * sizeof(char16_t));
    buffer[length] = 0;
    return length;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string key = to_utf8(name);
    if (key.empty() || key.find('=') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(environment_mutex());
    int rc = value == nullptr ? ::unsetenv(key.c_str())
                              : ::setenv(key.c_str(), to_utf8(value).c_str(), 1);
    if (rc != 0) {
        SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

namespace velmora::win {

std::error_code init_process_environment() {
    static std::once_flag once;
    static std::error_code result;
    std::call_once(once, [] {
        const char* temp = std::getenv("TEMP");
        // The user's own choice stands; an empty value names no folder (it would put
        // the log in the root folder) and counts as unset.
        if (temp != nullptr && *temp != '\0') return;
        // Windows gives each user a TEMP folder that others cannot read; the session's
        // runtime folder is that on Linux. /tmp is shared and is never used.
        std::filesystem::path folder;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat st {};
        if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &st) == 0 &&
            S_ISDIR(st.st_mode)) {
            folder = runtime;
        } else {
            std::filesystem::path home;
            if ((result = velmora_home(home))) return;
            folder = home / "tmp";
            if ((result = make_private_dir(folder))) return;
        }
        std::lock_guard<std::mutex> lock(environment_mutex());
        if (::setenv("TEMP", folder.c_str(), 1) != 0)
            result = std::error_code(errno, std::generic_category());
    });
    return result;
}

}  // namespace velmora::win

namespace velmora::win {
namespace {

// The start and end of the environment block the kernel gave the process (fields 50
// and 51 of /proc/self/stat); false when they cannot be read.
bool startup_environment_block(uintptr_t& start, uintptr_t& end) {
    std::string stat;
    if (FILE* f = std::fopen("/proc/self/stat", "re")) {
        char chunk[512];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) stat.append(chunk, n);
        std::fclose(f);
    }
    // The fields after the program name, which may hold blanks, start at field 3.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int number = 3; fields >> field; ++number) {
        if (number == 50) start = std::stoull(field);
        if (number == 51) {
            end = std::stoull(field);
            return start < end;
        }
    }
    return false;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime reads the start-up environment (/proc/self/environ) into an
// anonymous mapping of its own before the program runs, and keeps it for its lookups.
// There the value of `entry` ("NAME=value") is overwritten with a filler of its length:
// not with zeros, since the runtime finds the next entry past each one's zero byte.
// Read and written through /proc/self/mem, whose accesses the sanitizers do not check:
// the scan passes memory that is not ours to touch directly. `entry` is the text in the
// start-up block.
constexpr unsigned long k_runtime_buffer_region = 16ul << 20;

void wipe_sanitizer_environment_copy(std::string_view entry, uintptr_t block_start,
                                     uintptr_t block_end) {
    const int mem = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    if (mem < 0) return;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) {
        ::close(mem);
        return;
    }
    // The entry with its zero byte, as it stands in the start-up block (on the stack,
    // which is not scanned): a copy of it on the heap would be found and filled first.
    const std::string_view needle(entry.data(), entry.size() + 1);
    const std::string filler(entry.size() - entry.find('=') - 1, '*');
    char line[512];
    std::string bytes;
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        int name_at = 0;
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &name_at) != 3)
            continue;
        // Anonymous and writable, and small: the runtime's buffer is a few pages (with
        // the mappings it merged with, tens of KB). The sanitizers' own regions (their
        // shadow memory and allocator, up to terabytes) would take seconds to read.
        if (perms[0] != 'r' || perms[1] != 'w' || end - start > k_runtime_buffer_region) continue;
        if (line[name_at] != '\0' && line[name_at] != '\n') continue;
        if (start < block_end && block_start < end) continue;  // the start-up block: done
        bytes.resize(end - start);
        const ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
        if (n <= 0) continue;
        bytes.resize(static_cast<size_t>(n));
        for (size_t at = bytes.find(needle); at != std::string::npos;
             at = bytes.find(needle, at + 1)) {
            const size_t value_at = at + entry.size() - filler.size();
            if (::pwrite(mem, filler.data(), filler.size(), static_cast<off_t>(start + value_at)) <
                0)
                break;
        }
        wipe_memory(bytes.data(), bytes.size());
    }
    std::fclose(maps);
    ::close(mem);
}
#endif

bool matches(std::string_view entry, std::string_view pattern) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = entry.substr(0, eq);
    if (!pattern.empty() && pattern.back() == '*')
        return name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
    return name == pattern;
}

// What a program at the person's session needs to reach them: where programs are,
// who and where they are, their language, their terminal or display and desktop bus,
// and the private temporary folder.
constexpr std::string_view k_session_variables[] = {
    "PATH",       "HOME",
    "USER",       "LOGNAME",
    "SHELL",      "LANG",
    "LANGUAGE",   "LC_*",
    "TERM",       "COLORTERM",
    "GPG_TTY",    "DISPLAY",
    "XAUTHORITY", "WAYLAND_DISPLAY",
    "XDG_*",      "DBUS_SESSION_BUS_ADDRESS",
    "TEMP",       "TMPDIR",
};

}  // namespace

bool take_environment_variable(const char* name, secure_string& value) {
    wipe_string(value);
    const std::string_view wanted(name ? name : "");
    if (wanted.empty() || wanted.find('=') != std::string_view::npos) return false;
    std::lock_guard<std::mutex> lock(environment_mutex());
    // A program may be started with a name twice; getenv answers the first.
    std::vector<char*> texts;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, name, wanted.size()) == 0 && (*e)[wanted.size()] == '=')
            texts.push_back(*e);
    if (texts.empty()) return false;
    value.assign(texts.front() + wanted.size() + 1);
    ::unsetenv(name);
    // A text set later by setenv belongs to the C library, which may still compare it;
    // only the start-up block is ours to overwrite.
    uintptr_t start = 0, end = 0;
    if (!startup_environment_block(start, end)) return true;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    for (char* text : texts) {
        const auto at = reinterpret_cast<uintptr_t>(text);
        if (at >= start && at < end) wipe_sanitizer_environment_copy(text, start, end);
    }
#endif
    for (char* text : texts) {
        const auto at = reinterpret_cast<uintptr_t>(text);
        if (at >= start && at < end) wipe_memory(text, std::strlen(text));
    }
    return true;
}

std::vector<std::string> child_environment(std::initializer_list<std::string_view> extra) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(environment_mutex());
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        bool wanted = false;
        for (std::string_view p : k_session_variables) wanted = wanted || matches(entry, p);
        for (std::string_view p : extra) wanted = wanted || matches(entry, p);
        if (wanted) out.emplace_back(entry);
    }
    return out;
}

}  // namespace velmora::win
