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

}  // namespace velmora
