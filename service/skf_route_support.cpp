// Shared pieces of the /skf handlers. The success texts are kept in GBK, the code page
// the pages of this service were written for, and converted when a reply is made, so
// that the bytes a page receives are always UTF-8.
#include "service/skf_route_support.h"

#include <boost/locale/encoding.hpp>
#include <cstdio>
#include <stdexcept>

#include "service/handler_locks.h"
#include "core/codecs.h"
#include "service/replies.h"

namespace velmora {

// SAR_NOTSUPPORTYETERR maps to k_skf_failed. Every other code, RESULT_OK included, maps to
// k_skf_not_found.
long listing_error_status(result_code rc) {
    return rc == SAR_NOTSUPPORTYETERR ? k_skf_failed : k_skf_not_found;
}

// Returns views of string literals, so they stay valid after the call. The texts are GBK bytes,
// not UTF-8, and must pass through skf_success_text before being sent.
std::string_view skf_success_gbk(skf_success which) {
    // Every byte is escaped, so no escape swallows a following hex digit.
    switch (which) {
        case skf_success::devinitialize:  // 设备初始化成功!
            return "\xc9\xe8\xb1\xb8\xb3\xf5\xca\xbc\xbb\xaf\xb3\xc9\xb9\xa6\x21";
        case skf_success::devauth:  // 设备认证成功!
            return "\xc9\xe8\xb1\xb8\xc8\xcf\xd6\xa4\xb3\xc9\xb9\xa6\x21";
        case skf_success::setlabel:  // 设置设备标签成功!
            return "\xc9\xe8\xd6\xc3\xc9\xe8\xb1\xb8\xb1\xea\xc7\xa9\xb3\xc9\xb9\xa6\x21";
        case skf_success::changepin:  // 修改PIN成功!
            return "\xd0\xde\xb8\xc4\x50\x49\x4e\xb3\xc9\xb9\xa6\x21";
        case skf_success::unblockpin:  // 解锁PIN成功!
            return "\xbd\xe2\xcb\xf8\x50\x49\x4e\xb3\xc9\xb9\xa6\x21";
        case skf_success::verifypin:  // 校验PIN成功!
            return "\xd0\xa3\xd1\xe9\x50\x49\x4e\xb3\xc9\xb9\xa6\x21";
        case skf_success::pin_incorrect:  // PIN不正确!
            return "\x50\x49\x4e\xb2\xbb\xd5\xfd\xc8\xb7\x21";
        case skf_success::clearsecurestate:  // 清除应用当前的安全状态成功!
            return "\xc7\xe5\xb3\xfd\xd3\xa6\xd3\xc3\xb5\xb1\xc7\xb0\xb5\xc4\xb0\xb2\xc8\xab\xd7"
                   "\xb4\xcc\xac\xb3\xc9\xb9\xa6\x21";
        case skf_success::createapplication:  // 创建应用成功!
            return "\xb4\xb4\xbd\xa8\xd3\xa6\xd3\xc3\xb3\xc9\xb9\xa6\x21";
        case skf_success::deleteapplication:  // 删除应用成功!
            return "\xc9\xbe\xb3\xfd\xd3\xa6\xd3\xc3\xb3\xc9\xb9\xa6\x21";
        case skf_success::createcontainer:  // 创建容器成功!
            return "\xb4\xb4\xbd\xa8\xc8\xdd\xc6\xf7\xb3\xc9\xb9\xa6\x21";
        case skf_success::deletecontainer:  // 删除容器成功!
            return "\xc9\xbe\xb3\xfd\xc8\xdd\xc6\xf7\xb3\xc9\xb9\xa6\x21";
        case skf_success::importextkeypair:  // 密钥对导入成功!
            return "\xc3\xdc\xd4\xbf\xb6\xd4\xb5\xbc\xc8\xeb\xb3\xc9\xb9\xa6\x21";
        case skf_success::importcertificate:  // 证书导入成功!
            return "\xd6\xa4\xca\xe9\xb5\xbc\xc8\xeb\xb3\xc9\xb9\xa6\x21";
        case skf_success::writefile:  // 写入文件成功!
            return "\xd0\xb4\xc8\xeb\xce\xc4\xbc\xfe\xb3\xc9\xb9\xa6\x21";
        case skf_success::deletefile:  // 删除文件成功!
            return "\xc9\xbe\xb3\xfd\xce\xc4\xbc\xfe\xb3\xc9\xb9\xa6\x21";
        case skf_success::importenckeypair:  // 导入加密密钥对成功!
            return "\xb5\xbc\xc8\xeb\xbc\xd3\xc3\xdc\xc3\xdc\xd4\xbf\xb6\xd4\xb3\xc9\xb9\xa6\x21";
        case skf_success::ukeyverify:  // 验证签名通过！
            return "\xd1\xe9\xd6\xa4\xc7\xa9\xc3\xfb\xcd\xa8\xb9\xfd\xa3\xa1";
    }
    // An enum value not covered by the switch yields an empty view, which converts to an empty
    // message.
    return {};
}

std::string skf_success_text(skf_success which) {
    const std::string_view gbk = skf_success_gbk(which);
    // In skip mode, bytes that fail to convert are dropped instead of throwing. The conversion
    // cannot end a handler with an exception.
    return boost::locale::conv::to_utf<char>(gbk.data(), gbk.data() + gbk.size(), "gbk",
                                             boost::locale::conv::skip);
}

std::string marked_message_reply(std::string_view text) {
    // A "!" is appended inside the quotes after the escaped text, so "done" becomes the message
    // "done!".
    return R"({"status": 200, "message":")" + json_escape(text) + R"(!"})";
}

std::string message_data_reply(std::string_view text, std::string_view data) {
    return R"({"status": 200, "message":")" + json_escape(text) + R"(", "data": ")" +
           json_escape(data) + R"("})";
}

