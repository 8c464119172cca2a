// The /skf device routes. Thin by design: the device layer does the work and makes
// the codes; here are the parameters, the lookups and the exact replies.
#include "service/skf_device_routes.h"

#include <boost/json/object.hpp>
#include <cstdio>

#include "core/codecs.h"
#include "core/settings.h"
#include "platform/server/server_log.h"
#include "service/handler_support.h"
#include "service/replies.h"
#include "service/skf_route_support.h"

namespace velmora {
namespace {

// Application name given to initialize when the request has no appname;
// DevInitializeUsesTheInstallationSettings then logs in under this name with the settings' PINs.
constexpr char k_default_app_name[] = "JITAPPLICATION_SM2";

// Joins the two parts as "major.minor", each going through unsigned before to_string so it prints
// as a number; major 1 and minor 0 give "1.0", the Version the getdevinfo test expects.
std::string version_text(const skf::VERSION& v) {
    return std::to_string(static_cast<unsigned>(v.major)) + "." +
           std::to_string(static_cast<unsigned>(v.minor));
}

// `key` holds the request's authkey (hex): decoded to bytes in place, or replaced by
// the installation's device_auth_key when the request gives none.
result_code decode_auth_key(secret_param& key) {
    // A given authkey wins and the setting is never read: the hex text is replaced by its decoded
    // bytes in the same secret_param, so "0102" leaves the two bytes 0x01 and 0x02 behind
    // key.view().
    if (!key.empty()) {
        const secure_bytes bytes = hex_decode_secret(key.view());
        key.assign(as_chars(bytes));
        return RESULT_OK;
    }
    // The bytes of device_auth_key stand in; a failed lookup is logged and its code returned, so
    // the route fails before the device is called.
    secure_bytes bytes;
    std::string error;
    result_code rc =
        installation_settings::current().get_bytes(setting::device_auth_key, bytes, error);
    if (rc != RESULT_OK) {
        SERVER_LOG_ERROR("%s", error.c_str());
        return rc;
    }
    key.assign(as_chars(bytes));
    return RESULT_OK;
}

}  // namespace

// A failed listing takes its status from listing_error_status; on success the names come back
// joined with k_list_separator, so two devices A and B give "A@##@B".
bool handle_skf_enumdev(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    std::vector<std::string> names;
    if (result_code rc = enumerate_devices(param_or(req, "provider"), names); rc != RESULT_OK)
        return scope.fail(rc, listing_error_status(rc));
    return scope.reply(data_reply(join_strings(names, k_list_separator)));
}

bool handle_skf_devinitialize(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    // Both parameters are read before the device lookup; appname falls back to k_default_app_name,
    // and an empty authkey is filled in later by decode_auth_key.
    secret_param key(req, "authkey");
    const std::string app_name = param_or(req, "appname", k_default_app_name);
    skf_device* dev = scope.device();
    // A null device ends the route with false; the scope's lookup has already answered the
    // request, e.g. 404 for an unknown devname.
    if (!dev) return false;
    // The key is settled before initialize, so a missing setting leaves the device untouched.
    if (result_code rc = decode_auth_key(key); rc != RESULT_OK) return scope.fail(rc);
    if (result_code rc = dev->initialize(key.view(), app_name); rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(marked_message_reply(skf_success_text(skf_success::devinitialize)));
}

bool handle_skf_devauth(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_device* dev = scope.device();
    if (!dev) return false;
    secret_param key(req, "authkey");
    if (result_code rc = decode_auth_key(key); rc != RESULT_OK) return scope.fail(rc);
    if (result_code rc = dev->device_auth(key.view()); rc != RESULT_OK) return scope.fail(rc);
    return scope.reply(marked_message_reply(skf_success_text(skf_success::devauth)));
}

bool handle_skf_getdevstate(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_device* dev = scope.device();
    if (!dev) return false;
    // Starts at 2, which the mapping below names DEV_UNKNOW_STATE, like any value other than 0 and
    // 1.
    ULONG state = 2;
    if (result_code rc = dev->get_device_state(state); rc != RESULT_OK) return scope.fail(rc);
    // A state the interface does not define is reported as unknown.
    const char* name = state == 0   ? "DEV_ABSENT_STATE"
                       : state == 1 ? "DEV_PRESENT_STATE"
                                    : "DEV_UNKNOW_STATE";
    // The state goes out by name in data, so 1 gives "DEV_PRESENT_STATE".
    return scope.reply(data_reply(name));
}

bool handle_skf_setlabel(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_device* dev = scope.device();
    if (!dev) return false;
    // The label reaches the device as received, without the UTF-8 to GBK conversion the file
    // routes apply to names.
    if (result_code rc = dev->set_label(param_or(req, "label")); rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(message_reply(skf_success_text(skf_success::setlabel)));
}

bool handle_skf_getdevinfo(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_device* dev = scope.device();
    if (!dev) return false;
    // Zero-initialised, so a field the device leaves unwritten reads as empty text or zero.
    skf::DEVINFO info{};
    if (result_code rc = dev->get_device_info(info); rc != RESULT_OK) return scope.fail(rc);

    // The text fields go out as valid UTF-8 whatever code page the device wrote
    // them in: raw GBK bytes would make the whole reply unreadable as JSON.
    const auto text = [](const char* field, size_t width) {
        // devinfo_text gets the field's full width, so a label that fills all its bytes with no
        // terminator, like the 32-byte one in the getdevinfo test, is still bounded by the field.
        return device_text_to_utf8(devinfo_text(field, width));
    };
    // Keys are set in the order the reply must list them; boost::json::object keeps insertion
    // order, and GetDevInfoInOrderWithTextsAsUtf8 checks that order key by key.
    boost::json::object doc;
    doc["status"] = 200;
    doc["message"] = "success";
    doc["Version"] = version_text(info.Version);
    doc["Manufacturer"] = text(info.Manufacturer, sizeof info.Manufacturer);
    doc["Issuer"] = text(info.Issuer, sizeof info.Issuer);
    doc["Label"] = text(info.Label, sizeof info.Label);
    doc["SerialNumber"] = text(info.SerialNumber, sizeof info.SerialNumber);
    doc["HWVersion"] = version_text(info.HWVersion);
    doc["FirmwareVersion"] = version_text(info.FirmwareVersion);
    // The capability and space fields go out as unsigned JSON numbers rather than text.
    doc["AlgSymCap"] = static_cast<std::uint64_t>(info.AlgSymCap);
    doc["AlgAsymCap"] = static_cast<std::uint64_t>(info.AlgAsymCap);
    doc["AlgHashCap"] = static_cast<std::uint64_t>(info.AlgHashCap);
    doc["DevAuthAlgId"] = static_cast<std::uint64_t>(info.DevAuthAlgId);
    doc["TotalSpace"] = static_cast<std::uint64_t>(info.TotalSpace);
    doc["FreeSpace"] = static_cast<std::uint64_t>(info.FreeSpace);
    // Unlike the other routes, this reply carries its status and message as fields written into
    // doc above.
    return scope.reply(json_object_reply(doc));
}

}  // namespace velmora
