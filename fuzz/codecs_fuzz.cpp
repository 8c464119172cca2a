// base64, hex and UTF-8 checks on any bytes; what is encoded decodes back unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)velmora::base64_decode(in);
    (void)velmora::hex_decode(in);
    (void)velmora::is_utf8(in);
    for (const char* coding : {"plain", "hex", "base64", "other"})
        (void)velmora::decode_by_coding(in, coding);
    if (velmora::base64_decode(velmora::base64_encode(in)) != in) __builtin_trap();
    if (velmora::hex_decode(velmora::hex_encode(in)) != in) __builtin_trap();
    return 0;
}
