// Request parameters as the servlet reads them: pairs from a query string or a
// URL-encoded form body, and the fields of a multipart/form-data body. Names are
// matched without regard to case and the first occurrence wins; in URL-encoded text
// "+" is a space and %XX a byte (a malformed escape is kept as written). Names and
// values are wiped when released: they carry the PINs and passwords of a request.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secure_buffer.h"

namespace velmora::server {

using param = std::pair<secure_string, secure_string>;
using param_list = std::vector<param, wiping_allocator<param>>;

// A copy of `text` whose characters are on the heap even when it is short, where a
// string keeps them inside itself: moving it then leaves no copy behind, and releasing
// it wipes them.
secure_string heap_string(std::string_view text);

// Wipes all of a string's storage, also the characters a short string keeps inside
// itself, which its allocator never sees.
inline void wipe_storage(secure_string& s) {
    s.resize(s.capacity());
    wipe_string(s);
}

// Decodes one URL-encoded component ("+" -> space, %XX -> byte).
secure_string form_decode(std::string_view text);

// Appends the pairs of "a=1&b=2" (a pair without "=" has the empty value). A pair
// that would make `out` hold more than `limit` entries is not decoded: parsing stops
// there and returns false; true when every pair was taken.
bool parse_urlencoded(std::string_view text, param_list& out,
                      size_t limit = std::numeric_limits<size_t>::max());

// Appends the fields of a multipart/form-data body (parts with a name and without a
// file name). `boundary` is the value of the content type's boundary parameter.
// Returns false when the body is not well-formed multipart, or when a field would make
// `out` hold more than `limit` entries (`over_limit` is then true and parsing stops);
// fields before either are kept.
bool parse_multipart(std::string_view body, std::string_view boundary, param_list& out,
                     size_t limit, bool& over_limit);
inline bool parse_multipart(std::string_view body, std::string_view boundary, param_list& out) {
    bool over_limit = false;
    return parse_multipart(body, boundary, out, std::numeric_limits<size_t>::max(), over_limit);
}

// The boundary parameter of a multipart content type, or empty.
std::string multipart_boundary(std::string_view content_type);

// First value whose name equals `name` without regard to ASCII case, or null.
const secure_string* find_param(const param_list& list, std::string_view name);

}  // namespace velmora::server
