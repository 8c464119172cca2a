// The seal types: a seal as stored in a key's file, decoded and encoded again.
#include <cstdint>

#include "core/seal_asn1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    SESeal* seal = d2i_SESeal(nullptr, &p, static_cast<long>(size));
    if (seal) {
        unsigned char* der = nullptr;
        int n = i2d_SESeal(seal, &der);
        if (n > 0) OPENSSL_free(der);
        SESeal_free(seal);
    }
    p = data;
    SES_SignInfo* sign = d2i_SES_SignInfo(nullptr, &p, static_cast<long>(size));
    SES_SignInfo_free(sign);
    return 0;
}
