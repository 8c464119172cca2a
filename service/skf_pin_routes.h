// The /skf PIN routes of the HTTPS API: change, unblock, inspect and verify the PINs of
// an application on a USB key, and clear its login. Each checks its required
// parameters (400), takes skf_lock and then device_list_lock, finds the device and the
// application ("appname", absent or empty: the first one; 404 with
// SAR_DEVICE_NOT_EXIST / SAR_APPLICATION_NOT_EXISTS), calls one application method
// (500 with its code) and writes one reply. "pintype" "ADMIN_TYPE" selects the
// administrator PIN, anything else the user PIN. A successful verification leaves the
// application logged in until /skf/clearsecurestate, its closing or the key's removal.
#pragma once

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"

namespace velmora {

// /skf/changepin: provider, devname, oldpin, newpin; appname, pintype. "修改PIN成功!".
bool handle_skf_changepin(server::http_request& req, server::http_response& res);
// /skf/unblockpin: provider, devname, newuserpin; appname; adminpin, or extcode with a
// base64 signature over provider + devname + extcode + newuserpin that the setting
// unblock_public_key verifies; neither: 500 with SAR_INVALIDPARAMERR. "解锁PIN成功!".
bool handle_skf_unblockpin(server::http_request& req, server::http_response& res);
// /skf/getpininfo: provider, devname; appname, pintype. MaxRetryCount,
// RemainRetryCount and DefaultPin as numbers.
bool handle_skf_getpininfo(server::http_request& req, server::http_response& res);
// /skf/verifypin: provider, devname, pin; pintype, appname. "校验PIN成功!"; a wrong PIN
// (SAR_PIN_INCORRECT) answers status 400 "PIN不正确!" with "RemainRetryCount" and keeps
// the connection under keep-alive.
bool handle_skf_verifypin(server::http_request& req, server::http_response& res);
// /skf/clearsecurestate: provider, devname; appname. "清除应用当前的安全状态成功!".
bool handle_skf_clearsecurestate(server::http_request& req, server::http_response& res);

}  // namespace velmora
