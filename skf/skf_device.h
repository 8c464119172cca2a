// skf_device: one USB key that a vendor module reported. It connects on demand,
// answers the device-wide SKF calls (state, information, label, random numbers),
// keeps the key's applications, and performs the operations of the key's own engine:
// symmetric encryption, decryption and MAC with a caller's session key, RSA and SM2
// verification with a caller's public key, device authentication and initialisation.
// Devices are made and owned by the device registry; use them only under
// device_list_lock.
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "core/cert_info.h"
#include "base/result_code.h"
#include "base/secure_buffer.h"
#include "skf/skf_application.h"
#include "skf/skf_module.h"

namespace velmora {

class skf_container;

/// The provider whose devices are named by their SKF device name; every other
/// provider's devices are named by their serial number.
inline constexpr char k_provider_named_by_device[] = "mtoken_gm3000";

/// Key length SKF_SetSymmKey is always handed (SM1, SSF33 and SM4 keys).
inline constexpr size_t k_session_key_size = 16;

/// Text of a fixed-width DEVINFO field: at most `width` bytes, up to the first NUL.
std::string devinfo_text(const char* field, size_t width);

class skf_device {
  public:
    /// A device of `provider` listed as `skf_name`: not connected, no module yet,
    /// display name empty, cipher parameters IV 0, IVLen 16, PaddingType 1,
    /// FeedBitLen 128.
    skf_device(std::string provider, std::string skf_name);

    const skf_module& module() const { return module_; }
    void set_module(const skf_module& module) { module_ = module; }
    skf::DEVHANDLE handle() const { return handle_; }
    bool is_connected() const { return handle_ != nullptr; }
    const std::string& skf_name() const { return skf_name_; }
    const std::string& provider() const { return provider_; }
    const std::string& display_name() const { return display_name_; }
    void set_display_name(std::string name) { display_name_ = std::move(name); }
    const skf::BLOCKCIPHERPARAM& cipher_params() const { return cipher_; }
    std::list<skf_application>& applications() { return applications_; }
    /// The certificates found by the last list_certificates (the certificate core
    /// may update its records).
    std::vector<cert_info>& certificates() { return certificates_; }

    /// Disconnects first when connected (result ignored), then SKF_ConnectDev.
    result_code connect();
    /// SAR_DEVICE_REMOVED when not connected; else closes every application, empties
    /// the application list, SKF_DisConnectDev, handle null whatever the result; the
    /// module's result.
    result_code disconnect();
    /// SKF_GetDevState by name, without connecting.
    result_code get_device_state(ULONG& state);

    // The operations below connect on demand and answer SAR_DEVICE_NOT_EXIST when
    // that fails; module results pass unchanged, outputs only on success.

    /// SKF_GetDevInfo into `info` (zeroed by the caller).
    result_code get_device_info(skf::DEVINFO& info);
    /// SKF_SetLabel; the text passes unconverted.
    result_code set_label(const std::string& label);
    /// Exactly `length` random bytes from the device.
    result_code gen_random(ULONG length, std::string& out);
    /// Lists the applications and rebuilds the application list (closing the old
    /// records). SAR_APPLICATION_NOT_EXISTS when none is listed; a failed listing
    /// leaves the list as it was.
    result_code enum_applications(std::vector<std::string>& names);
    /// Creates an application (retry counts 8 and 8, create-file rights anyone) and
    /// adds a closed record for it.
    result_code create_application(const std::string& name, std::string_view admin_pin,
                                   std::string_view user_pin);
    /// SKF_DeleteApplication; on success the first record of that name is dropped.
    result_code delete_application(const std::string& name);
    /// The application named exactly `name` (the first one for an empty name), or
    /// null. An empty list is enumerated first; a name not in the list is looked for on
    /// the key once more and added when found there. Existing records stay in place.
    skf_application* find_application(const std::string& name);

