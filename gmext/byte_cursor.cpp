// Packed-record cursors; see byte_cursor.h.
#include "gmext/byte_cursor.h"

#include <cstring>

namespace velmora::gmext {

// A failed read gives 0, so the caller must check ok() to tell a real zero apart.
uint8_t byte_reader::u8() {
    byte_view b = take(1);
    return b.size == 1 ? b.data[0] : 0;
}

uint32_t byte_reader::le32() {
    byte_view b = take(4);
    if (b.size != 4) return 0;
    // Bytes 78 56 34 12 give 0x12345678.
    return static_cast<uint32_t>(b.data[0]) | static_cast<uint32_t>(b.data[1]) << 8 |
           static_cast<uint32_t>(b.data[2]) << 16 | static_cast<uint32_t>(b.data[3]) << 24;
}

byte_view byte_reader::take(size_t n) {
    // Comparing n with what is left keeps a huge n such as SIZE_MAX from wrapping; once failed,
    // the cursor never advances again.
    if (!ok_ || n > data_.size - at_) {
        ok_ = false;
        return {};
    }
    byte_view out(data_.data + at_, n);
    at_ += n;
    return out;
}

byte_view byte_reader::take_right_aligned(size_t width, size_t used) {
    // Checked first so that width - used below cannot wrap.
    if (used > width) {
        ok_ = false;
        return {};
    }
    byte_view field = take(width);
    if (!ok_) return {};
    // The leading width - used bytes must be zero: 00 00 AB CD with width 4 and used 2 gives AB
    // CD.
    for (size_t i = 0; i < width - used; ++i) {
        if (field.data[i] != 0) {
            ok_ = false;
            return {};
        }
    }
    return byte_view(field.data + (width - used), used);
}

uint8_t* byte_writer::reserve(size_t n) {
    // On failure nothing is reserved and at_ stays, so written() counts only what fit.
    if (!ok_ || n > size_ - at_) {
        ok_ = false;
        return nullptr;
    }
    uint8_t* p = area_ + at_;
    at_ += n;
    return p;
}

void byte_writer::le32(uint32_t v) {
    uint8_t* p = reserve(4);
    if (p == nullptr) return;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

void byte_writer::put(byte_view v) {
    uint8_t* p = reserve(v.size);
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (p != nullptr && v.size != 0) std::memcpy(p, v.data, v.size);
}

void byte_writer::put_reversed(byte_view v) {
    uint8_t* p = reserve(v.size);
    if (p == nullptr) return;
    for (size_t i = 0; i < v.size; ++i) p[i] = v.data[v.size - 1 - i];
}

void byte_writer::left_aligned(byte_view v, size_t width) {
    // Checked before reserving, so a too-wide value fails without consuming any of the area.
    if (v.size > width) {
        ok_ = false;
        return;
    }
    uint8_t* p = reserve(width);
    if (p == nullptr) return;
    if (v.size != 0) std::memcpy(p, v.data, v.size);
    std::memset(p + v.size, 0, width - v.size);
}

void byte_writer::right_aligned(byte_view v, size_t width) {
    if (v.size > width) {
        ok_ = false;
        return;
    }
    uint8_t* p = reserve(width);
    if (p == nullptr) return;
    // AB in a field of 3 becomes 00 00 AB.
    std::memset(p, 0, width - v.size);
    if (v.size != 0) std::memcpy(p + (width - v.size), v.data, v.size);
}

void byte_writer::zeros(size_t n) {
    uint8_t* p = reserve(n);
    if (p != nullptr && n != 0) std::memset(p, 0, n);
}

}  // namespace velmora::gmext
