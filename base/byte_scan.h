// Searches for the few bytes a codec must treat specially (a JSON escape, a form's "+"
// and "%"), eight bytes at a time, so that the runs between them can be copied in one
// step instead of byte by byte: the bodies of large requests and replies are mostly
// such runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {
namespace byte_scan_detail {

constexpr uint64_t k_ones = 0x0101010101010101ull;
constexpr uint64_t k_highs = 0x8080808080808080ull;

inline uint64_t load_word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Non-zero when some byte of `w` is below `n` (n at most 0x80).
constexpr uint64_t any_below(uint64_t w, unsigned n) { return (w - k_ones * n) & ~w & k_highs; }
// Non-zero when some byte of `w` equals `c`.
constexpr uint64_t any_equal(uint64_t w, unsigned char c) { return any_below(w ^ (k_ones * c), 1); }

}  // namespace byte_scan_detail

// Whether JSON text needs an escape for the byte: quote, backslash, control bytes.
constexpr bool json_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Index of the first byte of `p[0..n)` that json_needs_escape, or n.
inline size_t find_json_special(const char* p, size_t n) {
    using namespace byte_scan_detail;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen at a time. Compared as signed bytes, a control byte is one from 0 to
    // 0x1F: the bytes from 0x80 up are negative and fall outside.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  space = _mm_set1_epi8(0x20), minus_one = _mm_set1_epi8(-1);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i control =
            _mm_and_si128(_mm_cmplt_epi8(v, space), _mm_cmpgt_epi8(v, minus_one));
        const __m128i hit = _mm_or_si128(
            control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const int mask = _mm_movemask_epi8(hit))
            return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = load_word(p + i);
        if (any_below(w, 0x20) | any_equal(w, '"') | any_equal(w, '\\')) break;
    }
    for (; i < n; ++i)
        if (json_needs_escape(static_cast<unsigned char>(p[i]))) return i;
    return n;
}

// Index of the first byte of `p[0..n)` that is `a` or `b`, or n.
inline size_t find_either(const char* p, size_t n, char a, char b) {
    using namespace byte_scan_detail;
    const auto ua = static_cast<unsigned char>(a), ub = static_cast<unsigned char>(b);
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb));
        if (const int mask = _mm_movemask_epi8(hit))
            return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = load_word(p + i);
        if (any_equal(w, ua) | any_equal(w, ub)) break;
    }
    for (; i < n; ++i)
        if (p[i] == a || p[i] == b) return i;
    return n;
}

}  // namespace velmora
