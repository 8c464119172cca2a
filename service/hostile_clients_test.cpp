// velmora_host against clients that try to take it down or starve it: oversized header
// fields, unreadable requests, slow and stalled peers, oversized bodies, running out of
// descriptors, and a start that cannot serve. Each test reproduces the attack against
// the real program and then checks that it still serves everyone else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "service/master_service.h"
#include "service/service_thread.h"
#include "testsupport/running_service.h"
#include "testsupport/test_support.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The HTTP status of one curl request, or "" when curl failed.
std::string status_of(const running_service& svc, const std::string& args) {
    std::string out;
    if (svc.curl("-o /dev/null -w '%{http_code}' " + args, out) != 0) return "";
    return out;
}

// A normal request is answered, and quickly.
void expect_serving(const running_service& svc, std::chrono::milliseconds within) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(svc, svc.url("/util/b64encode?data=abc")), "200");
    EXPECT_LT(std::chrono::steady_clock::now() - start, within);
}

bool send_raw(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

TEST(HostileClients, OversizedHeaderFieldsEndOnlyTheirConnection) {
    running_service svc;
    const std::string big(65534, 'a');
    // The probe as a page could send it: the pre-flight allows Authorization.
    EXPECT_EQ(
        status_of(svc, "-H 'Authorization: " + big + "' " + svc.url("/util/b64encode?data=abc")),
        "431");
    // A name of that size, and a trailer field of a chunked body.
    struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"header name",
         "GET /util/b64encode?data=abc HTTP/1.1\r\nHost: h\r\n" + big + ": 1\r\n\r\n"},
        {"trailer field",
         "POST /util/b64encode HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n\r\n8\r\ndata=abc\r\n0\r\nX-T: " +
             big + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls_client client(svc.port());
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send(c.request));
        std::string reply = client.read_reply();
        EXPECT_TRUE(reply.rfind("HTTP/1.1 431 ", 0) == 0 || reply.rfind("HTTP/1.1 400 ", 0) == 0)
            << reply.substr(0, 200);
    }
    ASSERT_TRUE(svc.running());
    expect_serving(svc, 5s);
}

TEST(HostileClients, RefusedRequestsGetAStatusAndHttp10ALength) {
    running_service svc;
    for (const char* request : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                                "GET /\x01 HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        tls_client client(svc.port());
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send(request));
        std::string reply = client.read_reply();
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
        EXPECT_NE(reply.find("Access-Control-Allow-Origin: *"), std::string::npos) << reply;
        EXPECT_EQ(client.read_reply(), "");  // and closed
    }
    // HTTP/1.0 cannot read chunks: the same reply comes with its length.
    tls_client client(svc.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send("GET /util/b64encode?data=abc HTTP/1.0\r\n\r\n"));
    std::string reply = client.read_reply();
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("chunked"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Content-Length: "), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("data": "YWJj")"), std::string::npos) << reply;
}

