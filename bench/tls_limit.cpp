// Timing program of the benchmark (not a test): how many requests per second mbed TLS's
// record layer can carry on one core when each request moves IN bytes to the server
// and OUT bytes back. A server and a client context talk through memory; only the
// server's side is timed (decrypting the request's records, encrypting the reply's),
// which is all the TLS work velmora_host does for a request on an open connection,
// counted in the thread's processor time.
//   tls_limit --cert FILE --key FILE [--pass-file FILE] --in BYTES --out BYTES
//             [--seconds S] SUITE...
// The key's password is the first line of --pass-file (bench/run's throw-away key).
// SUITE is an mbed TLS suite name (TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256). One line per
// suite: "SUITE requests/s MB/s", the MB/s counting IN plus OUT.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One direction of the memory transport.
struct pipe_buffer {
    std::vector<unsigned char> bytes;
    size_t read_at = 0;
};

struct link {
    pipe_buffer* out;
    pipe_buffer* in;
};

int send_to(void* ctx, const unsigned char* buf, size_t len) {
    auto* l = static_cast<link*>(ctx);
    l->out->bytes.insert(l->out->bytes.end(), buf, buf + len);
    return static_cast<int>(len);
}

int receive_from(void* ctx, unsigned char* buf, size_t len) {
    auto* l = static_cast<link*>(ctx);
    pipe_buffer& p = *l->in;
    size_t have = p.bytes.size() - p.read_at;
    if (have == 0) return MBEDTLS_ERR_SSL_WANT_READ;
    size_t n = std::min(have, len);
    std::memcpy(buf, p.bytes.data() + p.read_at, n);
    p.read_at += n;
    if (p.read_at == p.bytes.size()) {
        p.bytes.clear();
        p.read_at = 0;
    }
    return static_cast<int>(n);
}

[[noreturn]] void fail(const char* what, int rc) {
    char text[160] = {};
    mbedtls_strerror(rc, text, sizeof text);
    std::fprintf(stderr, "tls_limit: %s: %s (-0x%04x)\n", what, text, static_cast<unsigned>(-rc));
    std::exit(1);
}

struct options {
    const char* cert = nullptr;
    const char* key = nullptr;
    std::string pass;
    size_t in = 0;
    size_t out = 0;
    double seconds = 3;
    std::vector<std::string> suites;
};

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--cert" && has_value) {
            o.cert = argv[++i];
        } else if (a == "--key" && has_value) {
            o.key = argv[++i];
        } else if (a == "--pass-file" && has_value) {
            std::ifstream f(argv[++i]);
            if (!f || !std::getline(f, o.pass)) {
                std::fprintf(stderr, "tls_limit: cannot read %s\n", argv[i]);
                std::exit(2);
            }
        } else if (a == "--in" && has_value) {
            o.in = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--out" && has_value) {
            o.out = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--seconds" && has_value) {
            o.seconds = std::strtod(argv[++i], nullptr);
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "tls_limit: unknown option %s\n", a.c_str());
            std::exit(2);
        } else {
            o.suites.push_back(a);
        }
    }
    if (!o.cert || !o.key || o.in == 0 || o.out == 0 || o.suites.empty() || o.seconds <= 0) {
        std::fprintf(
            stderr,
            "usage: tls_limit --cert FILE --key FILE [--pass-file FILE] --in BYTES --out BYTES "
            "[--seconds S] SUITE...\n");
        std::exit(2);
    }
    return o;
}

struct side {
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    int suites[2] = {0, 0};
    side() {
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
    }
    ~side() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
    }
    side(const side&) = delete;
    side& operator=(const side&) = delete;
};

