// Checks of a request that the HTTP parser leaves open. The parser gathers a whole
// header before it looks at it, and a field costs it a node of its own, so what a
// connection holds for a header is bounded here, as its bytes arrive: the request
// line, the field lines (their bytes and their count), and obs-fold, which is refused.
// Once the header is parsed, its framing is checked as RFC 9112 asks of a server:
// Host, Transfer-Encoding and Content-Length, and HTTP/1.0 with a transfer coding.
#pragma once

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string_view>

#include "platform/server/server_limits.h"

namespace velmora::server {

// Watches one request's header as it arrives, before the parser takes it. Feed each
// received byte once, in order; bytes after the blank line that ends the header are
// not looked at.
class head_scan {
  public:
    // Takes the next received bytes. Returns 0 while the header stays within
    // `limits`, else the status to refuse the request with: 414 for a request line
    // beyond request_line_limit, 431 for field lines beyond header_limit bytes or
    // header_fields lines, 400 for a field line that begins with a space or a tab
    // (obs-fold), 505 for a request line whose version is not HTTP/1.x. After a refusal
    // the scan stays refused.
    int feed(std::string_view bytes, const server_limits& limits);
    // The blank line that ends the header has been seen.
    bool done() const { return done_; }
    // 10 once the request line has named HTTP/1.0, else 11 (also while it is unknown),
    // so that a refusal answers in the client's version.
    unsigned version() const { return version_; }
    // The request line has named HTTP/1.x with x beyond 1, which is served as HTTP/1.1:
    // the parser only reads 1.0 and 1.1, so the caller rewrites the digit before it
    // hands the parser the line.
    bool later_minor() const { return later_minor_; }

  private:
    bool in_request_line_ = true;
    bool done_ = false;
    int refused_ = 0;
    char first_ = 0;   // first byte of the current line
    size_t line_ = 0;  // bytes of the current line so far
    size_t field_bytes_ = 0;
    size_t fields_ = 0;
    char tail_[10] = {};  // the last bytes of the request line so far
    size_t tail_len_ = 0;
    unsigned version_ = 11;
    bool later_minor_ = false;
};

// The status that refuses the framing of a parsed request header, or 0 when it is
// sound. `chunked` is whether the parser reads the body as chunked. 400: an HTTP/1.1
// request without exactly one Host (or any request with two, or one whose value is no
// host and port); a transfer coding in an
// HTTP/1.0 request; Transfer-Encoding with Content-Length; a coding list that is
// empty, malformed, or does not end with a single chunked; anything the parser did not
// read as chunked where the list says chunked. 501: codings before chunked, which
// this server does not decode (gzip, identity and the like).
int framing_refusal(const boost::beast::http::request_header<>& head, bool chunked);

}  // namespace velmora::server
