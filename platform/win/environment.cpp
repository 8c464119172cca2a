// Environment variables with Win32 length rules over the POSIX environment, and the
// private TEMP folder; see environment.h.
#include "platform/win/environment.h"
#include "base/codecs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/win/last_error.h"
#include "platform/win/user_paths.h"
#include "base/winerror.h"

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
