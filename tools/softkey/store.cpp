// Files of the software key. The atomic write, the private folders and VELMORA_HOME
// are the platform layer's (platform/win/user_paths). Writers hold the folder lock
// while they write, so any temporary file found by the next lock holder belongs to a
// writer that died, and is removed.
#include "tools/softkey/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/secure_buffer.h"
#include "platform/win/user_paths.h"
#include "tools/softkey/journal.h"

namespace softkey {
namespace fs = std::filesystem;
namespace {

constexpr const char* k_suffix = ".dev";
// The platform's atomic write names its temporary files "<target>.tmp.XXXXXX".
constexpr const char* k_tmp_marker = ".tmp.";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

using secret_text = velmora::secure_string;

// Reads an open file to its end (the descriptor stays open) straight into wiped
// memory: the file holds the keys, and a plain buffer grown on the way would leave
// copies of them in freed blocks.
bool read_fd(int fd, secret_text& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    constexpr size_t k_chunk = 8192;
    secret_text data(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t used = 0;
    for (;;) {
        if (used == data.size()) data.resize(data.size() + k_chunk);
        ssize_t r = ::read(fd, data.data() + used, data.size() - used);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        used += static_cast<size_t>(r);
    }
    data.resize(used);
    out.swap(data);
    return true;
}

// Every call reads its device's file again (so that the tool and any process see one
// state), but parsing it costs more than most operations: the records parsed last are
// kept with the exact text they came from and handed out again while the file holds
// that text. The text is compared, not the file's times or inode: a rewrite within one
// clock tick into a reused inode would look unchanged. Texts hold key material and
// are wiped when dropped. Never destroyed (no clean-up order at exit).
class parsed_records {
  public:
    bool find(const fs::path& path, std::string_view text, device_record& out) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const entry& e : entries_) {
            if (e.path == path && e.text.size() == text.size() &&
                CRYPTO_memcmp(e.text.data(), text.data(), text.size()) == 0) {
                out = e.record;
                return true;
            }
        }
        return false;
    }
    void keep(const fs::path& path, std::string_view text, const device_record& record) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->path == path) {
                entries_.erase(it);
                break;
            }
        }
        if (entries_.size() >= k_capacity) entries_.erase(entries_.begin());
        entries_.push_back(entry{path, secret_text(text.begin(), text.end()), record});
    }

  private:
    static constexpr size_t k_capacity = 8;
    struct entry {
        fs::path path;
        secret_text text;
        device_record record;
    };
    std::mutex mutex_;
    std::vector<entry> entries_;
};

parsed_records& parsed_files() {
    static parsed_records* records = new parsed_records;
    return *records;
}

void wipe(std::string& s) {
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

fs::path default_state_dir(const std::string& module) {
    std::string per_module = env(("VELMORA_SOFTKEY_DIR_" + module).c_str());
    if (!per_module.empty()) return per_module;
    std::string dir = env("VELMORA_SOFTKEY_DIR");
    if (!dir.empty()) return dir;
    fs::path home;
    if (velmora::win::velmora_home(home)) return fs::path();  // no home: nothing opens
    return home / "softkey" / module;
}

bool atomic_write_file(const fs::path& path, const std::string& data) {
    return !velmora::win::write_file_atomic(path, data, 0600);
}

store::lock::lock(const store& s) {
    if (!s.ensure_dir()) return;
    // A fresh open for every cycle: flock belongs to the open file, and a descriptor
    // shared with a forked child would not exclude it.
    int fd = ::open((s.dir_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return;
        }
    }
    fd_ = fd;
    if (DIR* d = ::opendir(s.dir_.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strstr(e->d_name, k_tmp_marker)) ::unlinkat(::dirfd(d), e->d_name, 0);
        ::closedir(d);
    }
}

store::lock::~lock() {
    if (fd_ >= 0) ::close(fd_);
}

bool store::ensure_dir() const { return !dir_.empty() && !velmora::win::make_private_dir(dir_); }

fs::path store::file_of(const std::string& name) const { return dir_ / (to_hex(name) + k_suffix); }

sar store::list(std::vector<std::string>& names) const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) {
        names.clear();
        return SAR_OK;
    }
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        std::string file = entry.path().filename().string();
        if (file.size() <= std::strlen(k_suffix) || file[0] == '.' ||
            file.compare(file.size() - std::strlen(k_suffix), std::string::npos, k_suffix) != 0)
            continue;
        bytes name;
        if (!from_hex(file.substr(0, file.size() - std::strlen(k_suffix)), name) || name.empty())
            continue;
        out.emplace_back(name.begin(), name.end());
    }
    if (ec) return SAR_FILEERR;
    std::sort(out.begin(), out.end());
    names.swap(out);
    return SAR_OK;
}

sar store::load(const std::string& name, device_record& dev, std::string* problem) const {
    secret_text text;
    fs::path path = file_of(name);
    auto damaged = [&](const std::string& what) {
        if (problem) *problem = "device file " + path.string() + " " + what;
        return SAR_FILEERR;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return SAR_DEVICE_NOT_EXIST;
        return damaged(std::string("cannot be opened: ") + std::strerror(errno));
    }
    bool read = read_fd(fd, text);
    int read_errno = errno;
    ::close(fd);
    if (!read) {
        velmora::wipe_string(text);
        return damaged(std::string("cannot be read: ") + std::strerror(read_errno));
    }
    const std::string_view view(text.data(), text.size());
    device_record parsed;
    bool found = parsed_files().find(path, view, dev);
    bool ok = found || decode_device(view, parsed);
    if (!found && ok && parsed.name == name) parsed_files().keep(path, view, parsed);
    // A short text lives inside the string object, where the allocator cannot wipe it.
    velmora::wipe_string(text);
    if (found) return SAR_OK;
    if (!ok) return damaged("is not a whole device record (damaged, or of a newer format)");
    if (parsed.name != name) return damaged("holds the record of another device");
    dev = std::move(parsed);
    return SAR_OK;
}

sar store::save(const device_record& dev) const {
    // The one write of the key's state: the fault table's "store.save" line fails it, as
    // a full disk would, where a test cannot make a file system full.
    if (uint32_t fault = 0; take_fault("store.save", fault)) return fault;
    if (!ensure_dir()) return SAR_WRITEFILEERR;
    std::string text = encode_device(dev);
    bool ok = atomic_write_file(file_of(dev.name), text);
    wipe(text);
    return ok ? SAR_OK : SAR_WRITEFILEERR;
}

sar store::remove(const std::string& name) const {
    std::error_code ec;
    if (!fs::remove(file_of(name), ec)) return ec ? SAR_FILEERR : SAR_DEVICE_NOT_EXIST;
    return SAR_OK;
}

}  // namespace softkey