// Requests as RFC 9112 reads them. Framing it refuses, each of which this service (or
// one in front of it) could read another way: a coding list that does not end with one
// chunked, codings this service does not decode, a coding with a length, obs-fold, a
// transfer coding in HTTP/1.0, Host missing, twice or not a host, a chunk line or
// trailer past its bound however it arrives, and a major version other than 1. Each is
// refused and closed, never read as an empty body; HTTP/1.0 is answered in its own
// version. What it allows is read as it says: optional white space and either case
// in the coding, empty lines before a request line, an absolute-form target, HTTP/1.2
// as 1.1, and trailer fields that are not the header's. A reply that ends the
// connection says so, and one that does not leaves it open for the next request.
TEST(HostileClients, RequestsAreReadAsTheRfcSays) {
    running_service svc;
    const std::string post =
        "POST /util/b64encode HTTP/1.1\r\nHost: h\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string body = "\r\n8\r\ndata=abc\r\n0\r\n\r\n";
    const std::string get = "GET /util/b64encode?data=abc ";
    // A chunk line or trailer this long comes in the same read as the request's header.
    const std::string kilobytes_8(8000, 'x');
    struct {
        const char* name;
        std::string request;
        const char* status;                        // the reply's first bytes
        const char* answer = R"("data": "YWJj")";  // in a reply that is not refused
        bool closes = false;                       // after such a reply
    } cases[] = {
        {"gzip alone", post + "Transfer-Encoding: gzip\r\n" + body, "HTTP/1.1 400 "},
        {"xchunked", post + "Transfer-Encoding: xchunked\r\n" + body, "HTTP/1.1 400 "},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n" + body, "HTTP/1.1 400 "},
        {"chunked then gzip",
         post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n" + body,
         "HTTP/1.1 400 "},
        {"tab inside the coding", post + "Transfer-Encoding: chun\tked\r\n" + body,
         "HTTP/1.1 400 "},
        {"chunked with a parameter", post + "Transfer-Encoding: chunked;q=1\r\n" + body,
         "HTTP/1.1 400 "},
        {"gzip with a length",
         post + "Transfer-Encoding: gzip\r\nContent-Length: 8\r\n\r\ndata=abc", "HTTP/1.1 400 "},
        {"identity before chunked", post + "Transfer-Encoding: identity, chunked\r\n" + body,
         "HTTP/1.1 501 "},
        {"gzip before chunked",
         post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n" + body,
         "HTTP/1.1 501 "},
        {"space before the colon", post + "Transfer-Encoding : chunked\r\n" + body,
         "HTTP/1.1 400 "},
        {"obs-fold", post + "Transfer-Encoding:\r\n chunked\r\n" + body, "HTTP/1.1 400 "},
        {"HTTP/1.0 with chunked",
         "POST /util/b64encode HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n" +
             body,
         "HTTP/1.0 400 "},
        {"HTTP/1.1 without Host", get + "HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"two Hosts", get + "HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", "HTTP/1.1 400 "},
        {"Host not a host", get + "HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 "},
        {"Host with a port that is none", get + "HTTP/1.1\r\nHost: h:x\r\n\r\n", "HTTP/1.1 400 "},
        {"HTTP/1.0 with a bad length", "GET / HTTP/1.0\r\nContent-Length: x\r\n\r\n",
         "HTTP/1.0 400 "},
        {"chunk line of 8 KB in one write",
         post + "Transfer-Encoding: chunked\r\n\r\n8;" + kilobytes_8 + "\r\ndata=abc\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"trailer of 8 KB in one write",
         post + "Transfer-Encoding: chunked\r\n\r\n8\r\ndata=abc\r\n0\r\nX: " + kilobytes_8 +
             "\r\n\r\n",
         "HTTP/1.1 400 "},
        {"HTTP/2.0", get + "HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 "},
        {"white space and case", post + "Transfer-Encoding:\tChunked\t,\r\n" + body,
         "HTTP/1.1 200 "},
        {"HTTP/1.0 without Host", get + "HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", R"("data": "YWJj")",
         true},
        {"Host as an address and port", get + "HTTP/1.1\r\nHost: [::1]:3443\r\n\r\n",
         "HTTP/1.1 200 "},
        {"empty Host", get + "HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 "},
        {"empty lines before the request line", "\r\n\r\n" + get + "HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 "},
        // The next request of the check below comes after that empty line.
        {"an empty line after a body", post + "Content-Length: 8\r\n\r\ndata=abc\r\n",
         "HTTP/1.1 200 "},
        {"absolute-form",
         "GET https://127.0.0.1:3443/util/b64encode?data=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 200 "},
        {"HTTP/1.2 read as 1.1", get + "HTTP/1.2\r\nHost: h\r\n\r\n", "HTTP/1.1 200 "},
        {"a Content-Type trailer makes no form",
         "POST /util/b64encode HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "8\r\ndata=abc\r\n0\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n",
         "HTTP/1.1 200 ", "Missing Parameter:[data]", true},
        {"a Connection trailer closes nothing",
         post + "Transfer-Encoding: chunked\r\n\r\n8\r\ndata=abc\r\n0\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls_client client(svc.port());
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send(c.request));
        std::string reply = client.read_reply();
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 200);
        const bool closes = reply.find("\r\nConnection: close\r\n") != std::string::npos;
        if (std::string_view(c.status).find(" 200 ") != std::string_view::npos) {
            EXPECT_NE(reply.find(c.answer), std::string::npos) << reply;
            EXPECT_EQ(closes, c.closes) << reply;
        } else {
            EXPECT_NE(reply.find("Access-Control-Allow-Origin: *"), std::string::npos) << reply;
            EXPECT_TRUE(closes) << reply;
        }
        if (closes) {
            EXPECT_EQ(client.read_reply(), "");  // and closed
        } else {
            ASSERT_TRUE(client.send("GET /util/b64encode?data=xyz HTTP/1.1\r\nHost: h\r\n\r\n"));
            EXPECT_NE(client.read_reply().find(R"("data": "eHl6")"), std::string::npos);
        }
    }
}

