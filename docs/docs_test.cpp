// The documentation, run: a demo installation made by scripts/provision-demo in a
// fresh VELMORA_HOME, a velmora_host on it, every example of docs/routes.md run in
// order with its reply compared to the documented one and its check run, and
// docs/example.html driven to its last step in headless Chromium from a page origin
// of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "service/route_table.h"
#include "testsupport/browser_page.h"
#include "testsupport/running_service.h"
#include "testsupport/test_support.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// One example of routes.md: the curl commands, the documented reply and the
// optional openssl check.
struct example {
    std::string heading;  // the route path of the section ("/util/b64encode")
    int line = 0;         // line of the sh block, for messages
    std::string sh, reply, check;
};

std::vector<example> parse_examples(const std::string& text, std::string& error) {
    std::vector<example> out;
    std::istringstream in(text);
    std::string line, heading, fence, body;
    int number = 0, fence_line = 0;
    bool inside = false;
    while (std::getline(in, line)) {
        ++number;
        if (inside) {
            if (line == "```") {
                inside = false;
                if (!body.empty() && body.back() == '\n') body.pop_back();
                if (fence == "sh") {
                    out.push_back({heading, fence_line, body, "", ""});
                } else if (fence == "json" || fence == "check") {
                    if (out.empty() ||
                        !(fence == "json" ? out.back().reply : out.back().check).empty()) {
                        error = "line " + std::to_string(fence_line) + ": " + fence +
                                " block without its sh block";
                        return {};
                    }
                    (fence == "json" ? out.back().reply : out.back().check) = body;
                }
            } else {
                body += line + "\n";
            }
        } else if (line.rfind("```", 0) == 0) {
            inside = true;
            fence = line.substr(3);
            fence_line = number;
            body.clear();
        } else if (line.rfind("### ", 0) == 0) {
            heading = line.substr(4);
        }
    }
    if (inside) error = "unclosed block at line " + std::to_string(fence_line);
    return out;
}

// A documented reply: literal text with {{name}} placeholders. A placeholder matches
// the shortest run of characters up to the literal text that follows it (the rest of
// the reply when it is last).
struct pattern {
    std::vector<std::string> literals;  // literals.size() == names.size() + 1
    std::vector<std::string> names;
};

pattern parse_pattern(const std::string& text) {
    static const std::regex placeholder(R"(\{\{([a-z_][a-z0-9_]*)\}\})");
    pattern p;
    size_t at = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
        p.literals.push_back(text.substr(at, static_cast<size_t>(it->position()) - at));
        p.names.push_back((*it)[1]);
        at = static_cast<size_t>(it->position() + it->length());
    }
    p.literals.push_back(text.substr(at));
    return p;
}

bool match(const pattern& p, const std::string& reply,
           std::map<std::string, std::string>& captures) {
    if (reply.compare(0, p.literals[0].size(), p.literals[0]) != 0) return false;
    size_t at = p.literals[0].size();
    for (size_t i = 0; i < p.names.size(); ++i) {
        const std::string& next = p.literals[i + 1];
        size_t end;
        if (next.empty()) {
            if (i + 1 != p.names.size()) return false;  // two placeholders side by side
            end = reply.size();
        } else {
            end = reply.find(next, at);
            if (end == std::string::npos) return false;
        }
        if (end == at) return false;  // a placeholder stands for something
        captures[p.names[i]] = reply.substr(at, end - at);
        at = end + next.size();
    }
    return at == reply.size();
}

bool uses(const std::string& code, const std::string& name) {
    return code.find("$" + name) != std::string::npos ||
           code.find("${" + name + "}") != std::string::npos;
}

