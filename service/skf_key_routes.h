// The /skf key and cryptographic routes: key pairs, certificate requests and the
// encryption key-pair import in a USB key's container, public-key export, digests,
// public-key encryption and private-key decryption, raw and PKCS#7 signatures and
// their verification, symmetric ciphers and MACs in the device, random bytes, and the
// routes that work in software only (a key file, a key pair with its request, the
// software branches of signing, verifying and digesting).
//
// Every handler checks its required parameters (the check writes the 400 reply),
// takes the lock of its route-table row, finds the device objects the request names
// (404 when one is missing), calls one operation (500 with the code's text when it
// fails) and answers true only when its reply was delivered and the request is
// keep-alive. Lengths a request gives are bounded before anything is allocated or
// sent to a device: "length" at most 1 MiB, keys at most 16 bytes, an IV at most 32
// (SAR_INVALIDPARAMERR otherwise).
#pragma once

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "service/route_table.h"

namespace velmora {

using server::http_request;
using server::http_response;

// Software only (no device, no lock): a PKCS#12 file (RSA certificate) or an SM2 key
// file from prvKey and cert, protected by pass or the setting key_file_password.
bool handle_skf_genprvcert(http_request& req, http_response& res);
// Software only: a PKCS#10 request for prvkey, or for a key pair made of bitslen bits.
// The key step runs before skf_lock is taken, the request under it.
locked_step handle_skf_genextsigncsr(http_request& req, http_response& res);

// Container routes (provider, devname, appname, vecname).
bool handle_skf_gensignkeypair(http_request& req, http_response& res);
bool handle_skf_importenckeypair(http_request& req, http_response& res);
bool handle_skf_exportpublickey(http_request& req, http_response& res);
bool handle_skf_ukeyencrypt(http_request& req, http_response& res);
bool handle_skf_ukeydecrypt(http_request& req, http_response& res);
bool handle_skf_gensigncsr(http_request& req, http_response& res);
bool handle_skf_pkcs7signdata(http_request& req, http_response& res);

// Device routes (provider, devname).
bool handle_skf_genrandom(http_request& req, http_response& res);
bool handle_skf_mac(http_request& req, http_response& res);
bool handle_skf_encrypt(http_request& req, http_response& res);
bool handle_skf_decrypt(http_request& req, http_response& res);

// In the container when devname and vecname are given, else in software.
bool handle_skf_digest(http_request& req, http_response& res);
bool handle_skf_ukeysigndata(http_request& req, http_response& res);
// In software when pubKey is given, else with the container's key on the device.
bool handle_skf_ukeyverify(http_request& req, http_response& res);

}  // namespace velmora
