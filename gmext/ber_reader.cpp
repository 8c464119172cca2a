// BER element reader; see ber_reader.h.
#include "gmext/ber_reader.h"

namespace velmora::gmext {
namespace {

// Bounds the recursion of indefinite forms: ber_read starts at depth 0 and each end-of-contents
// search reads its children one level deeper, so an element at depth 65 is refused.
constexpr int k_max_depth = 64;
constexpr size_t k_max_length_bytes = 4;

ber_status read_at(byte_view data, size_t offset, int depth, ber_element& out) {
    if (depth > k_max_depth) return ber_status::too_deep;
    if (offset >= data.size) return ber_status::truncated;
    const uint8_t* p = data.data;
    size_t at = offset;
    out = ber_element{};
    out.offset = offset;
    out.tag = p[at];
    out.constructed = (p[at] & 0x20) != 0;
    ++at;
    // The tag number then follows in bytes whose top bit says another follows; at most four are
    // allowed, and only the first tag byte is kept in `tag`.
    if ((out.tag & 0x1F) == 0x1F) {  // high tag number: continuation bytes
        size_t n = 0;
        do {
            if (at >= data.size) return ber_status::truncated;
            if (++n > 4) return ber_status::length_too_long;
        } while (p[at++] & 0x80);
    }
    if (at >= data.size) return ber_status::truncated;
    uint8_t first = p[at++];
    if (first == 0x80) {
        if (!out.constructed) return ber_status::indefinite_primitive;
        out.indefinite = true;
        out.header_len = at - offset;
        // Content runs up to the end-of-contents that closes this level.
        size_t child = at;
        while (true) {
            // Written as a remaining count so it cannot wrap: child never passes data.size, since
            // each inner element was read whole inside the buffer.
            if (data.size - child < 2) return ber_status::truncated;
            // Two zero bytes where a child would start close this level; definite children are
            // skipped by their length and not opened.
            if (p[child] == 0 && p[child + 1] == 0) break;
            ber_element inner;
            if (ber_status s = read_at(data, child, depth + 1, inner); s != ber_status::ok)
                return s;
            child += inner.total_len();
        }
        out.content_len = child - at;
        return ber_status::ok;
    }
    size_t len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        size_t n = first & 0x7F;
        if (n > k_max_length_bytes) return ber_status::length_too_long;
        if (n > data.size - at) return ber_status::truncated;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | p[at++];
    }
    out.header_len = at - offset;
    // Comparing with what is left instead of adding to `at` cannot wrap, so 04 84 FFFFFFFF 00 is
    // refused as truncated.
    if (len > data.size - at) return ber_status::truncated;
    out.content_len = len;
    return ber_status::ok;
}

}  // namespace

ber_status ber_read(byte_view data, size_t offset, ber_element& out) {
    return read_at(data, offset, 0, out);
}

// On failure `out` keeps the children read before the bad one.
ber_status ber_children(byte_view data, const ber_element& parent, std::vector<ber_element>& out) {
    out.clear();
    if (!parent.constructed) return ber_status::not_constructed;
    size_t at = parent.content_offset();
    const size_t end = at + parent.content_len;
    if (end > data.size) return ber_status::truncated;
    while (at < end) {
        ber_element child;
        // Children are read inside the parent's content only.
        if (ber_status s = ber_read(byte_view(data.data, end), at, child); s != ber_status::ok)
            return s;
        out.push_back(child);
        // Every element read has at least a tag byte and a length byte, so the loop always
        // advances.
        at += child.total_len();
    }
    return ber_status::ok;
}

}  // namespace velmora::gmext
