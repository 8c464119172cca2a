// Certificate files opened before, so that signing again with the same file and
// password does not decode the file, decrypt its key and rebuild the key object each
// time (for an SM2 key file that costs more than the signature). open_soft_cert
// (cert_files.h) reads the file on every use and asks here by its tag first.
//
// An entry is found only by a tag: a keyed digest of the file kind, the password and
// the file's whole content, so a changed file or another password never finds it,
// and a wrong password takes the full way to its own error. Keys stay inside the
// library's key objects, which wipe them when their last holder lets go; the digest
// key is random for each process and lives in wiped memory. At most 16 entries; the
// least used go first. Safe to use from several threads.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <string_view>

#include "gmext/ossl_ptr.h"

namespace velmora {

/// The tag of one opened file.
using cert_file_tag = std::array<unsigned char, 32>;

/// Computes the tag of a file of kind `sm2` (else PKCS#12) read with `password`.
/// False when it cannot be computed; nothing is to be kept or looked up then.
bool cert_file_tag_of(bool sm2, std::string_view password, std::string_view file,
                      cert_file_tag& tag);

/// On a hit, hands out second owners of the kept certificate and key (shared: callers
/// do not change them) and returns true; false leaves both as they were.
bool find_opened_cert_file(const cert_file_tag& tag, ossl_ptr<X509>& cert, ossl_ptr<EVP_PKEY>& key);

/// Keeps second owners of `cert` and `key` under `tag`; both must be present (a part
/// missing may come from a passing failure, which is not to be remembered).
void keep_opened_cert_file(const cert_file_tag& tag, X509* cert, EVP_PKEY* key);

}  // namespace velmora
