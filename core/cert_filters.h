// The tests that pick entries out of a certificate list: the key-usage and text
// filters of an enumeration, and the three look-ups (by subject DN, by encoding, by
// subject key identifier). Each is a plain predicate over one `cert_info`; the
// searches over `cert_list` (cert_list.h) answer the first entry in list order that
// holds. They keep no state and are safe on any thread.
#pragma once

#include <string_view>

#include "core/cert_info.h"

namespace velmora {

/// True when the certificate may serve the enumeration: its key usage has
/// digitalSignature (0x80) when `sign` is non-zero, keyEncipherment (0x20) when it
/// is 0 (a certificate without the extension passes both); `subject` occurs in the
/// subject DN and `issuer` in the issuer DN (case-sensitive); `serial` occurs in the
/// upper-case hex serial number without regard to letter case. An empty filter
/// occurs in every text.
bool cert_matches_filter(std::string_view subject, const cert_fields& fields, int sign,
                         std::string_view issuer, std::string_view serial);

/// The entry's subject DN equals `subject_dn` exactly.
bool find_cert_by_subject(const cert_info& entry, std::string_view subject_dn);

/// The entry's `raw_data` begins with `der` (compared over the length of `der`); an
/// entry shorter than `der`, or an empty `der`, does not match.
bool find_cert_by_der(const cert_info& entry, std::string_view der);

/// The entry has a key provider (`csp_name` non-empty), its certificate decodes and
/// carries a subject key identifier, and that identifier equals `key_id` exactly
/// (same length, same bytes). An empty `key_id` matches nothing: a prefix match could
/// pick an unrelated key and ask for its PIN.
bool find_cert_by_key_id(const cert_info& entry, std::string_view key_id);

}  // namespace velmora
