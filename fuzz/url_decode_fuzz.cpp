// The log line's percent-decoding of a request URI.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/url_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string out;
    bool ok = velmora::url_decode(std::string_view(reinterpret_cast<const char*>(data), size), out);
    // Never longer than twice the input (a decoded "%" is doubled for the log).
    if (ok && out.size() > 2 * size) __builtin_trap();
    return 0;
}
