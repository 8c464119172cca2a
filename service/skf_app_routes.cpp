// The /skf application, container and certificate routes. Names pass to the key and
// come back from it unconverted.
#include "service/skf_app_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/codecs.h"
#include "core/settings.h"
#include "gmext/random_guid.h"
#include "platform/server/server_log.h"
#include "service/handler_support.h"
#include "service/replies.h"
#include "service/skf_route_support.h"
#include "skf/device_settings.h"
#include "skf/pin_login.h"

namespace velmora {
namespace {

// A new container name: a random (version 4) GUID written as Windows writes one,
// upper-case, without braces.
result_code new_guid_text(std::string& text) {
    // The bytes start zeroed. When the random source fails, `text` keeps what it held and the
    // caller ends the request with SAR_GENRANDERR, so no container is created under an empty name.
    guid_bytes b{};
    if (!gmext::new_random_guid(b)) return SAR_GENRANDERR;
    text = guid_text(b, guid_form::bare);
    return RESULT_OK;
}

// The number of the leading decimal digits of `text` (none: 0). A number that does not
// fit the interface's 32 bits is refused rather than wrapped into another size.
result_code leading_number(std::string_view text, ULONG& value) {
    // The sum is held in 64 bits and checked after every digit, so it never exceeds 4294967295 *
    // 10 + 9. For "4294967296" the last digit makes n 4294967296, which is refused. "2048bits"
    // gives 2048, and an empty text gives 0 with RESULT_OK.
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > 0xFFFFFFFFu) return SAR_INVALIDPARAMERR;
    }
    // `value` is written only on success; a refused number leaves it as the caller set it.
    value = static_cast<ULONG>(n);
    return RESULT_OK;
}

// Keeps the request's PIN, or puts the installation's PIN setting in its place.
result_code pin_or_setting(setting which, secret_param& pin) {
    // A PIN sent in the request wins. An absent or empty one is replaced by the installation
    // setting.
    if (!pin.empty()) return RESULT_OK;
    secure_string value;
    if (result_code rc = device_pin_setting(which, value); rc != RESULT_OK) {
        // The log names the setting and its variable, never its value.
        SERVER_LOG_ERROR("setting %s (%s) is missing or malformed", setting_name(which),
                         setting_variable(which));
        return rc;
    }
    // The local copy is wiped once it has been handed to `pin`, so only the parameter holds the
    // secret afterwards.
    pin.assign(value);
    wipe_string(value);
    return RESULT_OK;
}

}  // namespace

bool handle_skf_enumapplication(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_device* dev = scope.device();
    // A missing device ends the request with false, which closes the connection as a route_handler
    // does.
    if (!dev) return false;
    std::vector<std::string> names;
    if (result_code rc = dev->enum_applications(names); rc != RESULT_OK)
        return scope.fail(rc, listing_error_status(rc));
    return scope.reply(data_reply(join_strings(names, k_list_separator)));
}

bool handle_skf_createapplication(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    // The name and both PINs are read from the request before the device is looked up.
    const std::string app_name = param_or(req, "appname");
    secret_param admin_pin(req, "adminpin");
    secret_param user_pin(req, "userpin");
    skf_device* dev = scope.device();
    if (!dev) return false;
    // The admin PIN is resolved before the user PIN, so a missing admin setting fails without the
    // user setting being read.
    if (result_code rc = pin_or_setting(setting::device_admin_pin, admin_pin); rc != RESULT_OK)
        return scope.fail(rc);
    if (result_code rc = pin_or_setting(setting::device_user_pin, user_pin); rc != RESULT_OK)
        return scope.fail(rc);
    if (result_code rc = dev->create_application(app_name, admin_pin.view(), user_pin.view());
        rc != RESULT_OK)
        return scope.fail(rc);
    // The reply echoes the application name as sent.
    return scope.reply(
        message_data_reply(skf_success_text(skf_success::createapplication), app_name));
}

