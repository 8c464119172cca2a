// What every /skf handler shares between its parameter checks and its reply: finding
// the device, application, container or file a request names in the device registry
// (with device_list_lock held for as long as the objects are used), the statuses 404
// and 500 of the /skf routes, the fixed success texts (kept in GBK and converted to
// UTF-8 for the reply), the reply shapes only these routes use, and the conversions of
// texts between the key's code page and JSON.
//
// A handler reads:
//
//   bool handle_skf_x(http_request& req, http_response& res) {
//       // The dispatcher has checked the row's parameters and taken its skf_lock.
//       skf_route_scope scope(req, res);  // then device_list_lock
//       skf_application* app = scope.application();
//       if (!app) return false;          // 404 written
//       if (result_code rc = app->clear_secure_state()) return scope.fail(rc);
//       return scope.reply(message_reply(skf_success_text(skf_success::clearsecurestate)));
//   }
#pragma once

#include <string>
#include <string_view>

#include "base/result_code.h"
#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "base/secure_buffer.h"
#include "service/handler_locks.h"
#include "skf/device_registry.h"

namespace velmora {

using server::http_request;
using server::http_response;

/// Statuses inside an /skf error reply: a named object that is not there, and a
/// failed operation on an object that was found.
inline constexpr long k_skf_not_found = 404;
inline constexpr long k_skf_failed = 500;

/// Status of a failed listing (devices, applications, containers, files): 500 only
/// when the module did not load or lacks the entry point (SAR_NOTSUPPORTYETERR), 404
/// for every other result, an empty list included.
long listing_error_status(result_code rc);

/// The fixed success (and PIN-refused) texts of the /skf routes.
enum class skf_success {
    devinitialize,      // 设备初始化成功!
    devauth,            // 设备认证成功!
    setlabel,           // 设置设备标签成功!
    changepin,          // 修改PIN成功!
    unblockpin,         // 解锁PIN成功!
    verifypin,          // 校验PIN成功!
    pin_incorrect,      // PIN不正确!
    clearsecurestate,   // 清除应用当前的安全状态成功!
    createapplication,  // 创建应用成功!
    deleteapplication,  // 删除应用成功!
    createcontainer,    // 创建容器成功!
    deletecontainer,    // 删除容器成功!
    importextkeypair,   // 密钥对导入成功!
    importcertificate,  // 证书导入成功!
    writefile,          // 写入文件成功!
    deletefile,         // 删除文件成功!
    importenckeypair,   // 导入加密密钥对成功!
    ukeyverify,         // 验证签名通过！ (full-width mark)
};

/// The text in the GBK code page, as it is kept.
std::string_view skf_success_gbk(skf_success which);
/// The text in UTF-8, converted from GBK when asked for (gbk_to_utf8, dropping what
/// is not GBK, as Boost.Locale's to_utf with "gbk" did).
std::string skf_success_text(skf_success which);

/// {"status": 200, "message":"%s!"}: a text that already ends in "!" gets a second one.
std::string marked_message_reply(std::string_view text);
/// {"status": 200, "message":"%s", "data": "%s"}
std::string message_data_reply(std::string_view text, std::string_view data);
/// {"status": 400, "message":"%s", "RemainRetryCount": "%d"}: the PIN-refused reply,
/// written like a success (the connection stays under keep-alive).
std::string pin_refused_reply(std::string_view text, ULONG remaining_retries);

/// A text the device reported (DEVINFO manufacturer, issuer, label and the like) as
/// valid UTF-8: unchanged when it is well-formed UTF-8 (no overlong forms, no
/// surrogates), else read as GBK, bytes that are not GBK dropped.
std::string device_text_to_utf8(std::string_view raw);

/// A file name from a request (UTF-8) in the key's code page. SAR_INVALIDPARAMERR when
/// the name is empty, holds a zero byte, is not valid UTF-8 or holds a character GBK
/// cannot represent: a name is converted completely or refused, so that two different
/// names never reach the key as one. `gbk` is assigned only on success.
result_code file_name_to_gbk(std::string_view utf8, std::string& gbk);

/// A file name the key listed (GBK) in UTF-8; bytes that are not GBK are dropped.
std::string file_name_to_utf8(std::string_view gbk);

/// A flag read as the first character's code minus that of "0" ("1" -> 1, "0" -> 0;
/// any other character passes on as computed, wrapped into ULONG), or the flag of
/// `fallback` when the parameter is absent or empty. For "sign" and "seal".
ULONG first_char_flag(const http_request& req, std::string_view name,
                      std::string_view fallback = "1");

/// A secret request value (PIN, authentication key) held in a buffer that is wiped
/// when the holder goes, short texts included. Empty when the parameter is absent.
class secret_param {
  public:
    secret_param(const http_request& req, std::string_view name);
    ~secret_param() { wipe_string(value_); }
    secret_param(const secret_param&) = delete;
    secret_param& operator=(const secret_param&) = delete;

    bool empty() const { return value_.empty(); }
    std::string_view view() const { return value_; }
    /// Replaces the value (a default from the installation settings, decoded bytes).
    void assign(std::string_view value);

  private:
    secure_string value_;
};

/// The device-layer objects one /skf request names. Made after the handler lock is
/// taken, it holds device_list_lock until it goes out of scope, so every pointer it
/// answers is valid for the rest of the handler. Only a route whose row names the
/// device list may make one: elsewhere (outside any route too) the constructor throws
/// std::logic_error before it takes the lock. Each lookup that finds nothing writes
/// the 404 reply with its code and answers null; the handler then returns false.
/// Objects are looked up once per scope and remembered.
class skf_route_scope {
  public:
    skf_route_scope(const http_request& req, http_response& res);
    ~skf_route_scope();
    skf_route_scope(const skf_route_scope&) = delete;
    skf_route_scope& operator=(const skf_route_scope&) = delete;

    const http_request& request() const { return req_; }
    http_response& response() { return res_; }

    /// The device named by the request's "provider" and "devname" (find_device: an
    /// empty registry is enumerated for the provider first). None: 404 with
    /// SAR_DEVICE_NOT_EXIST.
    skf_device* device();
    /// The device's application named by "appname" (absent or empty: the first
    /// application). None: 404 with SAR_APPLICATION_NOT_EXISTS. Null also after the
    /// device lookup failed (its reply written).
    skf_application* application();
    /// The application's container named exactly by "vecname". None: 404 with
    /// SAR_CONTAINER_NOT_EXIST.
    skf_container* container();
    /// The application's file record of `gbk_name` (the name as the key stores it). A
    /// name missing from the records is asked of the key once more. None: 404 with
    /// SAR_FILE_NOT_EXIST.
    skf_file* file(const std::string& gbk_name);

    /// Writes the /skf error reply of `rc` with `status`; answers false.
    bool fail(result_code rc, long status = k_skf_failed);
    /// Writes a success body; true when delivered and the request is keep-alive.
    bool reply(std::string_view body);

  private:
    const http_request& req_;
    http_response& res_;
    device_list_guard hold_;
    held_lock_note noted_;
    skf_device* device_ = nullptr;
    skf_application* application_ = nullptr;
    skf_container* container_ = nullptr;
    bool failed_ = false;
};

}  // namespace velmora
