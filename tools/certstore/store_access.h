// The store operations of certstore, over the CryptoAPI calls: open an existing
// store by name, list it, add, find and remove a certificate by thumbprint.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "platform/capi/capi_types.h"

namespace velmora::certstore {

// A certificate's key-provider property, as UTF-8.
struct key_link {
    std::string container;
    std::string provider;
    DWORD prov_type = 0;
    DWORD key_spec = 0;
};

struct listed_certificate {
    std::string thumbprint;  // SHA-1, upper-case hex
    std::string subject;
    std::string issuer;
    std::string serial;     // upper-case hex
    std::string not_after;  // YYYY-MM-DD
    std::optional<key_link> link;
};

// Every operation here answers RESULT_OK or the Win32 or CryptoAPI code of what
// failed, with `error` saying it in words for certstore's and vaultlink's messages;
// after another code the outputs are not used.

// Opens an existing store (the standard names always exist) into `store`, which the
// caller closes with CertCloseStore. ERROR_FILE_NOT_FOUND for an unknown store name,
// else CertOpenStore's last error.
result_code open_existing_store(const std::string& name, bool writable, HCERTSTORE& store,
                                std::string& error);

// The certificates of a store, in the order added. The code of open_existing_store when
// the store does not open; ERROR_INVALID_DATA when files of it do not read (`error`
// names each; `out` then holds the certificates that do).
result_code list_certificates(const std::string& store, std::vector<listed_certificate>& out,
                              std::string& error);

// Adds (or replaces) a certificate, with the key-provider property when `link` is
// given. `thumbprint` receives its SHA-1. CRYPT_E_ASN1_BADTAG for bytes that are no
// certificate, else the failing call's last error.
result_code add_certificate(const std::string& store, const std::vector<uint8_t>& der,
                            const CRYPT_KEY_PROV_INFO* link, std::string& thumbprint,
                            std::string& error);

// The certificate of `thumbprint` (any letter case) and its key link. CRYPT_E_NOT_FOUND
// when the store has none.
result_code find_certificate(const std::string& store, const std::string& thumbprint,
                             std::vector<uint8_t>& der, std::optional<key_link>& link,
                             std::string& error);

// Deletes the certificate of `thumbprint`. CRYPT_E_NOT_FOUND when the store has none.
result_code remove_certificate(const std::string& store, const std::string& thumbprint,
                               std::string& error);

// Whether a certificate of any of the user's stores has a key-provider property that
// names the container of `link` (same container name, provider name in any letter
// case). Another code than RESULT_OK, with `error`, when a store cannot be read: then
// nobody can tell.
result_code container_in_use(const key_link& link, bool& in_use, std::string& error);

}  // namespace velmora::certstore
