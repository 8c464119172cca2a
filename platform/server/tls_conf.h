// The TLS configuration that every connection of the server shares: certificate,
// private key, client verification mode and session cache, over mbed TLS. The random
// generator (mbed TLS is built with MBEDTLS_THREADING_C) and the session cache carry
// their own mutexes, so one configuration serves all worker threads at once once it
// is set up; it must not be changed while connections use it.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <memory>

#include "platform/server/tls_session_cache.h"

namespace velmora::server {

enum class tls_verify { none, optional, required };

// Why the last add_cert or set_key failed, so that a start that cannot serve names
// its cause rather than one text for all.
enum class tls_file_error {
    none,
    unreadable,      // the file could not be opened or read
    wrong_password,  // an encrypted key that the password (or no password) does not open
    damaged,         // read, but not a certificate or key of a form mbed TLS takes
    key_mismatch,    // the key opens but is not the certificate's
};

// Sessions kept for resumption: enough for every client of a busy machine (each
// browser opens several connections), a few megabytes at most.
inline constexpr size_t k_session_cache_entries = 10000;

class tls_conf {
  public:
    // A server-side configuration with a seeded random generator, no certificate yet.
    explicit tls_conf(bool server_side = true);
    ~tls_conf();
    tls_conf(const tls_conf&) = delete;
    tls_conf& operator=(const tls_conf&) = delete;

    // Loads a certificate file, DER or PEM (a PEM file may hold the chain). True on
    // success; on failure the configuration is unchanged and the error is logged.
    bool add_cert(const char* path);
    // Loads the private key of the certificate; `password` decrypts a legacy encrypted
    // PEM key ("Proc-Type: 4,ENCRYPTED") or an encrypted PKCS#8 key in the forms mbed TLS
    // 2.28 reads (not PBES2). True when the key loads and matches the certificate.
    bool set_key(const char* path, const char* password);
    // Why the last add_cert or set_key call failed; none after a success.
    tls_file_error last_file_error() const { return last_file_error_; }
    // Whether the peer is asked for a certificate; the service uses none.
    void set_authmode(tls_verify mode);
    // Session cache for resumption by session id: on or off. It holds the sessions of
    // k_session_cache_entries clients (the oldest gives way), each for a day.
    void enable_cache(bool on);

    // Whether a certificate and key are loaded (handshakes can succeed).
    bool ready() const { return ready_; }
    // Binds a fresh SSL context to this configuration; 0 or an mbed TLS error.
    int setup(mbedtls_ssl_context& ssl) const;

  private:
    bool seeded_ = false;
    bool ready_ = false;
    bool have_cert_ = false;
    tls_file_error last_file_error_ = tls_file_error::none;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_ssl_config conf_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
    // An RSA key signs through copies of itself, one taken per handshake in turn:
    // mbed TLS holds a context's mutex for the whole private-key operation, so with
    // one copy every handshake of the server would wait for the one before it.
    struct rsa_copies;
    std::unique_ptr<rsa_copies> rsa_copies_;
    mbedtls_pk_context signing_key_;
    tls_session_cache cache_;
};

}  // namespace velmora::server
