// certstore's store operations; see store_access.h.
#include "tools/certstore/store_access.h"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <cstring>

#include "base/ascii_case.h"
#include "core/codecs.h"
#include "platform/capi/capi_home.h"
#include "platform/capi/cert_store.h"
#include "gmext/gm_names.h"
#include "gmext/ossl_ptr.h"
#include "platform/win/last_error.h"
#include "platform/win/user_paths.h"
#include "base/errno_map.h"
#include "base/winerror.h"
#include "tools/certstore/system_text.h"

namespace velmora::certstore {

namespace {

// The last error of a call that failed; one that set none still reads as a failure.
result_code failure_code() {
    const DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE;
}

std::string hex(const uint8_t* p, size_t n) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(p), n));
}

std::string thumbprint_of(PCCERT_CONTEXT c) {
    uint8_t h[20];
    DWORD n = sizeof h;
    if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, h, &n)) return {};
    return hex(h, n);
}

std::optional<key_link> link_of(PCCERT_CONTEXT c) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return std::nullopt;
    std::vector<uint64_t> buf(size / 8 + 1);
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size))
        return std::nullopt;
    CRYPT_KEY_PROV_INFO info;
    std::memcpy(&info, buf.data(), sizeof info);
    key_link l;
    l.container = velmora::utf16_to_utf8(std::u16string(info.pwszContainerName));
    l.provider = velmora::utf16_to_utf8(std::u16string(info.pwszProvName));
    l.prov_type = info.dwProvType;
    l.key_spec = info.dwKeySpec;
    return l;
}

// The name as the certificate record shows it (SERIALNUMBER included).
std::string name_text(const X509_NAME* name) {
    std::string out;
    gmext::print_name(name, out);
    return out;
}

// Finds a certificate of an open store by thumbprint; the caller frees the answer.
PCCERT_CONTEXT find_in(HCERTSTORE s, const std::string& thumbprint) {
    std::string want = ascii_upper(thumbprint);
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(s, c)) != nullptr)
        if (thumbprint_of(c) == want) return c;
    return nullptr;
}

}  // namespace

result_code open_existing_store(const std::string& name, bool writable, HCERTSTORE& store,
                                std::string& error) {
    std::u16string wide = velmora::utf8_to_utf16(name);
    DWORD flags = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG |
                  (writable ? 0 : CERT_STORE_READONLY_FLAG);
    store = CertOpenStore("System", 0, 0, flags, wide.c_str());
    if (store) return RESULT_OK;
    const result_code code = failure_code();
    std::string problem = code == ERROR_FILE_NOT_FOUND ? "" : capi::describe_store_problem(name);
    error = code == ERROR_FILE_NOT_FOUND ? "unknown store: " + name
            : !problem.empty()           ? problem + "; the store is left as it is"
                                         : "cannot open store " + name + ": " + system_text(code);
    return code;
}

result_code list_certificates(const std::string& store, std::vector<listed_certificate>& out,
                              std::string& error) {
    HCERTSTORE s = nullptr;
    if (result_code rc = open_existing_store(store, false, s, error); rc != RESULT_OK) return rc;
    out.clear();
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
        listed_certificate l;
        l.thumbprint = thumbprint_of(c);
        l.link = link_of(c);
        const unsigned char* p = c->pbCertEncoded;
        ossl_ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded)));
        if (x) {
            l.subject = name_text(X509_get_subject_name(x.get()));
            l.issuer = name_text(X509_get_issuer_name(x.get()));
            ossl_ptr<BIGNUM> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
            if (bn) {
                ossl_cstring h(BN_bn2hex(bn.get()));
                if (h) l.serial = h.get();
            }
            struct tm tm {};
            if (ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &tm) == 1) {
                char buf[16];
                std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
                l.not_after = buf;
            }
        }
        out.push_back(std::move(l));
    }
    CertCloseStore(s, 0);
    // The store opens without the certificates whose files do not read: a list that
    // is shorter than the store's own is a failure, with the files named.
    std::vector<std::string> damage = capi::describe_store_damage(store);
    if (damage.empty()) return RESULT_OK;
    error.clear();
    for (const auto& d : damage) error += (error.empty() ? "" : "; ") + d;
    return ERROR_INVALID_DATA;
}