// Requests per second of one suite: server-side record work only.
double measure(const options& o, int suite_id, mbedtls_ctr_drbg_context& drbg,
               mbedtls_x509_crt& crt, mbedtls_pk_context& key) {
    side server;
    side client;
    for (side* s : {&server, &client}) {
        int rc = mbedtls_ssl_config_defaults(
            &s->conf, s == &server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
            MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
        if (rc != 0) fail("ssl_config_defaults", rc);
        mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_min_version(&s->conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                                     MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_authmode(&s->conf, MBEDTLS_SSL_VERIFY_NONE);
        s->suites[0] = suite_id;
        mbedtls_ssl_conf_ciphersuites(&s->conf, s->suites);
    }
    int rc = mbedtls_ssl_conf_own_cert(&server.conf, &crt, &key);
    if (rc != 0) fail("ssl_conf_own_cert", rc);
    for (side* s : {&server, &client}) {
        rc = mbedtls_ssl_setup(&s->ssl, &s->conf);
        if (rc != 0) fail("ssl_setup", rc);
    }
    pipe_buffer to_server;
    pipe_buffer to_client;
    link server_link{&to_client, &to_server};
    link client_link{&to_server, &to_client};
    mbedtls_ssl_set_bio(&server.ssl, &server_link, send_to, receive_from, nullptr);
    mbedtls_ssl_set_bio(&client.ssl, &client_link, send_to, receive_from, nullptr);

    bool server_done = false;
    bool client_done = false;
    for (int round = 0; round < 100 && !(server_done && client_done); ++round) {
        if (!client_done) {
            rc = mbedtls_ssl_handshake(&client.ssl);
            if (rc == 0)
                client_done = true;
            else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
                fail("client handshake", rc);
        }
        if (!server_done) {
            rc = mbedtls_ssl_handshake(&server.ssl);
            if (rc == 0)
                server_done = true;
            else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
                fail("server handshake", rc);
        }
    }
    if (!(server_done && client_done)) fail("handshake did not finish", 0);

    std::vector<unsigned char> request(o.in, 'A');
    std::vector<unsigned char> reply(o.out, 'B');
    std::vector<unsigned char> read_buf(16384);
    auto write_all = [](mbedtls_ssl_context& ssl, const std::vector<unsigned char>& data) {
        size_t done = 0;
        while (done < data.size()) {
            int n = mbedtls_ssl_write(&ssl, data.data() + done, data.size() - done);
            if (n < 0) fail("ssl_write", n);
            done += static_cast<size_t>(n);
        }
    };
    auto read_all = [&read_buf](mbedtls_ssl_context& ssl, size_t want) {
        size_t got = 0;
        while (got < want) {
            int n = mbedtls_ssl_read(&ssl, read_buf.data(), std::min(read_buf.size(), want - got));
            if (n <= 0) fail("ssl_read", n);
            got += static_cast<size_t>(n);
        }
    };

    // The thread's processor time, not the wall clock: on a busy machine the time the
    // thread waits for a core is no work of the record layer.
    auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    double server_time = 0;
    long requests = 0;
    using clock = std::chrono::steady_clock;
    auto wall_end = clock::now() + std::chrono::duration<double>(o.seconds);
    while (clock::now() < wall_end) {
        write_all(client.ssl, request);  // the client's records, not timed
        double t0 = cpu_now();
        read_all(server.ssl, o.in);
        write_all(server.ssl, reply);
        server_time += cpu_now() - t0;
        read_all(client.ssl, o.out);
        ++requests;
    }
    return static_cast<double>(requests) / server_time;
}

}  // namespace

int main(int argc, char** argv) {
    options o = parse(argc, argv);
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt crt;
    mbedtls_pk_context key;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&crt);
    mbedtls_pk_init(&key);
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc != 0) fail("ctr_drbg_seed", rc);
    if ((rc = mbedtls_x509_crt_parse_file(&crt, o.cert)) != 0) fail(o.cert, rc);
    if ((rc = mbedtls_pk_parse_keyfile(&key, o.key, o.pass.c_str())) != 0) fail(o.key, rc);
    mbedtls_platform_zeroize(o.pass.data(), o.pass.size());

    for (const std::string& name : o.suites) {
        int id = mbedtls_ssl_get_ciphersuite_id(name.c_str());
        if (id == 0) {
            std::fprintf(stderr, "tls_limit: mbed TLS has no suite %s\n", name.c_str());
            return 1;
        }
        double rps = measure(o, id, drbg, crt, key);
        std::printf("%s %.1f %.1f\n", name.c_str(), rps,
                    rps * static_cast<double>(o.in + o.out) / 1e6);
    }
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&crt);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return 0;
}
