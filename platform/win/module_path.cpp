// The program's own path from /proc/self/exe; see module_path.h.
#include "platform/win/module_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win/last_error.h"
#include "base/winerror.h"

namespace {

// The program's module handle: a fixed non-null value, as an HINSTANCE is opaque.
struct velmora_module_tag {};
// The address of a function-local static stays the same and non-null for the whole run, so every
// call returns the same handle, and GetModuleFileNameA recognises its own module by comparing
// against it.
HMODULE own_module() {
    static velmora_module_tag tag;
    return reinterpret_cast<HMODULE>(&tag);
}

std::error_code read_exe_link(std::string& path) {
    // The buffer starts at 256 bytes and doubles on each cut answer (256, 512, … 65536); a link
    // that still fills 65536 bytes gives filename_too_long.
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::error_code(errno, std::generic_category());
        // readlink writes no terminator and returns the byte count, so an answer that fills the
        // buffer exactly may have been cut; only a strictly shorter answer is taken as whole.
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            path = std::move(buffer);
            return {};
        }
        // readlink cuts silently: grow until the answer is shorter than the buffer.
        if (buffer.size() >= 65536) return std::make_error_code(std::errc::filename_too_long);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR module_name) {
    if (module_name != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return own_module();
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR filename, DWORD size) {
    // A null module stands for the running program, as GetModuleHandleW(nullptr) does.
    if (module != nullptr && module != own_module()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (filename == nullptr && size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path;
    if (auto ec = read_exe_link(path)) {
        SetLastError(ec == std::errc::filename_too_long ? ERROR_FILENAME_EXCED_RANGE
                                                        : ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // For example, "/usr/bin/x" is 10 bytes: with size 10, 9 bytes plus a terminator are written
    // and 10 is returned; with size 11 the whole path is copied and 10 is returned.
    if (path.size() >= size) {
        // Vista and later: cut to size - 1 characters, terminated, answer size, 122.
        if (size > 0) {
            std::memcpy(filename, path.data(), size - 1);
            filename[size - 1] = '\0';
        }
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    // Copies size() + 1 bytes so the terminator from c_str() comes along.
    std::memcpy(filename, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

namespace velmora::win {

std::error_code program_path(std::filesystem::path& path) {
    std::string p;
    if (auto ec = read_exe_link(p)) return ec;
    path = p;
    return {};
}

std::error_code program_folder(std::filesystem::path& folder) {
    std::filesystem::path p;
    if (auto ec = program_path(p)) return ec;
    // The parent of "/opt/app/bin" is "/opt/app".
    folder = p.parent_path();
    return {};
}

}  // namespace velmora::win
