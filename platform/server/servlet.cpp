// Request loop of the servlet. Beast parses the request from the connection's buffer,
// which is kept across requests, so pipelined bytes stay for the next call.
#include "platform/server/servlet.h"

#include <boost/beast/http/parser.hpp>
#include <stdexcept>

#include "platform/server/server_log.h"
#include "platform/server/stream_adapter.h"

namespace velmora::server {

namespace http = boost::beast::http;

servlet::servlet(conn_stream* stream, const char* session_addr)
    : stream_(stream), session_addr_(session_addr ? session_addr : "") {}

servlet::~servlet() = default;

bool servlet::refuse(http_request& req, const char* method) {
    SERVER_LOG_ERROR("unsupported method %s, uri path %s", method, req.path().c_str());
    return false;
}

bool servlet::doGet(http_request& req, http_response&) { return refuse(req, "GET"); }
bool servlet::doPost(http_request& req, http_response&) { return refuse(req, "POST"); }
bool servlet::doPut(http_request& req, http_response&) { return refuse(req, "PUT"); }
bool servlet::doConnect(http_request& req, http_response&) { return refuse(req, "CONNECT"); }
bool servlet::doPurge(http_request& req, http_response&) { return refuse(req, "PURGE"); }
bool servlet::doDelete(http_request& req, http_response&) { return refuse(req, "DELETE"); }
bool servlet::doHead(http_request& req, http_response&) { return refuse(req, "HEAD"); }
bool servlet::doOptions(http_request& req, http_response&) { return refuse(req, "OPTIONS"); }
bool servlet::doPropfind(http_request& req, http_response&) { return refuse(req, "PROPFIND"); }
bool servlet::doOther(http_request& req, http_response&, const char* method) {
    return refuse(req, method);
}
bool servlet::doUnknown(http_request& req, http_response&) { return refuse(req, "(none)"); }
bool servlet::doError(http_request&, http_response& res) {
    res.set_keep_alive(false);
    res.set_content_length(0);
    res.end();
    return false;
}

namespace {

// A read buffer larger than this is given back once its request is whole.
constexpr size_t k_kept_buffer = 64 * 1024;

std::string_view buffered(const boost::beast::flat_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// The status that answers a request the parser refused.
int refusal_status(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    return 400;
}

}  // namespace

bool servlet::refuse_request(int status, unsigned version) {
    parser_.reset();
    stream_->set_in_progress(false);
    try {
        http_request empty{http_request::message{}};
        http_response res(*stream_, version);
        res.set_status(status);
        res.set_keep_alive(false);
        doError(empty, res);
    } catch (const std::exception& e) {
        SERVER_LOG_ERROR("refusal reply to %s failed: %s", stream_->peer().c_str(), e.what());
    } catch (...) {
        SERVER_LOG_ERROR("refusal reply to %s failed", stream_->peer().c_str());
    }
    return false;
}

bool servlet::read_request(const server_limits& limits, bool& complete) {
    complete = false;
    auto& buffer = stream_->buffer();
    if (!parser_) {
        parser_.emplace();
        // The parser's own bound is never reached: scan_ refuses first, part by part.
        parser_->header_limit(limits.request_line_limit + limits.header_limit + 2);
        parser_->body_limit(limits.body_limit);
        parser_->eager(true);
        continue_sent_ = false;
        framing_checked_ = false;
        scan_ = head_scan{};
        // What is left over from the previous request begins this one.
        if (int status = scan_.feed(buffered(buffer), limits))
            return refuse_request(status, scan_.version());
    }
    parser_type& p = *parser_;
    for (;;) {
        while (buffer.size() > 0 && !p.is_done()) {
            boost::system::error_code ec;
            size_t used = 0;
            try {
                used = p.put(buffer.data(), ec);
            } catch (const std::length_error&) {
                // A header name or value (or a trailer field) beyond what the field
                // store can hold: the header is too large.
                return refuse_request(431, scan_.version());
            }
            buffer.consume(used);
            if (ec == http::error::need_more) {
                if (used == 0) break;
                continue;
            }
            if (ec) return refuse_request(refusal_status(ec), scan_.version());
            if (used == 0) break;
        }
        if (p.is_header_done() && !framing_checked_) {
            framing_checked_ = true;
            if (int status = framing_refusal(p.get(), p.chunked()))
                return refuse_request(status, p.get().version());
        }
        if (p.is_done()) {
            complete = true;
            // The buffer of a large request is not kept for the idle time that follows.
            if (buffer.capacity() > k_kept_buffer && buffer.size() <= limits.buf_size)
                buffer.shrink_to_fit();
            return true;
        }
        // In the body the parser takes data as it comes and leaves only a chunk line
        // (or the trailer) that is not whole yet; its extensions count against no
        // other limit.
        if (p.is_header_done() && buffer.size() > limits.chunk_line_limit)
            return refuse_request(400, p.get().version());
        if (p.is_header_done() && !continue_sent_ && p.get().version() == 11 &&
            iequals(std::string_view(p.get()[http::field::expect]), "100-continue")) {
            // Clients that announce a body wait for this before they send it; the
            // parser has already refused a body beyond the limit (413).
            continue_sent_ = true;
            static constexpr char k_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!stream_->write_all(k_continue, sizeof k_continue - 1)) return false;
        }
        auto space = buffer.prepare(limits.buf_size);
        long n = stream_->read(space.data(), space.size());
        if (n > 0) {
            buffer.commit(static_cast<size_t>(n));
            stream_->set_in_progress(true);
            std::string_view fresh = buffered(buffer);
            if (int status =
                    scan_.feed(fresh.substr(fresh.size() - static_cast<size_t>(n)), limits))
                return refuse_request(status, scan_.version());
            continue;
        }
        if (n == k_would_block) {
            // Back to the event loop; the request goes on with the next bytes.
            stream_->set_in_progress(p.got_some() || buffer.size() > 0);
            return true;
        }
        // The peer left or the read failed: nothing to answer.
        parser_.reset();
        stream_->set_in_progress(false);
        return false;
    }
}

bool servlet::call_operation(http_request& req, http_response& res) {
    std::string method(req.method());
    if (method.empty()) return doUnknown(req, res);
    if (iequals(method, "GET")) return doGet(req, res);
    if (iequals(method, "POST")) return doPost(req, res);
    if (iequals(method, "PUT")) return doPut(req, res);
    if (iequals(method, "CONNECT")) return doConnect(req, res);
    if (iequals(method, "PURGE")) return doPurge(req, res);
    if (iequals(method, "DELETE")) return doDelete(req, res);
    if (iequals(method, "HEAD")) return doHead(req, res);
    if (iequals(method, "OPTIONS")) return doOptions(req, res);
    if (iequals(method, "PROPFIND")) return doPropfind(req, res);
    return doOther(req, res, method.c_str());
}

// An operation threw: 500 when nothing of its reply was sent yet; a reply that has
// begun cannot be taken back, and the connection just ends.
void servlet::answer_failure(http_request& req, http_response& res) {
    if (res.header_sent()) return;
    try {
        res.set_status(500);
        res.set_keep_alive(false);
        doError(req, res);
    } catch (const std::exception& e) {
        SERVER_LOG_ERROR("error reply to %s failed: %s", stream_->peer().c_str(), e.what());
    } catch (...) {
        SERVER_LOG_ERROR("error reply to %s failed", stream_->peer().c_str());
    }
}

bool servlet::time_out() {
    // A request has begun once the parser has taken any of its bytes.
    if (parser_ && parser_->got_some()) return refuse_request(408, scan_.version());
    parser_.reset();
    stream_->set_in_progress(false);
    return false;
}

bool servlet::dispatch() {
    http_request& req = *req_;
    http_response res(*stream_, req.version());
    res.set_keep_alive(req.keep_alive());

    bool ok = false;
    try {
        ok = call_operation(req, res);
    } catch (const std::exception& e) {
        SERVER_LOG_ERROR("serving %s failed: %s", stream_->peer().c_str(), e.what());
        answer_failure(req, res);
    } catch (...) {
        SERVER_LOG_ERROR("serving %s failed", stream_->peer().c_str());
        answer_failure(req, res);
    }
    bool keep = ok && req.keep_alive() && res.keep_alive() && !res.failed();
    // A client that asked to close sends nothing more; anything after its request
    // calls for the lingering close.
    stream_->set_quiet_close(!req.keep_alive() && !stream_->has_pending());
    req_.reset();
    return keep;
}

// The largest body an event thread takes apart and serves; beyond it a worker does.
constexpr size_t k_event_thread_body = 64 * 1024;

bool servlet::serve_one(const server_limits& limits) {
    // A request kept for a worker is served before anything else is read.
    if (!req_) {
        bool complete = false;
        try {
            if (!read_request(limits, complete)) return false;
        } catch (const std::exception& e) {
            SERVER_LOG_ERROR("request from %s failed: %s", stream_->peer().c_str(), e.what());
            return refuse_request(400, scan_.version());
        } catch (...) {
            SERVER_LOG_ERROR("request from %s failed", stream_->peer().c_str());
            return refuse_request(400, scan_.version());
        }
        if (!complete) return true;
    }
    try {
        bool parsed_here = false;
        if (!req_) {
            parsed_here = true;
            // A large body is not even parsed into parameters on an event thread.
            if (stream_->on_event_thread() && parser_->get().body().size() > k_event_thread_body) {
                stream_->hand_to_worker();
                return true;
            }
            req_ = std::make_unique<http_request>(parser_->release(), limits.param_limit);
            parser_.reset();
            stream_->set_in_progress(false);
            if (req_->too_many_params()) {
                unsigned version = req_->version();
                req_.reset();
                return refuse_request(400, version);
            }
        }
        if (stream_->on_event_thread() && !serve_on_event_thread(*req_)) {
            stream_->hand_to_worker(worker_lane(*req_));
            return true;
        }
        // A large body handed to any worker to be parsed goes on to its route's lane.
        if (parsed_here && stream_->event_mode() && !stream_->on_event_thread()) {
            if (int lane = worker_lane(*req_); lane != 0) {
                stream_->hand_to_worker(lane);
                return true;
            }
        }
        return dispatch();
    } catch (const std::exception& e) {
        SERVER_LOG_ERROR("request from %s failed: %s", stream_->peer().c_str(), e.what());
    } catch (...) {
        SERVER_LOG_ERROR("request from %s failed", stream_->peer().c_str());
    }
    // Whatever was thrown ends this connection only.
    req_.reset();
    parser_.reset();
    stream_->set_in_progress(false);
    return false;
}

}  // namespace velmora::server
