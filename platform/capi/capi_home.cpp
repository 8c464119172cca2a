// Per-user data folder and file helpers of the CryptoAPI stand-in, over the shared
// ones of platform/win/user_paths.h; see capi_home.h.
#include "platform/capi/capi_home.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <span>

#include "base/codecs.h"
#include "base/errno_map.h"
#include "platform/win/user_paths.h"
#include "base/winerror.h"

namespace velmora::capi {

namespace fs = std::filesystem;

namespace {

// The variables that choose the folder, as one text; empty when one of them is a
// relative path (it would depend on the working folder).
std::string home_choice() {
    std::string choice;
    for (const char* name : {"VELMORA_HOME", "XDG_DATA_HOME", "HOME"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0' && *v != '/' && std::string_view(name) != "XDG_DATA_HOME")
            return {};
        choice += v != nullptr ? v : "";
        choice += '\0';
    }
    return choice;
}

}  // namespace

fs::path velmora_home() {
    // Worked out again only when the variables that choose it change: working it out
    // stats the folder (and makes it when missing), and every provider open, key load
    // and store open asks for it.
    static std::mutex mutex;
    static std::string known_choice;
    static fs::path known_home;
    const std::string choice = home_choice();
    if (!choice.empty()) {
        std::lock_guard<std::mutex> hold(mutex);
        if (choice == known_choice) return known_home;
    }
    fs::path home;
    if (!win::velmora_home(home)) {
        if (!choice.empty()) {
            std::lock_guard<std::mutex> hold(mutex);
            known_choice = choice;
            known_home = home;
        }
        return home;
    }
    // The folder could not be made; answer where it belongs, so that the first write
    // reports the reason as a Win32 code.
    if (const char* v = std::getenv("VELMORA_HOME"); v && *v) return fs::path(v);
    const char* h = std::getenv("HOME");
    return fs::path(h && *h ? h : "/tmp") / ".local" / "share" / "velmora";
}

DWORD make_private_dir(const fs::path& dir) { return win32_from_error(win::make_private_dir(dir)); }

DWORD write_file_atomic(const fs::path& path, const void* data, size_t size, unsigned mode) {
    return win32_from_error(win::write_file_atomic(
        path, std::span<const uint8_t>(static_cast<const uint8_t*>(data), size), mode));
}

namespace {

// Reads into `data` itself, growing it by whole chunks, so that no bytes pass through
// a second buffer: with a wiping allocator every block given up on the way is wiped.
template <class Bytes>
DWORD read_file_into(const fs::path& path, Bytes& data) {
    data.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return win32_from_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    constexpr size_t k_chunk = 8192;
    // One byte more than the size stat saw, so that the end is found without growing.
    data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t used = 0;
    for (;;) {
        if (used == data.size()) data.resize(data.size() + k_chunk);
        ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            data.clear();
            return win32_from_errno(err);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(used);
    return 0;
}

}  // namespace

DWORD read_whole_file(const fs::path& path, std::vector<uint8_t>& data) {
    return read_file_into(path, data);
}

DWORD read_whole_file(const fs::path& path, secure_bytes& data) {
    return read_file_into(path, data);
}

std::string hex_component(std::string_view name) { return hex_encode(name); }

bool unhex_component(std::string_view hex, std::string& name) {
    return hex_decode_strict(hex, name);
}

file_lock::file_lock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        error_ = win32_from_errno(errno);
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_ = win32_from_errno(errno);
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

file_lock::~file_lock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

}  // namespace velmora::capi