// Every reply after which the service closes says so. curl then opens a new
// connection for its next request instead of finding the old one dead, and a client
// that reuses connections gets its answer on the same one or sees it closed cleanly.
TEST(HostileClients, RepliesThatEndTheConnectionSaySo) {
    running_service svc;
    struct {
        const char* name;
        std::string path;
        std::vector<std::string> fields;
        const char* answer;
        bool closes;
    } cases[] = {
        {"success", "/util/b64encode", {"data=abc"}, R"("data": "YWJj")", false},
        {"parameter check", "/util/b64encode", {"coding=hex"}, "Missing Parameter:[data]", true},
        {"certificate that does not parse",
         "/util/getcertinfo",
         {"cert=MIIBbm90IGEgY2VydGlmaWNhdGU="},
         "d2i_X509() failed",
         true},
        {"/crypto error",
         "/crypto/signdatap1bysoftcert",
         {"certfilename=/nonexistent/key.pfx", "certpassword=1", "certtype=RSA", "sourcedata=YWJj",
          "hashalg=SGD_SHA256"},
         R"({"status":500, ")",
         true},
        {"/skf error",
         "/skf/genrandom",
         {"provider=no_such_module", "devname=5E99", "length=4"},
         R"({"status": 404, ")",
         true},
        {"unknown path", "/util/none", {}, R"("status": 404)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string form;
        for (const auto& f : c.fields) form += (form.empty() ? "" : "&") + f;
        // curl, twice on one command line: it reuses the connection only when kept.
        std::string args = "-v";
        for (const auto& f : c.fields) args += " --data-urlencode " + shell_quote(f);
        const std::string target = shell_quote(svc.url(c.path));
        std::string out;
        EXPECT_EQ(svc.curl(args + " " + target + " " + target + " 2>&1", out), 0);
        EXPECT_EQ(out.find("Connection died"), std::string::npos) << out;
        EXPECT_EQ(out.find("Re-using existing connection") == std::string::npos, c.closes) << out;
        size_t first = out.find(c.answer);
        ASSERT_NE(first, std::string::npos) << out;
        EXPECT_NE(out.find(c.answer, first + 1), std::string::npos) << out;

        // A client of its own that sends the next request on the same connection.
        tls_client client(svc.port());
        ASSERT_TRUE(client.ok());
        const std::string request = "POST " + c.path +
                                    " HTTP/1.1\r\nHost: h\r\nContent-Type: "
                                    "application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(form.size()) + "\r\n\r\n" + form;
        ASSERT_TRUE(client.send(request));
        std::string reply = client.read_reply();
        EXPECT_NE(reply.find(c.answer), std::string::npos) << reply;
        EXPECT_EQ(reply.find("\r\nConnection: close\r\n") != std::string::npos, c.closes) << reply;
        if (c.closes) {
            EXPECT_EQ(client.read_reply(), "");  // closed, as it said
        } else {
            ASSERT_TRUE(client.send(request));
            EXPECT_NE(client.read_reply().find(c.answer), std::string::npos);
        }
    }
}

