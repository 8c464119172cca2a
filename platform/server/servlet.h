// The HTTP servlet base: reads one request from a connection, picks the operation by
// the method (compared without regard to case) and reports whether the connection may
// stay open. Subclasses override the operations they serve; the defaults for PUT,
// DELETE, HEAD, CONNECT, PURGE, PROPFIND and other methods write an error line, send
// nothing and close the connection.
#pragma once

#include <string>

#include "platform/server/conn_stream.h"
#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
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
    // both the request and the response are keep-alive. A header that cannot be read is
    // passed to doError on the first request of the connection; later, the connection
    // just ends.
    bool serve_one(const server_limits& limits);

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
    // A request that could not be read.
    virtual bool doError(http_request&, http_response&);

    conn_stream* stream() const { return stream_; }

  private:
    bool refuse(http_request& req, const char* method);

    conn_stream* stream_;
    std::string session_addr_;
    unsigned long served_ = 0;
    std::unique_ptr<http_request> req_;
};

}  // namespace velmora::server
