// Applications: opening on demand, PINs, and the container and file lists.
#include "skf/skf_application.h"

#include <openssl/evp.h>

#include <algorithm>
#include <strings.h>

#include "gmext/openssl_errors.h"
#include "gmext/sm2_id.h"
#include "gmext/sm2_keys.h"
#include "skf/device_settings.h"
#include "skf/skf_name_list.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

namespace {

// An application holds at most this many containers.
constexpr size_t k_max_containers = 16;

// Case-insensitive comparison, so list_names drops the cache file's name from file listings
// whatever its letter case.
bool is_cache_file(const std::string& name) {
    return strcasecmp(name.c_str(), k_cache_file_name) == 0;
}

}  // namespace

// Only an exact, case-sensitive match of the whole text selects the administrator PIN.
// "admin_type", an empty text or "ADMIN_TYPE " with a trailing space all select the user PIN.
ULONG pin_type_of(std::string_view type_text) {
    return type_text == k_admin_pin_type ? skf::ADMIN_TYPE : skf::USER_TYPE;
}

// Makes no module call: the handle stays null until open() or an operation that opens on demand.
skf_application::skf_application(const skf_module& module, skf::DEVHANDLE device, std::string name)
    : module_(module), device_(device), name_(std::move(name)) {}

// Reopening goes through close(), which also closes and drops every container record, so container
// pointers handed out before are invalid afterwards. The handle is stored only on success, so a
// failed open leaves the record closed.
result_code skf_application::open() {
    if (handle_ != nullptr) close();
    skf::HAPPLICATION handle = nullptr;
    result_code rc = module_.SKF_OpenApplication(device_, name_.c_str(), &handle);
    if (rc == RESULT_OK) handle_ = handle;
    return rc;
}

// Containers are closed before the application whose handle they were opened under. The handle is
// cleared even when SKF_CloseApplication fails, so the next operation opens afresh.
result_code skf_application::close() {
    if (handle_ == nullptr) return RESULT_OK;
    for (skf_container& c : containers_) c.close();
    containers_.clear();
    result_code rc = module_.SKF_CloseApplication(handle_);
    handle_ = nullptr;
    return rc;
}

// An open handle is reused without a module call. Any failure of open() becomes
// SAR_APPLICATION_NOT_EXISTS, so the module's own code is not passed on.
result_code skf_application::open_on_demand() {
    if (handle_ != nullptr) return RESULT_OK;
    return open() == RESULT_OK ? RESULT_OK : SAR_APPLICATION_NOT_EXISTS;
}

result_code skf_application::verify_pin(std::string_view pin, std::string_view type_text,
                                        ULONG& retry_count) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    // The copy gives the module a NUL-terminated text, which a string_view does not guarantee.
    secure_string text(pin);
    return module_.SKF_VerifyPIN(handle_, pin_type_of(type_text), text.c_str(), &retry_count);
}

result_code skf_application::change_pin(std::string_view old_pin, std::string_view new_pin,
                                        std::string_view type_text) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    secure_string old_text(old_pin), new_text(new_pin);
    // The module's retry count lands in this local and is not returned to the caller.
    ULONG retry_count = 0;
    return module_.SKF_ChangePIN(handle_, pin_type_of(type_text), old_text.c_str(),
                                 new_text.c_str(), &retry_count);
}

result_code skf_application::unblock_pin(std::string_view admin_pin, std::string_view new_user_pin,
                                         ULONG& retry_count) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    secure_string admin(admin_pin), user(new_user_pin);
    return module_.SKF_UnblockPIN(handle_, admin.c_str(), user.c_str(), &retry_count);
}

result_code skf_application::unblock_pin_by_signature(std::string_view message,
                                                      std::string_view signature,
                                                      std::string_view new_user_pin,
                                                      ULONG& retry_count) {
    gmext::openssl_error_scope errors(__func__);
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    secure_bytes point;
    // Both settings are read before any signature work, so a missing or malformed setting reports
    // its own code even when the signature would not verify either.
    if (result_code rc = unblock_key_setting(point); rc != RESULT_OK) return rc;
    secure_string admin_pin;
    if (result_code rc = device_pin_setting(setting::device_admin_pin, admin_pin); rc != RESULT_OK)
        return rc;

    // SM2 with SM3 over Z (default identity) and the message, as GM/T 0003 signs it.
    auto key = gmext::sm2_key_from_point(gmext::byte_view(point.data(), point.size()));
    // A stored point that does not make a key is a settings fault, not a signature fault.
    if (!key) return SETTING_E_MALFORMED;
    auto ctx = own(EVP_MD_CTX_new());
    // Failures while setting up OpenSSL are reported with the same code as a signature that does
    // not match.
    if (!ctx || !gmext::digest_verify_init(ctx.get(), EVP_sm3(), key.get()))
        return SAR_HASHNOTEQUALERR;
    if (EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1)
        return SAR_HASHNOTEQUALERR;
    int verified = EVP_DigestVerifyFinal(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    // EVP_DigestVerifyFinal gives 1 only for a valid signature. A mismatch (0) and an unparsable
    // DER signature (negative) both end here, before the module is called.
    if (verified != 1) return SAR_HASHNOTEQUALERR;
    secure_string user(new_user_pin);
    // The administrator PIN comes from the device setting, never from the caller.
    return module_.SKF_UnblockPIN(handle_, admin_pin.c_str(), user.c_str(), &retry_count);
}

result_code skf_application::get_pin_info(ULONG& max_retries, ULONG& remaining_retries,
                                          BOOL& default_pin, std::string_view type_text) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    return module_.SKF_GetPINInfo(handle_, pin_type_of(type_text), &max_retries, &remaining_retries,
                                  &default_pin);
}