bool handle_skf_deleteapplication(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    const std::string app_name = param_or(req, "appname");
    skf_device* dev = scope.device();
    if (!dev) return false;
    if (result_code rc = dev->delete_application(app_name); rc != RESULT_OK) return scope.fail(rc);
    return scope.reply(
        message_data_reply(skf_success_text(skf_success::deleteapplication), app_name));
}

bool handle_skf_enumcontainer(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_application* app = scope.application();
    if (!app) return false;
    std::vector<std::string> names;
    if (result_code rc = app->enum_containers(names); rc != RESULT_OK)
        return scope.fail(rc, listing_error_status(rc));
    return scope.reply(data_reply(join_strings(names, k_list_separator)));
}

bool handle_skf_getcontainertype(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_container* container = scope.container();
    if (!container) return false;
    ULONG type = 0;
    if (result_code rc = container->get_type(type); rc != RESULT_OK) return scope.fail(rc);
    static constexpr const char* k_names[] = {"CONTAINERTYPE_EMPTY", "CONTAINERTYPE_RSA",
                                              "CONTAINERTYPE_ECC"};
    // Only types 0, 1 and 2 have names in k_names. Any larger value answers SAR_FAIL instead of
    // indexing past the table.
    if (type > 2) return scope.fail(SAR_FAIL);
    return scope.reply(data_reply(k_names[type]));
}

bool handle_skf_createcontainer(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    std::string name = param_or(req, "vecname");
    // Whether a key pair is made depends on the presence of bitslen, not on its value. "bitslen="
    // or "bitslen=abc" still requests a key pair, with bits 0.
    const bool with_key = param_present(req, "bitslen");
    ULONG bits = 0;
    // The number is parsed now, but an overflow is only reported after the container exists. For
    // example, "bitslen=99999999999" creates the container and then answers SAR_INVALIDPARAMERR.
    const result_code bits_rc = leading_number(param_or(req, "bitslen"), bits);
    // An empty or absent vecname gets a fresh GUID name before the application lookup, so a
    // random-source failure ends the request first.
    if (name.empty()) {
        if (result_code rc = new_guid_text(name); rc != RESULT_OK) return scope.fail(rc);
    }
    skf_application* app = scope.application();
    if (!app) return false;
    if (result_code rc = app->create_container(name); rc != RESULT_OK) return scope.fail(rc);

    boost::json::object doc;
    doc["status"] = 200;
    doc["message"] = skf_success_text(skf_success::createcontainer);
    if (with_key) {
        // The container stays on the key when its key pair cannot be made.
        if (bits_rc != RESULT_OK) return scope.fail(bits_rc);
        // The container just created is found again by its name to generate its key pair.
        skf_container* container = app->find_container(name);
        if (!container) return scope.fail(SAR_CONTAINER_NOT_EXIST);
        std::string public_key;
        if (result_code rc = container->gen_sign_key_pair(bits, public_key); rc != RESULT_OK)
            return scope.fail(rc);
        // The public key appears in the reply only when bitslen was present.
        doc["pubKey"] = base64_encode(public_key);
    }
    // data carries the container name, so a caller that sent no vecname learns the generated GUID.
    doc["data"] = name;
    return scope.reply(json_object_reply(doc));
}

bool handle_skf_deletecontainer(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    const std::string name = param_or(req, "vecname");
    skf_application* app = scope.application();
    if (!app) return false;
    if (result_code rc = app->delete_container(name); rc != RESULT_OK) return scope.fail(rc);
    return scope.reply(message_data_reply(skf_success_text(skf_success::deletecontainer), name));
}

