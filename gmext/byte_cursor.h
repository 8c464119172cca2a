// The one reader and writer of packed records: the key records of the USB-key
// interface and the key blobs of the service providers. Fields are read and written
// in their order: 32-bit little-endian integers, runs of bytes, and big-endian numbers
// right-aligned in fixed-width fields. A read past the end, a write past the area or
// a value wider than its field fails the cursor; every later call then does nothing
// and reads give zero or empty, so a caller checks `ok()` once after the last field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gmext/bytes.h"

namespace velmora::gmext {

class byte_reader {
  public:
    explicit byte_reader(byte_view data) : data_(data) {}

    uint8_t u8();
    uint32_t le32();
    /// The next `n` bytes (a view into the input).
    byte_view take(size_t n);
    /// A field of `width` bytes holding a number of `used` bytes right-aligned: its
    /// last `used` bytes. Fails when `used` exceeds `width` or a leading byte is not 0.
    byte_view take_right_aligned(size_t width, size_t used);
    void skip(size_t n) { (void)take(n); }

    size_t remaining() const { return ok_ ? data_.size - at_ : 0; }
    bool ok() const { return ok_; }

  private:
    byte_view data_;
    size_t at_ = 0;
    bool ok_ = true;
};

class byte_writer {
  public:
    /// Writes into the `size` bytes at `area`, from its start; never beyond them.
    byte_writer(uint8_t* area, size_t size) : area_(area), size_(size) {}

    void le32(uint32_t v);
    void put(byte_view v);
    /// `v` with its bytes in reverse order (a big-endian number written little-endian).
    void put_reversed(byte_view v);
    /// `v` at the start of a field of `width` bytes, the rest zero.
    void left_aligned(byte_view v, size_t width);
    /// `v` at the end of a field of `width` bytes, the leading bytes zero.
    void right_aligned(byte_view v, size_t width);
    void zeros(size_t n);

    size_t written() const { return at_; }
    bool ok() const { return ok_; }

  private:
    // The next `n` bytes of the area, or null (and failed) when they are not there.
    uint8_t* reserve(size_t n);

    uint8_t* area_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

/// A big-endian number right-aligned in a record's fixed field. False (the field
/// untouched) when it is wider than the field.
template <size_t N>
bool put_right_aligned(uint8_t (&field)[N], byte_view value) {
    if (value.size > N) return false;
    byte_writer(field, N).right_aligned(value, N);
    return true;
}

/// Bytes at the start of a record's fixed field, the rest zero. False (the field
/// untouched) when they do not fit.
template <size_t N>
bool put_left_aligned(uint8_t (&field)[N], byte_view value) {
    if (value.size > N) return false;
    byte_writer(field, N).left_aligned(value, N);
    return true;
}

/// The last `used` bytes of a fixed field that holds a right-aligned number. False
/// when `used` exceeds the field or a leading byte is not zero.
template <size_t N>
bool take_right_aligned(const uint8_t (&field)[N], size_t used, byte_view& value) {
    byte_reader r(byte_view(field, N));
    byte_view v = r.take_right_aligned(N, used);
    if (!r.ok()) return false;
    value = v;
    return true;
}

/// The last `n` bytes of a fixed field, its leading bytes not looked at; empty when
/// `n` exceeds the field.
template <size_t N>
byte_view field_tail(const uint8_t (&field)[N], size_t n) {
    return n > N ? byte_view() : byte_view(field + (N - n), n);
}

}  // namespace velmora::gmext