result_code skf_application::clear_secure_state() {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    return module_.SKF_ClearSecureState(handle_);
}

// Requires an open handle; every caller runs open_on_demand first. `size` goes in as the buffer's
// capacity and comes back as the length the module filled. The names are appended to `names`
// rather than replacing it.
result_code skf_application::list_names(bool files, std::vector<std::string>& names) {
    std::vector<char> buffer(files ? k_file_list_size : k_container_list_size, '\0');
    ULONG size = static_cast<ULONG>(buffer.size());
    result_code rc = files ? module_.SKF_EnumFiles(handle_, buffer.data(), &size)
                           : module_.SKF_EnumContainer(handle_, buffer.data(), &size);
    if (rc != RESULT_OK) return rc;
    // walk_name_list is given both the buffer's capacity and the length the module reported.
    for (std::string& name : walk_name_list(buffer.data(), buffer.size(), size)) {
        if (files && is_cache_file(name)) continue;
        names.push_back(std::move(name));
    }
    return RESULT_OK;
}

result_code skf_application::enum_containers(std::vector<std::string>& names) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    // The listing goes into a scratch vector first, so a failed listing returns before the old
    // records are touched.
    std::vector<std::string> listed;
    if (result_code rc = list_names(false, listed); rc != RESULT_OK) return rc;
    // Closing before clearing releases each module handle; clear() alone would drop records
    // without SKF_CloseContainer. The new records start closed and open on first use.
    for (skf_container& c : containers_) c.close();
    containers_.clear();
    for (std::string& name : listed) {
        containers_.emplace_back(module_, handle_, name);
        names.push_back(std::move(name));
    }
    return names.empty() ? SAR_CONTAINER_NOT_EXIST : RESULT_OK;
}

result_code skf_application::enum_files(std::vector<std::string>& names) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    std::vector<std::string> listed;
    if (result_code rc = list_names(true, listed); rc != RESULT_OK) return rc;
    // File records hold no handle of their own: dropped without a module call.
    files_.clear();
    for (std::string& name : listed) {
        files_.emplace_back(module_, handle_, name);
        names.push_back(std::move(name));
    }
    return names.empty() ? SAR_FILE_NOT_EXIST : RESULT_OK;
}

// The result of enum_containers is ignored: if it fails, the list stays empty and the second
// lookup below asks the key again. The empty-name test comes after it, so even an empty name fills
// the list.
skf_container* skf_application::find_container(const std::string& name) {
    if (containers_.empty()) {
        std::vector<std::string> scratch;
        enum_containers(scratch);
    }
    if (name.empty()) return nullptr;
    for (skf_container& c : containers_) {
        if (c.name() == name) return &c;
    }
    // A miss may mean a stale list (a container made elsewhere since): ask the key
    // once more and add only the missing record, leaving records handed out in place.
    if (open_on_demand() != RESULT_OK) return nullptr;
    std::vector<std::string> listed;
    if (list_names(false, listed) != RESULT_OK) return nullptr;
    // Exact, case-sensitive match. Example: the list holds A and B, and the key now lists A, B and
    // C. Then "C" gets a new record appended, and the std::list keeps the addresses of A and B
    // valid.
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) return nullptr;
    containers_.emplace_back(module_, handle_, name);
    return &containers_.back();
}

// The cache file can never be found here, because list_names drops it from both lookups.
skf_file* skf_application::find_file(const std::string& name) {
    if (files_.empty()) {
        std::vector<std::string> scratch;
        enum_files(scratch);
    }
    if (name.empty()) return nullptr;
    for (skf_file& f : files_) {
        if (f.name() == name) return &f;
    }
    if (open_on_demand() != RESULT_OK) return nullptr;
    std::vector<std::string> listed;
    if (list_names(true, listed) != RESULT_OK) return nullptr;
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) return nullptr;
    files_.emplace_back(module_, handle_, name);
    return &files_.back();
}

result_code skf_application::create_container(const std::string& name) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    std::vector<std::string> names;
    result_code rc = enum_containers(names);
    // SAR_CONTAINER_NOT_EXIST is the empty case and is allowed. With 16 names listed, the limit is
    // reported and the module is never asked to create.
    if (rc != RESULT_OK && rc != SAR_CONTAINER_NOT_EXIST) return rc;
    if (names.size() >= k_max_containers) return SAR_REACH_MAX_CONTAINER_COUNT;
    if (std::find(names.begin(), names.end(), name) != names.end()) return SAR_CONTAINER_EXISTS;
    skf::HCONTAINER container = nullptr;
    rc = module_.SKF_CreateContainer(handle_, name.c_str(), &container);
    if (rc != RESULT_OK) return rc;
    // The record is appended before the handle from creation is closed. The close result is not
    // checked, and the record opens its own handle on demand.
    containers_.emplace_back(module_, handle_, name);
    module_.SKF_CloseContainer(container);
    return RESULT_OK;
}

result_code skf_application::delete_container(const std::string& name) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    // The record list changes only after the module succeeds. A name that was never enumerated
    // still deletes successfully and leaves the list unchanged.
    result_code rc = module_.SKF_DeleteContainer(handle_, name.c_str());
    if (rc != RESULT_OK) return rc;
    auto it = std::find_if(containers_.begin(), containers_.end(),
                           [&](const skf_container& c) { return c.name() == name; });
    if (it != containers_.end()) containers_.erase(it);
    return RESULT_OK;
}

}  // namespace velmora
