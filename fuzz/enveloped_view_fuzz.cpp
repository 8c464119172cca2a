// The view of an enveloped-data structure that a key import and a decryption read.
#include <cstdint>

#include "gmext/enveloped_view.h"
#include "gmext/gm_init.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::gmext::gm_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::gmext::enveloped_view view;
    (void)velmora::gmext::read_enveloped(velmora::gmext::byte_view(data, size), view);
    return 0;
}
