// Percent-decoding of a request URI for the servlet's log line. It is strict where the
// log needs it: a "%" that is not followed by two bytes starting a hexadecimal number
// fails the whole request.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Decodes every %XX of `input` into `output` (cleared first). The two bytes after "%"
// are read as a hexadecimal number the way formatted stream input reads one: leading
// white space skipped, an optional sign, then hex digits up to the first other byte;
// the low byte of the value is appended. "+" stays "+". False (output unspecified)
// when a "%" has fewer than two bytes after it or they hold no number.
bool url_decode(std::string_view input, std::string& output);

// One pass over a request URI for the servlet: true when all of it decodes (as
// url_decode would have it), with `path` the decoded text before the URI's first "?"
// as url_decode gives it for that part alone (also when that part alone does not
// decode: what it gave up to its failure). Nothing after the "?" is copied: the query
// string may carry PINs.
bool url_decode_path(std::string_view uri, std::string& path);

}  // namespace velmora
