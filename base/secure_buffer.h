// Buffers for secrets (PINs, passwords, key bytes): an allocator that wipes memory
// before it is released, and string and byte types built on it, so that a secret
// does not linger in freed heap memory after the call that used it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <string.h>

namespace velmora {

// Overwrites `size` bytes at `p` in a way the compiler may not drop.
inline void wipe_memory(void* p, size_t size) {
    if (p && size) explicit_bzero(p, size);
}

// std::allocator that wipes each block before freeing it.
template <typename T>
struct wiping_allocator {
    using value_type = T;
    wiping_allocator() noexcept = default;
    template <typename U>
    wiping_allocator(const wiping_allocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        wipe_memory(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const wiping_allocator<U>&) const noexcept {
        return true;
    }
};

// UTF-16 text that is wiped when released (PIN text of a dialog's edit control).
using secure_u16string =
    std::basic_string<char16_t, std::char_traits<char16_t>, wiping_allocator<char16_t>>;
// UTF-8 or ANSI text that is wiped when released.
using secure_string = std::basic_string<char, std::char_traits<char>, wiping_allocator<char>>;
// Bytes that are wiped when released.
using secure_bytes = std::vector<uint8_t, wiping_allocator<uint8_t>>;

// The bytes as characters, for interfaces that take text.
inline std::string_view as_chars(const secure_bytes& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Moves a secret out of a plain string an interface handed back (a decoder's result)
// into wiped memory, and wipes the plain copy.
inline secure_bytes take_secret(std::string&& plain) {
    secure_bytes out(plain.begin(), plain.end());
    wipe_memory(plain.data(), plain.size());
    plain.clear();
    return out;
}

// Wipes the characters of a secure string and empties it. Short strings live inside
// the object itself (no allocation), so clearing alone would not wipe them.
template <typename S>
void wipe_string(S& s) {
    wipe_memory(s.data(), s.size() * sizeof(typename S::value_type));
    s.clear();
}

}  // namespace velmora
