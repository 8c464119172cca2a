// PKCS#12 files in and out of the current user's store and key containers: what
// the certificate manager's import and export do.
#pragma once

#include <string>
#include <vector>

#include "base/result_code.h"
#include "platform/capi/capi_types.h"
#include "platform/capi/provider_registry.h"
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
    std::string container;   // also set for rollback_failed: the container left behind
    std::string provider;
    size_t ca_certificates = 0;  // further certificates put into "CA"
    // The container the certificate pointed at before this import, removed because no
    // certificate points at it any more; empty when there was none or it is still used.
    std::string retired_container;
};

// A new container name as Windows makes one: "{GUID}" of a random version-4 GUID in
// upper-case hex; empty when no random bytes could be had.
std::string new_container_name();

// The codes of import_pfx and export_pfx, besides RESULT_OK; vaultlink exits with them.
// - ERROR_INVALID_DATA: not a PKCS#12 file, or one that cannot be used (no key with its
//   certificate, a key that is not RSA or not the certificate's, an unknown provider).
// - ERROR_INVALID_PASSWORD: the password does not open the file.
// - ERROR_WRITE_FAULT: the container or the store could not be written (or, for an
//   export, the certificate is not found or the file not built).
// - ERROR_CURRENT_DIRECTORY: the import failed after making its container, and the
//   container could not be removed again; `result.container` and `result.provider`
//   name it.

// The container calls an import makes; a test replaces one to make that step fail.
struct container_calls {
    using name_call = DWORD (*)(const capi::provider_info&, std::string_view);
    using key_call = DWORD (*)(const capi::provider_info&, std::string_view, DWORD, EVP_PKEY*);
    name_call create = capi::create_container;
    key_call save_key = capi::save_container_key;
    name_call remove = capi::delete_container;
};

// Imports the key into a new container and the certificate into the store with the
// key-provider property naming that container; other certificates of the file go to
// "CA". RESULT_OK, or a code above with `message` explaining it. On failure the
// container made for the import is deleted again; when that deletion fails too the
// answer is ERROR_CURRENT_DIRECTORY and `message` names the container left behind. A certificate
// that was in the store already gets the new link, and its old container is deleted once no
// certificate of any store points at it (result.retired_container).
result_code import_pfx(const pfx_import_request& req, pfx_import_result& result,
                       std::string& message, const container_calls& calls = {});

// Writes the certificate of `thumbprint` in `store` with the key of its container as
// a PKCS#12 file (AES-256 and PBKDF2, OpenSSL 3's default form). RESULT_OK, or a code
// above with `message`.
result_code export_pfx(const std::string& store, const std::string& thumbprint,
                       const secure_string& password, std::vector<uint8_t>& file,
                       std::string& message);

}  // namespace velmora::certstore
