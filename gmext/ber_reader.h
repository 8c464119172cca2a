// The one reader of BER/DER elements: finds an element's header and content (definite
// or indefinite length) without decoding it, never reading past the end of the buffer
// it is given. Nothing here allocates the library's objects; callers copy untouched
// parts of an encoding byte for byte and build new ones with der_writer.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gmext/bytes.h"

namespace velmora::gmext {

/// Why a read failed; callers map anything but `ok` to the code they answer.
enum class ber_status {
    ok,
    truncated,             ///< the header or the content runs past the end
    length_too_long,       ///< more than four length bytes (or a tag number beyond 4 bytes)
    indefinite_primitive,  ///< the indefinite form on a primitive element
    too_deep,              ///< indefinite forms nested deeper than 64 levels
    not_constructed,       ///< children asked of a primitive element
};

/// One element inside a buffer: offsets are relative to the buffer's start.
struct ber_element {
    size_t offset = 0;        ///< first byte of the tag
    size_t header_len = 0;    ///< tag and length bytes
    size_t content_len = 0;   ///< content bytes (an indefinite form's end-of-contents excluded)
    bool indefinite = false;  ///< length 0x80 with end-of-contents after the content
    bool constructed = false;
    uint8_t tag = 0;  ///< first tag byte (class, form and low tag number)

    size_t content_offset() const { return offset + header_len; }
    size_t total_len() const { return header_len + content_len + (indefinite ? 2 : 0); }
    /// The content bytes inside `data` (the buffer the element was read from).
    byte_view content(byte_view data) const {
        return byte_view(data.data + content_offset(), content_len);
    }
    /// The whole element (header, content, end-of-contents) inside `data`.
    byte_view encoded(byte_view data) const { return byte_view(data.data + offset, total_len()); }
};

/// Reads the element that starts at `offset` of `data`.
ber_status ber_read(byte_view data, size_t offset, ber_element& out);

/// The elements inside a constructed element, in order.
ber_status ber_children(byte_view data, const ber_element& parent, std::vector<ber_element>& out);

}  // namespace velmora::gmext
