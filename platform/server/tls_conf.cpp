// mbed TLS server configuration. Seeding happens once per configuration; every handshake
// then draws from the shared CTR-DRBG, whose own mutex makes that safe across threads.
#include "platform/server/tls_conf.h"

#include <mbedtls/error.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/server/server_log.h"

namespace velmora::server {
namespace {

// Forward-secret AEAD suites only: ECDHE with AES-GCM or ChaCha20-Poly1305, which every
// browser speaks. No static-RSA key exchange (no forward secrecy) and no CBC-SHA1.
// In the server's order of preference: AES-GCM first. mbed TLS's ChaCha20-Poly1305
// encrypts a large record 1.2 to 2 times as fast as its AES-GCM (whose GHASH takes one
// block at a time), but small records, which are most of what the service writes,
// cost more with it: 16 pipelined small replies per connection ran 25 to 35% slower
// with ChaCha20 first, while 60 KB bodies stayed within a tenth of the ChaCha figure
// with AES-GCM.
const int k_ciphersuites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    0,
};

// The groups browsers offer, none weaker than 128-bit security: without a list mbed TLS
// takes any curve it is built with, secp192r1 and secp224r1 among them.
const mbedtls_ecp_group_id k_groups[] = {
    MBEDTLS_ECP_DP_CURVE25519,
    MBEDTLS_ECP_DP_SECP256R1,
    MBEDTLS_ECP_DP_SECP384R1,
    MBEDTLS_ECP_DP_NONE,
};

std::string tls_error_text(int code) {
    char buf[160] = {};
    mbedtls_strerror(code, buf, sizeof buf);
    return buf;
}

}  // namespace

struct tls_conf::rsa_copies {
    explicit rsa_copies(const mbedtls_rsa_context& key, mbedtls_ctr_drbg_context& shared_drbg)
        : drbg(shared_drbg) {
        unsigned n = std::max(4u, 2 * std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            auto copy = std::make_unique<mbedtls_rsa_context>();
            mbedtls_rsa_init(copy.get(), MBEDTLS_RSA_PKCS_V15, 0);
            if (mbedtls_rsa_copy(copy.get(), &key) != 0) {
                mbedtls_rsa_free(copy.get());
                break;
            }
            copies.push_back(std::move(copy));
        }
    }
    ~rsa_copies() {
        for (auto& c : copies) mbedtls_rsa_free(c.get());
    }
    mbedtls_rsa_context* next() {
        return copies[turn.fetch_add(1, std::memory_order_relaxed) % copies.size()].get();
    }

    static int sign(void* self, int (*f_rng)(void*, unsigned char*, size_t), void* p_rng, int mode,
                    mbedtls_md_type_t md_alg, unsigned int hashlen, const unsigned char* hash,
                    unsigned char* sig) {
        return mbedtls_rsa_pkcs1_sign(static_cast<rsa_copies*>(self)->next(), f_rng, p_rng, mode,
                                      md_alg, hashlen, hash, sig);
    }
    // Only for RSA key exchange, which the suites above leave out; blinded with the
    // configuration's generator like any private-key operation.
    static int decrypt(void* self, int mode, size_t* olen, const unsigned char* input,
                       unsigned char* output, size_t output_max_len) {
        auto* me = static_cast<rsa_copies*>(self);
        return mbedtls_rsa_pkcs1_decrypt(me->next(), mbedtls_ctr_drbg_random, &me->drbg, mode, olen,
                                         input, output, output_max_len);
    }
    static size_t key_len(void* self) {
        return mbedtls_rsa_get_len(static_cast<rsa_copies*>(self)->copies.front().get());
    }

    mbedtls_ctr_drbg_context& drbg;
    std::vector<std::unique_ptr<mbedtls_rsa_context>> copies;
    std::atomic<unsigned> turn{0};
};

tls_conf::tls_conf(bool server_side) : cache_(k_session_cache_entries, std::chrono::hours(24)) {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    mbedtls_pk_init(&signing_key_);

    static const unsigned char personal[] = "velmora tls server";
    int rc = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, personal,
                                   sizeof personal - 1);
    if (rc != 0) {
        SERVER_LOG_ERROR("ctr_drbg_seed failed: %s", tls_error_text(rc).c_str());
        return;
    }
    rc = mbedtls_ssl_config_defaults(&conf_,
                                     server_side ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                     MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        SERVER_LOG_ERROR("ssl_config_defaults failed: %s", tls_error_text(rc).c_str());
        return;
    }
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    // TLS 1.2 is the newest mbed TLS 2.28 offers; nothing older.
    mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_ciphersuites(&conf_, k_ciphersuites);
    mbedtls_ssl_conf_curves(&conf_, k_groups);
    seeded_ = true;
}

