// The /skf file routes of the HTTPS API: list, read, write and delete the data files of
// an application on a USB key. Requests and replies carry file names in UTF-8, the key
// stores them in GBK; a name that does not convert completely is refused with
// SAR_INVALIDPARAMERR (500) so that two names never reach the key as one. Each route
// checks its parameters (400), takes skf_lock and then device_list_lock, finds the
// device and the application ("appname", absent or empty: the first one) with their
// 404 replies, and answers 404 with SAR_FILE_NOT_EXIST for a file that is not on the
// key, also when it was listed before and deleted since.
#pragma once

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "service/route_table.h"

namespace velmora {

// /skf/enumfiles: provider, devname; appname. data = the file names ("CacheFile" left
// out) joined with "@##@", in UTF-8. A failed or empty listing is 404 (500 for
// SAR_NOTSUPPORTYETERR).
bool handle_skf_enumfiles(server::http_request& req, server::http_response& res);
// /skf/readfile: provider, devname; appname, fname, seal (default "1": the picture of
// the seal the file holds; "0": the file's bytes). Without fname, the first file in
// listing order that reads. data = base64.
bool handle_skf_readfile(server::http_request& req, server::http_response& res);
// /skf/writefile: provider, devname, fname, data (base64); appname. Replaces or creates
// the file; a failed write leaves the old file as it was. "写入文件成功!". The data is
// decoded and the name converted before skf_lock is taken.
locked_step handle_skf_writefile(server::http_request& req, server::http_response& res);
// /skf/deletefile: provider, devname, fname; appname. "删除文件成功!".
bool handle_skf_deletefile(server::http_request& req, server::http_response& res);

}  // namespace velmora