// A GET carries what a POST carries: the largest values the parameter rules allow,
// percent-encoded, make a request line of about 590 KB that is answered as the same
// request sent as a form body is. The header fields keep a bound of their own.
TEST(HostileClients, AGetAsLargeAsTheParameterRulesAllowIsAnsweredAsAPost) {
    running_service svc;
    auto encoded = [](const std::string& value) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char ch : value) out += {'%', hex[ch >> 4], hex[ch & 15]};
        return out;
    };
    const std::string longest(65536, 'A');
    const std::string query = "signature=" + encoded(longest) +
                              "&sigtype=RSA&sourcedata=" + encoded(longest) +
                              "&hashalg=SGD_SHA256&cert=" + encoded("MII" + longest.substr(3));
    ASSERT_GT(query.size(), 3u * 3 * 65536);
    tls_client get(svc.port());
    ASSERT_TRUE(get.ok());
    ASSERT_TRUE(
        get.send("GET /crypto/verifydatasignaturep1?" + query + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string by_get = get.read_reply();
    tls_client post(svc.port());
    ASSERT_TRUE(post.ok());
    ASSERT_TRUE(
        post.send("POST /crypto/verifydatasignaturep1 HTTP/1.1\r\nHost: h\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(query.size()) + "\r\n\r\n" + query));
    std::string by_post = post.read_reply();
    EXPECT_EQ(by_get.rfind("HTTP/1.1 200 ", 0), 0u) << by_get.substr(0, 200);
    EXPECT_EQ(by_get, by_post);
    // A line longer than any route accepts, and header fields of the query's size, are
    // refused.
    tls_client longer(svc.port());
    ASSERT_TRUE(longer.ok());
    ASSERT_TRUE(longer.send("GET /crypto/verifydatasignaturep1?" + query +
                            "&x=" + std::string(4 * 65536, 'x') + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(longer.read_reply().rfind("HTTP/1.1 414 ", 0), 0u);
    tls_client fields(svc.port());
    ASSERT_TRUE(fields.ok());
    ASSERT_TRUE(fields.send("GET /util/b64encode?data=abc HTTP/1.1\r\nHost: h\r\nX: " +
                            std::string(query.size(), 'x') + "\r\n\r\n"));
    EXPECT_EQ(fields.read_reply().rfind("HTTP/1.1 431 ", 0), 0u);
}

// A request cut off by the read time-out is told so before the close, whether its
// header or its body is missing; a connection idle after its handshake just closes.
TEST(HostileClients, ARequestCutOffByTheTimeOutGets408) {
    service_options options;
    options.read_timeout = 2;
    running_service svc(options);
    for (const char* partial :
         {"GET /util/b64encode?data=abc HTTP/1.1\r\nHo",
          "POST /util/b64encode HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\ndata="}) {
        SCOPED_TRACE(partial);
        tls_client client(svc.port());
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send(partial));
        std::string reply = client.read_reply();
        EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
        EXPECT_NE(reply.find("Access-Control-Allow-Origin: *"), std::string::npos) << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
        EXPECT_EQ(client.read_reply(), "");  // and closed
    }
    tls_client idle(svc.port());
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ(idle.read_reply(), "");
    expect_serving(svc, 1s);
}

// 200 clients of each slow kind at once hold no worker: a normal request is still
// answered within a second, and the stalled ones are closed at their deadline.
TEST(HostileClients, SlowAndStalledClientsHoldNoWorker) {
    raise_own_descriptor_limit();
    service_options options;
    options.read_timeout = 4;
    running_service svc(options);
    constexpr int k_each = 200;
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 20u);

    std::vector<int> trickled, stalled;
    std::vector<std::unique_ptr<tls_client>> slow_headers, non_readers;
    std::vector<std::thread> pipeliners;
    for (int i = 0; i < k_each; ++i) {
        int t = tcp_connect(svc.port());
        int s = tcp_connect(svc.port());
        ASSERT_GE(t, 0);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_raw(t, hello.substr(0, 1)));
        ASSERT_TRUE(send_raw(s, hello.substr(0, hello.size() / 2)));
        trickled.push_back(t);
        stalled.push_back(s);

        slow_headers.push_back(std::make_unique<tls_client>(svc.port()));
        ASSERT_TRUE(slow_headers.back()->ok());
        ASSERT_TRUE(slow_headers.back()->send("GET /util/b64encode?data=abc HTTP/1.1\r\nHo"));

        // Pipelined requests whose replies (about 44 KB each) are never read.
        non_readers.push_back(std::make_unique<tls_client>(svc.port()));
        ASSERT_TRUE(non_readers.back()->ok());
        std::string request =
            "GET /util/b64encode?data=" + std::string(32768, 'x') + " HTTP/1.1\r\nHost: h\r\n\r\n";
        std::string burst;
        for (int r = 0; r < 40; ++r) burst += request;
        pipeliners.emplace_back([c = non_readers.back().get(), burst] { c->send(burst); });
    }

    // One more byte now and then on every trickling connection, while a normal
    // client asks.
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        size_t at = 1;
        while (!stop && at < hello.size()) {
            for (int fd : trickled) send_raw(fd, hello.substr(at, 1));
            for (auto& c : slow_headers) c->send("s");
            ++at;
            std::this_thread::sleep_for(300ms);
        }
    });
    for (int i = 0; i < 3; ++i) {
        expect_serving(svc, 1s);
        std::this_thread::sleep_for(500ms);
    }
    stop = true;
    trickler.join();

    // The whole handshake and the whole request had the time-out: all are closed.
    std::this_thread::sleep_for(5s);
    for (int fd : stalled) {
        char c;
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 3000), 1);
        EXPECT_LE(::recv(fd, &c, 1, MSG_DONTWAIT), 0);
    }
    expect_serving(svc, 1s);
    // The non-readers' writes end once the service has given up on them.
    for (auto& t : pipeliners) t.join();
    for (int fd : trickled) ::close(fd);
    for (int fd : stalled) ::close(fd);
}

