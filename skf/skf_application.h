// skf_application: one application on a USB key, the unit that holds the PINs, the
// containers and the files. It opens the application on demand, performs the PIN
// operations and keeps the containers and files as lists rebuilt from the key.
// Records are made and owned by their device (list elements stay at their address
// until the list is rebuilt). Use only under device_list_lock.
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result_code.h"
#include "skf/skf_container.h"
#include "skf/skf_file.h"
#include "skf/skf_module.h"

namespace velmora {

/// PIN type text that selects the administrator PIN; every other text selects the
/// user PIN.
inline constexpr char k_admin_pin_type[] = "ADMIN_TYPE";
inline constexpr char k_user_pin_type[] = "USER_TYPE";

/// The module's PIN type for a type text: 0 for exactly "ADMIN_TYPE", else 1.
ULONG pin_type_of(std::string_view type_text);

class skf_application {
  public:
    /// A closed record for `name` on the device handle `device` (copied now).
    skf_application(const skf_module& module, skf::DEVHANDLE device, std::string name);

    const std::string& name() const { return name_; }
    skf::HAPPLICATION handle() const { return handle_; }
    bool is_open() const { return handle_ != nullptr; }
    const skf_module& module() const { return module_; }
    std::list<skf_container>& containers() { return containers_; }
    std::list<skf_file>& files() { return files_; }

    /// Closes first when open, then SKF_OpenApplication; the module's result.
    result_code open();
    /// 0 when closed; else closes every container, empties the container list,
    /// SKF_CloseApplication and sets the handle to null whatever the result; the
    /// module's result. The file list is kept.
    result_code close();

    // The operations below open the application on demand and answer
    // SAR_APPLICATION_NOT_EXISTS when that fails; module results pass unchanged.

    /// SKF_VerifyPIN; `retry_count` receives what the module reports.
    result_code verify_pin(std::string_view pin, std::string_view type_text, ULONG& retry_count);
    /// SKF_ChangePIN (the retry count is not returned).
    result_code change_pin(std::string_view old_pin, std::string_view new_pin,
                           std::string_view type_text);
    /// SKF_UnblockPIN with the administrator PIN.
    result_code unblock_pin(std::string_view admin_pin, std::string_view new_user_pin,
                            ULONG& retry_count);
    /// Unblocks the user PIN when `signature` (DER SM2 signature, SM3 with Z of the
    /// default identity) over `message` verifies with the setting unblock_public_key;
    /// the administrator PIN is then the setting device_admin_pin.
    /// SAR_HASHNOTEQUALERR when the signature does not verify (the module is not
    /// called); the settings' codes when one is missing or malformed.
    result_code unblock_pin_by_signature(std::string_view message, std::string_view signature,
                                         std::string_view new_user_pin, ULONG& retry_count);
    /// SKF_GetPINInfo.
    result_code get_pin_info(ULONG& max_retries, ULONG& remaining_retries, BOOL& default_pin,
                             std::string_view type_text);
    /// SKF_ClearSecureState.
    result_code clear_secure_state();

    /// Lists the containers and rebuilds the container list (closing the old
    /// records). SAR_CONTAINER_NOT_EXIST when none is listed; a failed listing
    /// leaves the list as it was.
    result_code enum_containers(std::vector<std::string>& names);
    /// The container named exactly `name`, or null. An empty list is enumerated first;
    /// a name not in the list is looked for on the key once more (so a container that
    /// exists is never reported missing), and added to the list when found there.
    /// An empty name matches nothing. Existing records are never dropped here.
    skf_container* find_container(const std::string& name);
    /// Creates a container (at most 16 per application): SAR_REACH_MAX_CONTAINER_COUNT,
    /// SAR_CONTAINER_EXISTS before any creation call; else the module's result. It
    /// enumerates first, so container pointers obtained before are no longer valid.
    result_code create_container(const std::string& name);
    /// SKF_DeleteContainer; on success the first record of that name leaves the list.
    result_code delete_container(const std::string& name);

    /// Lists the files ("CacheFile" in any case left out) and rebuilds the file list.
    /// SAR_FILE_NOT_EXIST when none is left.
    result_code enum_files(std::vector<std::string>& names);
    /// The file record named exactly `name`, or null; looked up like find_container.
    skf_file* find_file(const std::string& name);

  private:
    result_code open_on_demand();
    result_code list_names(bool files, std::vector<std::string>& names);

    skf_module module_;
    skf::DEVHANDLE device_ = nullptr;
    std::string name_;
    skf::HAPPLICATION handle_ = nullptr;
    std::list<skf_file> files_;
    std::list<skf_container> containers_;
};

}  // namespace velmora
