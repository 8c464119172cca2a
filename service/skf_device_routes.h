// The /skf device routes of the HTTPS API: find the USB keys of a vendor module, read
// a key's state and information, set its label, authenticate to it and initialise it.
// Each checks its required parameters (400), takes skf_lock and then device_list_lock,
// finds the device (404 with SAR_DEVICE_NOT_EXIST), calls one device-layer method
// (500 with its code) and writes one reply; true only when a success reply was
// delivered and the request is keep-alive.
#pragma once

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"

namespace velmora {

// /skf/enumdev: provider. data = the display names joined with "@##@"; a failure is
// 500 for SAR_NOTSUPPORTYETERR (no module, no entry point), else 404.
bool handle_skf_enumdev(server::http_request& req, server::http_response& res);
// /skf/devinitialize: provider, devname; authkey (hex; default the setting
// device_auth_key), appname (default "JITAPPLICATION_SM2"). "设备初始化成功!!".
bool handle_skf_devinitialize(server::http_request& req, server::http_response& res);
// /skf/devauth: provider, devname, authkey (hex). "设备认证成功!!".
bool handle_skf_devauth(server::http_request& req, server::http_response& res);
// /skf/getdevstate: provider, devname. data = DEV_ABSENT_STATE, DEV_PRESENT_STATE or
// DEV_UNKNOW_STATE (also for a state outside 0..2).
bool handle_skf_getdevstate(server::http_request& req, server::http_response& res);
// /skf/setlabel: provider, devname, label (unconverted). "设置设备标签成功!".
bool handle_skf_setlabel(server::http_request& req, server::http_response& res);
// /skf/getdevinfo: provider, devname. The DEVINFO fields as a JSON document, texts as
// valid UTF-8.
bool handle_skf_getdevinfo(server::http_request& req, server::http_response& res);

}  // namespace velmora
