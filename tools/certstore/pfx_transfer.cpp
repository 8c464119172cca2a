// PKCS#12 import and export; see pfx_transfer.h.
#include "tools/certstore/pfx_transfer.h"
#include "gmext/openssl_errors.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/codecs.h"
#include "gmext/ossl_ptr.h"
#include "gmext/pkcs12_read.h"
#include "gmext/random_guid.h"
#include "platform/capi/cert_store.h"
#include "platform/capi/legacy_provider.h"
#include "platform/capi/provider_registry.h"
#include "platform/win/last_error.h"
#include "tools/certstore/store_access.h"

namespace velmora::certstore {

namespace {

// Formats a code as 0x plus eight upper-case hex digits, for example 0x80090019. Those ten
// characters and the terminator fit in the 16-byte buffer.
std::string code_text(DWORD code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", code);
    return buf;
}

// The store's thumbprint of a certificate: SHA-1 of its DER, upper-case hex.
std::string thumbprint_of(const std::vector<uint8_t>& der) {
    // The buffer fits any digest. SHA-1 fills 20 bytes, which hex_encode turns into 40 characters,
    // and a failed digest answers an empty string.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        velmora::gmext::drain_openssl_errors(__func__);
        return {};
    }
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Deletes the container of `link` when no certificate points at it any more. It held
// the key of a link that was just replaced, so a failure leaves things as they were
// before this import and is no failure of the import.
void retire_container(const key_link& link, std::string& retired) {
    // Starting as in use makes a failed check count as in use, so an unanswered question never
    // deletes a key.
    bool in_use = true;
    std::string ignored_error;
    if (container_in_use(link, in_use, ignored_error) != RESULT_OK || in_use) return;
    capi::provider_info prov;
    if (capi::find_provider(link.provider, prov) != 0) return;
    // retired is set only when the deletion succeeds, so the result names only containers that are
    // really gone.
    if (capi::delete_container(prov, link.container) == 0) retired = link.container;
}

}  // namespace

std::string new_container_name() {
    guid_bytes b{};
    // An empty answer is what import_pfx treats as a failure to name a container.
    if (!velmora::gmext::new_random_guid(b)) return {};
    return guid_text(b, guid_form::braced);
}

result_code import_pfx(const pfx_import_request& req, pfx_import_result& result,
                       std::string& message, const container_calls& calls) {
    // This has to come before read_pkcs12, or files using the older ciphers would not decrypt.
    capi::ensure_legacy_provider();  // RC2 and 3DES files of older tools (openssl pkcs12 -legacy)
    velmora::gmext::pkcs12_contents contents;
    // Every failure status maps to its own message and code. Only ok goes on, and from then on the
    // contents hold a key, because a file without one ends at no_key.
    switch (velmora::gmext::read_pkcs12(velmora::gmext::byte_view(req.file.data(), req.file.size()),
                                        std::string_view(req.password.data(), req.password.size()),
                                        contents)) {
        case velmora::gmext::pkcs12_status::ok:
            break;
        case velmora::gmext::pkcs12_status::not_pkcs12:
            message = "not a PKCS#12 file";
            return ERROR_INVALID_DATA;
        case velmora::gmext::pkcs12_status::malformed:
            message = "the contents of the PKCS#12 file do not decode";
            return ERROR_INVALID_DATA;
        case velmora::gmext::pkcs12_status::bad_password:
            message = "wrong password for the PKCS#12 file";
            return ERROR_INVALID_PASSWORD;
        case velmora::gmext::pkcs12_status::no_key:
            message = "the PKCS#12 file holds no key";
            return ERROR_INVALID_DATA;
    }
    ossl_ptr<EVP_PKEY> key = std::move(contents.key);
    ossl_ptr<X509> cert = std::move(contents.cert);
    x509_stack_ptr ca = std::move(contents.ca);
    // The key is known to be present, but a certificate for it may still be missing from the file.
    if (!cert) {
        message = "the PKCS#12 file holds no certificate for its key";
        return ERROR_INVALID_DATA;
    }
    if (!EVP_PKEY_is_a(key.get(), "RSA")) {
        message = "only RSA keys can go into a service-provider container";
        return ERROR_INVALID_DATA;
    }
    // The pairing is checked before anything is written, so a mismatched file leaves no container
    // behind.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        velmora::gmext::drain_openssl_errors(__func__);
        message = "the certificate does not belong to the key";
        return ERROR_INVALID_DATA;
    }

    capi::provider_info prov;
    std::string provider = req.provider.empty() ? capi::k_default_rsa_provider : req.provider;
    if (capi::find_provider(provider, prov) != 0) {
        message = "no such provider: " + provider;
        return ERROR_INVALID_DATA;
    }
    std::vector<uint8_t> cert_der;
    if (!encode_der(cert.get(), i2d_X509, cert_der)) {
        velmora::gmext::drain_openssl_errors(__func__);
        message = "cannot encode the certificate";
        return ERROR_INVALID_DATA;
    }
    // The link the certificate has now, if it is in the store already: its container
    // is retired once the new link is written (otherwise every import of the same
    // certificate would leave one more key that nothing points at).
    std::optional<key_link> old_link;
    {
        std::vector<uint8_t> ignored_der;
        std::string ignored_error;
        // Any failure of the lookup counts as the certificate not being in the store, so no old
        // container is retired.
        if (find_certificate(req.store, thumbprint_of(cert_der), ignored_der, old_link,
                             ignored_error) != RESULT_OK)
            old_link.reset();
    }

