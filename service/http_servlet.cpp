// Dispatch of one request. The route is found once, when the request has been read,
// by the path as sent (not decoded), without regard to ASCII case; the decoded URI
// serves only the log line, which never shows the query string (it may carry PINs).
#include "service/http_servlet.h"

#include "base/ascii_case.h"
#include "platform/server/server_log.h"
#include "core/codecs.h"
#include "gmext/openssl_errors.h"
#include "service/error_text.h"
#include "service/handler_support.h"
#include "service/replies.h"
#include "service/route_table.h"
#include "service/url_decode.h"
#include "platform/server/form_params.h"

namespace velmora {

http_servlet::http_servlet(server::conn_stream* stream, const char* session_addr)
    : server::servlet(stream, session_addr) {}

http_servlet::~http_servlet() = default;

void set_cors_headers(http_response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Credentials", 1LL);
    // "OPTION" without a final S is what pages have always been given.
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTION");
    res.set_header("Access-Control-Allow-Headers", "authorization");
}

bool http_servlet::serve_route(http_request& req, http_response& res, const char* function) {
    // The log shows the decoded text before the first "?" of the URI as sent; a URI
    // that does not decode as a whole is an unknown path.
    std::string logged;
    if (!url_decode_path(req.uri(), logged)) return doUnknown(req, res);
    // As decoded: a %00 is escaped in the line like any other byte, not its end.
    server::log_text(server::log_level::info, __FILE__, __LINE__, function, logged);

    const std::string& path = req.path();
    if (path.empty()) return doUnknown(req, res);
    const bool keep_alive = req.keep_alive();

    set_cors_headers(res);
    res.set_content_type("application/json; charset=utf-8");
    res.set_keep_alive(keep_alive);
    res.set_chunked(true);

    if (!route_) return doUnknown(req, res);
    // The row's path is the request's, lower-cased.
    return run_route_handler(*route_, route_->path, req, res);
}

namespace {

// The row's required parameters in its order, then every value for a zero byte; the
// first failure has written the 400 reply.
bool check_route_params(const route& entry, http_request& req, http_response& res) {
    for (const char* name : entry.params)
        if (name && !check_param(req, res, name)) return false;
    return check_no_zero_bytes(req, res);
}

}  // namespace

bool run_route_handler(const route& entry, std::string_view path, http_request& req,
                       http_response& res) {
    // The request's boundary: whatever the crypto library left on this thread's queue
    // is logged under this route when it ends, never under the next request served here.
    gmext::openssl_error_scope boundary(path);
    try {
        // A failed check ends the request before any lock is taken.
        if (!check_route_params(entry, req, res)) return false;
        locked_step step;
        if (entry.body.prepare) step = entry.body.prepare(req, res);
        // Held through the handler's reply too: a slow client delays the other routes
        // of this lock.
        route_lock_holder locks(entry.locks);
        return step ? step() : entry.body.handler(req, res);
    } catch (const std::exception& e) {
        SERVER_LOG_ERROR("handler of %.*s failed: %s", static_cast<int>(path.size()), path.data(),
                         e.what());
    } catch (...) {
        SERVER_LOG_ERROR("handler of %.*s failed", static_cast<int>(path.size()), path.data());
    }
    // Nothing unwinds into the framework. A reply that has begun cannot be taken
    // back: the connection just ends. Otherwise the client learns that it failed.
    if (res.header_sent()) return false;
    try {
        res.set_status(500);
        res.set_keep_alive(false);
        write_error_reply(res, crypto_error_reply(utf16_to_utf8(k_internal_error_text)));
    } catch (const std::exception& e) {
        SERVER_LOG_ERROR("error reply of %.*s failed: %s", static_cast<int>(path.size()),
                         path.data(), e.what());
    }
    return false;
}

void http_servlet::request_read(const http_request& req) { route_ = find_route_entry(req.path()); }

bool http_servlet::serve_on_event_thread(const http_request& req) const {
    const std::string_view method = req.method();
    if (ascii_iequals(method, "OPTIONS")) return true;
    if (!ascii_iequals(method, "GET") && !ascii_iequals(method, "POST")) return false;
    return !route_ || route_->quick;
}

int http_servlet::worker_lane(const http_request&) const {
    return route_ ? route_worker_lane(*route_) : 0;
}

static_assert(k_device_list_lane < server::worker_pool::k_lanes);

int route_worker_lane(const route& entry) {
    // The routes of one lock queue in one lane and hold one worker between them while
    // the lock is held elsewhere (a PIN dialog, say); device_list_lock without a
    // handler lock has a lane of its own.
    switch (entry.locks.handler) {
        case route_lock::crypto:
            return k_crypto_lane;
        case route_lock::skf:
            return k_skf_lane;
        case route_lock::none:
            break;
    }
    if (entry.locks.device_list != device_lock::none) return k_device_list_lane;
    if (entry.waits) return server::worker_pool::k_waiting;
    return 0;
}

bool http_servlet::doGet(http_request& req, http_response& res) {
    return serve_route(req, res, "http_servlet::doGet");
}

bool http_servlet::doPost(http_request& req, http_response& res) {
    return serve_route(req, res, "http_servlet::doPost");
}

bool http_servlet::doOptions(http_request& req, http_response& res) {
    res.set_status(200);
    res.set_keep_alive(req.keep_alive());
    res.set_content_length(0);
    res.set_content_type("text/plain");
    set_cors_headers(res);
    bool ok = res.end();
    return ok && req.keep_alive();
}

bool http_servlet::doUnknown(http_request&, http_response& res) {
    res.set_status(404);
    set_cors_headers(res);
    res.set_content_type("application/json; charset=utf-8");
    // The connection ends after this reply; say so, so clients do not reuse it.
    res.set_keep_alive(false);
    if (!res.send_header()) return false;
    if (res.write(not_found_reply)) res.end();
    // Closed after the reply whatever the write gave: a broken write is no reason to
    // keep the connection.
    return false;
}

bool http_servlet::doError(http_request&, http_response& res) {
    // A request that could not be read or served still gets its status before the
    // close, with the cross-origin headers so that a page can see it.
    set_cors_headers(res);
    res.set_keep_alive(false);
    res.set_content_length(0);
    res.end();
    return false;
}

}  // namespace velmora
