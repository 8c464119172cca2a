// The service spine in process: url_decode, every reply shape byte for byte, the error
// replies with their texts, the route table, the parameter-check wiring, the handler
// locks, and the listener callbacks without a TLS configuration.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/settings.h"
#include "platform/server/conn_stream.h"
#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "service/error_text.h"
#include "service/handler_locks.h"
#include "service/handler_support.h"
#include "service/http_servlet.h"
#include "service/master_service.h"
#include "service/replies.h"
#include "service/route_table.h"
#include "service/service_test_support.h"
#include "service/service_thread.h"
#include "service/url_decode.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using service_test::response_pipe;

// This test program's log file, fixed before anything logs (and removed at exit when
// this program chose it).
const std::string& test_log_path() {
    // Runs once per process. It takes SERVICE_LOG when it is set and not empty. Otherwise it
    // builds a name from the pid in the temporary folder and exports it, so the service code that
    // logs later writes to the same file. Only a path chosen here is removed at exit. The string
    // is never deleted, so the exit handler can still read it.
    static const std::string* path = [] {
        if (const char* given = std::getenv("SERVICE_LOG"); given && *given)
            return new std::string(given);
        auto* p = new std::string((std::filesystem::temp_directory_path() /
                                   ("velmora-service-test-" + std::to_string(::getpid()) + ".log"))
                                      .string());
        ::setenv("SERVICE_LOG", p->c_str(), 1);
        std::atexit([] { std::filesystem::remove(*path); });
        return p;
    }();
    return *path;
}
// The namespace-scope initializer calls test_log_path during static initialization, before any
// test body can log; the comma operator discards the returned path.
[[maybe_unused]] const bool k_log_chosen = (test_log_path(), true);

// '+' stays '+', and %25 yields '%' without being decoded again. A broken escape anywhere, the
// query included, fails the whole decode. The last rows show the hex digits are read stream-style:
// leading white space skipped, a sign taken ("%-1" gives 0xff), reading stopped at the first byte
// that is not a digit. Output is compared only when decoding succeeds.
TEST(UrlDecode, Table) {
    struct {
        const char* input;
        bool ok;
        const char* output;
    } cases[] = {
        {"", true, ""},
        {"/skf/enumdev", true, "/skf/enumdev"},
        {"/a%20b+c", true, "/a b+c"},
        {"/%2541", true, "/%41"},  // one percent sign, then 41
        {"/%e4%BD%a0", true, "/\xe4\xbd\xa0"},
        {"/x?pin=%31%32", true, "/x?pin=12"},
        {"/%5", false, ""},  // one digit left
        {"/%", false, ""},
        {"/%zz", false, ""},
        {"/x?a=%4", false, ""},   // a broken escape in the query fails too
        {"/% 5", true, "/\x05"},  // white space skipped, as stream input does
        {"/%+a", true, "/\x0a"},
        {"/%-1", true, "/\xff"},
        {"/%5z", true, "/\x05"},  // digits up to the first other byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string out = "stale";
        EXPECT_EQ(url_decode(c.input, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.output);
        }
    }
}

// The servlet's one pass gives what decoding the whole URI and then the part before
// its first "?" gave: whether it decodes, and the log's text, also where an escape
// reaches across the "?" or that part alone does not decode.
TEST(UrlDecode, ThePathPartInTheSamePass) {
    // The URIs include escapes that reach across "?", a query that alone fails, a path that alone
    // fails, and a "?" at the very start.
    for (const char* uri : {"/skf/enumdev", "/Probe%41/x?pin=%31", "/a%1?x", "/a%?1", "/a%zz?",
                            "/a?%zz", "/a?%4", "/%3F?b", "/a%", "?a=%41", "/%-1%5z?%20"}) {
        SCOPED_TRACE(uri);
        const std::string_view text(uri);
        std::string whole, expected, path;
        const bool decodes = url_decode(text, whole);
        url_decode(text.substr(0, text.find('?')), expected);
        // Success must match decoding the whole URI, not decoding the path part alone.
        EXPECT_EQ(url_decode_path(text, path), decodes);
        if (decodes) {
            EXPECT_EQ(path, expected);
        }
    }
}

