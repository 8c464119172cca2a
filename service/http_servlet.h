// The servlet of every connection of the HTTPS API: answers GET and POST through the
// route table, the cross-origin pre-flight (OPTIONS) on any path, and unknown paths and
// unreadable URIs with HTTP 404. Every reply carries the four cross-origin headers that
// let any web page call the service. Other methods get the framework's default: no
// reply, connection closed.
#pragma once

#include "platform/server/servlet.h"
#include "platform/server/worker_pool.h"
#include "service/route_table.h"

namespace velmora {

using server::http_request;
using server::http_response;

class http_servlet : public server::servlet {
  public:
    // Over the accepted stream; `session_addr` is the session-store address (never
    // contacted, no handler uses sessions).
    http_servlet(server::conn_stream* stream, const char* session_addr);
    ~http_servlet() override;

    bool doGet(http_request& req, http_response& res) override;
    bool doPost(http_request& req, http_response& res) override;
    // Pre-flight: 200, empty text/plain body, the four headers; keeps a keep-alive
    // connection.
    bool doOptions(http_request& req, http_response& res) override;
    // 404 with not_found_reply; always answers false (the connection is closed).
    bool doUnknown(http_request& req, http_response& res) override;
    // A request that could not be read or served: its status (400, 408, 413, 431 or
    // 500, set by the caller) with the four headers and an empty body; answers false.
    bool doError(http_request& req, http_response& res) override;

    // Finds the request's route, once: the methods below and the operation serve the
    // request by it.
    void request_read(const http_request& req) override;
    // On the event thread: pre-flights, unknown paths and the quick routes.
    bool serve_on_event_thread(const http_request& req) const override;
    // The lane of the request's route (route_worker_lane); 0 for an unknown path.
    int worker_lane(const http_request& req) const override;

  private:
    bool serve_route(http_request& req, http_response& res, const char* function);

    // The route of the request read last (request_read), or null for an unknown path.
    const route* route_ = nullptr;
};

// Worker lanes of the routes: those of one handler lock share a lane, and so do the
// routes that hold device_list_lock without one; a route that waits for a program or
// a person runs on a thread of its own (worker_pool::k_waiting); lane 0 is any worker.
inline constexpr int k_crypto_lane = 1;
inline constexpr int k_skf_lane = 2;
inline constexpr int k_device_list_lane = 3;
int route_worker_lane(const route& entry);

// Sets the four cross-origin headers in their order.
void set_cors_headers(http_response& res);

// Serves a request by its row: checks the row's parameters in order (a failure has
// written the 400 reply and answers false, with no lock taken), runs a two-step
// route's first step, then takes the row's handler lock, records the row's locks for
// the thread and runs the handler (or the second step) under them, releasing the lock
// when it returns. What the checks or the handler throw ends only this connection:
// before the header was sent the client gets HTTP 500 with crypto_error_reply and the
// internal-error text; after it, the connection just closes. False in both cases.
// `path` names the route in the log line.
bool run_route_handler(const route& entry, std::string_view path, http_request& req,
                       http_response& res);

}  // namespace velmora
