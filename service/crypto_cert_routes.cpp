// The /crypto certificate-list handlers: parameter checks, the route's lock, one call
// of the certificate list, the reply.
#include "service/crypto_cert_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "keys/cert_list.h"
#include "service/error_text.h"
#include "service/handler_support.h"
#include "service/process_shell.h"
#include "service/replies.h"
#include "service/skf_route_support.h"

namespace velmora {
namespace {

// The sign flag: the first character minus "0", "1" when absent or empty; "0" selects
// encryption certificates, every other value signing ones.
int sign_flag(const http_request& req) { return static_cast<int>(first_char_flag(req, "sign")); }

// Builds a JSON reply from a head that already opens the last string value: the value is
// JSON-escaped, then the string and the object are closed. For example, the head {"status":200,
// "subjectDN":" with the value CN=Erin gives {"status":200, "subjectDN":"CN=Erin"}.
std::string fixed_reply(std::string_view head, std::string_view value) {
    return std::string(head) + json_escape(value) + "\"}";
}

}  // namespace

// The result of set_sm2_csp_list is not checked, so every request gets the text of RESULT_OK,
// whatever list it sent.
bool handle_crypto_setsm2csplist(http_request& req, http_response& res) {
    set_sm2_csp_list(param_or(req, "csplist"));
    return write_reply(req, res, crypto_message_reply(error_text_as_utf8(RESULT_OK)));
}

// select_certificate fills subject_dn with the chosen certificate's subject and is given
// main_window. Any other code than RESULT_OK goes to reply_error, and subject_dn is never read
// then.
bool handle_crypto_selectcertificate(http_request& req, http_response& res) {
    std::string subject_dn;
    const result_code rc =
        select_certificate(sign_flag(req), param_or(req, "subjectdn"), param_or(req, "issuerdn"),
                           param_or(req, "serialnum"), subject_dn, main_window);
    if (rc != RESULT_OK) return reply_error(res, rc);
    return write_reply(req, res, fixed_reply(R"({"status":200, "subjectDN":")", subject_dn));
}

// cert_list() is read only after enum_certificates returned RESULT_OK. Each entry becomes one
// object of seven fields, and the entries keep the order cert_list() gives them.
bool handle_crypto_enumcertificate(http_request& req, http_response& res) {
    const result_code rc = enum_certificates(sign_flag(req), param_or(req, "subjectdn"),
                                             param_or(req, "issuerdn"), param_or(req, "serialnum"));
    if (rc != RESULT_OK) return reply_error(res, rc);
    boost::json::array certs;
    for (const cert_info& c : cert_list()) {
        boost::json::object one;
        one["CSPName"] = c.csp_name;
        one["certType"] = c.fields.cert_type;
        one["serialNumber"] = c.fields.serial_number;
        one["subjectDN"] = c.fields.subject_dn;
        one["issuerDN"] = c.fields.issuer_dn;
        one["notBefore"] = c.fields.not_before;
        one["notAfter"] = c.fields.not_after;
        certs.push_back(std::move(one));
    }
    boost::json::object reply;
    reply["status"] = 200;
    reply["message"] = "success";
    reply["certs"] = std::move(certs);
    return write_reply(req, res, json_object_reply(reply));
}

// get_cert_info writes the requested field into info. Whatever text it leaves there on success is
// escaped into InfoContent, so an empty string is still a 200 reply.
bool handle_crypto_getcertinfo(http_request& req, http_response& res) {
    std::string info;
    const result_code rc =
        get_cert_info(sign_flag(req), param_or(req, "subjectdn"), param_or(req, "infotype"), info);
    if (rc != RESULT_OK) return reply_error(res, rc);
    return write_reply(req, res, fixed_reply(R"({"status":200, "InfoContent":")", info));
}

}  // namespace velmora
