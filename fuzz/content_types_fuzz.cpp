// The GM/T content-type relabeller in both directions, for PKCS#7/CMS and for PKCS#12,
// and the decoders built on it; the first byte picks the path.
#include <cstdint>

#include "gmext/gm_content_types.h"
#include "gmext/gm_init.h"

using namespace velmora::gmext;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gm_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    byte_view der(data + 1, size - 1);
    bytes out;
    content_labels found;
    switch (data[0] % 6) {
        case 0:
            relabel_to_stock(der, out, found);
            break;
        case 1:
            relabel_to_gm(der, (data[0] & 0x80) != 0, out);
            break;
        case 2:
            relabel_pfx_to_stock(der, out, found);
            break;
        case 3:
            relabel_pfx_to_gm(der, out);
            break;
        case 4:
            (void)decode_pkcs7(der, found);
            (void)decode_cms(der, found);
            break;
        default:
            (void)decode_pkcs12(der, found);
            break;
    }
    return 0;
}