std::string pin_refused_reply(std::string_view text, ULONG remaining_retries) {
    return R"({"status": 400, "message":")" + json_escape(text) + R"(", "RemainRetryCount": ")" +
           std::to_string(remaining_retries) + R"("})";
}

std::string device_text_to_utf8(std::string_view raw) {
    // Text that is already valid UTF-8 is returned unchanged. Only text that is not valid UTF-8 is
    // treated as GBK.
    if (is_utf8(raw)) return std::string(raw);
    return gbk_to_utf8(raw);
}

result_code file_name_to_gbk(std::string_view utf8, std::string& gbk) {
    // Empty names, names containing NUL, and input that is not UTF-8 are rejected before
    // conversion. A NUL would cut the name short once it is passed on as a C string.
    if (utf8.empty() || utf8.find('\0') != std::string_view::npos || !is_utf8(utf8))
        return SAR_INVALIDPARAMERR;
    try {
        // In stop mode, a character with no GBK form throws. The catch below turns that into
        // SAR_INVALIDPARAMERR, and gbk is left untouched on every failure.
        std::string out = boost::locale::conv::between(utf8.data(), utf8.data() + utf8.size(),
                                                       "GBK", "UTF-8", boost::locale::conv::stop);
        if (out.empty()) return SAR_INVALIDPARAMERR;
        gbk = std::move(out);
        return RESULT_OK;
    } catch (...) {
        return SAR_INVALIDPARAMERR;
    }
}

std::string file_name_to_utf8(std::string_view gbk) { return gbk_to_utf8(gbk); }

ULONG first_char_flag(const http_request& req, std::string_view name, std::string_view fallback) {
    const char* value = req.param(name);
    // An absent or empty parameter falls back to the given default. For example, value "1abc"
    // gives 1, and missing with fallback "0" gives 0.
    const std::string_view text = (value && *value) ? std::string_view(value) : fallback;
    // If both the parameter and the fallback are empty, the result is 0.
    if (text.empty()) return 0;
    const int flag = static_cast<unsigned char>(text.front()) - '0';
    return static_cast<ULONG>(flag);
}

secret_param::secret_param(const http_request& req, std::string_view name) {
    // An absent parameter leaves the value empty, so view() gives an empty string.
    if (const char* value = req.param(name)) value_.assign(value);
}

void secret_param::assign(std::string_view value) {
    // The old contents are wiped before being overwritten, so a replaced secret does not linger in
    // the string's buffer.
    wipe_string(value_);
    value_.assign(value.data(), value.size());
}

namespace {

// Only a route whose row names the device list may take device_list_lock here: the
// table is what says which routes wait for the device layer, and a handler that
// reaches it against its row fails before it takes the lock.
boost::recursive_mutex& device_list_lock_of_route() {
    // The logic_error escapes from the skf_route_scope constructor. The handler fails before
    // running any of its body.
    if (current_route_locks().device_list != device_lock::scope)
        throw std::logic_error("device layer used by a route whose row does not name it");
    return device_list_lock();
}

}  // namespace

skf_route_scope::skf_route_scope(const http_request& req, http_response& res)
    : req_(req), res_(res), hold_(device_list_lock_of_route()), noted_(held_lock::device_list) {}

skf_route_scope::~skf_route_scope() = default;

namespace {

std::string param_text(const http_request& req, std::string_view name) {
    const char* value = req.param(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

skf_device* skf_route_scope::device() {
    // Results are cached. After a successful lookup or a failure, later calls return the same
    // pointer without searching again and without writing a second error reply.
    if (device_ || failed_) return device_;
    // Absent "provider" or "devname" is passed on as an empty string, not rejected here.
    device_ = find_device(param_text(req_, "provider"), param_text(req_, "devname"));
    if (!device_) fail(SAR_DEVICE_NOT_EXIST, k_skf_not_found);
    return device_;
}

skf_application* skf_route_scope::application() {
    // The device lookup runs first. If it fails, its 404 has already been written, so this returns
    // null without adding an application error.
    if (application_ || failed_) return application_;
    skf_device* dev = device();
    if (!dev) return nullptr;
    application_ = dev->find_application(param_text(req_, "appname"));
    if (!application_) fail(SAR_APPLICATION_NOT_EXISTS, k_skf_not_found);
    return application_;
}

skf_container* skf_route_scope::container() {
    if (container_ || failed_) return container_;
    skf_application* app = application();
    if (!app) return nullptr;
    // The container is looked up by "vecname" inside the application that the earlier lookups
    // selected.
    container_ = app->find_container(param_text(req_, "vecname"));
    if (!container_) fail(SAR_CONTAINER_NOT_EXIST, k_skf_not_found);
    return container_;
}

// Unlike the other lookups, the file is not cached and is searched for again on each call. The
// name must already be in GBK, as produced by file_name_to_gbk.
skf_file* skf_route_scope::file(const std::string& gbk_name) {
    if (failed_) return nullptr;
    skf_application* app = application();
    if (!app) return nullptr;
    skf_file* f = app->find_file(gbk_name);
    if (!f) fail(SAR_FILE_NOT_EXIST, k_skf_not_found);
    return f;
}

bool skf_route_scope::fail(result_code rc, long status) {
    // failed_ makes every later device, application, container and file lookup return without
    // writing another reply.
    failed_ = true;
    return reply_skf_error(res_, rc, status);
}

// Success bodies go through write_reply with the request, so the reply can depend on it. An
// example is the connection handling under keep-alive.
bool skf_route_scope::reply(std::string_view body) { return write_reply(req_, res_, body); }

}  // namespace velmora
