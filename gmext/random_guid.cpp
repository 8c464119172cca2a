// Random version-4 GUIDs; see random_guid.h.
#include "gmext/random_guid.h"

#include <openssl/rand.h>

#include "gmext/openssl_errors.h"

namespace velmora::gmext {

bool new_random_guid(guid_bytes& out) {
    guid_bytes b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        drain_openssl_errors(__func__);
        return false;
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
    out = b;
    return true;
}

}  // namespace velmora::gmext
