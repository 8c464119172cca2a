// Name-list walk shared by the device, application, container and file listings.
#include "skf/skf_name_list.h"

#include <algorithm>
#include <cstring>

namespace velmora {

std::vector<std::string> walk_name_list(const char* buffer, size_t buffer_size, ULONG used) {
    std::vector<std::string> names;
    // The module's size is trusted only as far as the buffer reaches.
    const size_t end = std::min<size_t>(buffer_size, used);
    size_t offset = 0;
    while (offset < end) {
        const char* start = buffer + offset;
        // Never read past the buffer, even when the last name has no terminator.
        const void* nul = std::memchr(start, '\0', buffer_size - offset);
        size_t length = nul ? static_cast<const char*>(nul) - start : buffer_size - offset;
        // An empty entry is skipped, not taken as the end of the list.
        if (length > 0) names.emplace_back(start, length);
        offset += length + 1;
    }
    return names;
}

}  // namespace velmora