TEST(HostileClients, BodiesBeyondTheLargestRequestAreRefusedBeforeTheyAreRead) {
    raise_own_descriptor_limit();
    // 160 MB of bodies take long under the sanitizers on a busy machine; the request
    // deadline is not what this test is about.
    service_options options;
    options.read_timeout = 120;
    running_service svc(options);
    const uint64_t bound = largest_request_body();
    EXPECT_GE(bound, 4u * 3 * 65536);

    // The header alone is answered: 413, nothing of the body was needed.
    tls_client client(svc.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(
        client.send("POST /util/b64encode HTTP/1.1\r\nHost: h\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(bound + 1) + "\r\n\r\n"));
    std::string reply = client.read_reply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;

    // 200 maximal requests at once: all answered, the process stays small.
    constexpr int k_clients = 200;
    std::string body = "data=" + std::string(bound - 5, 'A');
    std::string request =
        "POST /util/b64encode HTTP/1.1\r\nHost: h\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<tls_client>> clients;
    for (int i = 0; i < k_clients; ++i) {
        clients.push_back(std::make_unique<tls_client>(svc.port()));
        ASSERT_TRUE(clients.back()->ok());
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&, t] {
            for (int i = t; i < k_clients; i += 8) clients[i]->send(request);
        });
    for (auto& s : senders) s.join();
    // Together they are past the memory budget of request bytes, so those that find it
    // full are answered 503 before their bodies are read; every client gets an answer.
    int answered = 0, busy = 0;
    for (auto& c : clients) {
        const std::string got = c->read_reply();
        if (got.find("exceeds MAX length [65536]") != std::string::npos) ++answered;
        if (got.rfind("HTTP/1.1 503 ", 0) == 0) ++busy;
    }
    std::printf("[ budget   ] %d of %d maximal requests served, %d answered 503\n", answered,
                k_clients, busy);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(answered + busy, k_clients);

    std::string status = read_file("/proc/" + std::to_string(svc.pid()) + "/status");
    size_t at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    long peak_kb = std::stol(status.substr(at + 6));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)peak_kb;  // the sanitizer's shadow memory says nothing about ours
#else
    EXPECT_LT(peak_kb, 200 * 1024) << "peak resident memory";
#endif
    expect_serving(svc, 5s);
}

// Resident memory of the service, in KB: "VmHWM" (the peak) or "VmRSS" (now).
long memory_kb(pid_t pid, const char* field) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(field);
    if (at == std::string::npos) return -1;
    return std::stol(status.substr(at + std::strlen(field) + 1));
}

