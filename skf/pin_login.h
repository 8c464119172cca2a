// Logging in to a USB key with its user PIN, asked for in the PIN dialog
// (pin_dialog.h), and the certificate login that lets the user choose one of a
// provider's signing certificates, logs in and signs a nonce with that key.
//
// Both run on the calling thread with device_list_lock held (they take it; the
// caller's handler lock comes first), so other requests that need the device layer
// wait while a dialog is open. A verified PIN leaves the key's application logged
// in until the application is closed, its security state is cleared or the device
// is disconnected (a rebuild of the device list disconnects every device).
#pragma once

#include <string>
#include <string_view>

#include "core/cert_info.h"
#include "base/result_code.h"

namespace velmora {

/// Asks for the user PIN of the application `application_name` on the device
/// `display_name` (provider: the record's csp_name) until the key accepts one.
/// 0 when the key accepted a PIN; NTE_PERM when the device or the application is not
/// found, or the user cancelled or closed the dialog. The dialog is shown again only
/// after a wrong PIN (SAR_PIN_INCORRECT); any other answer of the key (a locked PIN,
/// a removed key, an application that no longer opens) ends the login with that
/// code, so a locked key cannot hold the dialog and the locks forever. The key
/// itself counts the attempts.
result_code pin_login(const cert_info& record, const std::string& display_name,
                      const std::string& application_name);

/// The certificate login: lists the signing certificates of every key of `provider`
/// (skf_cert_list is emptied and refilled), lets the user choose one in the
/// certificate selection dialog (each certificate shown once, no owner window), logs
/// in to its key with the PIN and signs `nonce` there as a detached DER PKCS#7
/// (SHA-256, or SM3 for an SM2 key). The chosen record itself names the device,
/// application and container, and becomes skf_current_cert: two certificates with one
/// subject DN never sign with each other's key.
/// 0 with `signature`; the listing's code (SAR_CERTNOTFOUNTERR when the keys hold no
/// certificate); SAR_FAIL when the user cancels the choice or the PIN login fails in
/// any way, or the choice matches no record; SAR_CONTAINER_NOT_EXIST when the chosen
/// container is gone (nothing is signed); else the signature's code.
result_code cert_login(const std::string& provider, std::string_view nonce, std::string& signature);

}  // namespace velmora
