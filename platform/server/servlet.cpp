// Request loop of the servlet. Beast parses the request from the connection's buffer,
// which is kept across requests, so pipelined bytes stay for the next call.
#include "platform/server/servlet.h"

#include <boost/beast/http/parser.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "base/ascii_case.h"
#include "base/stack_wipe.h"
#include "platform/server/server_log.h"
#include "platform/server/stream_adapter.h"
#include "platform/server/worker_pool.h"

namespace velmora::server {

namespace http = boost::beast::http;

servlet::servlet(conn_stream* stream, const char* session_addr)
    : stream_(stream), session_addr_(session_addr ? session_addr : "") {}

servlet::~servlet() { drop_parser(); }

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

std::string_view buffered(const read_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// Bytes a request holds beyond those that cost it nothing from the budget.
uint64_t counted(uint64_t bytes, const server_limits& limits) {
    return bytes > limits.request_free_bytes ? bytes - limits.request_free_bytes : 0;
}

// A request that grows without a known length takes its share in steps, so that not
// every read touches the counter all connections share.
constexpr uint64_t k_lease_step = 256 * 1024;

// The status that answers a request the parser refused.
int refusal_status(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    return 400;
}

// Drops the empty lines that may come before a request line (RFC 9112 2.2), after a
// body as well as between requests. True once the request line has begun; a CR
// alone at the end may still begin an empty line and waits for the next byte.
bool skip_empty_lines(read_buffer& buffer) {
    std::string_view data = buffered(buffer);
    size_t at = 0;
    while (at < data.size()) {
        if (data[at] == '\n') {
            ++at;
        } else if (data[at] == '\r' && at + 1 < data.size() && data[at + 1] == '\n') {
            at += 2;
        } else {
            break;
        }
    }
    buffer.consume(at);
    data.remove_prefix(at);
    return !data.empty() && data != "\r";
}

// An absolute-form target (RFC 9112 3.2.2) is served by its path and query, as the
// origin-form of the same request would be.
void to_origin_form(http_request::message& msg) {
    std::string_view target(msg.target().data(), msg.target().size());
    if (target.empty() || target.front() == '/') return;
    size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return;
    auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    };
    for (size_t i = 0; i < colon; ++i)
        if (!scheme_char(target[i]) ||
            (i == 0 && !std::isalpha(static_cast<unsigned char>(target[i]))))
            return;
    std::string_view rest = target.substr(colon + 3);
    size_t path = rest.find_first_of("/?");
    rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
    // An empty path is "/" (RFC 9112 3.2.1).
    // The target may hold a PIN: its copy lives on the heap in wiped storage (a short
    // text inside the string object would be left behind on the stack).
    secure_string origin;
    origin.reserve(std::max<size_t>(rest.size() + 1, 2 * sizeof(secure_string)));
    if (rest.empty() || rest.front() == '?') origin += '/';
    origin += rest;
    msg.target(std::string_view(origin));
}

}  // namespace

void servlet::drop_parser() {
    // A short body lives inside the parser's message (also once it has moved out),
    // where its allocator does not wipe it.
    if (parser_) wipe_storage(parser_->get().body());
    parser_.reset();
}

