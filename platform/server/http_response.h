// The response of one request: status, headers (a second set of the same name, in any
// case, replaces the first), content type and length, keep-alive and chunked transfer;
// the header is sent once, before the first body bytes. Every write reports failure as
// false and the response stays failed afterwards. HTTP/1.0 has no chunked transfer:
// a chunked response to an HTTP/1.0 request is gathered and sent with its length when
// it ends.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/secure_buffer.h"
#include "platform/server/conn_stream.h"

namespace velmora::server {

class http_response {
  public:
    // A 200 response on `stream` in the request's HTTP version (11 or 10).
    http_response(conn_stream& stream, unsigned version);
    ~http_response() { wipe_string(gathered_); }
    http_response(const http_response&) = delete;
    http_response& operator=(const http_response&) = delete;

    void set_status(int status);
    void set_header(std::string_view name, std::string_view value);
    // The value is written in decimal.
    void set_header(std::string_view name, long long value);
    void set_content_type(std::string_view type);
    void set_content_length(int64_t length);
    void set_keep_alive(bool on);
    void set_chunked(bool on);

    // Sends the status line and headers (once; later calls only report the state).
    bool send_header();
    // Sends the header if not yet sent, then the bytes (one chunk in chunked mode).
    // An empty write is the end of the body (see end()).
    bool write(std::string_view data);
    bool write(const void* data, size_t len) {
        return write(std::string_view(static_cast<const char*>(data), len));
    }
    // Ends the body: sends the header if not yet sent and, in chunked mode, the closing
    // chunk. True when everything up to here was delivered.
    bool end() { return write(std::string_view()); }

    bool keep_alive() const { return keep_alive_; }
    bool header_sent() const { return header_sent_; }
    bool failed() const { return failed_; }
    int status() const { return status_; }

  private:
    conn_stream& stream_;
    boost::beast::http::response<boost::beast::http::empty_body> head_;
    int status_ = 200;
    bool keep_alive_ = true;
    bool chunked_ = false;
    bool has_length_ = false;
    bool header_sent_ = false;
    bool ended_ = false;
    bool failed_ = false;
    bool gathering_ = false;  // HTTP/1.0 and chunked: the body waits for end()
    // A reply may carry a secret: wiped when released, also the few bytes a short
    // string keeps inside itself.
    secure_string gathered_;
};

}  // namespace velmora::server
