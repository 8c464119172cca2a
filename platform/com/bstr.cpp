// BSTR allocation: a 32-bit byte count, the characters and a NUL character, in one
// block; the pointer handed out points past the count.
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The byte count must fit the 32-bit prefix; a larger request fails like an
// allocation failure.
BSTR allocate(UINT length) {
    constexpr size_t max_chars = (std::numeric_limits<uint32_t>::max() - 8) / sizeof(OLECHAR);
    if (length > max_chars) return nullptr;
    size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
    void* block = std::calloc(1, sizeof(uint32_t) + bytes + sizeof(OLECHAR));
    if (!block) return nullptr;
    uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, sizeof prefix);
    return reinterpret_cast<BSTR>(static_cast<char*>(block) + sizeof(uint32_t));
}

void* block_of(BSTR text) { return reinterpret_cast<char*>(text) - sizeof(uint32_t); }

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    BSTR b = allocate(length);
    if (b && text && length) std::memcpy(b, text, static_cast<size_t>(length) * sizeof(OLECHAR));
    return b;
}

void SysFreeString(BSTR text) {
    if (text) std::free(block_of(text));
}

UINT SysStringByteLen(BSTR text) {
    if (!text) return 0;
    uint32_t prefix;
    std::memcpy(&prefix, block_of(text), sizeof prefix);
    return prefix;
}

UINT SysStringLen(BSTR text) { return static_cast<UINT>(SysStringByteLen(text) / sizeof(OLECHAR)); }