result_code add_certificate(const std::string& store, const std::vector<uint8_t>& der,
                            const CRYPT_KEY_PROV_INFO* link, std::string& thumbprint,
                            std::string& error) {
    HCERTSTORE s = nullptr;
    if (result_code rc = open_existing_store(store, true, s, error); rc != RESULT_OK) return rc;
    PCCERT_CONTEXT c = nullptr;
    // A certificate imported again with its key takes the new key link; without one
    // the existing entry and its link stay.
    DWORD disposition = link ? CERT_STORE_ADD_REPLACE_EXISTING : CERT_STORE_ADD_USE_EXISTING;
    result_code rc = RESULT_OK;
    if (!CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()), disposition, &c)) {
        rc = failure_code();
        error = rc == CRYPT_E_ASN1_BADTAG ? "not a certificate"
                                          : "cannot add the certificate: " + system_text(rc);
    } else if (link && !CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, link)) {
        rc = failure_code();
        error = "cannot set the key-provider property: " + system_text(rc);
        CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c));
    }
    if (rc == RESULT_OK) thumbprint = thumbprint_of(c);
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
    return rc;
}

result_code find_certificate(const std::string& store, const std::string& thumbprint,
                             std::vector<uint8_t>& der, std::optional<key_link>& link,
                             std::string& error) {
    HCERTSTORE s = nullptr;
    if (result_code rc = open_existing_store(store, false, s, error); rc != RESULT_OK) return rc;
    PCCERT_CONTEXT c = find_in(s, thumbprint);
    if (c) {
        der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        link = link_of(c);
        CertFreeCertificateContext(c);
    } else {
        error = "no certificate " + thumbprint + " in store " + store;
    }
    CertCloseStore(s, 0);
    return c ? RESULT_OK : CRYPT_E_NOT_FOUND;
}

result_code remove_certificate(const std::string& store, const std::string& thumbprint,
                               std::string& error) {
    HCERTSTORE s = nullptr;
    if (result_code rc = open_existing_store(store, true, s, error); rc != RESULT_OK) return rc;
    PCCERT_CONTEXT c = find_in(s, thumbprint);
    result_code rc = RESULT_OK;
    if (!c) {
        rc = CRYPT_E_NOT_FOUND;
        error = "no certificate " + thumbprint + " in store " + store;
    } else if (!CertDeleteCertificateFromStore(c)) {
        rc = failure_code();
        error = "cannot remove the certificate: " + system_text(rc);
    }
    CertCloseStore(s, 0);
    return rc;
}

result_code container_in_use(const key_link& link, bool& in_use, std::string& error) {
    // Every store folder, not only the standard ones: certstore --store may have made
    // others, and a link from any of them keeps the container.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path stores = capi::velmora_home() / "stores";
    in_use = false;
    if (!fs::is_directory(stores, ec) && !ec) return RESULT_OK;  // no store written yet
    for (fs::directory_iterator it(stores, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name;
        if (!it->is_directory(ec) ||
            !win::unhex_path_component(it->path().filename().string(), name))
            continue;
        std::vector<listed_certificate> listed;
        if (result_code rc = list_certificates(name, listed, error); rc != RESULT_OK) return rc;
        for (const auto& l : listed)
            if (l.link && l.link->container == link.container &&
                ascii_iequals(l.link->provider, link.provider)) {
                in_use = true;
                return RESULT_OK;
            }
    }
    if (ec) {
        error = "cannot read " + stores.string();
        return win32_from_error(ec);
    }
    return RESULT_OK;
}

}  // namespace velmora::certstore