TEST(Replies, ShapesByteForByte) {
    boost::json::object obj;
    obj["status"] = 200;
    obj["message"] = "success";
    obj["list"] = boost::json::array{boost::json::object{{"name", "a\"b"}}};
    struct {
        const char* name;
        std::string got;
        const char* expected;
    } cases[] = {
        {"crypto_error", crypto_error_reply("bad \"x\"\\"),
         R"({"status":500, "message":"bad \"x\"\\"})"},
        {"skf_error 404", skf_error_reply(404, "设备未找到"),
         R"({"status": 404, "message":"设备未找到!"})"},
        {"skf_error 500", skf_error_reply(500, "x"), R"({"status": 500, "message":"x!"})"},
        {"not_found", std::string(not_found_reply),
         R"({"status": 404, "message":"Unknown request method"})"},
        {"data", data_reply("QUJD"), R"({"status": 200, "message":"success", "data": "QUJD"})"},
        {"data tight", data_reply_tight("QUJD"),
         R"({"status": 200, "message":"success", "data":"QUJD"})"},
        {"message", message_reply("ok"), R"({"status": 200, "message":"ok"})"},
        {"crypto message", crypto_message_reply("操作成功"),
         R"({"status":200, "message":"操作成功"})"},
        {"signature", signature_reply("c2ln"), R"({"status":200, "signature":"c2ln"})"},
        {"skf signature", skf_signature_reply("c2ln"),
         R"({"status": 200, "message":"success", "signature":"c2ln"})"},
        {"control bytes", message_reply("a\nb\tc\x01"),
         R"({"status": 200, "message":"a\nb\tc\u0001"})"},
        {"json object", json_object_reply(obj),
         R"({"status":200,"message":"success","list":[{"name":"a\"b"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
        boost::system::error_code ec;
        boost::json::parse(c.got, ec);
        EXPECT_FALSE(ec) << "not valid JSON";
    }
}

// The escaper takes the runs between special bytes many bytes at a time: each byte
// that needs an escape, at each place within and across those steps, is escaped as
// Boost.JSON's serializer escapes it.
TEST(Replies, EscapesAgreeWithBoostJsonAtEveryOffset) {
    // The explicit length 10 keeps the trailing zero byte in the set of bytes that need an escape.
    const std::string specials = std::string("\"\\\b\f\n\r\t\x01\x1f\0", 10);
    for (char special : specials) {
        // The special byte moves from offset 0 to 39 inside a 48-byte run (at + 1 + (47 - at)), so
        // it lands at every position within and across the escaper's multi-byte steps. The text
        // then ends with three non-ASCII bytes, a space and '~', which must pass unescaped.
        for (size_t at = 0; at < 40; ++at) {
            SCOPED_TRACE(testing::Message() << int(special) << " at " << at);
            std::string text(at, 'a');
            text += special;
            text += std::string(47 - at, '\x7f');  // the last byte before the controls' range
            text += "\xe4\xb8\xad ~";
            const std::string peer = boost::json::serialize(boost::json::string(text));
            // Boost.JSON's serialization of the same string is the reference, quotes included.
            EXPECT_EQ('"' + json_escape(text) + '"', peer);
            EXPECT_EQ(data_reply(text),
                      R"({"status": 200, "message":"success", "data": )" + peer + "}");
        }
    }
}