// What a connection holds is bounded by what a request may hold, however the request
// is made up: 200 connections at once, each with a chunk line whose extension never
// ends, a maximal form body of empty parameters, or a header of tiny fields, keep the
// service under 200 MB, and it gives the memory back once they are gone.
TEST(HostileClients, MemoryStaysBoundedByWhatARequestMayHold) {
    raise_own_descriptor_limit();
    constexpr int k_clients = 200;
    std::string empty_params;
    while (empty_params.size() + 2 <= largest_request_body()) empty_params += "a&";
    std::string tiny_fields;
    while (tiny_fields.size() < 500 * 1024) tiny_fields += "a:\r\n";
    struct {
        const char* name;
        std::string request;
        const char* status;
        std::string tail = {};  // sent once every connection has sent its request
    } loads[] = {
        {"chunk extension",
         "POST /util/b64encode HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n\r\n8;" +
             std::string(2 * 1024 * 1024, 'e'),
         "HTTP/1.1 400 "},
        {"empty parameters",
         "POST /util/b64encode HTTP/1.1\r\nHost: h\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(empty_params.size()) + "\r\n\r\n" + empty_params,
         "HTTP/1.1 400 "},
        // All 200 hold their header before any is whole.
        {"tiny fields", "GET /util/b64encode?data=abc HTTP/1.1\r\nHost: h\r\n" + tiny_fields,
         "HTTP/1.1 431 ", "\r\n"},
    };
    for (const auto& load : loads) {
        SCOPED_TRACE(load.name);
        service_options options;
        // Long enough for the last connection's turn to send under the sanitizers; a
        // request the service would wait for ends with a 408 instead of the status.
        options.read_timeout = 60;
        running_service svc(options);
        expect_serving(svc, 5s);
        const long idle_kb = memory_kb(svc.pid(), "VmRSS:");
        {
            std::vector<std::unique_ptr<tls_client>> clients;
            for (int i = 0; i < k_clients; ++i) {
                clients.push_back(std::make_unique<tls_client>(svc.port()));
                ASSERT_TRUE(clients.back()->ok());
            }
            auto send_all = [&](const std::string& bytes) {
                std::vector<std::thread> senders;
                for (int t = 0; t < 8; ++t)
                    senders.emplace_back([&, t] {
                        // A refused client's send ends once the service stops reading.
                        for (int i = t; i < k_clients; i += 8) clients[i]->send(bytes);
                    });
                for (auto& s : senders) s.join();
            };
            send_all(load.request);
            if (!load.tail.empty()) send_all(load.tail);
            // Past the memory budget of request bytes a request is answered 503 instead.
            int refused = 0, busy = 0;
            for (auto& c : clients) {
                const std::string reply = c->read_reply();
                if (reply.rfind(load.status, 0) == 0) ++refused;
                if (reply.rfind("HTTP/1.1 503 ", 0) == 0) ++busy;
            }
            EXPECT_GT(refused, 0);
            EXPECT_EQ(refused + busy, k_clients) << busy << " answered 503";
        }
        // The connections are closed; their memory goes back.
        expect_serving(svc, 5s);
        const long peak_kb = memory_kb(svc.pid(), "VmHWM:");
        long after_kb = memory_kb(svc.pid(), "VmRSS:");
        for (int i = 0; i < 100 && after_kb > idle_kb + 32 * 1024; ++i) {
            std::this_thread::sleep_for(100ms);
            after_kb = memory_kb(svc.pid(), "VmRSS:");
        }
        std::printf(
            "[ memory   ] %s, 200 connections: idle %ld MB, peak %ld MB, after %ld MB; "
            "load %s\n",
            load.name, idle_kb / 1024, peak_kb / 1024, after_kb / 1024, machine_load().c_str());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        (void)peak_kb;  // the sanitizer's shadow memory says nothing about ours
#else
        EXPECT_LT(peak_kb, 200 * 1024) << "peak resident memory";
        EXPECT_LT(after_kb, idle_kb + 32 * 1024) << "resident memory after the load";
#endif
    }
}

