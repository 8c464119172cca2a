// The TLS layer of one connection: an I/O hook over a conn_stream that runs mbed TLS
// with the shared tls_conf. It is installed on the first readable event of a connection
// and the handshake is run then, so a client that connects and stays silent never
// costs a handshake.
#pragma once

#include <mbedtls/ssl.h>

#include "platform/server/conn_stream.h"
#include "platform/server/tls_conf.h"

namespace velmora::server {

class tls_io : public stream_hook {
  public:
    // `conf` must outlive the hook. `server_side` and `non_block` follow the framework's
    // constructor; only blocking server use is supported.
    tls_io(const tls_conf& conf, bool server_side, bool non_block);
    ~tls_io() override;

    // Runs the handshake as far as the received bytes allow: true once it is done;
    // false on failure (logged) or, in event mode, while it waits for more bytes (the
    // stream's would_block() then tells so, and in_progress() is set).
    bool handshake();
    bool handshake_done() const { return handshake_done_; }

    bool open(conn_stream& stream) override;
    long read(void* buf, size_t len) override;
    long write(const void* buf, size_t len) override;
    bool has_pending() const override;

  private:
    const tls_conf& conf_;
    conn_stream* stream_ = nullptr;
    bool handshake_done_ = false;
    mbedtls_ssl_context ssl_;
};

}  // namespace velmora::server
