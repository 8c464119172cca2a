// Byte strings at the GM/T layer's boundary: owned results are std::vector<uint8_t>
// (`secure_bytes` when they hold key material); inputs are a `byte_view`, which
// callers build from a vector, a std::string or a pointer and a length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secure_buffer.h"

namespace velmora::gmext {

using bytes = std::vector<uint8_t>;

/// Bytes of key material: the tree's one wiped buffer type.
using velmora::secure_bytes;

/// A borrowed run of bytes; never owns, never outlives the caller's buffer.
struct byte_view {
    const uint8_t* data = nullptr;
    size_t size = 0;

    byte_view() = default;
    byte_view(const uint8_t* p, size_t n) : data(p), size(n) {}
    byte_view(const bytes& v) : data(v.data()), size(v.size()) {}
    byte_view(const secure_bytes& v) : data(v.data()), size(v.size()) {}
    byte_view(std::string_view s)
        : data(reinterpret_cast<const uint8_t*>(s.data())), size(s.size()) {}
    byte_view(const std::string& s) : byte_view(std::string_view(s)) {}
    byte_view(const char* s) : byte_view(std::string_view(s)) {}

    bool empty() const { return size == 0; }
    bytes to_bytes() const { return bytes(data, data + size); }
};

}  // namespace velmora::gmext