// The demo installation and a service on it, shared by the tests of this program.
class DocsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new temp_dir();
        home_ = root_->path() / "home";
        std::string out;
        // HOME too: the installation registers its authority in the user's NSS database.
        std::filesystem::create_directories(root_->path() / "user");
        const std::string env = "HOME=" + shell_quote((root_->path() / "user").string()) +
                                " VELMORA_HOME=" + shell_quote(home_.string()) + " ";
        const fs::path src = source_dir();
        ASSERT_EQ(run_command(env + shell_quote((src / "scripts/setup-installation").string()) +
                                  " " + shell_quote((root_->path() / "tls").string()),
                              out, true),
                  0)
            << out;
        ASSERT_EQ(run_command(env + shell_quote((src / "scripts/provision-demo").string()) + " " +
                                  shell_quote(bin_dir().string()),
                              out, true),
                  0)
            << out;
        // A second run (every later start of scripts/run) changes nothing.
        const std::string settings = read_file(home_ / "settings.env");
        const std::string pfx = read_file(home_ / "demo.p12");
        std::string stores;
        ASSERT_EQ(
            run_command(env + shell_quote((bin_dir() / "certstore").string()) + " list", stores),
            0);
        ASSERT_EQ(run_command(env + shell_quote((src / "scripts/provision-demo").string()) + " " +
                                  shell_quote(bin_dir().string()),
                              out, true),
                  0)
            << out;
        EXPECT_EQ(out, "");
        EXPECT_EQ(read_file(home_ / "settings.env"), settings);
        EXPECT_EQ(read_file(home_ / "demo.p12"), pfx);
        std::string stores_again;
        run_command(env + shell_quote((bin_dir() / "certstore").string()) + " list", stores_again);
        EXPECT_EQ(stores_again, stores);
        // The settings as the run script gives them to the service; the TLS files are
        // the fixture's own, so its key password stays.
        std::istringstream in(read_file(home_ / "settings.env"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VELMORA_", 0) == 0 && line.find('=') != std::string::npos)
                settings_[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        // Stands in for the person who types the user PIN into the PIN dialog.
        const fs::path pinentry = root_->path() / "pinentry";
        write_pinentry(pinentry, settings_["VELMORA_DEVICE_USER_PIN"]);
        // ... and for the one who picks the first certificate the chooser offers.
        const fs::path chooser = root_->path() / "chooser";
        write_file(chooser, "#!/bin/sh\necho 1\n");
        ::chmod(chooser.c_str(), 0700);
        service_options options;
        options.env = settings_;
        options.env.erase("VELMORA_KEY_PASS");
        options.env["VELMORA_HOME"] = home_.string();
        options.env["VELMORA_PINENTRY"] = pinentry.string();
        options.env["VELMORA_CHOOSER"] = chooser.string();
        options.env["DISPLAY"] = ":77";
        options.extra_files = {bin_dir() / "vaultlink"};
        service_ = new running_service(options);
        ASSERT_TRUE(service_->running()) << service_->log_text();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        delete root_;
        root_ = nullptr;
    }

    // The environment of the examples: what the preamble of routes.md sets up.
    static std::string prelude() {
        std::string s = "set -euo pipefail\nexport V=" + shell_quote(service_->url("")) + "\n";
        s += "export VELMORA_HOME=" + shell_quote(home_.string()) + "\n";
        for (const auto& [k, v] : settings_) s += "export " + k + "=" + shell_quote(v) + "\n";
        s += "export PATH=" + shell_quote(bin_dir().string()) + ":\"$PATH\"\n";
        return s;
    }

    static inline temp_dir* root_ = nullptr;
    static inline fs::path home_;
    static inline std::map<std::string, std::string> settings_;
    static inline running_service* service_ = nullptr;
};

TEST_F(DocsTest, EveryRouteExampleAnswersAsDocumented) {
    ASSERT_TRUE(service_);
    std::string error;
    const auto examples = parse_examples(read_file(source_dir() / "docs/routes.md"), error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(examples.empty());

    // Every route the service answers has an example under its own heading.
    std::set<std::string> documented;
    for (const auto& e : examples) {
        EXPECT_FALSE(e.reply.empty()) << "line " << e.line << ": example without its reply";
        EXPECT_NE(e.sh.find(e.heading), std::string::npos)
            << "line " << e.line << ": the example does not call " << e.heading;
        documented.insert(e.heading);
    }
    register_routes();
    for (const route& r : all_routes())
        EXPECT_TRUE(documented.count(r.path)) << r.path << " has no example";

    const fs::path work = root_->path() / "examples";
    fs::create_directories(work);
    std::string captured_exports;
    for (size_t i = 0; i < examples.size(); ++i) {
        const example& e = examples[i];
        SCOPED_TRACE("routes.md line " + std::to_string(e.line) + " (" + e.heading + ")");
        const fs::path script = work / ("example" + std::to_string(i) + ".sh");
        write_file(script, prelude() + captured_exports + "cd " + shell_quote(work.string()) +
                               "\n" + e.sh + "\n");
        std::string reply;
        ASSERT_EQ(run_command("bash " + shell_quote(script.string()) + " 2>&1", reply), 0) << reply;
        const pattern p = parse_pattern(e.reply);
        std::map<std::string, std::string> got;
        ASSERT_TRUE(match(p, reply, got)) << "documented:\n" << e.reply << "\nreplied:\n" << reply;
        // Every byte of the documented text counts: the reply no longer matches when
        // any literal byte is changed.
        for (size_t l = 0; l < p.literals.size(); ++l)
            for (size_t b = 0; b < p.literals[l].size(); ++b) {
                pattern changed = p;
                changed.literals[l][b] = static_cast<char>(changed.literals[l][b] ^ 0x01);
                std::map<std::string, std::string> ignored;
                EXPECT_FALSE(match(changed, reply, ignored))
                    << "byte " << b << " of literal " << l << " does not count";
            }
        for (const auto& [name, value] : got) {
            // A value left open must be checked or used by what follows.
            bool used = uses(e.check, name);
            for (size_t j = i + 1; j < examples.size() && !used; ++j)
                used = uses(examples[j].sh, name) || uses(examples[j].check, name);
            EXPECT_TRUE(used) << "{{" << name << "}} is neither checked nor used";
            captured_exports += "export " + name + "=" + shell_quote(value) + "\n";
        }
        if (!e.check.empty()) {
            const fs::path check = work / ("check" + std::to_string(i) + ".sh");
            write_file(check, prelude() + captured_exports + "cd " + shell_quote(work.string()) +
                                  "\n" + e.check + "\n");
            std::string out;
            EXPECT_EQ(run_command("bash " + shell_quote(check.string()) + " 2>&1", out), 0)
                << e.check << "\n"
                << out;
        }
    }
}

TEST(DocsExamples, AChangedReplyOrALostValueFails) {
    std::map<std::string, std::string> got;
    const pattern p = parse_pattern(R"({"status":200, "signature":"{{sig}}"})");
    EXPECT_TRUE(match(p, R"({"status":200, "signature":"MEUCIQ"})", got));
    EXPECT_EQ(got["sig"], "MEUCIQ");
    EXPECT_FALSE(match(p, R"({"status":200, "signature":""})", got));
    EXPECT_FALSE(match(p, R"({"status":500, "signature":"MEUCIQ"})", got));
    EXPECT_FALSE(match(p, R"({"status":200, "signature":"MEUCIQ"}x)", got));
    EXPECT_FALSE(match(parse_pattern("{{a}}{{b}}"), "xy", got));
    std::string error;
    parse_examples("```json\n{}\n```\n", error);
    EXPECT_FALSE(error.empty());
}

// The page as a developer serves it, from an origin of its own, told where the
// service is and where to report; it runs its steps and reports the last one reached
// and every reply it showed.
TEST_F(DocsTest, ExamplePageReachesItsLastStep) {
    ASSERT_TRUE(service_);
    if (!chromium_available()) GTEST_SKIP() << "chromium is not installed";
    std::string page = read_file(source_dir() / "docs/example.html");
    const size_t script = page.find("<script>");
    ASSERT_NE(script, std::string::npos);
    page.insert(script, "<script>window.velmoraDemo = {service: '" + service_->url("") +
                            "', auto: true, report: '/result'};</script>\n");
    const std::string report = run_page_in_chromium(page, std::chrono::seconds(120));
    EXPECT_EQ(report.rfind("done\n", 0), 0u) << report;
    EXPECT_NE(report.find("\"sourcedata\": \"Pay 100 to Alice\""), std::string::npos) << report;
}

}  // namespace
}  // namespace velmora::test
