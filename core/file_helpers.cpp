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
#include "base/secure_buffer.h"
#include "base/winerror.h"

namespace velmora {
namespace {

// Pieces of 16 KiB: few enough calls for a large file, little memory per reader.
constexpr DWORD k_read_piece = 16384;

struct handle_closer {
    void operator()(void* h) const { CloseHandle(h); }
};
using handle_owner = std::unique_ptr<std::remove_pointer_t<HANDLE>, handle_closer>;

handle_owner own(HANDLE h) { return handle_owner(h == INVALID_HANDLE_VALUE ? nullptr : h); }

// Paths travel to the wide-character calls as UTF-16. A path that is not UTF-8, or
// that holds a zero byte (where the wide call would end it), names no file as sent:
// dropping or replacing bytes would open another one, so it is refused.
bool to_wide(const std::string& utf8, std::u16string& wide) {
    return utf8.find('\0') == std::string::npos && utf8_to_utf16_strict(utf8, wide);
}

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

bool in_windows_folder(const std::u16string& wide_path) {
    const std::u16string windir = windows_folder();
    return !windir.empty() && wide_path.find(windir) != std::u16string::npos;
}

// The path in UTF-16, or false when it must not be used (CORE_E_BAD_PATH).
bool usable_path(const std::string& path, std::u16string& wide) {
    return to_wide(path, wide) && !in_windows_folder(wide);
}

HANDLE open_for(const std::u16string& path, DWORD access, DWORD disposition) {
    return CreateFileW(path.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

}  // namespace

bool is_windows_folder_path(const std::string& path) {
    std::u16string wide;
    return to_wide(path, wide) && in_windows_folder(wide);
}

void file_reader::closer::operator()(void* handle) const { CloseHandle(handle); }

result_code file_reader::open(const std::string& path, uint64_t max_size) {
    file_.reset();
    size_ = 0;
    done_ = 0;
    std::u16string wide;
    if (!usable_path(path, wide)) return CORE_E_BAD_PATH;
    handle_owner file = own(open_for(wide, GENERIC_READ, OPEN_EXISTING));
    if (!file) return last_error_code();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return last_error_code();
    if (size.QuadPart == 0) return CORE_E_EMPTY_FILE;
    if (static_cast<uint64_t>(size.QuadPart) > std::min(max_size, k_max_read_file_size))
        return CORE_E_DATA_TOO_LONG;
    file_.reset(file.release());
    size_ = static_cast<uint64_t>(size.QuadPart);
    return RESULT_OK;
}

result_code file_reader::read_pieces(const std::function<bool(std::string_view)>& take) {
    if (!file_) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    // One piece at a time on the heap: worker threads need not have the stack for it.
    std::unique_ptr<char[]> piece(new char[k_read_piece]);
    // Never past the size found at the open: a file that grows meanwhile is read as it
    // was, and the size limit holds.
    while (done_ < size_) {
        const DWORD ask = static_cast<DWORD>(std::min<uint64_t>(k_read_piece, size_ - done_));
        DWORD got = 0;
        if (!ReadFile(file_.get(), piece.get(), ask, &got, nullptr)) return last_error_code();
        if (got == 0) break;  // the file shrank: keep what it still had
        done_ += got;
        if (!take(std::string_view(piece.get(), got))) return E_FAIL;
    }
    return RESULT_OK;
}

result_code read_file(const std::string& path, std::string& data, uint64_t max_size) {
    file_reader file;
    if (result_code rc = file.open(path, max_size); rc != RESULT_OK) return rc;
    data.reserve(data.size() + file.size());
    return file.read_pieces([&](std::string_view piece) {
        data.append(piece);
        return true;
    });
}

namespace {
// Shares of any budget the thread holds now.
thread_local uint64_t t_shares_held = 0;
}  // namespace

void memory_budget::take(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (t_shares_held == 0) {
        const uint64_t ticket = next_ticket_++;
        changed_.notify_all();  // observers count the waiting
        changed_.wait(lock, [&] {
            return serving_ == ticket && (held_ == 0 || bytes <= limit_ - std::min(held_, limit_));
        });
        ++serving_;
    }
    held_ += bytes;
    ++t_shares_held;
    changed_.notify_all();
}

void memory_budget::give_back(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= std::min(bytes, held_);
        if (t_shares_held > 0) --t_shares_held;
    }
    changed_.notify_all();
}

uint64_t memory_budget::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

uint64_t memory_budget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ticket_ - serving_;
}

void memory_budget::await_waiting(uint64_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return next_ticket_ - serving_ >= count; });
}

memory_budget& whole_file_budget() {
    static memory_budget budget(k_whole_file_budget);
    return budget;
}

whole_file::~whole_file() { release(); }

void whole_file::discard() {
    wipe_memory(data_.data(), data_.size());
    std::string().swap(data_);
}

void whole_file::release() {
    discard();
    if (share_ != 0) whole_file_budget().give_back(share_);
    share_ = 0;
}

result_code whole_file::read(const std::string& path, uint64_t copies) {
    file_reader file;
    if (result_code rc = file.open(path); rc != RESULT_OK) return rc;
    return read(file, copies);
}

result_code whole_file::read(file_reader& file, uint64_t copies) {
    release();
    share_ = file.size() * (1 + copies);
    if (share_ != 0) whole_file_budget().take(share_);  // given back by release()
    data_.reserve(file.size());
    const result_code rc = file.read_pieces([&](std::string_view piece) {
        data_.append(piece);
        return true;
    });
    file.close();
    return rc;
}

result_code write_file(const std::string& path, std::string_view data) {
    return write_file(path, {data});
}

result_code write_file(const std::string& path, std::initializer_list<std::string_view> pieces) {
    std::u16string wide;
    if (!usable_path(path, wide)) return CORE_E_BAD_PATH;
    handle_owner file = own(open_for(wide, GENERIC_WRITE, CREATE_ALWAYS));
    if (!file) return last_error_code();
    for (std::string_view data : pieces) {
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
    }
    return RESULT_OK;
}

result_code prepare_output_file(const std::string& source, const std::string& destination) {
    std::u16string wide_source;
    if (!usable_path(source, wide_source)) return CORE_E_BAD_PATH;
    {
        handle_owner in = own(open_for(wide_source, GENERIC_READ, OPEN_EXISTING));
        if (!in) return last_error_code();
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(in.get(), &size)) return last_error_code();
        if (size.QuadPart == 0) return CORE_E_EMPTY_FILE;
    }
    std::u16string wide_destination;
    if (!usable_path(destination, wide_destination)) return CORE_E_BAD_PATH;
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
