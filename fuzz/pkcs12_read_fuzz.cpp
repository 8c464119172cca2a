// The PKCS#12 reader behind the certificate files and the store import: the first
// byte gives the length of the password that follows (up to 31 bytes), the rest is
// the file.
#include <cstdint>
#include <string_view>

#include "gmext/gm_init.h"
#include "gmext/pkcs12_read.h"

using namespace velmora::gmext;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gm_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t password_size = data[0] % 32;
    if (size < 1 + password_size) return 0;
    const std::string_view password(reinterpret_cast<const char*>(data + 1), password_size);
    pkcs12_contents out;
    read_pkcs12(byte_view(data + 1 + password_size, size - 1 - password_size), password, out);
    return 0;
}
