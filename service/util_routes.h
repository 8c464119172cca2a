// The four /util routes of the HTTPS API, which need neither a certificate store nor a
// USB key: base64 encoding of text, hex or base64 input; base64 decoding with a hex
// and, where the bytes are UTF-8, a text view; the fields of a base64 certificate;
// and the response code that answers a PIN-unblock challenge. They take no lock.
// Each answers true only when its reply was delivered and the request is keep-alive.
#pragma once

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"

namespace velmora {

// /util/b64encode: data (required), coding ("plain" by default; "hex" and "base64"
// decode data first, any other value takes it as it is). Replies data_reply with the
// base64 of the bytes.
bool handle_util_b64encode(server::http_request& req, server::http_response& res);

// /util/b64decode: data (required). Replies {"status", "message", "data": upper-case
// hex of the decoded bytes, and "text" (up to a first zero byte) only when the bytes
// are UTF-8}. Undecodable text gives empty "data" and "text".
bool handle_util_b64decode(server::http_request& req, server::http_response& res);

// /util/getcertinfo: cert (required, base64 DER). Replies the fields of the
// certificate (version, serialNumber, sigAlg, issuerDN, subjectDN, notBefore,
// notAfter, pubKey), or {"status": 500, "message":"d2i_X509() failed!!!"} and closes
// the connection when it does not parse.
bool handle_util_getcertinfo(server::http_request& req, server::http_response& res);

// /util/genrspcode: sopin, challenge, userpin (required, checked in this order).
// Replies data_reply with 40 upper-case hex digits: E1 (16 bytes) and E2 (4 bytes),
// SM4-ECB under the first 16 bytes of SHA-1 of the zero-padded SO PIN, of the
// length-prefixed user PIN block and of the user PIN block XORed with the challenge.
bool handle_util_genrspcode(server::http_request& req, server::http_response& res);

}  // namespace velmora
