// The one map from POSIX errno values to the Win32 codes that Windows reports for
// the same failure, for every stand-in that turns a system call's failure into a
// last error or a returned code.
#pragma once

#include <cstdint>
#include <system_error>

namespace velmora {

/// The Win32 code for errno value `e`: ERROR_SUCCESS for 0, and for a failure never
/// 0 (an errno with no closer code gives ERROR_GEN_FAILURE).
uint32_t win32_from_errno(int e);

/// The same for a std::error_code of the generic or system category; 0 for no error,
/// ERROR_GEN_FAILURE for a code of another category.
uint32_t win32_from_error(const std::error_code& ec);

}  // namespace velmora
