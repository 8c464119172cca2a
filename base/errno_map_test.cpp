// The errno map against the failures it is for: each case makes a real system call
// fail the way a file call of the stand-ins meets it, and the code must be the one
// Windows gives for that situation. No failure maps to 0.

#include "base/errno_map.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/winerror.h"

namespace velmora {
namespace {

// A fresh folder with a file "present" and a folder "folder", removed afterwards.
class scratch_folder {
  public:
    scratch_folder() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "velmora-errno-XXXXXX").string();
        if (!::mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = templ;
        std::ofstream(path_ / "present") << "x";
        std::filesystem::create_directory(path_ / "folder");
    }
    ~scratch_folder() {
        std::error_code ec;
        std::filesystem::permissions(path_ / "locked", std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// The errno of a call that fails (-1); 0 when it did not fail. Opened descriptors are
// closed again.
int failure_of(int result) {
    if (result >= 0) {
        ::close(result);
        return 0;
    }
    return errno;
}

// Runs `operation` with the soft limit `resource` lowered to `limit`, then puts it back.
int with_limit(int resource, rlim_t limit, const std::function<int()>& operation) {
    rlimit old{};
    if (::getrlimit(resource, &old) != 0) return -1;
    rlimit lowered = old;
    lowered.rlim_cur = limit;
    if (::setrlimit(resource, &lowered) != 0) return -1;
    const int e = operation();
    ::setrlimit(resource, &old);
    return e;
}

TEST(Win32FromErrno, TheCodesWindowsGivesForTheSameFailures) {
    scratch_folder dir;
    // Writing past the file-size limit and to a pipe without reader fail with an errno
    // instead of ending the process.
    const auto old_xfsz = std::signal(SIGXFSZ, SIG_IGN);
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    struct situation {
        const char* name;
        std::function<int()> fail;  // answers the errno of the failed call
        uint32_t code;
    } cases[] = {
        {"open a missing file",
         [&] { return failure_of(::open((dir / "absent").c_str(), O_RDONLY)); },
         ERROR_FILE_NOT_FOUND},
        {"a file used as a folder",
         [&] { return failure_of(::open((dir / "present/a").c_str(), O_RDONLY)); },
         ERROR_PATH_NOT_FOUND},
        {"write to a folder",
         [&] { return failure_of(::open((dir / "folder").c_str(), O_WRONLY)); },
         ERROR_ACCESS_DENIED},
        {"create a name that exists",
         [&] {
             return failure_of(
                 ::open((dir / "present").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
         },
         ERROR_FILE_EXISTS},
        {"a name longer than the file system takes",
         [&] { return failure_of(::open((dir / std::string(300, 'n')).c_str(), O_RDONLY)); },
         ERROR_FILENAME_EXCED_RANGE},
        {"a full disk",
         [] {
             const int fd = ::open("/dev/full", O_WRONLY);
             if (fd < 0) return 0;
             const int e = ::write(fd, "x", 1) < 0 ? errno : 0;
             ::close(fd);
             return e;
         },
         ERROR_DISK_FULL},
        {"a file beyond the size limit",
         [&] {
             const int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0600);
             if (fd < 0) return 0;
             const std::string block(8192, 'b');
             const int e = with_limit(RLIMIT_FSIZE, 4096, [&] {
                 ssize_t w = ::write(fd, block.data(), block.size());
                 if (w >= 0) w = ::write(fd, block.data(), block.size());
                 return w < 0 ? errno : 0;
             });
             ::close(fd);
             return e;
         },
         ERROR_DISK_FULL},
        {"no descriptor left",
         [] {
             std::vector<int> fds;
             const int e = with_limit(RLIMIT_NOFILE, 64, [&] {
                 for (int i = 0; i < 128; ++i) {
                     const int fd = ::open("/dev/null", O_RDONLY);
                     if (fd < 0) return errno;
                     fds.push_back(fd);
                 }
                 return 0;
             });
             for (int fd : fds) ::close(fd);
             return e;
         },
         ERROR_TOO_MANY_OPEN_FILES},
        {"a lock another open holds",
         [&] {
             const int a = ::open((dir / "present").c_str(), O_RDONLY);
             const int b = ::open((dir / "present").c_str(), O_RDONLY);
             int e = 0;
             if (a >= 0 && b >= 0 && ::flock(a, LOCK_EX | LOCK_NB) == 0 &&
                 ::flock(b, LOCK_EX | LOCK_NB) != 0)
                 e = errno;
             ::close(a);
             ::close(b);
             return e;
         },
         ERROR_SHARING_VIOLATION},
        {"a closed descriptor",
         [] {
             char c;
             return ::read(-1, &c, 1) < 0 ? errno : 0;
         },
         ERROR_INVALID_HANDLE},
        {"a bad seek origin",
         [&] {
             const int fd = ::open((dir / "present").c_str(), O_RDONLY);
             const int e = ::lseek(fd, 0, 77) < 0 ? errno : 0;
             ::close(fd);
             return e;
         },
         ERROR_INVALID_PARAMETER},
        {"memory that cannot be had",
         [] {
             void* p =
                 ::mmap(nullptr, size_t{1} << 62, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             if (p != MAP_FAILED) {
                 ::munmap(p, size_t{1} << 62);
                 return 0;
             }
             return errno;
         },
         ERROR_NOT_ENOUGH_MEMORY},
        {"an errno the map has no closer code for (a pipe without reader)",
         [] {
             int fds[2];
             if (::pipe(fds) != 0) return 0;
             ::close(fds[0]);
             const int e = ::write(fds[1], "x", 1) < 0 ? errno : 0;
             ::close(fds[1]);
             return e;
         },
         ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int e = c.fail();
        EXPECT_NE(e, 0) << "the call did not fail";
        if (e != 0) {
            EXPECT_EQ(win32_from_errno(e), c.code) << "errno " << e;
        }
    }
    std::signal(SIGXFSZ, old_xfsz);
    std::signal(SIGPIPE, old_pipe);

    // Refused by permissions, unless the tests run as root, whom nothing refuses.
    if (::geteuid() != 0) {
        std::ofstream(dir / "locked") << "x";
        ::chmod((dir / "locked").c_str(), 0);
        const int e = failure_of(::open((dir / "locked").c_str(), O_RDONLY));
        EXPECT_EQ(win32_from_errno(e), ERROR_ACCESS_DENIED) << "errno " << e;
    }
}

// A failed call must leave a failure behind: no errno value maps to success.
TEST(Win32FromErrno, NoFailureIsSuccess) {
    EXPECT_EQ(win32_from_errno(0), ERROR_SUCCESS);
    for (int e = 1; e < 4096; ++e) EXPECT_NE(win32_from_errno(e), ERROR_SUCCESS) << e;
}

TEST(Win32FromError, ErrorCodesOfEachCategory) {
    EXPECT_EQ(win32_from_error({}), ERROR_SUCCESS);
    EXPECT_EQ(win32_from_error(std::make_error_code(std::errc::no_space_on_device)),
              ERROR_DISK_FULL);
    EXPECT_EQ(win32_from_error(std::error_code(ENOENT, std::system_category())),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(win32_from_error(std::make_error_code(std::future_errc::no_state)),
              ERROR_GEN_FAILURE);
}

}  // namespace
}  // namespace velmora
