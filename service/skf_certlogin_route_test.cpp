// /skf/certlogin over HTTPS against a running velmora_host whose dialogs reach two small
// stand-in programs: a chooser (the certificate selection) and a pinentry peer (the
// PIN dialog), each told by a file what to answer and how long to take. The signature
// is checked by `openssl smime -verify`; while the dialogs are open only the requests
// that need the same locks wait.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <vector>

#include "core/codecs.h"
#include "service/skf_routes_fixture.h"
#include "testsupport/test_certs.h"

namespace velmora::skf_routes_test {
namespace {

std::string make_script(const std::filesystem::path& path, const std::string& body) {
    test::write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path.string();
}

class SkfCertLogin : public skf_routes_fixture {
  protected:
    static void SetUpTestSuite() {
        start_service([] {
            // The chooser says it is showing (chooser.started), then prints the row named
            // in chooser.answer (or fails: a cancel) after the seconds in chooser.delay.
            const std::string answer = shell_quote(scratch("chooser.answer").string());
            const std::string delay = shell_quote(scratch("chooser.delay").string());
            const std::string started = shell_quote(scratch("chooser.started").string());
            const std::string chooser =
                make_script(scratch("chooser"),
                            "touch " + started + "\nsleep \"$(cat " + delay +
                                " 2>/dev/null || echo 0)\"\n"
                                "a=$(cat " +
                                answer +
                                ")\n[ \"$a\" = cancel ] && exit 1\n[ \"$a\" = fail ] && exit 3\n"
                                "echo \"$a\"\n");
            // The pinentry peer answers GETPIN with the PIN in pin.answer, or cancels.
            const std::string pin = shell_quote(scratch("pin.answer").string());
            const std::string pinentry = make_script(
                scratch("pinentry"),
                "echo 'OK Pleased to meet you'\n"
                "while IFS= read -r line; do\n"
                "  case \"$line\" in\n"
                "    GETPIN) p=$(cat " +
                    pin +
                    ")\n"
                    "      if [ \"$p\" = cancel ]; then echo 'ERR 83886179 Operation cancelled';\n"
                    "      elif [ \"$p\" = fail ]; then echo 'ERR 83918950 Inappropriate ioctl';\n"
                    "      else printf 'D %s\\nOK\\n' \"$p\"; fi;;\n"
                    "    BYE) echo 'OK closing connection'; exit 0;;\n"
                    "    *) echo OK;;\n"
                    "  esac\n"
                    "done\n");
            return std::map<std::string, std::string>{
                {"VELMORA_CHOOSER", chooser}, {"VELMORA_PINENTRY", pinentry}, {"DISPLAY", ":77"}};
        });
    }

    void SetUp() override {
        skf_routes_fixture::SetUp();
        std::filesystem::remove(scratch("chooser.started"));
        answer("chooser.answer", "1");
        answer("chooser.delay", "0");
        answer("pin.answer", k_user_pin);
    }
    static void answer(const std::string& file, const std::string& text) {
        test::write_file(scratch(file), text);
    }

    // A signing key and certificate in DEV1's container C1, put there by the key tool.
    test::test_cert put_certificate() {
        test::test_cert_options options;
        options.subject = "/C=CN/O=Velmora/CN=Login User";
        test::test_cert cert = test::make_test_cert(dir_, "login", options);
        cli("import-key DEV1 APP C1 sign " + shell_quote(cert.key_pem.string()));
        cli("import-cert DEV1 APP C1 sign " + shell_quote(cert.cert_pem.string()));
        return cert;
    }

    // How many sockets the service holds open.
    static int service_sockets() {
        int count = 0;
        std::error_code ec;
        const std::filesystem::path fds = "/proc/" + std::to_string(service_->pid()) + "/fd";
        for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(e.path(), link_ec).string().rfind("socket:", 0) == 0)
                ++count;
        }
        return count;
    }

    test::temp_dir dir_;
};

const std::string k_signature_head = R"({"status": 200, "message":"success", "signature":")";