bool servlet::refuse_request(int status, unsigned version) {
    drop_parser();
    lease_.release();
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

int servlet::scan(std::string_view fresh, const server_limits& limits) {
    int status = scan_.feed(fresh, limits);
    if (status == 0 && scan_.later_minor() && !version_rewritten_) {
        // The whole request line is in the buffer, not yet taken by the parser, which
        // needs its end first: its version's last digit becomes the 1 of HTTP/1.1.
        version_rewritten_ = true;
        auto data = stream_->buffer().data();
        char* begin = static_cast<char*>(data.data());
        char* nl = static_cast<char*>(std::memchr(begin, '\n', data.size()));
        if (nl && nl - begin >= 3) nl[-2] = '1';
    }
    return status;
}

bool servlet::budget_for_read(const server_limits& limits) {
    // After the next read: the buffer, and the body, which holds its whole declared
    // length from the header on.
    uint64_t held = stream_->buffer().size() + limits.buf_size;
    boost::optional<uint64_t> length;
    if (parser_->is_header_done()) {
        length = parser_->content_length();
        held += length ? *length : parser_->get().body().size();
    }
    const uint64_t need = counted(held, limits);
    if (need <= lease_.held()) return true;
    return (!length && lease_.grow_to(need + k_lease_step, limits.request_memory)) ||
           lease_.grow_to(need, limits.request_memory);
}

bool servlet::read_request(const server_limits& limits, bool& complete) {
    complete = false;
    auto& buffer = stream_->buffer();
    if (!parser_) {
        parser_.emplace();
        // The parser's own bound is never reached: scan_ refuses first, part by part.
        parser_->header_limit(limits.request_line_limit + limits.header_limit + 2);
        parser_->body_limit(limits.body_limit);
        // The header is parsed alone, so that what follows it (trailer fields) can be
        // told apart from it.
        parser_->eager(false);
        continue_sent_ = false;
        framing_checked_ = false;
        started_ = false;
        version_rewritten_ = false;
        header_fields_ = 0;
        scan_ = head_scan{};
    }
    if (!started_ && (started_ = skip_empty_lines(buffer))) {
        // What is left over from the previous request begins this one.
        if (int status = scan(buffered(buffer), limits))
            return refuse_request(status, scan_.version());
    }
    parser_type& p = *parser_;
    for (;;) {
        while (started_ && buffer.size() > 0 && !p.is_done()) {
            boost::system::error_code ec;
            size_t used = 0;
            // The parser takes a whole chunk line or trailer however long it is, so in
            // a chunked body it never sees more than the bound at once: a line that
            // does not fit is past it, however its bytes arrived.
            boost::asio::const_buffer data = buffer.data();
            if (framing_checked_ && p.chunked())
                data = boost::asio::const_buffer(
                    data.data(), std::min<size_t>(data.size(), limits.chunk_line_limit));
            try {
                used = p.put(data, ec);
            } catch (const std::length_error&) {
                // A header name or value (or a trailer field) beyond what the field
                // store can hold: the header is too large.
                return refuse_request(431, scan_.version());
            }
            buffer.consume(used);
            if (p.is_header_done() && !framing_checked_) {
                framing_checked_ = true;
                if (int status = framing_refusal(p.get(), p.chunked()))
                    return refuse_request(status, p.get().version());
                header_fields_ = std::distance(p.get().begin(), p.get().end());
                p.eager(true);
            }
            // A request of a route carries what its parameters hold (PINs, passwords)
            // and gets what its reply holds: the thread clears its stack once its turn
            // is over. A pre-flight carries neither.
            if (p.is_header_done() && !ascii_iequals(p.get().method_string(), "OPTIONS"))
                note_stack_secret();
            if (ec == http::error::need_more) {
                if (used == 0) break;
                continue;
            }
            if (ec) return refuse_request(refusal_status(ec), scan_.version());
            if (used == 0) break;
        }
        if (p.is_done()) {
            complete = true;
            // Trailer fields are not the header's (RFC 9110 6.5.1): a Content-Type or
            // Connection among them changes nothing. Nothing here reads them.
            auto& msg = p.get();
            auto it = msg.begin();
            std::advance(it, header_fields_);
            while (it != msg.end()) it = msg.erase(it);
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
        // Past the budget the request is refused before more of it is read: a body of
        // known length as soon as its header is there, before the client sends it.
        if (!budget_for_read(limits))
            return refuse_request(503, p.is_header_done() ? p.get().version() : scan_.version());
        if (p.is_header_done() && !continue_sent_ && p.get().version() == 11 &&
            ascii_iequals(std::string_view(p.get()[http::field::expect]), "100-continue")) {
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
            if (!started_) {
                if (!(started_ = skip_empty_lines(buffer))) continue;
                fresh = buffered(buffer);  // all of it is new to the scan
            } else {
                fresh = fresh.substr(fresh.size() - static_cast<size_t>(n));
            }
            if (int status = scan(fresh, limits)) return refuse_request(status, scan_.version());
            continue;
        }
        if (n == k_would_block) {
            // Back to the event loop; the request goes on with the next bytes.
            stream_->set_in_progress(p.got_some() || buffer.size() > 0);
            return true;
        }
        // The peer left or the read failed: nothing to answer.
        drop_parser();
        lease_.release();
        stream_->set_in_progress(false);
        return false;
    }
}

bool servlet::call_operation(http_request& req, http_response& res) {
    std::string method(req.method());
    if (method.empty()) return doUnknown(req, res);
    if (ascii_iequals(method, "GET")) return doGet(req, res);
    if (ascii_iequals(method, "POST")) return doPost(req, res);
    if (ascii_iequals(method, "PUT")) return doPut(req, res);
    if (ascii_iequals(method, "CONNECT")) return doConnect(req, res);
    if (ascii_iequals(method, "PURGE")) return doPurge(req, res);
    if (ascii_iequals(method, "DELETE")) return doDelete(req, res);
    if (ascii_iequals(method, "HEAD")) return doHead(req, res);
    if (ascii_iequals(method, "OPTIONS")) return doOptions(req, res);
    if (ascii_iequals(method, "PROPFIND")) return doPropfind(req, res);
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

bool servlet::refuse_kept(int status) {
    unsigned version = scan_.version();
    if (req_) {
        version = req_->version();
        req_.reset();
    } else if (parser_ && parser_->is_header_done()) {
        version = parser_->get().version();
    }
    return refuse_request(status, version);
}

bool servlet::time_out() {
    // A request has begun once the parser has taken any of its bytes.
    if (parser_ && parser_->got_some()) return refuse_request(408, scan_.version());
    drop_parser();
    lease_.release();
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
    lease_.release();
    return keep;
}

// The largest request (target and body) an event thread takes apart and serves, what
// a quick route's ordinary parameters take (a certificate of a few KB, say); beyond it
// a worker does, whatever the route: the cost of a quick route grows with its input (a
// certificate of a thousand extensions costs as much as a thousand small ones), and the
// door's threads, which serve a connection's first request, also accept and handshake.
constexpr size_t k_event_thread_request = 8 * 1024;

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
            // A large request is not even parsed into parameters on an event thread.
            if (stream_->on_event_thread() &&
                parser_->get().body().size() + parser_->get().target().size() >
                    k_event_thread_request) {
                stream_->hand_to_worker(worker_pool::k_computing);
                return true;
            }
            http_request::message msg = parser_->release();
            to_origin_form(msg);
            req_ = std::make_unique<http_request>(std::move(msg), limits.param_limit);
            drop_parser();
            stream_->set_in_progress(false);
            if (req_->too_many_params()) {
                unsigned version = req_->version();
                req_.reset();
                return refuse_request(400, version);
            }
            request_read(*req_);
        }
        if (stream_->on_event_thread() && !serve_on_event_thread(*req_)) {
            stream_->hand_to_worker(worker_lane(*req_));
            return true;
        }
        // A large request handed to the computing workers to be parsed is served there
        // when its route is quick, and goes on to its route's lane otherwise.
        if (parsed_here && stream_->event_mode() && !stream_->on_event_thread() &&
            !serve_on_event_thread(*req_)) {
            stream_->hand_to_worker(worker_lane(*req_));
            return true;
        }
        return dispatch();
    } catch (const std::exception& e) {
        SERVER_LOG_ERROR("request from %s failed: %s", stream_->peer().c_str(), e.what());
    } catch (...) {
        SERVER_LOG_ERROR("request from %s failed", stream_->peer().c_str());
    }
    // Whatever was thrown ends this connection only.
    req_.reset();
    drop_parser();
    lease_.release();
    stream_->set_in_progress(false);
    return false;
}

}  // namespace velmora::server