// 200 clients that pipeline requests without end and never read their replies hold
// no thread: each gets a bounded turn, and a new client is answered at once.
TEST(HostileClients, PipeliningClientsThatNeverReadHoldNoThread) {
    raise_own_descriptor_limit();
    service_options options;
    options.read_timeout = 120;
    running_service svc(options);
    constexpr int k_clients = 200;
    const std::string request = "GET /util/b64encode?data=abc HTTP/1.1\r\nHost: h\r\n\r\n";
    std::string burst;
    while (burst.size() < 1536 * 1024) burst += request;
    std::vector<std::unique_ptr<tls_client>> clients;
    for (int i = 0; i < k_clients; ++i) {
        clients.push_back(std::make_unique<tls_client>(svc.port()));
        ASSERT_TRUE(clients.back()->ok());
    }
    std::vector<std::thread> senders;
    for (auto& c : clients) senders.emplace_back([&burst, c = c.get()] { c->send(burst); });
        // The goal is a second (the figure printed below); the bound leaves room for a
        // machine busy with the other tests, and is still far below the 50 s such clients
        // made a new one wait when they kept their thread.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr auto k_bound = 20s;  // every request is several times slower there
#else
    constexpr auto k_bound = 5s;
#endif
    std::chrono::milliseconds longest{0};
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        tls_client probe(svc.port());
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(probe.send(request));
        EXPECT_NE(probe.read_reply().find(R"("data": "YWJj")"), std::string::npos);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        longest = std::max(longest, took);
        EXPECT_LT(took, k_bound) << "a new client waited behind the pipelining ones";
        std::this_thread::sleep_for(300ms);
    }
    std::printf("[ latency  ] 200 pipelining non-readers: longest new request %lld ms; load %s\n",
                static_cast<long long>(longest.count()), machine_load().c_str());
    // Their sends end with the service.
    EXPECT_EQ(svc.stop(), 0);
    for (auto& t : senders) t.join();
}

// Out of descriptors, the acceptor pauses and says so instead of spinning, and the
// service serves again as soon as descriptors are free.
TEST(HostileClients, OutOfDescriptorsTheServiceBacksOffAndGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open a pipe to probe memory; with no descriptor left
    // they report valid objects as broken, so exhaustion is tested without them.
    GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
    service_options options;
    options.max_open_files = 64;
    running_service svc(options);
    std::vector<int> idle;
    for (int i = 0; i < 120; ++i) {
        int fd = tcp_connect(svc.port());
        if (fd >= 0) idle.push_back(fd);
    }
    auto cpu_ticks = [&] {
        std::ifstream stat("/proc/" + std::to_string(svc.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string f;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i)
            if (i == 14 || i == 15) ticks += std::stol(f);
        return ticks;
    };
    std::this_thread::sleep_for(300ms);
    long before = cpu_ticks();
    std::this_thread::sleep_for(2s);
    long used = cpu_ticks() - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks in 2 s with the acceptor starved";
    EXPECT_NE(svc.log_text().find("accept failed"), std::string::npos);
    for (int fd : idle) ::close(fd);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(svc.running()) << svc.stderr_text();
    expect_serving(svc, 5s);
}

TEST(HostileClients, AnEmptyTempIsUnsetAndLogLinesShowEveryByteEscaped) {
    service_options options;
    options.env["TEMP"] = "";
    running_service svc(options);
    EXPECT_EQ(status_of(svc, svc.url("/util/%00x%C3%A4%5C%0Aforged")), "404");
    // Not the root folder: the private runtime folder, as when TEMP is not set.
    std::string log = read_file(svc.runtime_dir() / "acl_service.log");
    EXPECT_NE(log.find("http_servlet::doGet: /util/\\x00x\\xC3\\xA4\\x5C\\x0Aforged\n"),
              std::string::npos)
        << log;
}

TEST(HostileClients, OnlyForwardSecretAeadSuitesAreOffered) {
    running_service svc;
    struct {
        const char* cipher;
        bool accepted;
    } cases[] = {
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
        {"AES128-GCM-SHA256", false},
        {"AES128-SHA", false},
        {"ECDHE-RSA-AES128-SHA", false},
        {"DHE-RSA-AES128-GCM-SHA256", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        std::string out;
        int rc = run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(svc.port()) +
                                 " -tls1_2 -cipher " + c.cipher + " </dev/null",
                             out, true);
        EXPECT_EQ(rc == 0 && out.find(std::string("Cipher is ") + c.cipher) != std::string::npos,
                  c.accepted)
            << out.substr(0, 400);
    }
}

TEST(HostileClients, AStartThatCannotServeSaysWhyAndFails) {
    // The port is taken.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    {
        service_options options;
        options.start = false;
        options.env["VELMORA_LISTEN_PORT"] = std::to_string(ntohs(addr.sin_port));
        running_service svc(options);
        EXPECT_FALSE(svc.start());
        EXPECT_EQ(svc.last_exit(), k_exit_unavailable);
        EXPECT_NE(svc.stderr_text().find("listen on 127.0.0.1:"), std::string::npos)
            << svc.stderr_text();
        EXPECT_NE(svc.log_text().find("listen on 127.0.0.1:"), std::string::npos);
    }
    ::close(holder);
    // The key password does not open server.pem.
    {
        service_options options;
        options.start = false;
        options.env["VELMORA_KEY_PASS"] = "wr0ngpw";
        running_service svc(options);
        EXPECT_FALSE(svc.start());
        EXPECT_EQ(svc.last_exit(), k_exit_config);
        EXPECT_NE(svc.stderr_text().find("private key"), std::string::npos) << svc.stderr_text();
        EXPECT_NE(svc.log_text().find("set private key error"), std::string::npos);
    }
    // A second start says that one is already running.
    running_service svc;
    EXPECT_EQ(svc.start_second(10s), 1);
    EXPECT_NE(svc.stderr_text().find("already running"), std::string::npos) << svc.stderr_text();
}

