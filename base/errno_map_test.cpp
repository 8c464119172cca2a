// The errno map: the codes Windows gives for the same failures, and never 0 for one.

#include "base/errno_map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "base/winerror.h"

namespace velmora {
namespace {

TEST(Win32FromErrno, Cases) {
    struct {
        const char* label;
        int e;
        uint32_t code;
    } cases[] = {
        {"no error", 0, ERROR_SUCCESS},
        {"missing", ENOENT, ERROR_FILE_NOT_FOUND},
        {"not a folder", ENOTDIR, ERROR_PATH_NOT_FOUND},
        {"denied", EACCES, ERROR_ACCESS_DENIED},
        {"a folder", EISDIR, ERROR_ACCESS_DENIED},
        {"busy", ETXTBSY, ERROR_SHARING_VIOLATION},
        {"exists", EEXIST, ERROR_FILE_EXISTS},
        {"disk full", ENOSPC, ERROR_DISK_FULL},
        {"too large", EFBIG, ERROR_DISK_FULL},
        {"name too long", ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {"descriptors", EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {"system descriptors", ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {"memory", ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {"other", EHOSTDOWN, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(win32_from_errno(c.e), c.code);
    }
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
