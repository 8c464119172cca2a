// Per-user folders and atomic writes; see user_paths.h.
#include "platform/win/user_paths.h"

#include "base/codecs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velmora::win {
namespace {

// Reads errno at the moment of the call, so callers use it straight after the failing call, before
// close or unlink can change errno.
std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// Unset and empty give the same null, so VELMORA_HOME="" falls through to the next choice.
const char* non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

std::error_code home_folder(std::filesystem::path& home) {
    if (const char* h = non_empty_env("HOME")) {
        home = h;
        return {};
    }
    // getpwuid_r with a buffer of our own: getpwuid is not thread-safe.
    struct passwd pw {};
    struct passwd* found = nullptr;
    // An entry that does not fit in 16384 bytes makes getpwuid_r fail, which is reported like a
    // missing home: no_such_file_or_directory.
    std::string buffer(16384, '\0');
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || !*found->pw_dir)
        return std::make_error_code(std::errc::no_such_file_or_directory);
    home = found->pw_dir;
    return {};
}

bool is_directory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Loops because write may take fewer bytes than asked. With 1000 bytes and a 4-byte size limit,
// the first call takes 4 and the next fails with EFBIG, which is returned.
std::error_code write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_errno();
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

// Recurses up to the first existing ancestor, then creates the missing folders top-down. For
// /a/b/c with only /a present, b and then c are made with 0700.
std::error_code make_private_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? std::error_code{}
                                   : std::make_error_code(std::errc::not_a_directory);
    }
    // Only a missing path is created; another stat error, such as ENOTDIR under a file, is
    // returned unchanged.
    if (errno != ENOENT) return last_errno();
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto ec = make_private_dir(parent)) return ec;
    }
    // EEXIST is accepted in case the folder appeared after the stat; the second stat then checks
    // that it is a folder.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_errno();
    if (::stat(dir.c_str(), &st) != 0) return last_errno();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::error_code velmora_home(std::filesystem::path& home) {
    std::filesystem::path result;
    if (const char* h = non_empty_env("VELMORA_HOME")) {
        result = h;
    } else if (const char* d = non_empty_env("XDG_DATA_HOME"); d && d[0] == '/') {
        // The XDG base-directory rules ignore a relative XDG_DATA_HOME.
        result = std::filesystem::path(d) / "velmora";
    } else {
        std::filesystem::path user_home;
        if (auto ec = home_folder(user_home)) return ec;
        result = user_home / ".local" / "share" / "velmora";
    }
    std::error_code ec;
    result = std::filesystem::absolute(result, ec);
    if (ec) return ec;
    if (auto e = make_private_dir(result)) return e;
    home = result.lexically_normal();
    return {};
}

std::error_code runtime_dir(std::filesystem::path& dir) {
    // XDG_RUNTIME_DIR must be absolute and already exist; it is never created here.
    if (const char* r = non_empty_env("XDG_RUNTIME_DIR"); r && r[0] == '/' && is_directory(r)) {
        dir = r;
        return {};
    }
    std::filesystem::path home;
    if (auto ec = velmora_home(home)) return ec;
    auto run = home / "run";
    if (auto ec = make_private_dir(run)) return ec;
    dir = run;
    return {};
}

std::error_code write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                                  mode_t mode) {
    if (path.empty() || !path.has_filename())
        return std::make_error_code(std::errc::invalid_argument);
    // The temporary file sits in the target's folder so that rename stays within one file system.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temp = (folder / (path.filename().string() + ".tmp.XXXXXX")).string();
    // mkstemp creates the file with mode 0600 and O_EXCL: no one else can have it open.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return last_errno();

    // Runs on every failure after mkostemp. It closes fd unless it is already -1, and unlinks the
    // temporary name, so the target is untouched.
    auto fail = [&](std::error_code ec) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return ec;
    };
    if (auto ec = write_all(fd, data.data(), data.size())) return fail(ec);
    // fchmod ignores the umask and runs before the rename, so the target appears with exactly the
    // asked mode.
    if (::fchmod(fd, mode) != 0) return fail(last_errno());
    if (::fsync(fd) != 0) return fail(last_errno());
    // fd becomes -1 before fail, so a failed close is not repeated.
    if (::close(fd) != 0) {
        fd = -1;
        return fail(last_errno());
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_errno());

    // The rename is durable only once the folder's entry is on disk.
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder sync is best effort: once the rename has happened, failing to open the folder
    // still returns success.
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                  mode_t mode) {
    return write_file_atomic(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
        mode);
}

std::string hex_path_component(std::string_view name) { return hex_encode_lower(name); }

bool unhex_path_component(std::string_view component, std::string& name) {
    return hex_decode_strict(component, name);
}

}  // namespace velmora::win
