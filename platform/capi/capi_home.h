// Where the CryptoAPI stand-in keeps the current user's data, and the file helpers
// it writes with, as Win32 codes over the shared helpers of platform/win/user_paths.h:
// VELMORA_HOME (default $XDG_DATA_HOME/velmora, that is ~/.local/share/velmora),
// private folders (0700), files written atomically (temporary file, fsync, rename)
// with the mode asked for, and an exclusive lock file that serialises writers across
// processes. Path components made from names use win::hex_path_component.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/secure_buffer.h"
#include "base/errno_map.h"
#include "platform/win/win_types.h"

namespace velmora::capi {

// The per-user data folder (not created).
std::filesystem::path velmora_home();

// Creates `dir` and its missing parents with mode 0700. Answers 0, or a Win32 code
// (ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ERROR_DISK_FULL...).
DWORD make_private_dir(const std::filesystem::path& dir);

// Writes `data` to `path` atomically with the given mode. Answers 0 or a Win32 code.
DWORD write_file_atomic(const std::filesystem::path& path, const void* data, size_t size,
                        unsigned mode);

// Reads a whole regular file. Answers 0, ERROR_FILE_NOT_FOUND, or another Win32 code.
DWORD read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>& data);
// The same for a file that holds a secret (a container's key): the bytes go straight
// into wiped memory, and every block the read used is wiped before it is released.
DWORD read_whole_file(const std::filesystem::path& path, secure_bytes& data);

// Upper-case hex of the bytes of `name` (thumbprints, names inside the manifest).
std::string hex_component(std::string_view name);
// Inverse of hex_component; false when `hex` is not an even run of hex digits.
bool unhex_component(std::string_view hex, std::string& name);
// An exclusive advisory lock (flock) on a file, held for the owner's lifetime.
class file_lock {
  public:
    // Locks `path` (created 0600 when missing); `error()` tells whether it worked.
    explicit file_lock(const std::filesystem::path& path);
    ~file_lock();
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    // 0 when the lock is held, else the Win32 code of the failure.
    DWORD error() const { return error_; }

  private:
    int fd_ = -1;
    DWORD error_ = 0;
};

}  // namespace velmora::capi
