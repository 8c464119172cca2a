// Scoped owners of crypto-library objects for the certificate core: the owners of
// the GM/T layer (gmext/ossl_ptr.h, where the library's release functions are
// registered) under the core's namespace, plus `own` and the byte-buffer owner.
// Types the GM/T layer does not register are registered here, once each.
#pragma once

#include <openssl/x509.h>

#include "gmext/ossl_ptr.h"

namespace velmora::gmext {
template <>
struct ossl_deleter<X509_EXTENSION> {
    void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
};
}  // namespace velmora::gmext

namespace velmora {

using gmext::ossl_ptr;

// Takes ownership of a pointer the library handed out (null stays null).
template <class T>
ossl_ptr<T> own(T* p) noexcept {
    return ossl_ptr<T>(p);
}

// Memory the library allocated (i2d output): released with OPENSSL_free.
using ossl_bytes = gmext::ossl_buffer;

}  // namespace velmora
