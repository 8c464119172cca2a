// BER element reader; see ber_reader.h.
#include "gmext/ber_reader.h"

namespace velmora::gmext {
namespace {

constexpr int k_max_depth = 64;

bool read_at(byte_view data, size_t offset, int depth, ber_element& out) {
    if (depth > k_max_depth || offset >= data.size) return false;
    const uint8_t* p = data.data;
    size_t at = offset;
    out = ber_element{};
    out.offset = offset;
    out.tag = p[at];
    out.constructed = (p[at] & 0x20) != 0;
    ++at;
    if ((out.tag & 0x1F) == 0x1F) {  // high tag number: continuation bytes
        int n = 0;
        do {
            if (at >= data.size || ++n > 4) return false;
        } while (p[at++] & 0x80);
    }
    if (at >= data.size) return false;
    uint8_t first = p[at++];
    if (first == 0x80) {
        if (!out.constructed) return false;
        out.indefinite = true;
        out.header_len = at - offset;
        // Content runs up to the end-of-contents that closes this level.
        size_t child = at;
        while (true) {
            if (child + 2 > data.size) return false;
            if (p[child] == 0 && p[child + 1] == 0) break;
            ber_element inner;
            if (!read_at(data, child, depth + 1, inner)) return false;
            child += inner.total_len();
        }
        out.content_len = child - at;
        return true;
    }
    size_t len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        size_t n = first & 0x7F;
        if (n > sizeof(uint32_t) || at + n > data.size) return false;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | p[at++];
    }
    out.header_len = at - offset;
    if (len > data.size - at) return false;
    out.content_len = len;
    return true;
}

}  // namespace

bool ber_read(byte_view data, size_t offset, ber_element& out) {
    return read_at(data, offset, 0, out);
}

bool ber_children(byte_view data, const ber_element& parent, std::vector<ber_element>& out) {
    out.clear();
    if (!parent.constructed) return false;
    size_t at = parent.content_offset();
    size_t end = at + parent.content_len;
    while (at < end) {
        ber_element child;
        if (!ber_read(byte_view(data.data, end), at, child)) return false;
        out.push_back(child);
        at += child.total_len();
    }
    return at == end;
}

void ber_write(uint8_t tag, bool indefinite, byte_view content, bytes& out) {
    out.push_back(tag);
    if (indefinite) {
        out.push_back(0x80);
        out.insert(out.end(), content.data, content.data + content.size);
        out.push_back(0);
        out.push_back(0);
        return;
    }
    size_t len = content.size;
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else {
        uint8_t digits[sizeof(size_t)];
        int n = 0;
        for (size_t v = len; v != 0; v >>= 8) digits[n++] = static_cast<uint8_t>(v & 0xFF);
        out.push_back(static_cast<uint8_t>(0x80 | n));
        while (n > 0) out.push_back(digits[--n]);
    }
    out.insert(out.end(), content.data, content.data + content.size);
}

}  // namespace velmora::gmext
