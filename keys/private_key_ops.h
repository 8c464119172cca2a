// The private-key operations of the current certificate (cert_list.h): a raw
// signature over data and the opening of an envelope addressed to it. The entry
// decides the path: a USB-key entry (device and application named) uses its SKF
// container and asks for the user PIN in the PIN dialog when the key wants a login;
// every other entry uses its CryptoAPI service provider and key container.
//
// On the USB-key path the operations take device_list_lock (after the caller's
// handler lock) from the container look-up to the last use of the container, the PIN
// dialog included; the provider path takes no lock of its own. Callers make sure
// there is a current certificate; without one both answer CORE_E_CERT_NOT_READY.
#pragma once

#include <openssl/cms.h>

#include <string>
#include <string_view>

#include "base/result_code.h"
#include "gmext/bytes.h"
#include "gmext/enveloped_view.h"
#include "base/secure_buffer.h"

namespace velmora {

class skf_container;
class file_reader;

/// The container of the current USB-key entry: its device (by display name, in
/// device_list as it stands), application and container names; null when a step
/// finds nothing. The entry becomes skf_current_cert, so later by-subject look-ups
/// of the device layer find this record and not another one with the same DN.
/// Caller holds device_list_lock.
skf_container* get_current_container();

/// Signs `data` with the current certificate's key.
/// USB key: the container signs with SM3 whatever `hash_name` says; a key that wants
/// a login (SAR_USER_NOT_LOGGED_IN or SAR_FAIL) gets the PIN login and one more
/// attempt. 0; CORE_E_CERT_NOT_FOUND (no container); the PIN login's code (NTE_PERM
/// when cancelled, the key's code for a locked PIN); CORE_E_SIGN_FAILED otherwise.
/// Provider: PKCS#1 v1.5 with the SGD hash `hash_name`, big-endian. 0;
/// CORE_E_BAD_HASH_ALG for "SGD_SM3" (any case, nothing opened); the last error of
/// the failing CryptoAPI call, E_FAIL when that is 0.
result_code sign_with_current_cert(std::string_view data, const std::string& hash_name,
                                   std::string& signature);

/// The same over the rest of an open file: a provider hashes it piece by piece as it
/// is read; a USB key gets it whole (read under whole_file_budget()), since the
/// container takes its data in one piece. A failing read answers its own code.
result_code sign_with_current_cert(file_reader& file, const std::string& hash_name,
                                   std::string& signature);

/// Opens the envelope with the current certificate's key, taking the encrypted key
/// of the key-transport recipient whose subject key identifier is `key_id` (the one
/// the caller found the certificate by), wherever it stands among the recipients.
/// With a non-empty `output_path` the plaintext is written to that file and
/// `plaintext` stays empty; otherwise it comes back in `plaintext`.
/// Both paths: NTE_BAD_DATA when no recipient has that identifier or the envelope has
/// no encrypted content.
/// USB key: the signing key pair when the certificate's key usage has
/// digitalSignature, else the encryption pair, decrypts the content key (PIN login
/// and a second attempt as for signing). 0; CORE_E_CERT_NOT_FOUND; the PIN login's
/// code; NTE_DECRYPTION_FAILURE when the key, the content or the output file fails.
/// Provider: the content key is imported as a SIMPLEBLOB under the container's key.
/// Only 3DES-CBC and RC4 content (NTE_BAD_ALGID otherwise); NTE_BAD_LEN for an
/// encrypted key longer than 1012 bytes or empty. 0; the last error of the failing
/// CryptoAPI call (E_FAIL when that is 0); the code of write_file.
result_code decrypt_envelope_with_cert(const gmext::enveloped_view& envelope,
                                       std::string_view key_id, const std::string& output_path,
                                       secure_bytes& plaintext);

/// The same for a decoded CMS envelope, with the recipient that comes first in it as
/// decoded (key transport by subject key identifier; NTE_BAD_DATA otherwise, and when
/// it is not an envelope).
result_code decrypt_envelope_with_cert(CMS_ContentInfo* envelope, const std::string& output_path,
                                       secure_bytes& plaintext);

}  // namespace velmora
