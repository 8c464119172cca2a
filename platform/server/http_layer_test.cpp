// The HTTP layer over a socket pair, without TLS: request parsing and parameters,
// method dispatch, response framing, and the configuration tables.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/server/config_tables.h"
#include "platform/server/form_params.h"
#include "platform/server/request_budget.h"
#include "platform/server/servlet.h"
#include "platform/server/worker_pool.h"
#include "testsupport/test_support.h"

namespace velmora::server {
namespace {

TEST(FormParams, UrlencodedPairsDecodeAndFirstOccurrenceWins) {
    param_list list;
    parse_urlencoded("a=1+2&B=x%2By&a=second&flag&c=%zz&d=%4", list);
    struct {
        const char* name;
        const char* expected;
    } cases[] = {{"a", "1 2"}, {"A", "1 2"}, {"b", "x+y"}, {"flag", ""}, {"c", "%zz"}, {"d", "%4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* v = find_param(list, c.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, c.expected);
    }
    EXPECT_EQ(find_param(list, "missing"), nullptr);
}

// The decoder copies the runs without "+" or "%" many bytes at a time: an escape at
// each place within and across those steps is decoded, and one cut off by the end of
// the text is kept as written.
TEST(FormParams, EscapesAreDecodedAtEveryOffset) {
    struct {
        const char* escape;
        const char* decoded;
    } cases[] = {{"+", " "}, {"%41", "A"}, {"%e4", "\xe4"}, {"%zz", "%zz"}, {"%", "%"}};
    for (const auto& c : cases) {
        for (size_t at = 0; at < 40; ++at) {
            SCOPED_TRACE(testing::Message() << c.escape << " at " << at);
            const std::string before(at, 'a'), after(40 - at, 'x');
            EXPECT_EQ(std::string_view(form_decode(before + c.escape + after)),
                      before + c.decoded + after);
            EXPECT_EQ(std::string_view(form_decode(before + c.escape)), before + c.decoded);
        }
    }
}

TEST(FormParams, MultipartFieldsWithoutFiles) {
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"Devname\"\r\n\r\nAB12\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\x01\x02\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\nline1\r\nline2\r\n"
        "--XyZ--\r\n";
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=XyZ"), "XyZ");
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"XyZ\""), "XyZ");
    param_list list;
    EXPECT_TRUE(parse_multipart(body, "XyZ", list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(*find_param(list, "devname"), "AB12");
    EXPECT_EQ(*find_param(list, "data"), "line1\r\nline2");
    EXPECT_EQ(find_param(list, "file"), nullptr);
}

TEST(ConfigTables, DefaultsGoToTargetsAndRangesClamp) {
    int a = -1, b = -1, flag = -1;
    int64_t big = -1;
    char* text = nullptr;
    int_config_row ints[] = {{"a", 7, &a, 0, 0}, {"b", 99, &b, 1, 10}, {nullptr, 0, nullptr, 0, 0}};
    int64_config_row bigs[] = {{"big", 120, &big, 0, 0}, {nullptr, 0, nullptr, 0, 0}};
    str_config_row strs[] = {{"s", "server.cer", &text}, {nullptr, nullptr, nullptr}};
    bool_config_row bools[] = {{"f", 5, &flag}, {nullptr, 0, nullptr}};
    apply_config(ints);
    apply_config(bigs);
    apply_config(strs);
    apply_config(bools);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 10);
    EXPECT_EQ(big, 120);
    EXPECT_STREQ(text, "server.cer");
    std::free(text);  // the server's own targets keep theirs for the whole process
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(config_int(ints, "b", 0), 10);
    EXPECT_EQ(config_int(ints, "none", 42), 42);
}

// Records what reached it and answers with a chunked reply.
class probe_servlet : public servlet {
  public:
    using servlet::servlet;
    std::string called;
    param_list seen;
    bool doGet(http_request& req, http_response& res) override { return answer("GET", req, res); }
    bool doPost(http_request& req, http_response& res) override { return answer("POST", req, res); }
    // On an event thread only /quick is served.
    bool serve_on_event_thread(const http_request& req) const override {
        return req.path() == "/quick";
    }
    int worker_lane(const http_request&) const override { return 2; }

