// Query strings, URL-encoded form bodies and multipart bodies, taken apart as the
// request does it; the first byte picks the parser, the next line of the input is the
// multipart boundary.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/server/form_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    velmora::server::param_list out;
    switch (data[0] % 3) {
        case 0:
            velmora::server::parse_urlencoded(in, out);
            break;
        case 1: {
            size_t eol = in.find('\n');
            std::string_view type = in.substr(0, eol);
            std::string boundary = velmora::server::multipart_boundary(type);
            velmora::server::parse_multipart(
                eol == std::string_view::npos ? "" : in.substr(eol + 1), boundary, out);
            break;
        }
        default:
            (void)velmora::server::form_decode(in);
            break;
    }
    for (const auto& [name, value] : out) (void)velmora::server::find_param(out, name);
    return 0;
}
