// The JSON replies of the HTTPS API, byte for byte, and the helpers that write them.
// Fixed-format replies put each text value in escaped as a JSON string requires;
// json_object_reply serialises a document built member by member. A handler finishes
// with write_reply (success) or reply_error / reply_skf_error (failure) and returns
// what they return.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "base/result_code.h"
#include "base/secure_buffer.h"
#include "platform/server/http_request.h"
#include "platform/server/http_response.h"

namespace velmora {

using server::http_request;
using server::http_response;

// What joins the items of a list that a reply carries as one text (device, application,
// container and file names, subject DNs, provider names). Pages split "data" on these
// four characters and nothing escapes them, so an item that held them would reach a
// page as two.
inline constexpr std::string_view k_list_separator = "@##@";

// The text as the inside of a JSON string: quote, backslash and control bytes escaped
// (\" \\ \b \f \n \r \t, others \u00XX); every other byte as it is.
std::string json_escape(std::string_view text);
// The same appended to `out`.
void append_json_escaped(std::string& out, std::string_view text);
// head + json_escape(value) + tail, built in one buffer.
std::string json_string_reply(std::string_view head, std::string_view value, std::string_view tail);

// {"status":500, "message":"%s"}
std::string crypto_error_reply(std::string_view message);
// {"status": %ld, "message":"%s!"}
std::string skf_error_reply(long status, std::string_view message);
// The 404 body: {"status": 404, "message":"Unknown request method"}
inline constexpr std::string_view not_found_reply =
    R"({"status": 404, "message":"Unknown request method"})";
// {"status": 200, "message":"success", "data": "%s"}  (/util, /skf, /csp successes)
std::string data_reply(std::string_view data);
// data_reply(base64_encode(bytes)), the text encoded straight into the reply (base64
// needs no escapes).
std::string base64_data_reply(std::string_view bytes);
// {"status": 200, "message":"success", "data":"%s"}  (the /skf routes that say so)
std::string data_reply_tight(std::string_view data);
// {"status": 200, "message":"%s"}  (/skf successes with a fixed text)
std::string message_reply(std::string_view text);
// {"status":200, "message":"%s"}  (/crypto successes without output)
std::string crypto_message_reply(std::string_view text);
// {"status":200, "signature":"%s"}  (/crypto signatures)
std::string signature_reply(std::string_view signature);
// {"status": 200, "message":"success", "signature":"%s"}  (/skf signatures)
std::string skf_signature_reply(std::string_view signature);
// The document's text; members in insertion order, whitespace as Boost.JSON writes it.
std::string json_object_reply(const boost::json::object& object);

// Storage for a reply document that carries a secret (plaintext, a private key):
// every block the document frees is wiped first. Build it as
// `boost::json::object reply(secret_json_storage());`.
boost::json::storage_ptr secret_json_storage();
// json_object_reply for such a document, its text in wiped memory as well (the same
// bytes).
secure_string secret_object_reply(const boost::json::object& object);

// Writes `body`, ends the response and answers the handler's result for a success:
// true only when everything was delivered and the request is keep-alive.
bool write_reply(const http_request& req, http_response& res, std::string_view body);
// Writes `body` with "Connection: close" and ends the response; answers false, so the
// connection is closed after an error reply (whether or not the write succeeded).
bool write_error_reply(http_response& res, std::string_view body);

// /crypto errors: crypto_error_reply with the text of `code`; answers false.
bool reply_error(http_response& res, result_code code);
// /skf and /csp errors: skf_error_reply with `status` (404 or 500) and the text of the
// message id `code << 4` (within 32 bits); answers false.
bool reply_skf_error(http_response& res, result_code code, long status);

}  // namespace velmora
