// A small reader of BER/DER elements for the relabelling of content types: finds
// an element's header and content (definite or indefinite length) without decoding
// it, and writes headers back with lengths recomputed. Nothing here allocates the
// library's objects; untouched parts of an encoding are copied byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gmext/bytes.h"

namespace velmora::gmext {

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
};

/// Reads the element that starts at `offset` of `data`. False for a truncated or
/// malformed encoding (nesting deeper than 64 levels included).
bool ber_read(byte_view data, size_t offset, ber_element& out);

/// The elements inside a constructed element, in order. False when the content does
/// not split into whole elements.
bool ber_children(byte_view data, const ber_element& parent, std::vector<ber_element>& out);

/// Appends one element: `tag` (single byte), the length of `content` (definite,
/// shortest form) or the indefinite form with its end-of-contents, and the content.
void ber_write(uint8_t tag, bool indefinite, byte_view content, bytes& out);

}  // namespace velmora::gmext