// Connections that each hold most of a maximal body share one memory budget: past it a
// new body is refused (503) instead of read, so the peak stays far below what the
// bodies together would cost, and the memory goes back once the connections close.
TEST(HostileClients, UnfinishedBodiesShareOneMemoryBudget) {
    raise_own_descriptor_limit();
    // The goal holds for 1,000 such clients; this many already hold twice the budget.
    constexpr int k_clients = 400;
    service_options options;
    options.read_timeout = 120;
    running_service svc(options);
    expect_serving(svc, 5s);
    const long idle_kb = memory_kb(svc.pid(), "VmRSS:");
    const uint64_t body = largest_request_body();
    const std::string request =
        "POST /util/b64encode HTTP/1.1\r\nHost: h\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body) + "\r\n\r\ndata=" + std::string(body * 9 / 10, 'A');
    long peak_kb = 0;
    {
        std::vector<std::unique_ptr<tls_client>> clients;
        for (int i = 0; i < k_clients; ++i) {
            clients.push_back(std::make_unique<tls_client>(svc.port()));
            ASSERT_TRUE(clients.back()->ok());
        }
        std::vector<std::thread> senders;
        for (int t = 0; t < 8; ++t)
            senders.emplace_back([&, t] {
                // A refused client's send ends once the service stops reading.
                for (int i = t; i < k_clients; i += 8) clients[i]->send(request);
            });
        for (auto& s : senders) s.join();
        // Every body is in the service (or refused) before the peak counts.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!service_read_everything(svc.port()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(service_read_everything(svc.port()));
        peak_kb = memory_kb(svc.pid(), "VmHWM:");
    }
    // The clients are gone; within 10 s their memory is too.
    expect_serving(svc, 5s);
    const auto closed = std::chrono::steady_clock::now();
    long after_kb = memory_kb(svc.pid(), "VmRSS:");
    while (after_kb > idle_kb + 32 * 1024 && std::chrono::steady_clock::now() - closed < 10s) {
        std::this_thread::sleep_for(100ms);
        after_kb = memory_kb(svc.pid(), "VmRSS:");
    }
    std::printf(
        "[ memory   ] %d connections each holding 90%% of a %llu-byte body: idle %ld MB, "
        "peak %ld MB, after %ld MB; load %s\n",
        k_clients, static_cast<unsigned long long>(body), idle_kb / 1024, peak_kb / 1024,
        after_kb / 1024, machine_load().c_str());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)peak_kb;  // the sanitizer's shadow memory says nothing about ours
#else
    EXPECT_LT(peak_kb, 256 * 1024) << "peak resident memory";
    EXPECT_LT(after_kb, idle_kb + 32 * 1024) << "resident memory after the load";
#endif
}

}  // namespace
}  // namespace velmora::test
