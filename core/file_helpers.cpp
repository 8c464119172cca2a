// The core's three file helpers over the Win32 file calls. Each handle is owned by a
// guard so that it is closed on every way out.
#include "core/file_helpers.h"

#include "core/last_error_code.h"
#include "base/codecs.h"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "platform/win/environment.h"
#include "platform/win/file_api.h"
#include "platform/win/last_error.h"
#include "base/winerror.h"

namespace velmora {
namespace {

constexpr DWORD k_read_piece = 4096;

struct handle_closer {
    void operator()(void* h) const { CloseHandle(h); }
};
using handle_owner = std::unique_ptr<std::remove_pointer_t<HANDLE>, handle_closer>;

handle_owner own(HANDLE h) { return handle_owner(h == INVALID_HANDLE_VALUE ? nullptr : h); }

// Paths travel to the wide-character calls as UTF-16; bytes that are not UTF-8 are
// dropped and the conversion goes on, as the system's converter does.
std::u16string to_wide(const std::string& utf8) { return velmora::utf8_to_utf16(utf8); }

// The value of WINDIR as UTF-16, or empty when it is not set (or set to the empty
// text, which would otherwise be found in every path). Read into a buffer of 260
// characters as a path buffer is; a longer value is read again in full, never
// compared from a cut or unfilled buffer.
std::u16string windows_folder() {
    static const char16_t name[] = u"WINDIR";
    std::u16string value(260, u'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length >= value.size()) {
        // Too small: `length` is the size needed, terminator included.
        value.assign(length, u'\0');
        length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length >= value.size()) return {};  // changed meanwhile: treat as unset
    }
    value.resize(length);
    return value;
}

bool refused(const std::u16string& wide_path) {
    const std::u16string windir = windows_folder();
    return !windir.empty() && wide_path.find(windir) != std::u16string::npos;
}

HANDLE open_for(const std::u16string& path, DWORD access, DWORD disposition) {
    return CreateFileW(path.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

}  // namespace

bool is_windows_folder_path(const std::string& path) { return refused(to_wide(path)); }

result_code read_file(const std::string& path, std::string& data, uint64_t max_size) {
    const std::u16string wide = to_wide(path);
    if (refused(wide)) return CORE_E_BAD_PATH;
    handle_owner file = own(open_for(wide, GENERIC_READ, OPEN_EXISTING));
    if (!file) return last_error_code();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return last_error_code();
    if (size.QuadPart == 0) return CORE_E_EMPTY_FILE;
    if (static_cast<uint64_t>(size.QuadPart) > std::min(max_size, k_max_read_file_size))
        return CORE_E_DATA_TOO_LONG;

    const auto total = static_cast<uint64_t>(size.QuadPart);
    data.reserve(data.size() + total);
    char piece[k_read_piece];
    uint64_t done = 0;
    while (done < total) {
        DWORD got = 0;
        if (!ReadFile(file.get(), piece, k_read_piece, &got, nullptr)) return last_error_code();
        if (got == 0) break;  // the file shrank: keep what it still had
        data.append(piece, got);
        done += got;
    }
    return RESULT_OK;
}

result_code write_file(const std::string& path, std::string_view data) {
    const std::u16string wide = to_wide(path);
    if (refused(wide)) return CORE_E_BAD_PATH;
    handle_owner file = own(open_for(wide, GENERIC_WRITE, CREATE_ALWAYS));
    if (!file) return last_error_code();
    size_t done = 0;
    while (done < data.size()) {
        // WriteFile counts in 32 bits; larger data goes in several calls.
        const size_t left = data.size() - done;
        const DWORD ask = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file.get(), data.data() + done, ask, &written, nullptr))
            return last_error_code();
        if (written == 0) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        done += written;
    }
    return RESULT_OK;
}

result_code prepare_output_file(const std::string& source, const std::string& destination) {
    const std::u16string wide_source = to_wide(source);
    if (refused(wide_source)) return CORE_E_BAD_PATH;
    {
        handle_owner in = own(open_for(wide_source, GENERIC_READ, OPEN_EXISTING));
        if (!in) return last_error_code();
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(in.get(), &size)) return last_error_code();
        if (size.QuadPart == 0) return CORE_E_EMPTY_FILE;
    }
    const std::u16string wide_destination = to_wide(destination);
    if (refused(wide_destination)) return CORE_E_BAD_PATH;
    handle_owner out = own(open_for(wide_destination, GENERIC_WRITE, CREATE_NEW));
    if (!out) {
        // Callers expect "already exists" for an existing destination, not the
        // "file exists" code that CREATE_NEW reports first.
        if (GetLastError() == ERROR_FILE_EXISTS) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        return last_error_code();
    }
    return RESULT_OK;
}

}  // namespace velmora
