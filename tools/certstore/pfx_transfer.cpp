// PKCS#12 import and export; see pfx_transfer.h.
#include "tools/certstore/pfx_transfer.h"
#include "base/codecs.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>

#include "gmext/ossl_ptr.h"
#include "platform/capi/cert_store.h"
#include "platform/capi/legacy_provider.h"
#include "platform/capi/provider_registry.h"
#include "platform/win/last_error.h"
#include "tools/certstore/store_access.h"
#include "gmext/openssl_errors.h"

namespace velmora::certstore {

namespace {

const char* pass_or_null(const secure_string& p) { return p.empty() ? nullptr : p.c_str(); }

}  // namespace

std::string new_container_name() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return {};
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "{";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s + "}";
}

pfx_status import_pfx(const pfx_import_request& req, pfx_import_result& result,
                      std::string& message) {
    capi::ensure_legacy_provider();  // RC2 and 3DES files of older tools (openssl pkcs12 -legacy)
    const unsigned char* p = req.file.data();
    ossl_ptr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(req.file.size())));
    if (!p12) {
        velmora::gmext::drain_openssl_errors(__func__);
        message = "not a PKCS#12 file";
        return pfx_status::not_pkcs12;
    }
    // An empty password may have been applied as no password or as the empty text.
    const char* pass = pass_or_null(req.password);
    if (PKCS12_mac_present(p12.get())) {
        bool ok = PKCS12_verify_mac(p12.get(), pass, pass ? -1 : 0) == 1;
        if (!ok && !pass) {
            ok = PKCS12_verify_mac(p12.get(), "", 0) == 1;
            if (ok) pass = "";
        }
        if (!ok) {
            velmora::gmext::drain_openssl_errors(__func__);
            message = "wrong password for the PKCS#12 file";
            return pfx_status::bad_password;
        }
    }
    EVP_PKEY* raw_key = nullptr;
    X509* raw_cert = nullptr;
    STACK_OF(X509)* raw_ca = nullptr;
    int parsed = PKCS12_parse(p12.get(), pass, &raw_key, &raw_cert, &raw_ca);
    ossl_ptr<EVP_PKEY> key(raw_key);
    ossl_ptr<X509> cert(raw_cert);
    x509_stack_ptr ca(raw_ca);
    if (parsed != 1) {
        velmora::gmext::drain_openssl_errors(__func__);
        message = "cannot read the PKCS#12 contents (wrong password or unsupported algorithm)";
        return pfx_status::bad_password;
    }
    if (!key || !cert) {
        message = "the PKCS#12 file holds no key with its certificate";
        return pfx_status::unusable;
    }
    if (!EVP_PKEY_is_a(key.get(), "RSA")) {
        message = "only RSA keys can go into a service-provider container";
        return pfx_status::unusable;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        velmora::gmext::drain_openssl_errors(__func__);
        message = "the certificate does not belong to the key";
        return pfx_status::unusable;
    }

    capi::provider_info prov;
    std::string provider = req.provider.empty() ? capi::k_default_rsa_provider : req.provider;
    if (capi::find_provider(provider, prov) != 0) {
        message = "no such provider: " + provider;
        return pfx_status::unusable;
    }
    std::string container = req.container.empty() ? new_container_name() : req.container;
    if (container.empty() || capi::create_container(prov, container) != 0) {
        message = "cannot create the key container " + container + " (it may exist already)";
        return pfx_status::failed;
    }
    auto undo = [&] { capi::delete_container(prov, container); };
    if (capi::save_container_key(prov, container, req.key_spec, key.get()) != 0) {
        undo();
        message = "cannot write the key container";
        return pfx_status::failed;
    }

    unsigned char* der = nullptr;
    int der_len = i2d_X509(cert.get(), &der);
    ossl_buffer der_owner(der);
    std::vector<uint8_t> cert_der(der, der + std::max(der_len, 0));
    std::u16string container16 = velmora::utf8_to_utf16(container);
    std::u16string provider16 = velmora::utf8_to_utf16(prov.name);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container16.data();
    info.pwszProvName = provider16.data();
    info.dwProvType = prov.type;
    info.dwKeySpec = req.key_spec;
    std::string store_error;
    if (!add_certificate(req.store, cert_der, &info, result.thumbprint, store_error)) {
        undo();
        message = store_error;
        return pfx_status::failed;
    }
    result.container = container;
    result.provider = prov.name;
    result.ca_certificates = 0;
    for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i) {
        unsigned char* ca_der = nullptr;
        int n = i2d_X509(sk_X509_value(ca.get(), i), &ca_der);
        ossl_buffer ca_owner(ca_der);
        std::vector<uint8_t> bytes(ca_der, ca_der + std::max(n, 0));
        std::string ignored_thumb, ignored_error;
        if (n > 0 && add_certificate("CA", bytes, nullptr, ignored_thumb, ignored_error))
            ++result.ca_certificates;
    }
    return pfx_status::ok;
}

pfx_status export_pfx(const std::string& store, const std::string& thumbprint,
                      const secure_string& password, std::vector<uint8_t>& file,
                      std::string& message) {
    std::vector<uint8_t> cert_der;
    std::optional<key_link> link;
    if (!find_certificate(store, thumbprint, cert_der, link, message)) return pfx_status::failed;
    if (!link) {
        message = "the certificate has no key-provider property";
        return pfx_status::unusable;
    }
    capi::provider_info prov;
    if (capi::find_provider(link->provider, prov) != 0) {
        message = "no such provider: " + link->provider;
        return pfx_status::unusable;
    }
    ossl_ptr<EVP_PKEY> key;
    if (capi::load_container_key(prov, link->container, link->key_spec, key) != 0) {
        message = "the key container " + link->container + " holds no such key";
        return pfx_status::unusable;
    }
    const unsigned char* p = cert_der.data();
    ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
    // NID_undef for the algorithms selects OpenSSL 3's defaults (AES-256-CBC, PBKDF2).
    ossl_ptr<PKCS12> p12(PKCS12_create(password.c_str(), nullptr, key.get(), cert.get(), nullptr,
                                       NID_undef, NID_undef, 0, 0, 0));
    if (!p12) {
        velmora::gmext::drain_openssl_errors(__func__);
        message = "cannot build the PKCS#12 file";
        return pfx_status::failed;
    }
    unsigned char* out = nullptr;
    int n = i2d_PKCS12(p12.get(), &out);
    ossl_buffer out_owner(out);
    if (n <= 0) {
        velmora::gmext::drain_openssl_errors(__func__);
        message = "cannot encode the PKCS#12 file";
        return pfx_status::failed;
    }
    file.assign(out, out + n);
    return pfx_status::ok;
}

}  // namespace velmora::certstore
