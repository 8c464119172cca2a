// Certificate fields of any DER, as /util/getcertinfo and the certificate list read it.
#include <cstdint>
#include <string_view>

#include "core/cert_info.h"
#include "gmext/gm_init.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::gmext::gm_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::cert_fields fields;
    (void)velmora::parse_cert_info(std::string_view(reinterpret_cast<const char*>(data), size),
                                   fields);
    return 0;
}
