// Request loop of the servlet. Beast parses the request from the connection's buffer,
// which is kept across requests, so pipelined bytes stay for the next call.
#include "platform/server/servlet.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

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
bool servlet::doError(http_request&, http_response&) { return false; }

bool servlet::serve_one(const server_limits& limits) {
    const bool first = served_++ == 0;
    stream_adapter in(*stream_);
    auto& buffer = stream_->buffer();

    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.header_limit);
    parser.body_limit(limits.body_limit);
    boost::system::error_code ec;
    http::read_header(in, buffer, parser, ec);
    if (ec) {
        if (first) {
            http_request empty{http_request::message{}};
            http_response res(*stream_, 11);
            doError(empty, res);
        }
        return false;
    }
    if (!parser.is_done() && parser.get().version() == 11 &&
        iequals(std::string_view(parser.get()[http::field::expect]), "100-continue")) {
        // Clients that announce a body wait for this before they send it.
        static constexpr char k_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!stream_->write_all(k_continue, sizeof k_continue - 1)) return false;
    }
    if (!parser.is_done()) {
        http::read(in, buffer, parser, ec);
        if (ec) return false;
    }

    req_ = std::make_unique<http_request>(parser.release());
    http_request& req = *req_;
    http_response res(*stream_, req.version());
    res.set_keep_alive(req.keep_alive());

    std::string method(req.method());
    bool ok;
    if (method.empty())
        ok = doUnknown(req, res);
    else if (iequals(method, "GET"))
        ok = doGet(req, res);
    else if (iequals(method, "POST"))
        ok = doPost(req, res);
    else if (iequals(method, "PUT"))
        ok = doPut(req, res);
    else if (iequals(method, "CONNECT"))
        ok = doConnect(req, res);
    else if (iequals(method, "PURGE"))
        ok = doPurge(req, res);
    else if (iequals(method, "DELETE"))
        ok = doDelete(req, res);
    else if (iequals(method, "HEAD"))
        ok = doHead(req, res);
    else if (iequals(method, "OPTIONS"))
        ok = doOptions(req, res);
    else if (iequals(method, "PROPFIND"))
        ok = doPropfind(req, res);
    else
        ok = doOther(req, res, method.c_str());

    bool keep = ok && req.keep_alive() && res.keep_alive() && !res.failed();
    req_.reset();
    return keep;
}

}  // namespace velmora::server
