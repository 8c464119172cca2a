// Owners of the crypto-library types the device layer uses beyond those of the core
// (core/ossl_ptr.h); registered once here.
#pragma once

#include <openssl/x509.h>

#include "core/ossl_ptr.h"

namespace velmora::gmext {
template <>
struct ossl_deleter<X509_SIG> {
    void operator()(X509_SIG* p) const noexcept { X509_SIG_free(p); }
};
}  // namespace velmora::gmext
