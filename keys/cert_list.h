// The process-wide certificate list of the current user: `cert_list`, built from the
// stores "MY" and "ADDRESSBOOK" and from the SM2 certificates on the USB keys of the
// modules in `sm2_module_list`; `current_cert`, the one entry the next signature or
// decryption uses; and the operations that fill, filter, select and describe them.
//
// Concurrency: nothing here takes a lock of its own on the list, the current entry
// or the module list; callers serialise every use (the service's /crypto routes hold
// crypto_lock, the control runs on its apartment thread). The enumeration takes
// device_list_lock itself while it walks the USB keys, after the caller's handler
// lock, as the lock order asks.
//
// The two builds: the service and the control link the same code. The control's
// differences are in the arguments: it calls get_cert_info without a subject DN (the
// overload that always uses current_cert) and select_certificate without an owner
// window (owner null); the service passes its hidden main window as the owner.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cert_filters.h"
#include "core/cert_info.h"
#include "base/result_code.h"
#include "platform/win/dialog_types.h"

namespace velmora {

/// The certificate list as the last enumeration left it (empty at start).
std::vector<cert_info>& cert_list();

/// The current entry of cert_list, or null when there is none. The pointer is valid
/// until cert_list changes.
cert_info* current_cert();

/// The position of the current entry, or none.
std::optional<size_t> current_cert_index();

/// Makes the entry at `index` current; none (or a position outside the list) leaves
/// no current certificate.
void set_current_cert(std::optional<size_t> index);

/// The first entry whose subject DN equals `subject_dn` becomes current; true on a
/// hit. On a miss the current entry stays as it is.
bool make_current_by_subject(std::string_view subject_dn);

/// The SKF module names whose USB-key certificates join cert_list (empty at start).
std::vector<std::string>& sm2_module_list();

/// Rebuilds cert_list: the store certificates (RSA keys only; for signing only those
/// with a key provider) and the SM2 certificates of the USB keys of sm2_module_list,
/// in that order, each kept when cert_matches_filter holds. The USB keys are
/// re-enumerated: afterwards device_list holds only the devices of those modules.
/// current_cert follows its certificate by encoding (none when the new list lacks
/// it). 0 when the list is not empty, else CORE_E_NO_CERT_IN_STORE; store, parse and
/// device failures only leave certificates out.
result_code enum_certificates(int sign, const std::string& subject, const std::string& issuer,
                              const std::string& serial);

/// Receives a text for each file of a store that does not read (the manifest, or a
/// certificate it lists), met while enum_certificates builds the list; the list only
/// lacks those certificates. Set once at start (the service: its log); an empty
/// function drops the texts.
using store_damage_sink = std::function<void(std::string_view text)>;
void set_store_damage_sink(store_damage_sink sink);

/// Enumerates with the filters (current_cert is cleared first) and makes the only
/// match current, or the one the user picks in the certificate selection dialog
/// (shown on the calling thread, modal, owned by `owner`, null for none) when there
/// are several entries; writes its subject DN. The enumeration's code;
/// CORE_E_USER_CANCELLED when the user picks nothing (no current certificate);
/// CORE_E_CERT_NOT_FOUND when the pick matches no entry.
result_code select_certificate(int sign, const std::string& subject, const std::string& issuer,
                               const std::string& serial, std::string& subject_dn,
                               HWND owner = nullptr);

/// Enumerates for encryption without filters (current_cert cleared first) and makes
/// the entry whose subject key identifier equals `key_id` current
/// (find_cert_by_key_id). The enumeration's code; CRYPT_E_NO_DECRYPT_CERT when no
/// entry has that identifier.
result_code select_decrypt_cert(std::string_view key_id);

/// One field of the entry named by `subject_dn` (which becomes current on a hit),
/// else of current_cert. `info_type` without regard to case: "subjectdn",
/// "subjectcn", "serialnumber", "cspname", "certtype", "issuerdn", "rawdata" (base64
/// of the DER); another type answers 0 and leaves `out` untouched.
/// CORE_E_CERT_NOT_READY when there is no current certificate or its key usage lacks
/// the sign flag's bit; CRYPT_E_NO_KEY_PROPERTY (and `out` empty) for "cspname" of
/// an entry without provider.
result_code get_cert_info(int sign, const std::string& subject_dn, const std::string& info_type,
                          std::string& out);

/// The control's form: always current_cert, no look-up.
result_code get_cert_info(int sign, const std::string& info_type, std::string& out);

/// Replaces sm2_module_list by the SKF modules of the "|"-separated CSP display
/// names, in order; unknown names and empty pieces are dropped, repeats kept. 0.
result_code set_sm2_csp_list(std::string_view csp_list);

}  // namespace velmora
