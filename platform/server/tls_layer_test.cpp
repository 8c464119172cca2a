// The TLS configuration and per-connection layer against openssl's own client: key
// files in the forms mbed TLS reads, no client certificate, the key-exchange groups, and
// session resumption following the cache switch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/server/conn_stream.h"
#include "platform/server/tls_conf.h"
#include "platform/server/tls_io.h"
#include "platform/server/tls_session_cache.h"
#include "testsupport/running_service.h"
#include "testsupport/test_support.h"

namespace velmora::server {
namespace {

using test::k_test_key_pass;
using test::test_tls_files;

TEST(TlsConf, LoadsTheCertificateAndTheKeyFormsItSupports) {
    const auto& dir = test_tls_files();
    test::temp_dir tmp;
    std::string out;
    // OpenSSL 3's default encrypted PKCS#8 (PBES2) is not readable by mbed TLS 2.28.
    ASSERT_EQ(test::run_command(
                  "openssl rsa -in " + (dir / "server.pem").string() +
                      " -passin pass:" + k_test_key_pass + " -out " + (tmp / "plain.pem").string() +
                      " && openssl pkcs8 -topk8 -in " + (tmp / "plain.pem").string() +
                      " -passout pass:" + k_test_key_pass + " -out " + (tmp / "pbes2.pem").string(),
                  out, true),
              0)
        << out;
    struct {
        const char* name;
        std::filesystem::path cert;
        std::filesystem::path key;
        const char* password;
        bool ok;
    } cases[] = {
        {"DER certificate, legacy encrypted key", dir / "server.cer", dir / "server.pem",
         k_test_key_pass, true},
        {"PEM certificate", dir / "server.crt.pem", dir / "server.pem", k_test_key_pass, true},
        {"wrong password", dir / "server.cer", dir / "server.pem", "wrong00", false},
        {"unencrypted key", dir / "server.cer", tmp / "plain.pem", "", true},
        {"PBES2 key", dir / "server.cer", tmp / "pbes2.pem", k_test_key_pass, false},
        {"missing key", dir / "server.cer", tmp / "none.pem", k_test_key_pass, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls_conf conf;
        ASSERT_TRUE(conf.add_cert(c.cert.c_str()));
        EXPECT_EQ(conf.set_key(c.key.c_str(), c.password), c.ok);
        EXPECT_EQ(conf.ready(), c.ok);
    }
    tls_conf conf;
    EXPECT_FALSE(conf.add_cert((tmp / "none.cer").c_str()));
    EXPECT_FALSE(conf.set_key((dir / "server.pem").c_str(), k_test_key_pass));  // no certificate
}

// Serves `connections` TLS connections on a loopback port: handshake, then read to the end.
class tls_acceptor {
  public:
    tls_acceptor(const tls_conf& conf, int connections) : conf_(conf) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                {
                    conn_stream stream(c, 5, "test");
                    std::unique_ptr<stream_hook> hook =
                        std::make_unique<tls_io>(conf_, true, false);
                    auto* io = static_cast<tls_io*>(hook.get());
                    if (stream.setup_hook(hook) && io->handshake()) {
                        char buf[256];
                        while (stream.read(buf, sizeof buf) > 0) {
                        }
                    }
                }
                ::close(c);
            }
        });
    }
    ~tls_acceptor() {
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    const tls_conf& conf_;
    int fd_;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(TlsIo, SessionsResumeOnlyWithTheCacheOn) {
    const auto& dir = test_tls_files();
    for (bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cache on" : "cache off");
        tls_conf conf;
        conf.set_authmode(tls_verify::none);
        conf.enable_cache(cache);
        ASSERT_TRUE(conf.add_cert((dir / "server.cer").c_str()));
        ASSERT_TRUE(conf.set_key((dir / "server.pem").c_str(), k_test_key_pass));
        tls_acceptor acceptor(conf, 2);
        test::temp_dir tmp;
        std::string client =
            "openssl s_client -connect 127.0.0.1:" + std::to_string(acceptor.port());
        std::string sess = (tmp / "s.pem").string();
        std::string out;
        ASSERT_EQ(test::run_command(client + " -sess_out " + sess + " </dev/null", out, true), 0)
            << out;
        EXPECT_NE(out.find("No client certificate CA names sent"), std::string::npos) << out;
        EXPECT_NE(out.find("New, TLSv1.2"), std::string::npos) << out;
        ASSERT_EQ(test::run_command(client + " -sess_in " + sess + " </dev/null", out, true), 0)
            << out;
        EXPECT_EQ(out.find("Reused, TLSv1.2") != std::string::npos, cache) << out;
    }
}

// Key exchange only on X25519, P-256 and P-384, whatever else a client offers; the
// security level 0 lets openssl offer the weak curves at all. A client that offers none
// of them is refused with a handshake_failure alert in answer to its hello, not with a
// ServerHello for a key exchange it cannot make.
TEST(TlsConf, KeyExchangeOnlyOnTheStrongGroups) {
    const auto& dir = test_tls_files();
    struct {
        const char* group;
        const char* temp_key;  // what s_client prints for the server's key; null: refused
    } cases[] = {
        {"X25519", "Server Temp Key: X25519"},
        {"P-256", "Server Temp Key: ECDH, prime256v1"},
        {"P-384", "Server Temp Key: ECDH, secp384r1"},
        {"P-192", nullptr},
        {"P-224", nullptr},
        {"P-521", nullptr},
    };
    tls_conf conf;
    ASSERT_TRUE(conf.add_cert((dir / "server.cer").c_str()));
    ASSERT_TRUE(conf.set_key((dir / "server.pem").c_str(), k_test_key_pass));
    tls_acceptor acceptor(conf, static_cast<int>(std::size(cases)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        std::string out;
        int rc = test::run_command(
            "openssl s_client -connect 127.0.0.1:" + std::to_string(acceptor.port()) +
                " -tls1_2 -msg -groups " + c.group + " -cipher 'DEFAULT:@SECLEVEL=0' </dev/null",
            out, true);
        if (c.temp_key) {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_NE(out.find(c.temp_key), std::string::npos) << out;
        } else {
            EXPECT_NE(rc, 0) << out;
            EXPECT_EQ(out.find("Server Temp Key"), std::string::npos) << out;
            EXPECT_EQ(out.find("ServerHello"), std::string::npos) << out;
            EXPECT_NE(out.find("Alert [length 0002], fatal handshake_failure"), std::string::npos)
                << out;
        }
    }
}

// A session as a handshake leaves it, with `tag` in its id and master secret.
mbedtls_ssl_session session_with(unsigned char tag) {
    mbedtls_ssl_session s;
    mbedtls_ssl_session_init(&s);
    s.ciphersuite = MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256;
    s.id_len = 32;
    std::memset(s.id, tag, s.id_len);
    std::memset(s.master, tag ^ 0x5A, sizeof s.master);
    return s;
}

bool resumes(tls_session_cache& cache, unsigned char tag) {
    mbedtls_ssl_session asked;
    mbedtls_ssl_session_init(&asked);
    asked.id_len = 32;
    std::memset(asked.id, tag, asked.id_len);
    bool found = tls_session_cache::get(&cache, &asked) == 0;
    if (found) {
        EXPECT_EQ(asked.ciphersuite, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256);
        EXPECT_EQ(asked.master[0], tag ^ 0x5A);
    }
    mbedtls_ssl_session_free(&asked);
    return found;
}

// Many clients at once each keep their session (the cache holds far more than the
// few dozen sessions a handful of browsers make), the oldest gives way when it is
// full, and an entry past its lifetime is not resumed.
TEST(TlsSessionCache, HoldsManyClientsAndDropsTheOldestAndTheExpired) {
    tls_session_cache big(k_session_cache_entries, std::chrono::hours(24));
    for (int i = 0; i < 250; ++i) {
        auto s = session_with(static_cast<unsigned char>(i));
        ASSERT_EQ(tls_session_cache::set(&big, &s), 0);
    }
    EXPECT_TRUE(resumes(big, 0));
    EXPECT_TRUE(resumes(big, 249));
    EXPECT_FALSE(resumes(big, 250));
    EXPECT_EQ(big.size(), 250u);

    tls_session_cache small(3, std::chrono::hours(1));
    for (unsigned char tag : std::initializer_list<unsigned char>{1, 2, 3, 2, 4}) {
        auto s = session_with(tag);
        ASSERT_EQ(tls_session_cache::set(&small, &s), 0);
    }
    EXPECT_EQ(small.size(), 3u);
    EXPECT_FALSE(resumes(small, 1));  // the oldest
    for (unsigned char tag : std::initializer_list<unsigned char>{2, 3, 4})
        EXPECT_TRUE(resumes(small, tag)) << int(tag);

    tls_session_cache brief(10, std::chrono::seconds(0));
    auto s = session_with(7);
    ASSERT_EQ(tls_session_cache::set(&brief, &s), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(resumes(brief, 7));
    EXPECT_EQ(brief.size(), 0u);
}

// Whether `needle` lies in the stack just below the caller's frame, as the calls it made
// before left it (their frames were there).
__attribute__((noinline)) bool left_on_stack(const unsigned char* needle, size_t size) {
    unsigned char area[16384];
    asm volatile("" : : "r"(area) : "memory");  // read as it is, not as the compiler thinks
    return std::search(area, area + sizeof area, needle, needle + size) != area + sizeof area;
}

// A resumed session goes to the handshake with its master secret, and the lookup's own
// copy of it is gone from the stack.
TEST(TlsSessionCache, AResumedSessionLeavesNoMasterSecretOnTheStack) {
    tls_session_cache cache(4, std::chrono::hours(1));
    auto stored = session_with(0x21);
    unsigned char master[sizeof stored.master];
    for (size_t i = 0; i < sizeof master; ++i) master[i] = static_cast<unsigned char>(i * 37 + 11);
    std::memcpy(stored.master, master, sizeof master);
    ASSERT_EQ(tls_session_cache::set(&cache, &stored), 0);
    mbedtls_ssl_session_free(&stored);

    mbedtls_ssl_session asked;
    mbedtls_ssl_session_init(&asked);
    asked.id_len = 32;
    std::memset(asked.id, 0x21, asked.id_len);
    const bool found = tls_session_cache::get(&cache, &asked) == 0;
    const bool left = left_on_stack(master, sizeof master);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::memcmp(asked.master, master, sizeof master), 0);
    EXPECT_FALSE(left);
    mbedtls_ssl_session_free(&asked);
}

}  // namespace
}  // namespace velmora::server
