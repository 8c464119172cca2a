// PKCS#12 files in and out of the current user's store and key containers: what
// the certificate manager's import and export do.
#pragma once

#include <string>
#include <vector>

#include "platform/capi/capi_types.h"
#include "base/secure_buffer.h"

namespace velmora::certstore {

struct pfx_import_request {
    std::vector<uint8_t> file;  // the PKCS#12 file
    secure_string password;     // may be empty
    std::string store = "MY";
    std::string container;  // empty: a new "{GUID}" name, as Windows makes one
    std::string provider;   // empty: the default RSA provider
    DWORD key_spec = AT_KEYEXCHANGE;
};

struct pfx_import_result {
    std::string thumbprint;  // SHA-1 of the certificate, upper-case hex
    std::string container;
    std::string provider;
    size_t ca_certificates = 0;  // further certificates put into "CA"
};

// A new container name as Windows makes one: "{GUID}" of a random version-4 GUID in
// upper-case hex; empty when no random bytes could be had.
std::string new_container_name();

enum class pfx_status { ok, not_pkcs12, bad_password, unusable, failed };

// Imports the key into a new container and the certificate into the store with the
// key-provider property naming that container; other certificates of the file go to
// "CA". `message` explains a failure. Nothing is left behind on failure: a container
// made for the import is deleted again.
pfx_status import_pfx(const pfx_import_request& req, pfx_import_result& result,
                      std::string& message);

// Writes the certificate of `thumbprint` in `store` with the key of its container as
// a PKCS#12 file (AES-256 and PBKDF2, OpenSSL 3's default form).
pfx_status export_pfx(const std::string& store, const std::string& thumbprint,
                      const secure_string& password, std::vector<uint8_t>& file,
                      std::string& message);

}  // namespace velmora::certstore
