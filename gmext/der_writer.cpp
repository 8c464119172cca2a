// DER writer; see der_writer.h.
#include "gmext/der_writer.h"

namespace velmora::gmext {
namespace {

// The reader takes at most four length bytes; nothing longer is written.
constexpr uint64_t k_max_length = 0xFFFFFFFFu;

// Tag and definite length, shortest form.
bool header(uint8_t tag, size_t length, bytes& out) {
    // Checked before anything is appended, so a refused length leaves `out` as it was.
    if (static_cast<uint64_t>(length) > k_max_length) return false;
    out.push_back(tag);
    // Short form: a length from 0 to 127 is itself the length byte.
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return true;
    }
    uint8_t digits[4];
    int n = 0;
    // Collects the length's bytes low first. For example, 300 (0x012C) gives 0x2C, 0x01 and n = 2,
    // written below as 0x82 0x01 0x2C. The limit above keeps n at most 4.
    for (size_t v = length; v != 0; v >>= 8) digits[n++] = static_cast<uint8_t>(v & 0xFF);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n > 0) out.push_back(digits[--n]);
    return true;
}

}  // namespace

void der_writer::add(uint8_t tag, byte_view content) {
    // After any failure, every later call does nothing, so finish reports the first error.
    if (status_ != der_write_status::ok) return;
    if (!header(tag, content.size, out_)) {
        status_ = der_write_status::too_long;
        return;
    }
    out_.insert(out_.end(), content.data, content.data + content.size);
}

// No length is written, so no limit is checked. The content is copied as given and closed with two
// zero bytes.
void der_writer::add_indefinite(uint8_t tag, byte_view content) {
    if (status_ != der_write_status::ok) return;
    out_.push_back(tag);
    out_.push_back(0x80);
    out_.insert(out_.end(), content.data, content.data + content.size);
    out_.push_back(0);
    out_.push_back(0);
}

// Status is checked by add at the end. Example: 00 00 01 drops two zeros and gives 02 01 01, 80
// gets a zero in front as 02 02 00 80, and all-zero or empty input encodes as 02 01 00.
void der_writer::add_unsigned(byte_view number) {
    size_t skip = 0;
    while (skip < number.size && number.data[skip] == 0) ++skip;
    byte_view digits(number.data + skip, number.size - skip);
    bytes content;
    if (digits.empty() || (digits.data[0] & 0x80)) content.push_back(0);
    content.insert(content.end(), digits.data, digits.data + digits.size);
    add(0x02, content);
}

// Copied without parsing, so the caller answers for the bytes being whole elements.
void der_writer::add_encoded(byte_view encoded) {
    if (status_ != der_write_status::ok) return;
    out_.insert(out_.end(), encoded.data, encoded.data + encoded.size);
}

void der_writer::begin(uint8_t tag, bool indefinite) {
    if (status_ != der_write_status::ok) return;
    // Only the content start is recorded; end inserts the header at that offset once the length is
    // known.
    open_.push_back(open_element{out_.size(), tag, indefinite});
}

void der_writer::end() {
    if (status_ != der_write_status::ok) return;
    if (open_.empty()) {
        status_ = der_write_status::unbalanced;
        return;
    }
    // Inner elements are closed before outer ones, so an outer length counts the inner headers.
    // Each inner start lies after the outer start, so inserting there does not move the outer
    // offset.
    const open_element e = open_.back();
    open_.pop_back();
    if (e.indefinite) {
        const uint8_t head[] = {e.tag, 0x80};
        out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(e.start), head, head + 2);
        out_.push_back(0);
        out_.push_back(0);
        return;
    }
    bytes head;
    // Every byte written since begin is content. For example, start 2 and out_ size 132 give
    // length 130 and the header tag, 0x81, 0x82.
    if (!header(e.tag, out_.size() - e.start, head)) {
        status_ = der_write_status::too_long;
        return;
    }
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(e.start), head.begin(), head.end());
}

der_write_status der_writer::finish(bytes& out) {
    // An element left open counts as unbalanced, and on any failure `out` is not touched.
    if (status_ == der_write_status::ok && !open_.empty()) status_ = der_write_status::unbalanced;
    if (status_ != der_write_status::ok) return status_;
    // Clearing after the move leaves the writer empty, with status ok and nothing open.
    out = std::move(out_);
    out_.clear();
    return der_write_status::ok;
}

}  // namespace velmora::gmext