// Both error writers answer false, so the connection closes. A code missing from the table falls
// back to the internal-error text. An SKF code is looked up one hex digit higher: 0x0A000024 reads
// the text of 0xA0000240. A non-SKF code on /skf gives the internal-error text with "!".
TEST(Replies, ErrorRepliesCarryTheCodeTextAndClose) {
    struct {
        const char* name;
        bool skf;
        result_code code;
        long status;
        std::string expected;
    } cases[] = {
        {"unknown code on /crypto", false, 0x12345678, 0,
         R"({"status":500, "message":"服务器内部错误"})"},
        {"own code on /crypto", false, CORE_E_USER_CANCELLED, 0,
         crypto_error_reply(error_text_as_utf8(CORE_E_USER_CANCELLED))},
        {"SKF code shifted", true, 0x0A000024, 500,
         skf_error_reply(500, error_text_as_utf8(0xA0000240))},
        {"device not found 404", true, 0x0A000039, 404,
         skf_error_reply(404, error_text_as_utf8(0xA0000390))},
        {"non-SKF code on /skf", true, 0x80090008, 500,
         R"({"status": 500, "message":"服务器内部错误!"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        response_pipe p;
        bool keep = c.skf ? reply_skf_error(*p.res, c.code, c.status) : reply_error(*p.res, c.code);
        EXPECT_FALSE(keep);
        EXPECT_EQ(p.body(), c.expected);
    }
    // Proves the shifted code has a text of its own, so the shifted case cannot pass by falling
    // back.
    EXPECT_NE(error_text_as_utf8(0xA0000240), "服务器内部错误");
}

// Builds an HTTP/1.1 POST; a form body is attached only when given, with its content type, and
// prepare_payload sets the length.
server::http_request make_request(const std::string& target, const std::string& form = {}) {
    server::http_request::message msg;
    msg.method(boost::beast::http::verb::post);
    msg.target(target);
    msg.version(11);
    if (!form.empty()) {
        msg.set(boost::beast::http::field::content_type, "application/x-www-form-urlencoded");
        msg.body().assign(form.data(), form.size());
        msg.prepare_payload();
    }
    return server::http_request(std::move(msg));
}

// Names match regardless of case ("pin" finds PIN), and the query string's value comes before the
// body's.
TEST(HandlerSupport, ChecksWrite400AndReadsParameters) {
    auto req = make_request("/skf/x?PIN=1234&devname=AB-12&empty=", "devname=FFFF&extra=a+b");
    {
        response_pipe p;
        EXPECT_TRUE(check_param(req, *p.res, "pin"));  // found under PIN
        EXPECT_EQ(p.body(), "");
    }
    {
        // check_params stops at the first failing name in order: devname "AB-12" fails at its '-',
        // the third character, before appname is even looked at.
        response_pipe p;
        // The query string's devname comes first and is the one checked.
        EXPECT_FALSE(check_params(req, *p.res, "pin", "devname", "appname"));
        EXPECT_EQ(
            p.body(),
            R"({"status": 400, "message":"Parameter:[devname] bad format at position [3]!"})");
    }
    {
        response_pipe p;
        EXPECT_FALSE(check_params(req, *p.res, "pin", "appname"));
        EXPECT_EQ(p.body(), R"({"status": 400, "message":"Missing Parameter:[appname]!"})");
    }
    // An empty value counts as absent, and param_or then gives the fallback. '+' in the form body
    // decodes to a space here, unlike url_decode.
    EXPECT_TRUE(param_present(req, "extra"));
    EXPECT_FALSE(param_present(req, "empty"));
    EXPECT_FALSE(params_present(req, "missing", "pin"));
    EXPECT_EQ(param_or(req, "extra"), "a b");
    EXPECT_EQ(param_or(req, "empty", "SGD_SM3"), "SGD_SM3");
    EXPECT_EQ(param_or(req, "missing"), "");
    EXPECT_EQ(param_raw(req, "missing"), nullptr);
}

// The table must hold 73 distinct lowercase paths, each with exactly one of handler or prepare
// (negating both and comparing is true only when one is set). The counts pin how many routes take
// each lock: 41 of the 43 /skf routes take skf_lock and the device-list scope, 20 of the 24
// /crypto routes take crypto_lock. Spot indexes pin the order.
TEST(RouteTable, All73RoutesInOneTable) {
    auto routes = all_routes();
    ASSERT_EQ(routes.size(), 73u);
    std::set<std::string> paths;
    int util = 0, skf = 0, csp = 0, crypto = 0, crypto_locked = 0, skf_locked = 0, device_list = 0;
    for (const route& r : routes) {
        std::string p = r.path;
        EXPECT_TRUE(paths.insert(p).second) << "twice: " << p;
        for (char c : p) EXPECT_FALSE(c >= 'A' && c <= 'Z') << p;
        if (p.rfind("/util/", 0) == 0) ++util;
        if (p.rfind("/skf/", 0) == 0) ++skf;
        if (p.rfind("/csp/", 0) == 0) ++csp;
        if (p.rfind("/crypto/", 0) == 0) ++crypto;
        if (r.locks.handler == route_lock::crypto) ++crypto_locked;
        if (r.locks.handler == route_lock::skf) ++skf_locked;
        if (r.locks.device_list == device_lock::scope) ++device_list;
        EXPECT_TRUE(!r.body.handler != !r.body.prepare) << "one body: " << p;
    }
    EXPECT_EQ(util, 4);
    EXPECT_EQ(skf, 43);
    EXPECT_EQ(csp, 2);
    EXPECT_EQ(crypto, 24);
    EXPECT_EQ(crypto_locked, 20);
    EXPECT_EQ(skf_locked, 41);
    // Every /skf route but the two software-only ones reaches the device layer.
    EXPECT_EQ(device_list, 41);
    EXPECT_STREQ(routes[0].path, "/util/b64encode");
    EXPECT_STREQ(routes[33].path, "/csp/getcsplist");
    EXPECT_STREQ(routes[72].path, "/crypto/decfilecmsenvelopebysoftcert");

    // Registering twice must not add entries. Lookup answers the very table entry and needs an
    // exact path, so a trailing slash finds nothing.
    register_routes();
    register_routes();
    EXPECT_EQ(registered_route_count(), routes.size());
    for (const route& r : routes) EXPECT_EQ(find_route_entry(r.path), &r) << r.path;
    EXPECT_EQ(find_route_entry("/skf/enumdev/"), nullptr);
}

// The same thread takes crypto_lock twice without blocking, so it is recursive. Another thread
// then sees crypto_lock held but skf_lock free, so the two locks are separate. Each probe unlocks
// what it took, leaving the state unchanged.
TEST(HandlerLocks, RecursiveAndIndependent) {
    {
        scoped_handler_lock outer(route_lock::crypto);
        scoped_handler_lock inner(crypto_lock());  // the same thread takes it again
        // Another thread cannot take crypto_lock, but skf_lock is free.
        auto other = std::async(std::launch::async, [] {
            bool crypto_free = crypto_lock().try_lock();
            if (crypto_free) crypto_lock().unlock();
            bool skf_free = skf_lock().try_lock();
            if (skf_free) skf_lock().unlock();
            return std::make_pair(crypto_free, skf_free);
        });
        auto [crypto_free, skf_free] = other.get();
        EXPECT_FALSE(crypto_free);
        EXPECT_TRUE(skf_free);
    }
    // Released on the way out, also by an exception.
    try {
        scoped_handler_lock held(route_lock::skf);
        throw std::runtime_error("x");
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(std::async(std::launch::async, [] {
                    bool free = skf_lock().try_lock();
                    if (free) skf_lock().unlock();
                    return free;
                }).get());
    // route_lock::none maps to no mutex, so such routes lock nothing.
    EXPECT_EQ(mutex_of(route_lock::none), nullptr);
}

// A request to the servlet over a socket pair whose client is already gone.
TEST(HttpServlet, UnknownPathClosesEvenWhenTheReplyCannotBeWritten) {
    // The whole request is queued before the client end closes, so the servlet can read it.
    // serve_one must still answer false when writing the 404 reply fails.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string request = "GET /no/such HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::write(fds[1], request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    ::close(fds[1]);  // the client left: every write fails
    server::conn_stream stream(fds[0], 2, "test");
    http_servlet servlet(&stream, listen_address);
    EXPECT_FALSE(servlet.serve_one(server::server_limits{}));
    ::close(fds[0]);
}

// What a handler throws ends only its connection: until its reply has begun the
// client is told 500 with the JSON error shape, after that the connection just
// closes; the route's lock is released either way.
TEST(HttpServlet, AHandlerThatThrowsAnswers500UntilItsReplyHasBegun) {
    // The cases: a std::exception thrown before any output, an int thrown, and a throw after the
    // header was sent. run_route_handler answers false for every one.
    struct {
        const char* name;
        route_handler handler;
        bool answered;
    } cases[] = {
        {"before the header",
         [](http_request&, http_response&) -> bool { throw std::runtime_error("boom"); }, true},
        {"not a std::exception", [](http_request&, http_response&) -> bool { throw 7; }, true},
        {"after the header",
         [](http_request&, http_response& res) -> bool {
             res.send_header();
             throw std::runtime_error("boom");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            server::conn_stream stream(fds[0], 2, "test");
            http_request req{http_request::message{}};
            http_response res(stream, 11);
            res.set_chunked(true);
            EXPECT_FALSE(run_route_handler(
                route{"/x", c.handler, {route_lock::skf, device_lock::none}}, "/x", req, res));
        }
        ::close(fds[0]);
        std::string reply;
        char buf[1024];
        // Reads until end of stream, which comes only because fds[0] was closed above.
        for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) reply.append(buf, n);
        ::close(fds[1]);
        // Before the header the client gets a 500 status line, Connection: close and the
        // internal-error body. After it, the already-sent 200 stands and no 500 appears anywhere.
        if (c.answered) {
            EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
            EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
            EXPECT_NE(reply.find(R"({"status":500, "message":"服务器内部错误"})"),
                      std::string::npos)
                << reply;
        } else {
            EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
            EXPECT_EQ(reply.find("500"), std::string::npos) << reply;
        }
        // Whatever was thrown, skf_lock must be free again for another thread.
        EXPECT_TRUE(std::async(std::launch::async, [] {
                        bool free = skf_lock().try_lock();
                        if (free) skf_lock().unlock();
                        return free;
                    }).get());
    }
}

// With an empty certificate setting, proc_on_init loads nothing and tls() is null. Accept still
// attaches a context, read and timeout both answer false, and close removes the context. The
// setting is restored, and the log line is looked for in the file test_log_path chose.
TEST(MasterService, WithoutTlsConfigurationConnectionsCloseWithALogLine) {
    char* saved_crt = var_cfg_crt_file;
    char empty[] = "";
    var_cfg_crt_file = empty;
    master_service& service = service_instance();
    service.proc_on_init();  // nothing to load
    EXPECT_EQ(service.tls(), nullptr);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], "\x16\x03\x01", 3), 3);
    server::conn_stream stream(fds[0], 2, "peer-without-tls");
    EXPECT_TRUE(service.thread_on_accept(&stream));
    EXPECT_NE(stream.get_ctx(), nullptr);
    EXPECT_FALSE(service.thread_on_read(&stream));
    EXPECT_FALSE(service.thread_on_timeout(&stream));
    service.thread_on_close(&stream);
    EXPECT_EQ(stream.get_ctx(), nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
    var_cfg_crt_file = saved_crt;

    std::string log = test::read_file(test_log_path());
    EXPECT_NE(log.find("master_service::thread_on_read: no TLS configuration, connection from "
                       "peer-without-tls closed"),
              std::string::npos)
        << log;
}

