// The /crypto signing and verification routes: raw (PKCS#1 or SM2) and PKCS#7
// signatures of data or files, with a store certificate (subjectdn, else the current
// certificate) or a certificate file and its password, and their verification against
// a given certificate or the one inside the PKCS#7. Data is signed as the bytes of
// "sourcedata" as received; file routes read "sourcefile" whole and always make and
// verify detached PKCS#7 signatures. Signing routes take crypto_lock, the four
// verification routes no lock (the route table says so). Failures answer
// crypto_error_reply with the code's text and close the connection.
#pragma once

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"

namespace velmora {

// {"status":200, "signature":"%s"} with the base64 signature.
bool handle_crypto_signdatap1(server::http_request& req, server::http_response& res);
bool handle_crypto_signdatap7(server::http_request& req, server::http_response& res);
bool handle_crypto_signdatap1bysoftcert(server::http_request& req, server::http_response& res);
bool handle_crypto_signdatap7bysoftcert(server::http_request& req, server::http_response& res);
bool handle_crypto_signfilep1(server::http_request& req, server::http_response& res);
bool handle_crypto_signfilep7(server::http_request& req, server::http_response& res);
bool handle_crypto_signfilep1bysoftcert(server::http_request& req, server::http_response& res);
bool handle_crypto_signfilep7bysoftcert(server::http_request& req, server::http_response& res);

// {"status":200, "message":"%s"} with the text of code 0 when the signature is valid.
bool handle_crypto_verifydatasignaturep1(server::http_request& req, server::http_response& res);
bool handle_crypto_verifydatasignaturep7(server::http_request& req, server::http_response& res);
bool handle_crypto_verifyfilesignaturep1(server::http_request& req, server::http_response& res);
bool handle_crypto_verifyfilesignaturep7(server::http_request& req, server::http_response& res);

}  // namespace velmora
