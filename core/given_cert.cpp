// The given-certificate reader; see given_cert.h.
#include "core/given_cert.h"

#include <climits>

#include "gmext/openssl_errors.h"

namespace velmora {

gmext::ossl_ptr<X509> read_given_cert(std::string_view der) {
    if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    gmext::ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) gmext::drain_openssl_errors(__func__);
    return cert;
}

}  // namespace velmora
