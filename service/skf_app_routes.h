// The /skf application, container and certificate routes of the HTTPS API: list,
// create and delete applications and containers, read a container's type, move
// certificates and plain key pairs into and out of containers, list the certificates
// the keys of a vendor module hold, and a certificate login that signs a nonce. Each
// checks its parameters (400), takes its handler lock (skf_lock; none for
// /skf/getcontainertype) and then device_list_lock, finds the device, application
// ("appname", absent or empty: the first one) and container ("vecname", exact) it
// names with their 404 replies, calls one device-layer operation (500 with its code)
// and writes one reply.
#pragma once

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "service/route_table.h"

namespace velmora {

// /skf/enumapplication: provider, devname. data = the names joined with "@##@"; a
// failed or empty listing is 404 (500 for SAR_NOTSUPPORTYETERR).
bool handle_skf_enumapplication(server::http_request& req, server::http_response& res);
// /skf/createapplication: provider, devname, appname; adminpin, userpin (default the
// settings device_admin_pin, device_user_pin). "创建应用成功!" with data = appname.
bool handle_skf_createapplication(server::http_request& req, server::http_response& res);
// /skf/deleteapplication: provider, devname, appname (passed to the key unlooked-up).
// "删除应用成功!" with data = appname.
bool handle_skf_deleteapplication(server::http_request& req, server::http_response& res);
// /skf/enumcontainer: provider, devname; appname. As /skf/enumapplication.
bool handle_skf_enumcontainer(server::http_request& req, server::http_response& res);
// /skf/getcontainertype: provider, devname, vecname; appname. data =
// CONTAINERTYPE_EMPTY, CONTAINERTYPE_RSA or CONTAINERTYPE_ECC; another type the key
// reports is answered as a failure (500, SAR_FAIL). No handler lock.
bool handle_skf_getcontainertype(server::http_request& req, server::http_response& res);
// /skf/createcontainer: provider, devname; vecname (default a new GUID text), appname,
// bitslen (given: a signing key pair, RSA above 512 bits, else SM2, and "pubKey").
bool handle_skf_createcontainer(server::http_request& req, server::http_response& res);
// /skf/deletecontainer: provider, devname, vecname; appname. "删除容器成功!" with data.
bool handle_skf_deletecontainer(server::http_request& req, server::http_response& res);
// /skf/exportcertificate: provider, devname, vecname, sign; appname. data = base64 DER.
bool handle_skf_exportcertificate(server::http_request& req, server::http_response& res);
// /skf/importextkeypair: provider, devname, vecname, sign, prvKey (base64 PKCS#8);
// appname. "密钥对导入成功!". The key is decoded before skf_lock is taken.
locked_step handle_skf_importextkeypair(server::http_request& req, server::http_response& res);
// /skf/importcertificate: provider, devname, vecname, sign, cert (base64 DER); appname.
// "证书导入成功!"; a certificate of another key: SAR_KEYUSAGEERR. The certificate is
// decoded before skf_lock is taken.
locked_step handle_skf_importcertificate(server::http_request& req, server::http_response& res);
// /skf/enumcertificate: provider; sign (default "1"), devname (given: that device
// only). "data" = the subject DNs joined with "@##@", "certs" = their entries. Every
// failure is 404.
bool handle_skf_enumcertificate(server::http_request& req, server::http_response& res);

// /skf/certlogin: provider, nonce. The user chooses one of the provider's signing
// certificates and logs in with the PIN (both dialogs on this worker thread, with
// skf_lock and device_list_lock held); signature = base64 of the detached DER PKCS#7
// of the nonce. Every failure, the user's cancel included (SAR_FAIL), is 500.
bool handle_skf_certlogin(server::http_request& req, server::http_response& res);

}  // namespace velmora
