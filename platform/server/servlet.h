// The HTTP servlet base: reads one request from a connection, picks the operation by
// the method (compared without regard to case) and reports whether the connection may
// stay open. Subclasses override the operations they serve; the defaults for PUT,
// DELETE, HEAD, CONNECT, PURGE, PROPFIND and other methods write an error line, send
// nothing and close the connection.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>

#include "platform/server/conn_stream.h"
#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "platform/server/request_budget.h"
#include "platform/server/request_checks.h"
#include "platform/server/server_limits.h"

namespace velmora::server {

class servlet {
  public:
    // `stream` must outlive the servlet. `session_addr` names a session store; nothing
    // of the system uses sessions, so it is only kept.
    servlet(conn_stream* stream, const char* session_addr);
    virtual ~servlet();
    servlet(const servlet&) = delete;
    servlet& operator=(const servlet&) = delete;

    // Serves one request from the stream. True when the operation answered true and
    // both the request and the response are keep-alive. A request that is refused goes
    // to doError with the response's status set, in the request's HTTP version as far
    // as it is known: 400 for what the parser refuses, for unsound framing (see
    // framing_refusal), for a chunk line or trailer beyond the limit and for more
    // parameters than the limit; 414 for a request line beyond its limit, 431 for
    // header fields beyond theirs (each found as the bytes arrive, before more is read);
    // 501 for a transfer coding other than chunked; 505 for a version other than
    // HTTP/1.x; 413 for a body beyond the limit, answered before the body is read; 503
    // for a request that the memory budget of all requests has no room for (see
    // request_budget.h), before more of it is read. Empty lines before a request line
    // are skipped, HTTP/1.x beyond 1.1 is served as 1.1, an absolute-form target as its
    // path and query, and trailer fields are dropped rather than added to the header.
    // The connection is closed after that reply. A connection that ends before a request
    // started just ends. Nothing thrown while reading or serving leaves this call: the
    // connection is closed, after a reply through doError when none was begun (400 for
    // a failure while reading, 500 for one while serving).
    //
    // In event mode a request that has not fully arrived is kept (the stream is marked
    // in progress) and true is returned; the next call goes on with it. The operation
    // runs only once the whole request is there. On an event thread a whole request
    // that serve_on_event_thread does not accept, or one too large to be served there
    // whatever its route (see k_event_thread_request), is kept for the next call, on a
    // worker.
    bool serve_one(const server_limits& limits);

    // The read time-out passed. A request that has begun to arrive is answered with
    // 408 through doError (when the reply can still be written); an idle connection
    // gets nothing. Answers false: the connection is closed.
    bool time_out();

    // The request read and kept for a worker (see serve_one) is not served: it is
    // answered with `status` through doError and dropped, with its budget share.
    // Answers false: the connection is closed.
    bool refuse_kept(int status);

    // The request and response of the request in progress (null outside serve_one).
    http_request* current_request() const { return req_.get(); }

  protected:
    virtual bool doGet(http_request&, http_response&);
    virtual bool doPost(http_request&, http_response&);
    virtual bool doPut(http_request&, http_response&);
    virtual bool doConnect(http_request&, http_response&);
    virtual bool doPurge(http_request&, http_response&);
    virtual bool doDelete(http_request&, http_response&);
    virtual bool doHead(http_request&, http_response&);
    virtual bool doOptions(http_request&, http_response&);
    virtual bool doPropfind(http_request&, http_response&);
    virtual bool doOther(http_request&, http_response&, const char* method);
    // A request whose header was read but carries no method.
    virtual bool doUnknown(http_request&, http_response&);
    // A whole request has been read and taken apart: the subclass may find once what
    // serves it (its route), for serve_on_event_thread, worker_lane and the operation
    // called after it, on whatever thread they run. The default does nothing.
    virtual void request_read(const http_request&) {}
    // Whether a whole request may be served on an event thread, where nothing may wait
    // or take long (see conn_stream::on_event_thread); the default sends every request
    // to a worker.
    virtual bool serve_on_event_thread(const http_request&) const { return false; }
    // The worker lane of a request handed over by an event thread (conn_stream::
    // hand_to_worker); a request whose body is too large for an event thread is handed
    // to lane 0 before it is taken apart.
    virtual int worker_lane(const http_request&) const { return 0; }
    // A request that could not be read or served; the response carries the status to
    // answer with (400, 408, 413, 431 or 500). The default writes that status with an
    // empty body.
    virtual bool doError(http_request&, http_response&);

    conn_stream* stream() const { return stream_; }

  private:
    using parser_type =
        boost::beast::http::request_parser<http_request::body_type, wiping_allocator<char>>;
    bool refuse(http_request& req, const char* method);
    bool read_request(const server_limits& limits, bool& complete);
    // Feeds received bytes to scan_ and reads a later HTTP/1.x as 1.1; 0 or a refusal.
    int scan(std::string_view fresh, const server_limits& limits);
    // Whether the memory budget holds the request in parser_ after one more read.
    bool budget_for_read(const server_limits& limits);
    bool refuse_request(int status, unsigned version);
    // Ends the parser's request, wiping what it held.
    void drop_parser();
    bool dispatch();
    bool call_operation(http_request& req, http_response& res);
    void answer_failure(http_request& req, http_response& res);

    conn_stream* stream_;
    std::string session_addr_;
    std::optional<parser_type> parser_;
    head_scan scan_;  // of the request in parser_
    bool framing_checked_ = false;
    bool started_ = false;  // the request line has begun (empty lines before it dropped)
    bool version_rewritten_ = false;
    ptrdiff_t header_fields_ = 0;  // fields of the header; those after it are trailer fields
    bool continue_sent_ = false;
    std::unique_ptr<http_request> req_;
    // The memory budget's share of the request in parser_ or req_.
    budget_lease lease_;
};

}  // namespace velmora::server
