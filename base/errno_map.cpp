// errno to Win32: the codes CreateFileW, ReadFile, WriteFile, CreateDirectoryW and
// MoveFileExW give for the failures the stand-ins meet.

#include "base/errno_map.h"

#include <cerrno>

#include "base/winerror.h"

namespace velmora {

uint32_t win32_from_errno(int e) {
    switch (e) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ENXIO:
        case ENODEV:
            return ERROR_ACCESS_DENIED;
        case EWOULDBLOCK:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case EEXIST:
            // What CreateFileW with CREATE_NEW reports; the file calls are where an
            // existing name is met.
            return ERROR_FILE_EXISTS;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        default:
            // Never 0: a failing call must leave a failure code behind.
            return ERROR_GEN_FAILURE;
    }
}

uint32_t win32_from_error(const std::error_code& ec) {
    if (!ec) return ERROR_SUCCESS;
    if (ec.category() != std::generic_category() && ec.category() != std::system_category())
        return ERROR_GEN_FAILURE;
    return win32_from_errno(ec.value());
}

}  // namespace velmora
