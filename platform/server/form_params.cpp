// Parsing of URL-encoded and multipart form data for the servlet's parameters.
#include "platform/server/form_params.h"

#include "base/ascii_case.h"
#include "base/byte_scan.h"
#include "base/codecs.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velmora::server {
namespace {

// Leading spaces and tabs go; at the end a carriage return goes too, so a header line's stray '\r'
// is dropped.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Value of parameter `key` in a header value such as `form-data; name="a"`.
template <typename S>
bool header_param(std::string_view header, std::string_view key, S& value) {
    // Parameters are split at ';' and each trimmed key is compared case-insensitively as a whole,
    // so key "name" does not match "filename". False when no item has the key.
    size_t pos = 0;
    while (pos < header.size()) {
        size_t semi = header.find(';', pos);
        std::string_view item = trim(header.substr(
            pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && ascii_iequals(trim(item.substr(0, eq)), key)) {
            std::string_view v = trim(item.substr(eq + 1));
            // A quoted value is re-read from the raw header, because splitting at ';' may have cut
            // it; it ends at the next '"' with no escape handling, and an unclosed quote fails. A
            // lone '"' is kept as a literal value.
            if (v.size() >= 2 && v.front() == '"') {
                // A quoted value may itself hold ';': take up to the closing quote.
                size_t start = pos + header.substr(pos).find('"') + 1;
                size_t end = header.find('"', start);
                if (end == std::string_view::npos) return false;
                value.assign(header.substr(start, end - start));
            } else {
                value.assign(v);
            }
            return true;
        }
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
    }
    return false;
}

}  // namespace

// Reserving at least sizeof(secure_string) bytes exceeds any buffer inside the string object, so
// even a short text is stored in memory from the allocator.
secure_string heap_string(std::string_view text) {
    secure_string out;
    out.reserve(std::max<size_t>(text.size(), sizeof(secure_string)));
    out.assign(text);
    return out;
}

secure_string form_decode(std::string_view text) {
    // Never longer than the text: the room is taken once (on the heap even for a short
    // text, see heap_string), the runs without "+" or "%" are copied at once, and the
    // escapes after them decoded in a tight loop (a percent-encoded value is all
    // escapes).
    secure_string out(std::max<size_t>(text.size(), sizeof(secure_string)), '\0');
    char* to = out.data();
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const size_t run = find_either(p, static_cast<size_t>(end - p), '+', '%');
        std::memcpy(to, p, run);
        to += run;
        p += run;
        // '+' becomes a space. When fewer than two characters follow a '%', or hex_digit_value
        // rejects either, the '%' is kept and what follows is copied on the next pass: "a%4" stays
        // "a%4".
        for (; p < end && (*p == '+' || *p == '%'); ++p) {
            int high = -1, low = -1;
            if (*p == '+') {
                *to++ = ' ';
            } else if (end - p > 2 && (high = hex_digit_value(p[1])) >= 0 &&
                       (low = hex_digit_value(p[2])) >= 0) {
                *to++ = static_cast<char>(high * 16 + low);
                p += 2;
            } else {
                *to++ = '%';
            }
        }
    }
    out.resize(static_cast<size_t>(to - out.data()));
    return out;
}

// Empty pairs, as in "a=1&&b=2" or a trailing '&', are skipped without counting. `limit` is
// compared with the whole size of `out`, earlier entries included; on false, `out` keeps the pairs
// added so far. "a=b=c" gives key a and value "b=c".
bool parse_urlencoded(std::string_view text, param_list& out, size_t limit) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        std::string_view pair =
            text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!pair.empty()) {
            if (out.size() >= limit) return false;
            // Key and value are decoded after the split, so an encoded %26 or %3D cannot split
            // them.
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(form_decode(pair), secure_string());
            else
                out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return true;
}

std::string multipart_boundary(std::string_view content_type) {
    std::string value;
    // No boundary parameter gives an empty string, which parse_multipart rejects.
    if (!header_param(content_type, "boundary", value)) return {};
    return value;
}

bool parse_multipart(std::string_view body, std::string_view boundary, param_list& out,
                     size_t limit, bool& over_limit) {
    // False means a malformed body or, with `over_limit` set, too many parameters; parts added
    // before either stay in `out`. Text before the first delimiter is ignored.
    over_limit = false;
    if (boundary.empty()) return false;
    const std::string delim = "--" + std::string(boundary);
    size_t pos = body.find(delim);
    if (pos == std::string_view::npos) return false;
    for (;;) {
        pos += delim.size();
        if (body.substr(pos, 2) == "--") return true;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return false;
        pos += 2;
        size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return false;
        std::string_view head = body.substr(pos, head_end - pos);
        size_t data_start = head_end + 4;
        // Data runs to the next CRLF followed by the delimiter, so the delimiter text inside data
        // only ends it when it starts a line.
        size_t next = body.find("\r\n" + delim, data_start);
        if (next == std::string_view::npos) return false;
        std::string_view data = body.substr(data_start, next - data_start);

        secure_string name, filename;
        bool has_name = false, has_file = false;
        size_t line_start = 0;
        while (line_start <= head.size()) {
            size_t line_end = head.find("\r\n", line_start);
            std::string_view line =
                head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                           : line_end - line_start);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos &&
                ascii_iequals(trim(line.substr(0, colon)), "content-disposition")) {
                std::string_view value = line.substr(colon + 1);
                // A later Content-Disposition line overrides an earlier one.
                has_name = header_param(value, "name", name);
                has_file = header_param(value, "filename", filename);
            }
            if (line_end == std::string_view::npos) break;
            line_start = line_end + 2;
        }
        // Parts with a filename parameter, and parts without a name, are skipped and do not count
        // against `limit`.
        if (has_name && !has_file) {
            if (out.size() >= limit) {
                over_limit = true;
                return false;
            }
            out.emplace_back(heap_string(name), heap_string(data));
            // The local name is passed to wipe_storage once the parameter holds its own copy.
            wipe_storage(name);
        }
        // `pos` lands on the delimiter itself, just after its CRLF, which the top of the loop
        // steps over.
        pos = next + 2;
    }
}

// The first case-insensitive match wins, so later duplicates are unreachable here; the pointer
// refers into `list`.
const secure_string* find_param(const param_list& list, std::string_view name) {
    for (const auto& [key, value] : list)
        if (ascii_iequals(key, name)) return &value;
    return nullptr;
}

}  // namespace velmora::server