  private:
    bool answer(const char* what, http_request& req, http_response& res) {
        called = what;
        seen = req.params();
        res.set_header("X-One", "1");
        res.set_header("x-one", "2");  // replaces
        res.set_content_type("application/json");
        res.set_chunked(true);
        res.set_keep_alive(req.keep_alive());
        return res.write("{\"a\":") && res.write("1}") && res.end() && req.keep_alive();
    }
};

// A socket pair: the servlet's end and the test's end.
struct socket_pair {
    int fds[2];
    socket_pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~socket_pair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void send(const std::string& s) {
        // From a thread: large requests exceed the socket buffer.
        std::thread([fd = fds[1], s] {
            size_t off = 0;
            while (off < s.size()) {
                ssize_t n = ::write(fd, s.data() + off, s.size() - off);
                if (n <= 0) return;
                off += static_cast<size_t>(n);
            }
        }).detach();
    }
    std::string received() {
        ::shutdown(fds[0], SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

struct serve_result {
    bool keep;
    std::string called;
    param_list params;
    std::string wire;
};

serve_result serve(const std::string& request, const server_limits& limits = {}) {
    socket_pair sp;
    conn_stream stream(sp.fds[0], 5, "test");
    probe_servlet s(&stream, "127.0.0.1:3443");
    sp.send(request);
    serve_result r;
    r.keep = s.serve_one(limits);
    r.called = s.called;
    r.params = s.seen;
    r.wire = sp.received();
    return r;
}

TEST(Servlet, MethodsAreMatchedWithoutCaseAndRepliesAreChunked) {
    serve_result r = serve("get /p?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.called, "GET");
    EXPECT_TRUE(r.keep);
    EXPECT_EQ(r.wire,
              "HTTP/1.1 200 OK\r\nx-one: 2\r\nContent-Type: application/json\r\n"
              "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n");

    r = serve(
        "Post /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\npin=12+34");
    EXPECT_EQ(r.called, "POST");
    EXPECT_FALSE(r.keep);
    ASSERT_EQ(r.params.size(), 1u);
    EXPECT_EQ(r.params[0].second, "12 34");
    EXPECT_NE(r.wire.find("Connection: close\r\n"), std::string::npos);
}

TEST(Servlet, UnsupportedMethodsGetNoReplyAndGarbageA400) {
    for (const char* request :
         {"PUT /p HTTP/1.1\r\nHost: h\r\n\r\n", "DELETE /p HTTP/1.1\r\nHost: h\r\n\r\n",
          "HEAD /p HTTP/1.1\r\nHost: h\r\n\r\n", "BREW /p HTTP/1.1\r\nHost: h\r\n\r\n"}) {
        SCOPED_TRACE(request);
        serve_result r = serve(request);
        EXPECT_FALSE(r.keep);
        EXPECT_EQ(r.called, "");
        EXPECT_EQ(r.wire, "");
    }
    struct {
        const char* request;
        const char* status;
    } refused[] = {
        {"\x16\x03\x01 not http\r\n\r\n", "400 Bad Request"},
        {"GET /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400 Bad Request"},
        {"POST /p HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "413 Payload Too Large"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.request);
        serve_result r = serve(c.request);
        EXPECT_FALSE(r.keep);
        EXPECT_EQ(r.called, "");
        EXPECT_EQ(r.wire, std::string("HTTP/1.1 ") + c.status +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
}

// Each bound of what a request may hold, at the bound and one past it, with small
// limits, whether the part past it comes whole or never ends; a refusal comes as soon
// as the bound is passed, in the request's version, without waiting for the rest.
TEST(Servlet, RequestBoundsRefuseOnePastTheLimit) {
    server_limits limits;
    limits.request_line_limit = 64;
    limits.header_limit = 128;
    limits.header_fields = 4;
    limits.chunk_line_limit = 32;
    limits.param_limit = 3;
    auto get_of = [](size_t line) {  // a request line of `line` bytes
        std::string head = "GET /p?a=", tail = " HTTP/1.1\r\n";
        return head + std::string(line - head.size() - tail.size(), 'x') + tail;
    };
    auto chunked = [](const std::string& rest) {
        return "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + rest;
    };
    std::string tiny_fields;
    for (int i = 0; i < 1000; ++i) tiny_fields += "a:\r\n";
    struct {
        const char* name;
        std::string request;
        const char* status;  // "" when served
    } cases[] = {
        {"request line at the limit", get_of(64) + "Host: h\r\n\r\n", ""},
        {"request line one past", get_of(65) + "Host: h\r\n\r\n", "HTTP/1.1 414 "},
        {"request line without end", "GET /p?a=" + std::string(10000, 'x'), "HTTP/1.1 414 "},
        {"fields at the count", "GET /p HTTP/1.1\r\nHost: h\r\na:\r\nb:\r\nc:\r\n\r\n", ""},
        {"one field more", "GET /p HTTP/1.1\r\nHost: h\r\na:\r\nb:\r\nc:\r\nd:\r\n\r\n",
         "HTTP/1.1 431 "},
        {"tiny fields without end", "GET /p HTTP/1.1\r\nHost: h\r\n" + tiny_fields,
         "HTTP/1.1 431 "},
        // Host (9 bytes), X (5 bytes and the value) and the blank line (2 bytes).
        {"field bytes at the limit",
         "GET /p HTTP/1.1\r\nHost: h\r\nX: " + std::string(128 - 16, 'v') + "\r\n\r\n", ""},
        {"field bytes one past",
         "GET /p HTTP/1.1\r\nHost: h\r\nX: " + std::string(128 - 15, 'v') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"HTTP/1.0 answered in its version",
         "GET /p HTTP/1.0\r\na:\r\nb:\r\nc:\r\nd:\r\ne:\r\n\r\n", "HTTP/1.0 431 "},
        {"obs-fold", "GET /p HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n 2\r\n\r\n", "HTTP/1.1 400 "},
        {"chunk line at the limit", chunked("2;" + std::string(28, 'e') + "\r\nab\r\n0\r\n\r\n"),
         ""},
        {"chunk line one past", chunked("2;" + std::string(29, 'e') + "\r\nab\r\n0\r\n\r\n"),
         "HTTP/1.1 400 "},
        {"chunk extension without end", chunked("8;" + std::string(10000, 'e')), "HTTP/1.1 400 "},
        // From the end of the last chunk's data to the blank line that ends the trailer.
        {"trailer at the limit",
         chunked("2\r\nab\r\n0\r\nX: " + std::string(32 - 12, 't') + "\r\n\r\n"), ""},
        {"trailer one past",
         chunked("2\r\nab\r\n0\r\nX: " + std::string(32 - 11, 't') + "\r\n\r\n"), "HTTP/1.1 400 "},
        {"trailer past the limit without end",
         chunked("2\r\nab\r\n0\r\nX: " + std::string(40, 't')), "HTTP/1.1 400 "},
        {"parameters at the limit", "GET /p?a&b&c HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"one parameter more", "GET /p?a&b&c&d HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
        {"query and form together",
         "POST /p?a&b HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded"
         "\r\nContent-Length: 3\r\n\r\nc&d",
         "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_result r = serve(c.request, limits);
        if (*c.status == '\0') {
            EXPECT_NE(r.called, "") << r.wire;
            EXPECT_EQ(r.wire.rfind("HTTP/1.1 200 ", 0), 0u) << r.wire;
        } else {
            EXPECT_FALSE(r.keep);
            EXPECT_EQ(r.called, "");
            EXPECT_EQ(r.wire.rfind(c.status, 0), 0u) << r.wire.substr(0, 100);
        }
    }
}

TEST(Servlet, AGetCarriesA65536ByteParameter) {
    std::string value(65536, 'A');
    value[100] = '+';  // a space once decoded
    std::string encoded;
    for (char c : value) encoded += c == 'A' ? std::string("%41") : std::string(1, c);
    serve_result r = serve("GET /p?data=" + encoded + "&x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.called, "GET");
    ASSERT_EQ(r.params.size(), 2u);
    value[100] = ' ';
    EXPECT_EQ(std::string_view(r.params[0].second), value);
}

// On an event thread a request the servlet does not take there is kept whole, with
// nothing sent, and served by the next call on a worker of its lane; so is a request
// past a few KB, whatever its route, which is not even taken apart there (it goes to
// the computing workers). A pipelined request after it stays unread.
TEST(Servlet, OnAnEventThreadTheRestWaitsWholeForAWorker) {
    const std::string big(70000, 'b');
    const std::string few_kb(9000, 'c');
    struct {
        const char* name;
        std::string request;
        int lane;  // -1: served on the event thread
        const char* method;
        std::string value;
    } cases[] = {
        {"quick", "GET /quick?v=1 HTTP/1.1\r\nHost: h\r\n\r\n", -1, "GET", "1"},
        {"other path",
         "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 5\r\n\r\nv=a+bGET /quick HTTP/1.1\r\nHost: h\r\n\r\n",
         2, "POST", "a b"},
        {"large body",
         "POST /quick HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
             std::to_string(big.size() + 2) + "\r\n\r\nv=" + big,
         worker_pool::k_computing, "POST", big},
        {"query past a few KB", "GET /quick?v=" + few_kb + " HTTP/1.1\r\nHost: h\r\n\r\n",
         worker_pool::k_computing, "GET", few_kb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socket_pair sp;
        conn_stream stream(sp.fds[0], 5, "test");
        probe_servlet s(&stream, "127.0.0.1:3443");
        sp.send(c.request);
        stream.set_on_event_thread(true);
        EXPECT_TRUE(s.serve_one(server_limits{}));
        stream.set_on_event_thread(false);
        EXPECT_EQ(stream.take_worker_request(), c.lane);
        if (c.lane >= 0) {
            EXPECT_EQ(s.called, "");
            EXPECT_TRUE(s.serve_one(server_limits{}));
            EXPECT_EQ(stream.take_worker_request(), -1);
        }
        EXPECT_EQ(s.called, c.method);
        ASSERT_EQ(s.seen.size(), 1u);
        EXPECT_EQ(std::string_view(s.seen[0].second), c.value);
        EXPECT_EQ(stream.has_pending(), std::string(c.name) == "other path");
    }
}

// All requests share one memory budget. While one connection holds most of it with an
// unfinished body, a body that would go past it is refused with 503 as soon as its
// header is there, before any of it is read; one that fits, and a request of ordinary
// size, are served. Once the holder is served its share is free again.
TEST(Servlet, BodiesPastTheMemoryBudgetAre503BeforeTheyAreRead) {
    server_limits limits;
    limits.request_memory = 1024 * 1024;
    auto post = [](size_t length, size_t sent) {
        return "POST /p HTTP/1.1\r\nHost: h\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\nv=" + std::string(sent - 2, 'a');
    };
    socket_pair holder_pair;
    ASSERT_EQ(::fcntl(holder_pair.fds[0], F_SETFL, O_NONBLOCK), 0);
    conn_stream holder(holder_pair.fds[0], 5, "holder");
    holder.set_event_mode();
    probe_servlet holder_servlet(&holder, "127.0.0.1:3443");
    // The header and the first 16 KB of a 768 KB body, in the socket before it is read.
    const std::string first = post(768 * 1024, 16 * 1024);
    ASSERT_EQ(::write(holder_pair.fds[1], first.data(), first.size()),
              static_cast<ssize_t>(first.size()));
    EXPECT_TRUE(holder_servlet.serve_one(limits));
    EXPECT_TRUE(holder.in_progress());
    std::printf("[ budget   ] held with one 768 KB body on its way: %llu bytes\n",
                static_cast<unsigned long long>(request_bytes_held()));

    struct {
        const char* name;
        std::string request;
        const char* status;
        const char* called;
    } cases[] = {
        {"body past the budget", post(512 * 1024, 2), "HTTP/1.1 503 ", ""},
        {"body that fits", post(200 * 1024, 200 * 1024), "HTTP/1.1 200 ", "POST"},
        {"ordinary request", "GET /p?v=1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ", "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_result r = serve(c.request, limits);
        EXPECT_EQ(r.wire.rfind(c.status, 0), 0u) << r.wire.substr(0, 100);
        EXPECT_EQ(r.called, c.called);
    }

    // The rest of the holder's body: served, and the budget is free again.
    const std::string rest(768 * 1024 - 16 * 1024, 'a');
    holder_pair.send(rest);
    while (holder_servlet.called.empty()) {
        pollfd p{holder_pair.fds[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        holder.clear_would_block();
        ASSERT_TRUE(holder_servlet.serve_one(limits));
        // A large body parsed off its lane goes on to it: that lane's worker serves it.
        if (holder.take_worker_request() > 0) {
            ASSERT_TRUE(holder_servlet.serve_one(limits));
        }
    }
    EXPECT_EQ(holder_servlet.called, "POST");
    EXPECT_EQ(request_bytes_held(), 0u);
    EXPECT_EQ(serve(post(512 * 1024, 512 * 1024), limits).wire.rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST(Servlet, ExpectContinueGetsItsInterimReplyBeforeTheBody) {
    socket_pair sp;
    conn_stream stream(sp.fds[0], 5, "test");
    probe_servlet s(&stream, "127.0.0.1:3443");
    std::string head =
        "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n";
    ASSERT_EQ(::write(sp.fds[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The client sends its body only once it has the interim reply.
    std::thread client([fd = sp.fds[1]] {
        std::string expected = "HTTP/1.1 100 Continue\r\n\r\n", got(expected.size(), '\0');
        if (::recv(fd, got.data(), got.size(), MSG_WAITALL) == static_cast<ssize_t>(got.size()) &&
            got == expected)
            (void)!::write(fd, "a=b", 3);
    });
    EXPECT_TRUE(s.serve_one(server_limits{}));
    client.join();
    EXPECT_EQ(s.called, "POST");
    EXPECT_EQ(sp.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace velmora::server
