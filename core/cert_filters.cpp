// Certificate filters and look-ups. The subject key identifier is read from the
// certificate each time: entries carry no copy of it.
#include "core/cert_filters.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "base/ascii_case.h"
#include "core/given_cert.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

namespace {}  // namespace

bool cert_matches_filter(std::string_view subject, const cert_fields& fields, int sign,
                         std::string_view issuer, std::string_view serial) {
    uint32_t wanted = sign != 0 ? k_key_usage_digital_signature : k_key_usage_key_encipherment;
    if ((fields.key_usage & wanted) == 0) return false;
    if (fields.subject_dn.find(subject) == std::string::npos) return false;
    if (fields.issuer_dn.find(issuer) == std::string::npos) return false;
    // The serial number is upper-case hex already; the filter may be either case.
    return ascii_upper(fields.serial_number).find(ascii_upper(serial)) != std::string::npos;
}

bool find_cert_by_subject(const cert_info& entry, std::string_view subject_dn) {
    return entry.fields.subject_dn == subject_dn;
}

bool find_cert_by_der(const cert_info& entry, std::string_view der) {
    if (der.empty() || entry.raw_data.size() < der.size()) return false;
    return std::string_view(entry.raw_data).substr(0, der.size()) == der;
}

bool find_cert_by_key_id(const cert_info& entry, std::string_view key_id) {
    gmext::openssl_error_scope errors(__func__);
    if (key_id.empty() || entry.csp_name.empty()) return false;
    gmext::ossl_ptr<X509> cert = read_given_cert(entry.raw_data);
    if (!cert) return false;
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    if (ski == nullptr) return false;
    std::string_view id(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                        static_cast<size_t>(ASN1_STRING_length(ski)));
    return id == key_id;
}

}  // namespace velmora