    std::string container = req.container.empty() ? new_container_name() : req.container;
    // An empty name or a failed create, such as a name already taken, returns before there is
    // anything to roll back.
    if (container.empty() || calls.create(prov, container) != 0) {
        message = "cannot create the key container " + container + " (it may exist already)";
        return ERROR_WRITE_FAULT;
    }
    // From here on a failure removes the container again. A removal that fails is
    // reported with the container's name: a key without its certificate would
    // otherwise stay behind where no list shows it.
    auto roll_back = [&](const std::string& why) -> result_code {
        if (DWORD code = calls.remove(prov, container); code != 0) {
            message = why + "; the key container " + container + " of " + prov.name +
                      " could not be removed (" + code_text(code) + ") and is left behind";
            result.container = container;
            result.provider = prov.name;
            return ERROR_CURRENT_DIRECTORY;
        }
        message = why;
        return ERROR_WRITE_FAULT;
    };
    // The call goes through calls, so a replaced save_key can drive the rollback path.
    if (DWORD code = calls.save_key(prov, container, req.key_spec, key.get()); code != 0)
        return roll_back("cannot write the key container (" + code_text(code) + ")");

    // These strings must outlive info, which points into them until add_certificate returns.
    std::u16string container16 = velmora::utf8_to_utf16(container);
    std::u16string provider16 = velmora::utf8_to_utf16(prov.name);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container16.data();
    info.pwszProvName = provider16.data();
    info.dwProvType = prov.type;
    info.dwKeySpec = req.key_spec;
    std::string store_error;
    if (add_certificate(req.store, cert_der, &info, result.thumbprint, store_error) != RESULT_OK)
        return roll_back(store_error);
    // This is skipped when the old link names the same container and provider, because that
    // container now holds the new key.
    if (old_link && !(old_link->container == container && old_link->provider == prov.name))
        retire_container(*old_link, result.retired_container);
    result.container = container;
    result.provider = prov.name;
    // CA certificates are added only on a best-effort basis. Any that fail to encode or add are
    // simply left out of the count and do not fail the import, and a file without them leaves ca
    // null.
    result.ca_certificates = 0;
    for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i) {
        std::vector<uint8_t> bytes;
        std::string ignored_thumb, ignored_error;
        if (encode_der(sk_X509_value(ca.get(), i), i2d_X509, bytes) &&
            add_certificate("CA", bytes, nullptr, ignored_thumb, ignored_error) == RESULT_OK)
            ++result.ca_certificates;
    }
    return RESULT_OK;
}

result_code export_pfx(const std::string& store, const std::string& thumbprint,
                       const secure_string& password, std::vector<uint8_t>& file,
                       std::string& message) {
    std::vector<uint8_t> cert_der;
    std::optional<key_link> link;
    // A certificate that cannot be found or read gives ERROR_WRITE_FAULT, with find_certificate's
    // own message.
    if (find_certificate(store, thumbprint, cert_der, link, message) != RESULT_OK)
        return ERROR_WRITE_FAULT;
    if (!link) {
        message = "the certificate has no key-provider property";
        return ERROR_INVALID_DATA;
    }
    capi::provider_info prov;
    if (capi::find_provider(link->provider, prov) != 0) {
        message = "no such provider: " + link->provider;
        return ERROR_INVALID_DATA;
    }
    ossl_ptr<EVP_PKEY> key;
    // The link's key_spec picks which of the container's keys is exported.
    if (capi::load_container_key(prov, link->container, link->key_spec, key) != 0) {
        message = "the key container " + link->container + " holds no such key";
        return ERROR_INVALID_DATA;
    }
    const unsigned char* p = cert_der.data();
    ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
    // NID_undef for the algorithms selects OpenSSL 3's defaults (AES-256-CBC, PBKDF2).
    ossl_ptr<PKCS12> p12(PKCS12_create(password.c_str(), nullptr, key.get(), cert.get(), nullptr,
                                       NID_undef, NID_undef, 0, 0, 0));
    if (!p12) {
        velmora::gmext::drain_openssl_errors(__func__);
        message = "cannot build the PKCS#12 file";
        return ERROR_WRITE_FAULT;
    }
    // The encoded bytes go back to the caller, and this function writes no file itself.
    if (!encode_der(p12.get(), i2d_PKCS12, file)) {
        velmora::gmext::drain_openssl_errors(__func__);
        message = "cannot encode the PKCS#12 file";
        return ERROR_WRITE_FAULT;
    }
    return RESULT_OK;
}

}  // namespace velmora::certstore
