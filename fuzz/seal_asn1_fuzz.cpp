// The seal types: a seal as stored in a key's file, decoded and encoded again.
#include <cstdint>
#include <string>

#include "core/seal_asn1.h"
#include "gmext/ossl_ptr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    SESeal* seal = d2i_SESeal(nullptr, &p, static_cast<long>(size));
    if (seal) {
        std::string der;
        (void)velmora::encode_der(seal, i2d_SESeal, der);
        SESeal_free(seal);
    }
    p = data;
    SES_SignInfo* sign = d2i_SES_SignInfo(nullptr, &p, static_cast<long>(size));
    SES_SignInfo_free(sign);
    return 0;
}
