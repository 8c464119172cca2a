// The /crypto envelope routes: CMS envelopes of data (base64 in the reply) or of files
// (file to file) for a store certificate (subjectdn, else the current certificate), a
// certificate given in the request, or a certificate file, and their opening. All
// take crypto_lock (through the route table) after their parameter checks; failures
// answer crypto_error_reply with the code's text and close the connection.
#pragma once

#include "base/secure_buffer.h"

#include <string>
#include <string_view>

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"

namespace velmora {

// {"status":200, "envelope":"%s"} with the base64 envelope.
bool handle_crypto_encdatacmsenvelope(server::http_request& req, server::http_response& res);
bool handle_crypto_encdatacmsenvelopebycert(server::http_request& req, server::http_response& res);

// {"status":200,"sourcedata":"..."}: the plaintext up to its first zero byte, as valid
// UTF-8 (bytes that are not UTF-8 become U+FFFD).
bool handle_crypto_decdatacmsenvelope(server::http_request& req, server::http_response& res);
bool handle_crypto_decdatacmsenvelopebysoftcert(server::http_request& req,
                                                server::http_response& res);

// {"status":200, "message":"%s"} with the text of code 0; the destination file exists
// only after a success.
bool handle_crypto_encfilecmsenvelope(server::http_request& req, server::http_response& res);
bool handle_crypto_encfilecmsenvelopebycert(server::http_request& req, server::http_response& res);
bool handle_crypto_decfilecmsenvelope(server::http_request& req, server::http_response& res);
bool handle_crypto_decfilecmsenvelopebysoftcert(server::http_request& req,
                                                server::http_response& res);

// Bytes as UTF-8 text: well-formed sequences kept, each maximal ill-formed part
// (overlong forms, surrogates, values above U+10FFFF, a cut sequence) written as
// U+FFFD, so a JSON reader accepts the text. The text is a plaintext: wiped memory.
secure_string utf8_with_replacements(std::string_view bytes);

}  // namespace velmora