TEST_F(SkfCertLogin, SignsTheNonceWithTheChosenKey) {
    const test::test_cert cert = put_certificate();
    const std::string body =
        post("/skf/certlogin", {std::string("provider=") + k_provider, "nonce=the nonce 你好"});
    ASSERT_EQ(body.rfind(k_signature_head, 0), 0u) << body;
    const std::string b64 =
        body.substr(k_signature_head.size(), body.size() - k_signature_head.size() - 2);
    EXPECT_EQ(body.substr(body.size() - 2), "\"}");
    test::write_file(dir_ / "login.p7", base64_decode(b64));
    test::write_file(dir_ / "nonce", "the nonce 你好");
    int status = 0;
    const std::string out =
        test::run_openssl("smime -verify -noverify -binary -inform DER -in " +
                              shell_quote((dir_ / "login.p7").string()) + " -content " +
                              shell_quote((dir_ / "nonce").string()) + " -signer " +
                              shell_quote((dir_ / "signer.pem").string()) + " -out /dev/null",
                          status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(test::read_file(dir_ / "signer.pem"), test::read_file(cert.cert_pem));
}

TEST_F(SkfCertLogin, FailuresAre500) {
    const std::string prov = std::string("provider=") + k_provider;
    EXPECT_EQ(post("/skf/certlogin", {prov, "nonce=n"}), skf_error(500, "证书未发现"))
        << "no certificate on the key";
    put_certificate();
    answer("chooser.answer", "cancel");
    EXPECT_EQ(post("/skf/certlogin", {prov, "nonce=n"}), skf_error(500, "失败"))
        << "selection cancelled";
    answer("chooser.answer", "1");
    answer("pin.answer", "cancel");
    EXPECT_EQ(post("/skf/certlogin", {prov, "nonce=n"}), skf_error(500, "失败"))
        << "PIN dialog cancelled";
    EXPECT_EQ(post("/skf/certlogin", {"provider=no_such_module", "nonce=n"}),
              skf_error(500, k_text_not_supported));
    EXPECT_EQ(post("/skf/certlogin", {prov}),
              R"({"status": 400, "message":"Missing Parameter:[nonce]!"})");
}

// A dialog that reached nobody leaves the caller a failure and the log one line with
// why; a person's cancel leaves no line.
TEST_F(SkfCertLogin, DialogsThatCannotBeShownAreLoggedOncePerRequest) {
    const std::string prov = std::string("provider=") + k_provider;
    put_certificate();
    auto lines = [] {
        const std::string log = service_->log_text();
        size_t n = 0;
        for (size_t at = log.find("dialog_not_shown"); at != std::string::npos;
             at = log.find("dialog_not_shown", at + 1))
            ++n;
        return n;
    };
    struct {
        const char* name;
        const char* chooser;
        const char* pin;
        const char* why;  // null: no line
    } cases[] = {
        {"chooser fails", "fail", k_user_pin, "failed with exit status 3"},
        {"pinentry fails", "1", "fail", "answered GETPIN with ERR 83918950 Inappropriate ioctl"},
        {"chooser cancelled", "cancel", k_user_pin, nullptr},
        {"PIN dialog cancelled", "1", "cancel", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("chooser.answer", c.chooser);
        answer("pin.answer", c.pin);
        const size_t before = lines();
        EXPECT_EQ(post("/skf/certlogin", {prov, "nonce=n"}), skf_error(500, "失败"));
        EXPECT_EQ(lines(), before + (c.why ? 1 : 0)) << service_->log_text();
        if (c.why) {
            EXPECT_NE(service_->log_text().find(c.why), std::string::npos);
        }
    }
}

TEST_F(SkfCertLogin, OpenDialogsBlockOnlyWhatNeedsTheSameLocks) {
    put_certificate();
    answer("chooser.delay", "3");
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto login = std::async(std::launch::async, [] {
        const std::string body =
            post("/skf/certlogin", {std::string("provider=") + k_provider, "nonce=n"});
        return std::make_pair(body, clock::now());
    });
    ASSERT_TRUE(test::wait_until([] {
        return std::filesystem::exists(scratch("chooser.started"));
    })) << "the chooser is showing";
    const int sockets_before = service_sockets();
    // /skf routes wait for the dialog, also /skf/getcontainertype, which takes no
    // handler lock but needs the device layer. More of them wait than the service has
    // threads for its event loop, and a route without a lock still answers at once.
    std::vector<std::future<std::pair<std::string, clock::time_point>>> states;
    for (int i = 0; i < 8; ++i)
        states.push_back(std::async(std::launch::async, [] {
            const std::string body = post("/skf/getdevstate", dev());
            return std::make_pair(body, clock::now());
        }));
    auto type = std::async(std::launch::async, [] {
        const std::string body = post("/skf/getcontainertype", dev({"vecname=C1"}));
        return std::make_pair(body, clock::now());
    });
    // All nine are waiting inside the service: it holds their connections.
    ASSERT_TRUE(test::wait_until([&] { return service_sockets() >= sockets_before + 9; }))
        << service_sockets() << " sockets, " << sockets_before << " before";
    EXPECT_EQ(post("/util/b64encode", {"data=abc"}),
              R"({"status": 200, "message":"success", "data": "YWJj"})");
    const auto util_done = clock::now();
    const auto [login_body, login_done] = login.get();
    const auto [type_body, type_done] = type.get();
    EXPECT_EQ(login_body.rfind(k_signature_head, 0), 0u) << login_body;
    EXPECT_LT(util_done - start, std::chrono::milliseconds(2500)) << "the /util route did not wait";
    EXPECT_EQ(type_body, R"({"status": 200, "message":"success", "data": "CONTAINERTYPE_RSA"})");
    EXPECT_GE(type_done - start, std::chrono::seconds(3))
        << "/skf/getcontainertype waited for the device layer";
    for (auto& state : states) {
        const auto [state_body, state_done] = state.get();
        EXPECT_EQ(state_body,
                  R"({"status": 200, "message":"success", "data": "DEV_PRESENT_STATE"})");
        EXPECT_GE(state_done - start, std::chrono::seconds(3))
            << "/skf/getdevstate waited for the dialog";
        EXPECT_GE(state_done, login_done - std::chrono::milliseconds(200));
    }
}

}  // namespace
}  // namespace velmora::skf_routes_test
