// velmora_host end to end, through independent TLS peers: curl, openssl s_client, an
// OpenSSL client holding many connections, and headless Chromium calling the service
// from a page of another origin.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "testsupport/browser_page.h"
#include "testsupport/running_service.h"
#include "testsupport/test_support.h"

namespace velmora::test {
namespace {

constexpr const char* k_not_found = R"({"status": 404, "message":"Unknown request method"})";

std::string options_request(const std::string& path) {
    return "OPTIONS " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class HostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Idle connections of the 200-connection test must outlive setting up all 200,
        // which under the sanitizers on a busy machine takes longer than the 30 s.
        service_options options;
        options.read_timeout = 120;
        svc_ = new running_service(options);
    }
    static void TearDownTestSuite() {
        delete svc_;
        svc_ = nullptr;
    }
    static running_service* svc_;
};
running_service* HostTest::svc_ = nullptr;

TEST_F(HostTest, OptionsOnAnyPathAnswersThePreflight) {
    for (const char* path : {"/any", "/skf/enumdev", "/", "/no/such/route?x=1"}) {
        SCOPED_TRACE(path);
        std::string out;
        ASSERT_EQ(svc_->curl("-i -X OPTIONS " + shell_quote(svc_->url(path)), out), 0);
        EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_NE(out.find("\r\nContent-Length: 0\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\r\nAccess-Control-Allow-Origin: *\r\n"
                           "Access-Control-Allow-Credentials: 1\r\n"
                           "Access-Control-Allow-Methods: GET, POST, OPTION\r\n"
                           "Access-Control-Allow-Headers: authorization\r\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "");
    }
}

TEST_F(HostTest, UnknownPathAnswers404AndCloses) {
    for (const char* method : {"GET", "POST", "get"}) {
        SCOPED_TRACE(method);
        std::string out;
        ASSERT_EQ(svc_->curl("-i -X " + std::string(method) + " " + svc_->url("/no/such"), out), 0);
        EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 404 Not Found");
        EXPECT_NE(out.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
        EXPECT_NE(out.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
        EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), k_not_found);
    }
    // Two requests in one curl run: the 404 closes the connection, so each gets its own.
    std::string out;
    ASSERT_EQ(svc_->curl("-o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " +
                             svc_->url("/a") + " " + svc_->url("/b"),
                         out),
              0);
    EXPECT_EQ(out, "404 1\n404 1\n");
}

TEST_F(HostTest, BrokenEscapesAndOddPathsAreUnknown) {
    for (const char* path : {"/a%zz", "/util/b64encode?x=%4", "/skf/enumdev/", "/a%"}) {
        SCOPED_TRACE(path);
        std::string out;
        ASSERT_EQ(svc_->curl(shell_quote(svc_->url(path)), out), 0);
        EXPECT_EQ(out, k_not_found);
    }
}

TEST_F(HostTest, RoutesMatchTheLowerCasedPathWithoutTheQuery) {
    const std::string expected = R"({"status": 200, "message":"success", "data": "YWJj"})";
    for (const char* args : {"'/util/b64encode?data=abc'", "'/UTIL/B64Encode?data=abc'",
                             "-d data=abc '/util/b64encode'", "-d dAtA=abc '/Util/b64encode'"}) {
        SCOPED_TRACE(args);
        std::string a(args);
        size_t quote = a.find('\'');
        std::string out;
        ASSERT_EQ(svc_->curl("-i " + a.substr(0, quote) +
                                 shell_quote(svc_->url(a.substr(quote + 1, a.size() - quote - 2))),
                             out),
                  0);
        EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_NE(out.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
        EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), expected);
    }
    // A success keeps the connection, an error reply (here a 400) closes it.
    std::string out;
    std::string ok = svc_->url("/util/b64encode?data=abc");
    std::string bad = svc_->url("/util/b64encode");
    ASSERT_EQ(
        svc_->curl("-o /dev/null -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' " +
                       shell_quote(ok) + " " + shell_quote(ok) + " " + shell_quote(bad) + " " +
                       shell_quote(ok),
                   out),
        0);
    EXPECT_EQ(out, "1 0 0 1 ");
}

TEST_F(HostTest, KeepAliveConnectionIsReused) {
    std::string out;
    std::string u = svc_->url("/x");
    ASSERT_EQ(
        svc_->curl("-X OPTIONS -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " +
                       u + " " + u,
                   out),
        0);
    EXPECT_EQ(out, "200 1\n200 0\n");
}

TEST_F(HostTest, PlainHttpAndOtherMethodsGetNoAnswer) {
    std::string out;
    // curl exit 52: the server closed without a reply.
    EXPECT_EQ(
        run_command("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(svc_->port()) + "/x",
                    out),
        52);
    EXPECT_EQ(out, "");
    for (const char* method : {"PUT", "DELETE", "HEAD", "PROPFIND", "BREW"}) {
        SCOPED_TRACE(method);
        std::string args =
            std::string(method) == "HEAD" ? "-I " : "-X " + std::string(method) + " ";
        EXPECT_EQ(svc_->curl(args + svc_->url("/x"), out), 52);
        EXPECT_EQ(out, "");
    }
}

TEST_F(HostTest, NoClientCertificateIsRequestedAndSessionsResume) {
    temp_dir dir;
    std::string sess = (dir / "session.pem").string();
    std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(svc_->port()) +
                          " -servername localhost";
    std::string out;
    ASSERT_EQ(run_command(connect + " -sess_out " + shell_quote(sess) + " </dev/null", out, true),
              0)
        << out;
    EXPECT_NE(out.find("No client certificate CA names sent"), std::string::npos) << out;
    EXPECT_NE(out.find("New, TLSv1.2"), std::string::npos) << out;
    ASSERT_EQ(run_command(connect + " -sess_in " + shell_quote(sess) + " </dev/null", out, true), 0)
        << out;
    EXPECT_NE(out.find("Reused, TLSv1.2"), std::string::npos) << out;
}

TEST_F(HostTest, LogShowsTheDecodedPathAndNeverTheQuery) {
    std::string out;
    ASSERT_EQ(svc_->curl(shell_quote(svc_->url("/Probe%2541/x?pin=98765432&data=%41")), out), 0);
    std::string log;
    // The line is written once the request has been served; a busy machine may take a
    // while.
    test::wait_until([&] { return (log = svc_->log_text()).find("Probe") != std::string::npos; });
    EXPECT_NE(log.find("http_servlet::doGet: /Probe%41/x\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("98765432"), std::string::npos);
    EXPECT_NE(log.find("load cert ok, crt: server.cer, key: server.pem"), std::string::npos) << log;
}

TEST_F(HostTest, SecondStartExitsAtOnceAndTheFirstKeepsServing) {
    // The second process returns SetForegroundWindow's TRUE.
    EXPECT_EQ(svc_->start_second(std::chrono::seconds(10)), 1);
    std::string out;
    ASSERT_EQ(svc_->curl("-X OPTIONS -o /dev/null -w '%{http_code}' " + svc_->url("/x"), out), 0);
    EXPECT_EQ(out, "200");
}

TEST_F(HostTest, Holds200ConnectionsWithoutLosingAReply) {
    constexpr int k_connections = 200;
    std::vector<std::unique_ptr<tls_client>> clients;
    for (int i = 0; i < k_connections; ++i) {
        auto c = std::make_unique<tls_client>(svc_->port());
        ASSERT_TRUE(c->ok()) << "connection " << i;
        ASSERT_TRUE(c->send(options_request("/first")));
        ASSERT_NE(c->read_reply().find("HTTP/1.1 200 OK"), std::string::npos) << "connection " << i;
        clients.push_back(std::move(c));
    }
    // All 200 are open and idle; each asks again at once, more than there are workers.
    for (auto& c : clients) ASSERT_TRUE(c->send(options_request("/second")));
    std::atomic<int> good{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            for (int i = t; i < k_connections; i += 8)
                if (clients[i]->read_reply().find("HTTP/1.1 200 OK") == 0) ++good;
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(good.load(), k_connections);

    // And from many threads at once, each with its own new connections.
    std::atomic<int> fresh{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 20; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                tls_client c(svc_->port());
                if (c.ok() && c.send(options_request("/p")) &&
                    c.read_reply().find("HTTP/1.1 200 OK") == 0)
                    ++fresh;
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(fresh.load(), 200);
}

TEST_F(HostTest, SilentConnectionsAfterTheHandshakeHoldNoWorker) {
    // More connections than workers, each with its handshake done and no request.
    std::vector<std::unique_ptr<tls_client>> silent;
    for (int i = 0; i < 60; ++i) {
        silent.push_back(std::make_unique<tls_client>(svc_->port()));
        ASSERT_TRUE(silent.back()->ok());
    }
    std::string out;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(svc_->curl("-X OPTIONS -o /dev/null -w '%{http_code}' " + svc_->url("/x"), out), 0);
    EXPECT_EQ(out, "200");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // And each of them is still served when it finally asks.
    for (auto& c : silent) {
        ASSERT_TRUE(c->send(options_request("/late")));
        EXPECT_EQ(c->read_reply().find("HTTP/1.1 200 OK"), 0u);
    }
}

TEST_F(HostTest, BrowserPageOfAnotherOriginCallsTheService) {
    if (!test::chromium_available()) GTEST_SKIP() << "chromium is not installed";
    const std::string service = "https://127.0.0.1:" + std::to_string(svc_->port());
    const std::string page = R"(<!doctype html><html><body><script>
(async () => {
  const out = {};
  try {
    let r = await fetch(')" + service +
                             R"(/util/b64encode', {method: 'POST', body: 'data=abc',
        headers: {'Content-Type': 'application/x-www-form-urlencoded'}});
    out.simple = {status: r.status, json: await r.json()};
    r = await fetch(')" + service +
                             R"(/util/b64encode?data=abcd', {method: 'POST',
        headers: {'Authorization': 'Basic dXNlcjpwdw=='}});
    out.preflighted = {status: r.status, json: await r.json()};
    r = await fetch(')" + service +
                             R"(/no/route', {method: 'POST', body: 'x'});
    out.unknown = {status: r.status, json: await r.json()};
  } catch (e) { out.error = String(e); }
  await fetch('/result', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>)";
    const std::string report = test::run_page_in_chromium(page, std::chrono::seconds(90));

    ASSERT_FALSE(report.empty()) << "the page sent no report";
    // Chromium's JSON.stringify of the parsed replies.
    EXPECT_NE(
        report.find(
            R"("simple":{"status":200,"json":{"status":200,"message":"success","data":"YWJj"}})"),
        std::string::npos)
        << report;
    EXPECT_NE(
        report.find(
            R"("preflighted":{"status":200,"json":{"status":200,"message":"success","data":"YWJjZA=="}})"),
        std::string::npos)
        << report;
    EXPECT_NE(
        report.find(
            R"("unknown":{"status":404,"json":{"status":404,"message":"Unknown request method"}})"),
        std::string::npos)
        << report;
    EXPECT_EQ(report.find("error"), std::string::npos) << report;
}

TEST(HostLifecycle, SigtermEndsTheServiceWithExitCode0) {
    running_service svc;
    std::string out;
    ASSERT_EQ(svc.curl("-X OPTIONS -o /dev/null -w '%{http_code}' " + svc.url("/x"), out), 0);
    EXPECT_EQ(out, "200");
    EXPECT_EQ(svc.stop(), 0);
}

// Where in a process's writable memory `needle` lies, as "start-end name" of each
// mapping that holds it (the test starts the service, so it may read its memory).
std::vector<std::string> memory_holding(pid_t pid, const std::string& needle) {
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return {"/proc/<pid>/mem cannot be read"};
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w') continue;
        // Regions past a gigabyte are reserved, not written: the sanitizers' shadow
        // memory is terabytes, and no heap of this service is that large.
        if (end - start > (1ul << 30)) continue;
        // In pieces that overlap by the needle's length, so that none is missed at an edge.
        constexpr unsigned long k_piece = 1ul << 20;
        std::string bytes;
        for (unsigned long at = start; at < end;) {
            const unsigned long size = std::min(k_piece + needle.size(), end - at);
            bytes.assign(size, '\0');
            const ssize_t n = ::pread(mem, bytes.data(), size, static_cast<off_t>(at));
            if (n <= 0) break;
            bytes.resize(static_cast<size_t>(n));
            if (bytes.find(needle) != std::string::npos) {
                found.push_back(line);
                break;
            }
            at += k_piece;
        }
    }
    ::close(mem);
    return found;
}

// The TLS key password is wiped once the key is loaded: neither the settings, nor the
// environment block (/proc/<pid>/environ), nor the server's copies keep it.
TEST(HostLifecycle, TheTlsKeyPasswordIsGoneFromMemoryOnceServing) {
    running_service svc;
    std::string out;
    ASSERT_EQ(svc.curl("-X OPTIONS " + svc.url("/x"), out), 0);
    const std::string environ = read_file("/proc/" + std::to_string(svc.pid()) + "/environ");
    EXPECT_EQ(environ.find("VELMORA_KEY_PASS"), std::string::npos);
    EXPECT_EQ(environ.find(k_test_key_pass), std::string::npos);
    // In every build: under the sanitizers, their runtime's own copy of the start-up
    // environment included.
    const auto holding = memory_holding(svc.pid(), k_test_key_pass);
    EXPECT_TRUE(holding.empty()) << holding.front();
}

// Whether the service on `port` has closed every connection it accepted: no socket of
// that port is left but the listening one (and the kernel's TIME_WAIT entries).
bool all_connections_closed(uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // column names
    while (std::getline(tcp, line)) {
        unsigned local_port = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%*x %x", &local_port, &state) != 2)
            continue;
        if (local_port == port && state != 0x0A && state != 0x06) return false;
    }
    return true;
}

// Waits until the service on `port` has closed every connection (at most 20 s).
bool connections_close(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!all_connections_closed(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return all_connections_closed(port);
}

// What requests carried is wiped once they are answered and their connections closed:
// a PIN in a query string, a PIN in a form body and the password of a certificate file
// leave no copy anywhere in the service's memory, and neither do the decrypted
// plaintexts that replies carried (chunked over HTTP/1.1, gathered for HTTP/1.0).
TEST(HostLifecycle, RequestSecretsAreGoneFromMemoryOnceTheirConnectionsClose) {
    running_service svc;
    temp_dir dir;
    const std::string get_pin = "Gq7Zp2mK9w", post_pin = "Pw4Xn8cR3t", password = "Cx5Vb9Lm2Qhd";
    const std::string p12 = (dir.path() / "signer.p12").string();
    std::string out;
    ASSERT_EQ(run_command("(openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=signer -days 2 "
                          "-keyout " +
                              shell_quote((dir.path() / "key.pem").string()) + " -out " +
                              shell_quote((dir.path() / "cert.pem").string()) +
                              " && openssl pkcs12 -export -inkey " +
                              shell_quote((dir.path() / "key.pem").string()) + " -in " +
                              shell_quote((dir.path() / "cert.pem").string()) + " -out " +
                              shell_quote(p12) + " -passout pass:" + password + ")",
                          out, true),
              0)
        << out;
    ASSERT_EQ(
        svc.curl(shell_quote(svc.url("/util/genrspcode?challenge=0011&userpin=1&sopin=" + get_pin)),
                 out),
        0);
    EXPECT_NE(out.find(R"("status": 200)"), std::string::npos) << out;
    out = svc.post("/util/genrspcode", {"challenge=0011", "sopin=1", "userpin=" + post_pin});
    EXPECT_NE(out.find(R"("status": 200)"), std::string::npos) << out;
    out = svc.post("/crypto/signdatap1bysoftcert",
                   {"certfilename=" + p12, "certpassword=" + password, "certtype=RSA",
                    "sourcedata=hello", "hashalg=SGD_SHA256"});
    EXPECT_NE(out.find(R"("status":200, "signature":")"), std::string::npos) << out;
    ASSERT_TRUE(connections_close(svc.port()));
    for (const std::string& secret : {get_pin, post_pin, password}) {
        SCOPED_TRACE(secret);
        const auto holding = memory_holding(svc.pid(), secret);
        EXPECT_TRUE(holding.empty()) << holding.size() << " mappings, first " << holding.front();
    }

    // Each reply is looked for once its connection has closed: later requests may
    // take the freed memory of earlier ones. The plaintexts are larger than the blocks
    // the allocator hands out again at once; a piece of the middle is looked for,
    // which the crypto library's own 4 KB copy buffer on the worker's stack has
    // overwritten while it decrypted.
    for (const char* version : {"--http1.1", "--http1.0"}) {
        SCOPED_TRACE(version);
        std::string plain;
        for (int i = 0; plain.size() < 12000; ++i)
            plain += version + std::string("Hy3Rd8Wq5Ns2Kv7Ue4Pa") + std::to_string(i);
        const std::string source = (dir.path() / "plain").string();
        std::ofstream(source, std::ios::binary) << plain;
        std::string envelope;
        ASSERT_EQ(run_command("openssl cms -encrypt -binary -des3 -keyid -outform DER -in " +
                                  shell_quote(source) + " " +
                                  shell_quote((dir.path() / "cert.pem").string()) +
                                  " | openssl base64 -A",
                              envelope),
                  0);
        std::filesystem::remove(source);
        ASSERT_EQ(
            svc.curl(std::string(version) + " --data-urlencode " +
                         shell_quote("certfilename=" + p12) + " --data-urlencode " +
                         shell_quote("certpassword=" + password) + " --data-urlencode " +
                         shell_quote("envelope=" + envelope) + " --data-urlencode cmstype=RSA " +
                         shell_quote(svc.url("/crypto/decdatacmsenvelopebysoftcert")),
                     out),
            0);
        EXPECT_EQ(out, R"({"status":200,"sourcedata":")" + plain + R"("})");
        ASSERT_TRUE(connections_close(svc.port()));
        const auto holding = memory_holding(svc.pid(), plain.substr(1000, 48));
        EXPECT_TRUE(holding.empty()) << holding.size() << " mappings, first " << holding.front();
    }
}

TEST(HostLifecycle, IdleConnectionsCloseAfterTheReadTimeout) {
    service_options options;
    options.read_timeout = 1;
    running_service svc(options);

    // A client that connects and sends nothing: closed, no handshake started.
    auto handshake_failures = [&] {
        std::string log = svc.log_text();
        size_t n = 0;
        for (size_t at = log.find("ssl handshake failed"); at != std::string::npos;
             at = log.find("ssl handshake failed", at + 1))
            ++n;
        return n;
    };
    const size_t failures_before = handshake_failures();
    int fd = tcp_connect(svc.port());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(800));
    EXPECT_LT(waited, std::chrono::seconds(8));
    ::close(fd);
    // A failed handshake is logged before its connection is closed, so the close seen
    // above comes after any such line.
    EXPECT_EQ(handshake_failures(), failures_before);

    // A keep-alive connection after one request: closed once it idles.
    tls_client client(svc.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(options_request("/x")));
    ASSERT_EQ(client.read_reply().find("HTTP/1.1 200 OK"), 0u);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_reply(), "");  // the server closes
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

}  // namespace
}  // namespace velmora::test
