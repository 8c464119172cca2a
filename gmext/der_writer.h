// The one writer of DER (and of the indefinite form the relabelling keeps): each
// element is a one-byte tag, its length and its content. Nested elements are opened
// with `begin` and closed with `end`, which writes the length once the content is
// known, so no caller counts bytes. A length that the reader would refuse (content of
// 2^32 bytes or more) or an unbalanced begin/end leaves the writer failed, and
// `finish` reports it; nothing is handed out then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gmext/bytes.h"

namespace velmora::gmext {

/// How a write ended.
enum class der_write_status {
    ok,
    too_long,    ///< a content length does not fit the four length bytes we read back
    unbalanced,  ///< `end` without `begin`, or `finish` with an element still open
};

class der_writer {
  public:
    /// Appends one element with definite length (shortest form).
    void add(uint8_t tag, byte_view content);
    /// Appends one element in the indefinite form: 0x80, the content, end-of-contents.
    void add_indefinite(uint8_t tag, byte_view content);
    /// INTEGER of a non-negative big-endian number: leading zero bytes dropped, one
    /// zero byte put in front when the top bit is set (an empty value is 0).
    void add_unsigned(byte_view big_endian);
    /// Bytes that are already whole encoded elements, copied unchanged.
    void add_encoded(byte_view encoded);
    /// Opens a constructed element; what follows up to the matching `end` is its
    /// content. `indefinite` writes the indefinite form for it.
    void begin(uint8_t tag, bool indefinite = false);
    void end();

    /// ok: `out` receives everything written; otherwise `out` is left alone.
    der_write_status finish(bytes& out);

  private:
    struct open_element {
        size_t start;  ///< where its content starts in out_
        uint8_t tag;
        bool indefinite;
    };
    bytes out_;
    std::vector<open_element> open_;
    der_write_status status_ = der_write_status::ok;
};

}  // namespace velmora::gmext
