// url_decode. The two bytes after "%" go through the same steps as `stream >> std::hex
// >> value` on just those two bytes, so that " 5", "+a" and "-1" decode as they would
// there (5, 0x0A, 0xFF) and "zz" fails.
//
// The log writer never treats a logged text as a format, so a decoded "%" is appended
// once, not doubled: the log shows exactly the percent sign the client sent.
#include "service/url_decode.h"

#include <algorithm>
#include <cctype>

#include "base/codecs.h"

namespace velmora {
namespace {

// Reads a number from exactly the two bytes `two` as formatted hex input would.
bool read_hex_pair(std::string_view two, unsigned& value) {
    size_t i = 0;
    while (i < two.size() && std::isspace(static_cast<unsigned char>(two[i]))) ++i;
    bool negative = false;
    if (i < two.size() && (two[i] == '+' || two[i] == '-')) {
        negative = two[i] == '-';
        ++i;
    }
    unsigned v = 0;
    size_t digits = 0;
    for (; i < two.size() && hex_digit_value(two[i]) >= 0; ++i, ++digits)
        v = v * 16 + hex_digit_value(two[i]);
    if (digits == 0) return false;
    value = negative ? 0u - v : v;
    return true;
}

// Decodes `input`, appending to `output` what comes from its first `kept` bytes alone:
// an escape that needs bytes past them ends the output there, as decoding those bytes
// by themselves would fail there.
bool decode(std::string_view input, size_t kept, std::string& output) {
    output.clear();
    output.reserve(std::min(input.size(), kept));
    bool keeping = true;
    size_t i = 0;
    while (i < input.size()) {
        // The run up to the next "%" goes in at once, as far as it lies within `kept`.
        const size_t percent = std::min(input.find('%', i), input.size());
        if (keeping && i < kept) output.append(input.data() + i, std::min(percent, kept) - i);
        i = percent;
        if (i == input.size()) break;
        if (input.size() < i + 3) return false;
        keeping = keeping && i + 3 <= kept;
        unsigned value = 0;
        if (!read_hex_pair(input.substr(i + 1, 2), value)) return false;
        if (keeping) output += static_cast<char>(value & 0xFF);
        i += 3;
    }
    return true;
}

}  // namespace

bool url_decode(std::string_view input, std::string& output) {
    return decode(input, input.size(), output);
}

bool url_decode_path(std::string_view uri, std::string& path) {
    return decode(uri, std::min(uri.find('?'), uri.size()), path);
}

}  // namespace velmora