tls_conf::~tls_conf() {
    mbedtls_pk_free(&signing_key_);
    rsa_copies_.reset();
    mbedtls_pk_free(&key_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

bool tls_conf::add_cert(const char* path) {
    if (!seeded_ || !path) return false;
    // mbedtls_x509_crt_parse_file takes DER as well as PEM.
    int rc = mbedtls_x509_crt_parse_file(&cert_, path);
    if (rc != 0) {
        last_file_error_ = rc == MBEDTLS_ERR_PK_FILE_IO_ERROR ? tls_file_error::unreadable
                                                              : tls_file_error::damaged;
        SERVER_LOG_ERROR("load certificate %s failed: %s", path, tls_error_text(rc).c_str());
        return false;
    }
    have_cert_ = true;
    last_file_error_ = tls_file_error::none;
    return true;
}

bool tls_conf::set_key(const char* path, const char* password) {
    if (!seeded_ || !path || !have_cert_) return false;
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    int rc = mbedtls_pk_parse_keyfile(&key, path, password ? password : "");
    if (rc == MBEDTLS_ERR_PK_FILE_IO_ERROR) {
        last_file_error_ = tls_file_error::unreadable;
    } else if (rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH || rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
        last_file_error_ = tls_file_error::wrong_password;
    } else if (rc != 0) {
        last_file_error_ = tls_file_error::damaged;
    } else if ((rc = mbedtls_pk_check_pair(&cert_.pk, &key)) != 0) {
        last_file_error_ = tls_file_error::key_mismatch;
    }
    if (rc == 0) {
        mbedtls_pk_free(&signing_key_);
        mbedtls_pk_init(&signing_key_);
        rsa_copies_.reset();
        mbedtls_pk_free(&key_);
        key_ = key;  // the context moves; `key` is not freed below
        mbedtls_pk_context* own = &key_;
        if (mbedtls_pk_get_type(&key_) == MBEDTLS_PK_RSA) {
            rsa_copies_ = std::make_unique<rsa_copies>(*mbedtls_pk_rsa(key_), drbg_);
            if (!rsa_copies_->copies.empty() &&
                mbedtls_pk_setup_rsa_alt(&signing_key_, rsa_copies_.get(), rsa_copies::decrypt,
                                         rsa_copies::sign, rsa_copies::key_len) == 0)
                own = &signing_key_;
        }
        rc = mbedtls_ssl_conf_own_cert(&conf_, &cert_, own);
        if (rc == 0) {
            ready_ = true;
            last_file_error_ = tls_file_error::none;
            return true;
        }
        last_file_error_ = tls_file_error::damaged;
        SERVER_LOG_ERROR("ssl_conf_own_cert failed: %s", tls_error_text(rc).c_str());
        return false;
    }
    mbedtls_pk_free(&key);
    SERVER_LOG_ERROR("load private key %s failed: %s", path, tls_error_text(rc).c_str());
    return false;
}

void tls_conf::set_authmode(tls_verify mode) {
    int m = mode == tls_verify::none       ? MBEDTLS_SSL_VERIFY_NONE
            : mode == tls_verify::optional ? MBEDTLS_SSL_VERIFY_OPTIONAL
                                           : MBEDTLS_SSL_VERIFY_REQUIRED;
    mbedtls_ssl_conf_authmode(&conf_, m);
}

void tls_conf::enable_cache(bool on) {
    if (on)
        mbedtls_ssl_conf_session_cache(&conf_, &cache_, tls_session_cache::get,
                                       tls_session_cache::set);
    else
        mbedtls_ssl_conf_session_cache(&conf_, nullptr, nullptr, nullptr);
}

int tls_conf::setup(mbedtls_ssl_context& ssl) const {
    if (!seeded_) return MBEDTLS_ERR_SSL_BAD_CONFIG;
    return mbedtls_ssl_setup(&ssl, &conf_);
}

}  // namespace velmora::server