bool handle_skf_exportcertificate(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    const ULONG sign = first_char_flag(req, "sign");
    skf_container* container = scope.container();
    if (!container) return false;
    std::string der;
    if (result_code rc = container->export_certificate(sign, der); rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(data_reply_tight(base64_encode(der)));
}

locked_step handle_skf_importextkeypair(http_request& req, http_response& res) {
    // First step of a two-step route. The private key is decoded into wiped memory before the
    // row's locks are taken, and the step returned owns it. The step keeps only references to the
    // request and the response.
    secure_bytes key = base64_decode_secret(secret_param_or(req, "prvKey"));
    return [&req, &res, key = std::move(key)] {
        skf_route_scope scope(req, res);
        // The sign flag is read inside the locked step.
        const ULONG sign = first_char_flag(req, "sign");
        skf_container* container = scope.container();
        if (!container) return false;
        if (result_code rc = container->import_ext_key_pair(sign, as_chars(key)); rc != RESULT_OK)
            return scope.fail(rc);
        return scope.reply(message_reply(skf_success_text(skf_success::importextkeypair)));
    };
}

locked_step handle_skf_importcertificate(http_request& req, http_response& res) {
    // The certificate is decoded before the locks as well, into an ordinary string owned by the
    // returned step.
    std::string der = base64_decode(param_or(req, "cert"));
    return [&req, &res, der = std::move(der)] {
        skf_route_scope scope(req, res);
        const ULONG sign = first_char_flag(req, "sign");
        skf_container* container = scope.container();
        if (!container) return false;
        if (result_code rc = container->import_certificate(sign, der); rc != RESULT_OK)
            return scope.fail(rc);
        return scope.reply(message_reply(skf_success_text(skf_success::importcertificate)));
    };
}

bool handle_skf_enumcertificate(http_request& req, http_response& res) {
    // The sign flag is read with "1" as its fallback text.
    const ULONG sign = first_char_flag(req, "sign", "1");
    skf_route_scope scope(req, res);
    std::vector<std::string> names;
    // The presence of devname chooses between listing one device's certificates and listing the
    // provider's certificates.
    if (param_present(req, "devname")) {
        // Emptied before the lookup, so that a device not found leaves no certificate
        // of an earlier listing behind.
        skf_cert_list().clear();
        skf_device* dev = scope.device();
        if (!dev) return false;
        if (result_code rc = dev->list_certificates(sign, names); rc != RESULT_OK)
            return scope.fail(rc, k_skf_not_found);
    } else if (result_code rc =
                   enum_provider_certificates(param_or(req, "provider"), sign, names)) {
        return scope.fail(rc, k_skf_not_found);
    }

    boost::json::object doc;
    doc["status"] = 200;
    doc["message"] = "success";
    boost::json::array certs;
    std::vector<std::string> subjects;
    // The reply is built from skf_cert_list(), one entry per record. data joins the subject DNs in
    // the same order as certs.
    for (const cert_info& record : skf_cert_list()) {
        subjects.push_back(record.fields.subject_dn);
        boost::json::object entry;
        entry["devname"] = record.device_name;
        entry["vecname"] = record.container_name;
        entry["version"] = record.fields.version;
        entry["sigalg"] = record.fields.signature_algorithm;
        entry["serialNumber"] = record.fields.serial_number;
        entry["subjectDN"] = record.fields.subject_dn;
        entry["issuerDN"] = record.fields.issuer_dn;
        entry["notBefore"] = record.fields.not_before;
        entry["notAfter"] = record.fields.not_after;
        entry["pubKey"] = record.fields.public_key;
        certs.push_back(std::move(entry));
    }
    doc["data"] = join_strings(subjects, k_list_separator);
    doc["certs"] = std::move(certs);
    return scope.reply(json_object_reply(doc));
}

bool handle_skf_certlogin(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    std::string signature;
    // The nonce and provider pass unchanged to cert_login. A failure answers with the scope's
    // default status, and the signature is sent base64-encoded.
    if (result_code rc = cert_login(param_or(req, "provider"), param_or(req, "nonce"), signature);
        rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(skf_signature_reply(base64_encode(signature)));
}

}  // namespace velmora
