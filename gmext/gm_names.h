// Printing and building X.509 names the way the system shows them. The stock
// library knows 2.5.4.5 only as "serialNumber"; the system prints and accepts
// "SERIALNUMBER" as well. Printed names are cut to a byte limit without ever
// splitting a UTF-8 character.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <string>

namespace velmora::gmext {

/// RFC 2253 output without escaping of bytes above 0x7F (0x1110313): reversed order,
/// "," between and "+" inside relative names, short names, UTF-8 text, unknown
/// types as dotted OID with "#" and the hexadecimal DER of the value.
inline constexpr unsigned long k_dn_print_flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;

/// Prints `name` with k_dn_print_flags; every attribute 2.5.4.5 reads
/// "SERIALNUMBER=". Returns false when printing fails (out then empty).
bool print_name(const X509_NAME* name, std::string& out);

/// As above, then cut to at most `max_bytes` bytes (the rename happens first, so
/// the cut sees the text as shown); a cut never ends inside a UTF-8 character.
bool print_name(const X509_NAME* name, size_t max_bytes, std::string& out);

/// Cuts `text` to at most `max_bytes` bytes, backing off to the start of a UTF-8
/// character when the cut would split one.
void cut_utf8(std::string& text, size_t max_bytes);

/// Number of the attribute type named by a DN field name: "SERIALNUMBER" gives
/// NID_serialNumber; otherwise short name, long name or dotted OID as the library
/// reads them (case-sensitive). NID_undef when unknown.
int name_field_nid(const char* field);

/// X509_NAME_add_entry_by_txt that also accepts "SERIALNUMBER". Same arguments and
/// answer as the library call (1 added, 0 refused).
int name_add_entry_by_txt(X509_NAME* name, const char* field, int type, const unsigned char* value,
                          int len, int loc, int set);

}  // namespace velmora::gmext
