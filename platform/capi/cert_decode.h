// Decodes a DER X.509 certificate into the CERT_INFO form that CryptoAPI hands out
// with every certificate context: serial number little-endian, names as DER,
// times as FILETIME, the public key's algorithm object identifier as dotted text.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/capi/capi_types.h"

namespace velmora::capi {

// A CERT_INFO together with the storage its pointers refer to. Not movable, so that
// the pointers stay valid for the object's lifetime.
class decoded_cert {
  public:
    decoded_cert() = default;
    decoded_cert(const decoded_cert&) = delete;
    decoded_cert& operator=(const decoded_cert&) = delete;

    CERT_INFO info{};

  private:
    friend bool decode_certificate(const uint8_t*, size_t, decoded_cert&);
    std::deque<std::string> oids_;
    std::deque<std::vector<BYTE>> blobs_;
    std::vector<CERT_EXTENSION> extensions_;
};

// Fills `out` from the encoding; false when it is not an X.509 certificate.
bool decode_certificate(const uint8_t* der, size_t size, decoded_cert& out);

}  // namespace velmora::capi
