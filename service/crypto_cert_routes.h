// The /crypto routes that manage the certificate list: the SM2 module list, the
// selection of the current certificate, the list itself and fields of the current
// certificate. Each takes crypto_lock (through the route table) after its parameter
// checks and answers crypto_error_reply for any failure of the core.
#pragma once

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"

namespace velmora {

// /crypto/setsm2csplist: csplist (required, "|"-separated CSP names). Always the text
// of code 0 in {"status":200, "message":"%s"}.
bool handle_crypto_setsm2csplist(server::http_request& req, server::http_response& res);

// /crypto/selectcertificate: sign ("1"), subjectdn, issuerdn, serialnum (optional
// filters). {"status":200, "subjectDN":"%s"}; may show the selection dialog.
bool handle_crypto_selectcertificate(server::http_request& req, server::http_response& res);

// /crypto/enumcertificate: the same optional parameters. {"status":200,
// "message":"success","certs":[{CSPName, certType, serialNumber, subjectDN, issuerDN,
// notBefore, notAfter}...]}; an empty list is the error CORE_E_NO_CERT_IN_STORE.
bool handle_crypto_enumcertificate(server::http_request& req, server::http_response& res);

// /crypto/getcertinfo: infotype (required), sign ("1"), subjectdn (optional).
// {"status":200, "InfoContent":"%s"}, empty for an info type nobody knows.
bool handle_crypto_getcertinfo(server::http_request& req, server::http_response& res);

}  // namespace velmora
