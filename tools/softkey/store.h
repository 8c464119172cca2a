// The software key's files on disk: one file per device under the key's folder,
// named by the hex of the device name, each replaced atomically (temporary file,
// fsync, rename, fsync of the folder; mode 0600) so that a process killed in the
// middle of a write leaves the previous state intact. A lock file serialises the
// read-change-write cycles of every process that uses the folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/softkey/sar_codes.h"
#include "tools/softkey/token_state.h"

namespace softkey {

// The folder of a module's key: VELMORA_SOFTKEY_DIR_<module>, else
// VELMORA_SOFTKEY_DIR, else VELMORA_HOME/softkey/<module>, where VELMORA_HOME
// defaults to $XDG_DATA_HOME/velmora (~/.local/share/velmora). Empty when there is no
// home folder at all.
std::filesystem::path default_state_dir(const std::string& module);

// Writes `data` to `path` atomically with mode 0600; false on any failure (the old
// file, if any, is then unchanged).
bool atomic_write_file(const std::filesystem::path& path, const std::string& data);

class store {
  public:
    explicit store(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }

    // Holds the folder's lock file (flock) for one read-change-write cycle; also
    // removes temporary files that a killed writer left.
    class lock {
      public:
        explicit lock(const store& s);
        ~lock();
        lock(const lock&) = delete;
        lock& operator=(const lock&) = delete;
        bool held() const { return fd_ >= 0; }

      private:
        int fd_ = -1;
    };

    // Names of every device stored, sorted.
    sar list(std::vector<std::string>& names) const;
    // SAR_DEVICE_NOT_EXIST when no such device, SAR_FILEERR when its file is unreadable
    // or damaged; then `problem`, when given, names the file and says what is wrong.
    sar load(const std::string& name, device_record& dev, std::string* problem = nullptr) const;
    // SAR_WRITEFILEERR when the write fails (the old state stays).
    sar save(const device_record& dev) const;
    sar remove(const std::string& name) const;

  private:
    std::filesystem::path file_of(const std::string& name) const;
    bool ensure_dir() const;

    std::filesystem::path dir_;
};

}  // namespace softkey
