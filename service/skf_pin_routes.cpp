// The /skf PIN routes. PINs are read into buffers wiped when the handler ends and are
// never logged; the application methods do the work and make the codes.
#include "service/skf_pin_routes.h"

#include <boost/json/object.hpp>

#include "core/codecs.h"
#include "service/handler_support.h"
#include "service/replies.h"
#include "service/skf_route_support.h"

namespace velmora {

// The scope is built first, so the device-list lock is held for the whole handler and is released
// only when the scope is destroyed. Both PINs live in secret_param buffers for that same span.
bool handle_skf_changepin(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    const secret_param old_pin(req, "oldpin");
    const secret_param new_pin(req, "newpin");
    const std::string pin_type = param_or(req, "pintype", k_user_pin_type);
    skf_application* app = scope.application();
    // A null application means application() has already written the 404 reply through fail. The
    // handler only reports false.
    if (!app) return false;
    // Any code other than RESULT_OK goes to scope.fail with its default status. The success reply
    // is only written when change_pin returns RESULT_OK.
    if (result_code rc = app->change_pin(old_pin.view(), new_pin.view(), pin_type); rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(message_reply(skf_success_text(skf_success::changepin)));
}

// There are two ways to unblock. One is the administrator PIN. The other is an externally signed
// message. Both report the remaining retries through the same ULONG.
bool handle_skf_unblockpin(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    const secret_param new_user_pin(req, "newuserpin");
    skf_application* app = scope.application();
    if (!app) return false;
    ULONG retries = 0;
    result_code rc = RESULT_OK;
    // If "adminpin" is present, this path is taken even when "extcode" and "signature" are also
    // sent.
    if (param_present(req, "adminpin")) {
        const secret_param admin_pin(req, "adminpin");
        rc = app->unblock_pin(admin_pin.view(), new_user_pin.view(), retries);
    } else if (params_present(req, "extcode", "signature")) {
        // The signer outside signs these four texts joined without separators; it
        // speaks this form, so it is kept as it is.
        secret_param message(req, "provider");
        // Absent parameters add nothing. For example, provider "p", devname "d", extcode "e" and
        // new PIN "123" give "pde123".
        std::string joined(message.view());
        joined += param_or(req, "devname");
        joined += param_or(req, "extcode");
        joined += new_user_pin.view();
        // message is a secret_param, so assign wipes the provider text before storing the joined
        // text, which contains the new PIN.
        message.assign(joined);
        // joined holds a copy of the new PIN, so it is wiped before the std::string frees it.
        wipe_memory(joined.data(), joined.size());
        const std::string signature = base64_decode(param_or(req, "signature"));
        rc = app->unblock_pin_by_signature(message.view(), signature, new_user_pin.view(), retries);
    } else {
        // With neither unblock method supplied, the request fails through the same path as an
        // application error.
        rc = SAR_INVALIDPARAMERR;
    }
    if (rc != RESULT_OK) return scope.fail(rc);
    return scope.reply(message_reply(skf_success_text(skf_success::unblockpin)));
}

bool handle_skf_getpininfo(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    const std::string pin_type = param_or(req, "pintype", k_user_pin_type);
    skf_application* app = scope.application();
    if (!app) return false;
    ULONG max_retries = 0;
    ULONG remaining = 0;
    BOOL default_pin = 0;
    if (result_code rc = app->get_pin_info(max_retries, remaining, default_pin, pin_type);
        rc != RESULT_OK)
        return scope.fail(rc);
    boost::json::object doc;
    doc["status"] = 200;
    doc["message"] = "success";
    // The ULONG counts are widened to fixed-width integers so that boost::json stores them as JSON
    // numbers.
    doc["MaxRetryCount"] = static_cast<std::uint64_t>(max_retries);
    doc["RemainRetryCount"] = static_cast<std::uint64_t>(remaining);
    doc["DefaultPin"] = static_cast<std::int64_t>(default_pin);
    return scope.reply(json_object_reply(doc));
}

bool handle_skf_verifypin(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    const secret_param pin(req, "pin");
    const std::string pin_type = param_or(req, "pintype", k_user_pin_type);
    skf_application* app = scope.application();
    if (!app) return false;
    ULONG remaining = 0;
    const result_code rc = app->verify_pin(pin.view(), pin_type, remaining);
    // A wrong PIN is checked before the generic failure. It gets its own reply carrying the
    // remaining retry count instead of the error reply from fail.
    if (rc == SAR_PIN_INCORRECT)
        return scope.reply(
            pin_refused_reply(skf_success_text(skf_success::pin_incorrect), remaining));
    if (rc != RESULT_OK) return scope.fail(rc);
    return scope.reply(message_reply(skf_success_text(skf_success::verifypin)));
}

bool handle_skf_clearsecurestate(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_application* app = scope.application();
    if (!app) return false;
    // Clearing the secure state needs no PIN. It only requires that the device and application are
    // found.
    if (result_code rc = app->clear_secure_state(); rc != RESULT_OK) return scope.fail(rc);
    return scope.reply(message_reply(skf_success_text(skf_success::clearsecurestate)));
}

}  // namespace velmora
