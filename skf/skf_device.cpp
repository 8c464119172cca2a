// Device objects: connection on demand, device-wide calls and the application list.
#include "skf/skf_device.h"

#include <algorithm>
#include <cstring>

#include "base/secure_buffer.h"
#include "skf/skf_name_list.h"

namespace velmora {

namespace {

// Retry counts and file rights of an application the system creates.
constexpr DWORD k_new_application_retries = 8;

}  // namespace

std::string devinfo_text(const char* field, size_t width) {
    // A field that fills its width carries no terminator.
    const void* nul = std::memchr(field, '\0', width);
    size_t length = nul ? static_cast<const char*>(nul) - field : width;
    return std::string(field, length);
}

skf_device::skf_device(std::string provider, std::string skf_name)
    : skf_name_(std::move(skf_name)), provider_(std::move(provider)) {
    cipher_.IVLen = 16;
    cipher_.PaddingType = 1;
    cipher_.FeedBitLen = 128;
}

result_code skf_device::connect() {
    if (handle_ != nullptr) disconnect();
    skf::DEVHANDLE handle = nullptr;
    result_code rc = module_.SKF_ConnectDev(skf_name_.c_str(), &handle);
    if (rc == RESULT_OK) handle_ = handle;
    return rc;
}

result_code skf_device::disconnect() {
    if (handle_ == nullptr) return SAR_DEVICE_REMOVED;
    for (skf_application& app : applications_) app.close();
    // Applications carry the device handle by value: they go with it.
    applications_.clear();
    result_code rc = module_.SKF_DisConnectDev(handle_);
    handle_ = nullptr;
    return rc;
}

result_code skf_device::connect_on_demand() {
    if (handle_ != nullptr) return RESULT_OK;
    // The connection's own code is not passed on: callers see a missing device.
    return connect() == RESULT_OK ? RESULT_OK : SAR_DEVICE_NOT_EXIST;
}

result_code skf_device::get_device_state(ULONG& state) {
    return module_.SKF_GetDevState(skf_name_.c_str(), &state);
}

result_code skf_device::get_device_info(skf::DEVINFO& info) {
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;
    return module_.SKF_GetDevInfo(handle_, &info);
}

result_code skf_device::set_label(const std::string& label) {
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;
    return module_.SKF_SetLabel(handle_, label.c_str());
}

result_code skf_device::gen_random(ULONG length, std::string& out) {
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;
    std::string buffer(length, '\0');
    result_code rc = module_.SKF_GenRandom(handle_, reinterpret_cast<BYTE*>(buffer.data()), length);
    if (rc != RESULT_OK) return rc;
    out = std::move(buffer);
    return RESULT_OK;
}

result_code skf_device::enum_applications(std::vector<std::string>& names) {
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;
    std::vector<char> buffer(k_application_list_size, '\0');
    ULONG size = static_cast<ULONG>(buffer.size());
    result_code rc = module_.SKF_EnumApplication(handle_, buffer.data(), &size);
    if (rc != RESULT_OK) return rc;
    for (skf_application& app : applications_) app.close();
    applications_.clear();
    for (std::string& name : walk_name_list(buffer.data(), buffer.size(), size)) {
        applications_.emplace_back(module_, handle_, name);
        names.push_back(std::move(name));
    }
    return names.empty() ? SAR_APPLICATION_NOT_EXISTS : RESULT_OK;
}

result_code skf_device::create_application(const std::string& name, std::string_view admin_pin,
                                           std::string_view user_pin) {
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;
    // The module wants NUL-terminated PINs; copies that are wiped afterwards.
    secure_string admin(admin_pin), user(user_pin);
    skf::HAPPLICATION app = nullptr;
    result_code rc = module_.SKF_CreateApplication(
        handle_, name.c_str(), admin.c_str(), k_new_application_retries, user.c_str(),
        k_new_application_retries, skf::SECURE_ANYONE_ACCOUNT, &app);
    wipe_string(admin);
    wipe_string(user);
    if (rc != RESULT_OK) return rc;
    applications_.emplace_back(module_, handle_, name);
    module_.SKF_CloseApplication(app);
    return RESULT_OK;
}

result_code skf_device::delete_application(const std::string& name) {
    if (result_code rc = connect_on_demand(); rc != RESULT_OK) return rc;
    result_code rc = module_.SKF_DeleteApplication(handle_, name.c_str());
    if (rc != RESULT_OK) return rc;
    auto it = std::find_if(applications_.begin(), applications_.end(),
                           [&](const skf_application& a) { return a.name() == name; });
    if (it != applications_.end()) applications_.erase(it);
    return RESULT_OK;
}

skf_application* skf_device::find_application(const std::string& name) {
    if (applications_.empty()) {
        std::vector<std::string> scratch;
        enum_applications(scratch);
    }
    if (applications_.empty()) return nullptr;
    if (name.empty()) return &applications_.front();
    for (skf_application& app : applications_) {
        if (app.name() == name) return &app;
    }
    // A miss in a cached list may only mean the list is stale (an application made
    // elsewhere since): ask the key once more. Records already handed out stay where
    // they are; only the missing one is added.
    if (connect_on_demand() != RESULT_OK) return nullptr;
    std::vector<char> buffer(k_application_list_size, '\0');
    ULONG size = static_cast<ULONG>(buffer.size());
    if (module_.SKF_EnumApplication(handle_, buffer.data(), &size) != RESULT_OK) return nullptr;
    for (const std::string& listed : walk_name_list(buffer.data(), buffer.size(), size)) {
        if (listed == name) {
            applications_.emplace_back(module_, handle_, name);
            return &applications_.back();
        }
    }
    return nullptr;
}

}  // namespace velmora
