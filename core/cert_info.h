// The certificate record: `cert_info` carries one certificate with the place of its
// private key (a service provider and container, or a USB-key device, application
// and container), and `cert_fields` its text fields as the system shows, filters and
// selects them. `parse_cert_info` is the one place where those fields are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result_code.h"

namespace velmora {

/// Key-usage bits as one number (X.509 bit values); 0xFFFFFFFF means "no keyUsage
/// extension" and passes every test.
inline constexpr uint32_t k_key_usage_digital_signature = 0x80;
inline constexpr uint32_t k_key_usage_key_encipherment = 0x20;
inline constexpr uint32_t k_key_usage_absent = 0xFFFFFFFF;

/// Longest issuer and subject text kept, in bytes.
inline constexpr size_t k_max_dn_bytes = 256;

/// The parsed text fields of one certificate. Plain value: copies copy everything.
struct cert_fields {
    std::string version;              ///< "V1", "V2", "V3": version number plus one
    std::string serial_number;        ///< upper-case hex, no leading zero bytes, "0", "-..."
    std::string signature_algorithm;  ///< dotted OID, e.g. 1.2.156.10197.1.501
    std::string issuer_dn;            ///< RFC 2253 text, at most 256 bytes
    std::string not_before;           ///< "%Y-%m-%d %H:%M:%S" UTC; empty if unreadable
    std::string not_after;            ///< same form
    std::string subject_dn;           ///< RFC 2253 text, at most 256 bytes
    std::string subject_cn;           ///< subject_dn up to its first ','
    std::string public_key;           ///< base64 SubjectPublicKeyInfo rebuilt from the key bits
    std::string cert_type;            ///< "SM2" or "RSA"
    uint32_t key_usage = 0;           ///< keyUsage bits, k_key_usage_absent without the extension
};

/// One certificate with the place of its private key. Plain value.
struct cert_info {
    std::string csp_name;          ///< service provider (UTF-8) or SKF module / mapped name
    std::string device_name;       ///< USB key only: device name
    std::string application_name;  ///< USB key only: SKF application
    std::string container_name;    ///< key container (CryptoAPI or SKF)
    cert_fields fields;            ///< parsed certificate
    int32_t key_spec = 0;          ///< 1 exchange (encryption) key, 2 signature key
    std::string raw_data;          ///< the certificate in DER

    /// True when the record names a certificate on a USB key (both names non-empty).
    bool is_device_cert() const { return !device_name.empty() && !application_name.empty(); }
};

/// Parses a DER certificate into `fields`. Returns 0, or SAR_FAIL when the bytes do
/// not decode as an X.509 certificate or a field cannot be encoded; `fields` is
/// untouched on failure. Times that do not convert are left empty.
///
/// Names are printed in RFC 2253 form without escaping of non-ASCII bytes, with the
/// attribute 2.5.4.5 shown as "SERIALNUMBER", and cut to 256 bytes without splitting
/// a UTF-8 character. The key kind follows the certificate's own key: a key on the
/// SM2 curve is "SM2" and is reported as id-ecPublicKey with the SM2 curve; an RSA key
/// is "RSA" with rsaEncryption and a NULL parameter; another kind of key is "SM2" when
/// its key bits are 65 bytes or fewer, else "RSA", and keeps its own algorithm in
/// `public_key`.
result_code parse_cert_info(std::string_view der, cert_fields& fields);

}  // namespace velmora