    /// Symmetric encryption inside the device with the session key `key` (always
    /// handed over as 16 bytes, a shorter key zero-padded) of algorithm `alg_id`, an IV
    /// of at most 32 bytes (IVLen stays 16) and the whole data in one call.
    /// SAR_INVALIDPARAMERR for a longer IV or data too long for the interface.
    result_code encrypt(ULONG alg_id, std::string_view key, std::string_view iv,
                        std::string_view data, std::string& out);
    /// As encrypt, with SKF_DecryptInit and SKF_Decrypt; the plaintext stays in wiped
    /// memory.
    result_code decrypt(ULONG alg_id, std::string_view key, std::string_view iv,
                        std::string_view data, secure_bytes& out);
    /// MAC inside the device (at most 40 bytes out).
    result_code mac(ULONG alg_id, std::string_view key, std::string_view iv, std::string_view data,
                    std::string& out);

    /// SKF_RSAVerify of a PKCS#1 signature over `digest` (DigestInfo of the named SGD
    /// hash) with an RSA public key (DER SubjectPublicKeyInfo). 0 = valid.
    /// SAR_INVALIDPARAMERR for an unknown hash, a key that does not decode or is not
    /// RSA (or larger than 2048 bits).
    result_code rsa_verify(const std::string& hash_name, std::string_view digest,
                           std::string_view signature, std::string_view public_key);
    /// SKF_ECCVerify of a DER SM2 signature over `digest` (which already covers Z) with
    /// an SM2 public key. SAR_INVALIDPARAMERR for a key or signature that does not
    /// decode, or a key that is not a 65-byte uncompressed point.
    result_code ecc_verify(const std::string& hash_name, std::string_view digest,
                           std::string_view signature, std::string_view public_key);
    /// Verifies `signature` over `data` on this device with the signing public key of
    /// `container`.
    result_code verify_with_container(const std::string& hash_name, std::string_view data,
                                      std::string_view signature, skf_container& container);

    /// Device authentication: 8 random bytes and 8 zero bytes encrypted with `auth_key`
    /// by the device's DevAuthAlgId (all cipher parameters zero), then SKF_DevAuth.
    result_code device_auth(std::string_view auth_key);
    /// Authenticates, deletes every application and creates `app_name` with the
    /// settings device_admin_pin and device_user_pin.
    result_code initialize(std::string_view auth_key, const std::string& app_name);

    /// Lists the certificates of the key's first application (`key_type` 1 signing,
    /// 0 encryption, falling back to the signing certificate): refills the device's
    /// cache and replaces this device's records in skf_cert_list. SAR_CERTNOTFOUNTERR
    /// when none was found; else the listing's codes.
    result_code list_certificates(ULONG key_type, std::vector<std::string>& names);

  private:
    result_code connect_on_demand();
    result_code symmetric(int op, ULONG alg_id, std::string_view key, std::string_view iv,
                          std::string_view data, secure_bytes& out);
    // As above for a result that is no secret (a ciphertext, a MAC): a plain string.
    result_code symmetric(int op, ULONG alg_id, std::string_view key, std::string_view iv,
                          std::string_view data, std::string& out);

    skf_module module_;
    skf::DEVHANDLE handle_ = nullptr;
    std::string skf_name_;
    std::string provider_;
    std::string display_name_;
    skf::BLOCKCIPHERPARAM cipher_{};
    std::list<skf_application> applications_;
    std::vector<cert_info> certificates_;
};

/// SKF_CloseHandle of a session-key or MAC handle through `device`'s module; the
/// result is ignored.
void close_skf_handle(const skf_device& device, skf::HKEYHANDLE handle);

/// Scope owner of one session-key or MAC handle: closes it with close_skf_handle when
/// the scope ends.
class skf_handle_holder {
  public:
    skf_handle_holder(const skf_device& device, skf::HKEYHANDLE handle)
        : device_(device), handle_(handle) {}
    ~skf_handle_holder() {
        if (handle_ != nullptr) close_skf_handle(device_, handle_);
    }
    skf_handle_holder(const skf_handle_holder&) = delete;
    skf_handle_holder& operator=(const skf_handle_holder&) = delete;
    skf::HKEYHANDLE get() const { return handle_; }

  private:
    const skf_device& device_;
    skf::HKEYHANDLE handle_;
};

}  // namespace velmora
