// The name lists of SKF_EnumDev, SKF_EnumApplication, SKF_EnumContainer and
// SKF_EnumFiles: NUL-terminated names one after another in the caller's buffer, the
// number of bytes used in the in/out size. Walking them is one rule for all four.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win/win_types.h"

namespace velmora {

/// Buffer sizes the device layer passes.
inline constexpr size_t k_device_list_size = 1024;
inline constexpr size_t k_application_list_size = 1024;
inline constexpr size_t k_container_list_size = 2048;
inline constexpr size_t k_file_list_size = 2048;

/// Splits a name list. The walk starts at offset 0; at each offset an empty string is
/// skipped, a non-empty string is one name, and the next offset is the current one
/// plus the string's length plus one. It ends when the offset reaches `used` (the size
/// the module returned) or the end of the buffer, whichever comes first. A name that
/// runs to the end of the buffer without a terminator ends at the buffer's end.
std::vector<std::string> walk_name_list(const char* buffer, size_t buffer_size, ULONG used);

}  // namespace velmora
