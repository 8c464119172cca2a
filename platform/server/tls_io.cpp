// mbed TLS over the connection's socket. The BIO callbacks use the stream's raw socket
// I/O. Standalone it waits at most the read time-out, and a time-out surfaces as a
// receive error. In event mode a read without data gives WANT_READ, which ends the
// call with k_would_block: the handshake or the record goes on at the next readable
// event, and a peer that trickles or stalls holds no worker.
#include "platform/server/tls_io.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl_internal.h>

#include "platform/server/server_log.h"

namespace velmora::server {
namespace {

int bio_send(void* ctx, const unsigned char* buf, size_t len) {
    long n = static_cast<conn_stream*>(ctx)->sock_write(buf, len);
    return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(n);
}

int bio_recv(void* ctx, unsigned char* buf, size_t len) {
    long n = static_cast<conn_stream*>(ctx)->sock_read(buf, len);
    if (n == k_would_block) return MBEDTLS_ERR_SSL_WANT_READ;
    if (n < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
    if (n == 0) return MBEDTLS_ERR_NET_CONN_RESET;
    return static_cast<int>(n);
}

// Whether the groups the client offers (those mbed TLS knows) meet the server's list.
// mbed TLS chooses its suite before it looks for a common group, and finds none only
// after its ServerHello has gone out; an ECDHE handshake without one cannot succeed.
bool offers_common_group(const mbedtls_ssl_context& ssl) {
    const mbedtls_ecp_curve_info* const* offered = ssl.handshake->curves;
    if (!offered || !ssl.conf->curve_list) return true;  // mbed TLS decides alone
    for (; *offered; ++offered)
        for (const mbedtls_ecp_group_id* own = ssl.conf->curve_list; *own != MBEDTLS_ECP_DP_NONE;
             ++own)
            if ((*offered)->grp_id == *own) return true;
    return false;
}

}  // namespace

tls_io::tls_io(const tls_conf& conf, bool, bool) : conf_(conf) { mbedtls_ssl_init(&ssl_); }

tls_io::~tls_io() {
    if (handshake_done_ && stream_) mbedtls_ssl_close_notify(&ssl_);
    mbedtls_ssl_free(&ssl_);
}

bool tls_io::open(conn_stream& stream) {
    if (stream_) return false;
    if (conf_.setup(ssl_) != 0) return false;
    stream_ = &stream;
    mbedtls_ssl_set_bio(&ssl_, stream_, bio_send, bio_recv, nullptr);
    return true;
}

bool tls_io::handshake() {
    if (!stream_) return false;
    if (handshake_done_) return true;
    for (;;) {
        // Step by step, as mbedtls_ssl_handshake does, so that the ClientHello can be
        // judged before the ServerHello answers it.
        int rc = 0;
        while (rc == 0 && ssl_.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
            if (ssl_.state == MBEDTLS_SSL_SERVER_HELLO && !offers_common_group(ssl_)) {
                mbedtls_ssl_send_alert_message(&ssl_, MBEDTLS_SSL_ALERT_LEVEL_FATAL,
                                               MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE);
                SERVER_LOG_WARN("handshake with %s failed: no group in common",
                                stream_->peer().c_str());
                return false;
            }
            rc = mbedtls_ssl_handshake_step(&ssl_);
        }
        if (rc == 0) {
            handshake_done_ = true;
            stream_->set_in_progress(false);
            return true;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (stream_->would_block()) {
                stream_->set_in_progress(true);
                return false;
            }
            continue;
        }
        char text[160] = {};
        mbedtls_strerror(rc, text, sizeof text);
        SERVER_LOG_WARN("handshake with %s failed: -0x%04X %s", stream_->peer().c_str(),
                        static_cast<unsigned>(-rc), text);
        return false;
    }
}

long tls_io::read(void* buf, size_t len) {
    if (!handshake_done_ && !handshake()) return stream_->would_block() ? k_would_block : -1;
    for (;;) {
        int rc = mbedtls_ssl_read(&ssl_, static_cast<unsigned char*>(buf), len);
        if (rc >= 0) return rc;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (stream_->would_block()) return k_would_block;
            continue;
        }
        if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_NET_CONN_RESET) return 0;
        return -1;
    }
}

long tls_io::write(const void* buf, size_t len) {
    if (!handshake_done_ && !handshake()) return -1;
    if (len > 0 && stream_->failed()) return -1;
    for (;;) {
        int rc = mbedtls_ssl_write(&ssl_, static_cast<const unsigned char*>(buf), len);
        if (rc >= 0) return rc;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        return -1;
    }
}

bool tls_io::has_pending() const {
    return handshake_done_ &&
           (mbedtls_ssl_get_bytes_avail(&ssl_) > 0 || mbedtls_ssl_check_pending(&ssl_) != 0);
}

}  // namespace velmora::server