// The log name adds 16 characters ("/acl_service.log"), so a 243-character folder gives 259 and
// fits, while 244 gives 260 and yields an empty path.
TEST(ServiceThread, LogPathFits260CharactersOrFallsBack) {
    struct {
        size_t temp_length;
        bool fits;
    } cases[] = {{0, true}, {1, true}, {243, true}, {244, false}, {259, false}, {4000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.temp_length);
        std::u16string temp(c.temp_length, u'd');
        std::u16string path = service_log_path(temp);
        EXPECT_EQ(path, c.fits ? temp + u"/acl_service.log" : std::u16string());
    }
}

// Unset means port 3443. Only plain decimal text from 0 to 65535 is taken: a sign, a space,
// trailing text, a host part, values above 65535 and the nine-digit zero-padded form are refused.
// The error must begin with the variable and its quoted value.
TEST(ServiceThread, ListenAddressIsLoopbackWithAPortOrRefused) {
    struct {
        const char* port;
        const char* expected;  // null: refused
    } cases[] = {
        {nullptr, "127.0.0.1:3443"},
        {"34999", "127.0.0.1:34999"},
        {"0", "127.0.0.1:0"},
        {"65535", "127.0.0.1:65535"},
        {"1", "127.0.0.1:1"},
        {"70000", nullptr},
        {"65536", nullptr},
        {"abc", nullptr},
        {"-1", nullptr},
        {"3515x", nullptr},
        {"", nullptr},
        {" 80", nullptr},
        {"+80", nullptr},
        {"1.2.3.4:80", nullptr},
        {"000000080", nullptr},
    };
    // The value is copied because the setenv calls below may invalidate the pointer getenv
    // returned; the variable is restored, or unset again, after the loop.
    const char* saved = std::getenv("VELMORA_LISTEN_PORT");
    std::string saved_value = saved ? saved : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port ? c.port : "(unset)");
        if (c.port)
            ::setenv("VELMORA_LISTEN_PORT", c.port, 1);
        else
            ::unsetenv("VELMORA_LISTEN_PORT");
        std::string address, error;
        const result_code rc = service_listen_address(address, error);
        EXPECT_EQ(rc, c.expected ? RESULT_OK : SETTING_E_MALFORMED) << error;
        if (c.expected) {
            EXPECT_EQ(address, c.expected);
        } else {
            EXPECT_EQ(error.rfind("VELMORA_LISTEN_PORT=\"" + std::string(c.port) + "\"", 0), 0u)
                << error;
        }
    }
    if (saved)
        ::setenv("VELMORA_LISTEN_PORT", saved_value.c_str(), 1);
    else
        ::unsetenv("VELMORA_LISTEN_PORT");
}

}  // namespace
}  // namespace velmora
