// Tests of the parameter rules: each rule's behaviour, the three 400 replies with their
// positions, and 64 KiB values checked on a thread with a 64 KiB stack. The matcher's
// agreement with an ECMAScript engine is in param_pattern_test.cpp.

#include "service/param_rules.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <set>

namespace velmora {
namespace {

// Every rule by what it does: values that pass, values that fail with the position the
// 400 reply names, and where a value of letters or digits can grow that long, the
// longest value that passes and one byte more. A rule added without a row here fails.
TEST(ParamRules, EachRulePassesAndRefusesValuesAtTheirPositions) {
    struct bad_value {
        const char* value;
        std::size_t position;
    };
    // One row per rule name: each pass value must validate, and each fail value must give
    // bad_format at its position; a misspelt name would get the catch-all rule, whose behaviour
    // would not give those verdicts.
    struct rule_case {
        const char* name;
        std::vector<const char*> pass;
        std::vector<bad_value> fail;
        char filler = 0;  // 0: no whole match can be longer than the maximum
        std::size_t max = 0;
    };
    // Positions follow the match length, not the place of the fault: for seal "x1" the match is
    // "1" (length 1), so position 2 although the first byte is wrong; for bitslen "x2048" the
    // match "2048" has length 4, so position 5; for appname the match "ab" of "ab\xE4\xB8\xAD"
    // gives position 3.
    const rule_case cases[] = {
        {"provider", {"mtoken_gm3000-x", "A"}, {{"a b", 2}, {" a", 1}, {"ab\xE4", 3}}, 'a', 64},
        {"devname", {"AB12", "ff"}, {{"AB-12", 3}, {"G1", 1}}, 'F', 64},
        {"appname", {"APP_1-x"}, {{"ab\xE4\xB8\xAD", 3}, {"{a}", 1}}, 'a', 64},
        {"vecname", {"{AB-12_x}"}, {{"a b", 2}, {"+x", 1}}, 'z', 64},
        {"pin", {"1234", "a_B"}, {{"12-34", 3}, {"-1", 1}}, '1', 10},
        {"sopin", {"12345678"}, {{"12 34", 3}}, '1', 10},
        {"challenge", {"0aF9"}, {{"0g", 2}, {"x0", 1}}, 'f', 32},
        {"userpin", {"1234"}, {{"1234!", 5}}, '1', 10},
        {"oldpin", {"1234"}, {{"+1", 1}}, '1', 10},
        {"newpin", {"4321"}, {{"43.21", 3}}, '1', 10},
        {"adminpin", {"admin_1"}, {{"ad min", 3}}, '1', 10},
        {"newuserpin", {"1234"}, {{"-", 1}}, '1', 10},
        {"seal", {"0", "1"}, {{"2", 1}, {"10", 2}, {"x1", 2}}},
        {"sign", {"0", "1"}, {{"01", 2}, {"y", 1}}},
        {"cert", {"MIIBa+/=\r\nQQ==", "MIIA"}, {{"MIJB", 1}, {"MII", 1}, {"MIIA*", 5}}},
        {"coding", {"plain", "hex", "base64"}, {{"Base64", 1}, {"hexa", 4}}},
        {"bitslen", {"256", "1024", "2048"}, {{"10245", 5}, {"x2048", 5}, {"512", 1}}},
        {"authkey", {"00ff"}, {{"0x1", 2}}, 'A', 32},
        {"symalgid",
         {"SGD_SSF33_MAC", "SGD_SM4_ECB", "SGD_SM1_OFB"},
         {{"SGD_SM4_XTS", 1}, {"SGD_SM4_CBCX", 12}}},
        // The first alternative that matches wins: SHA1 before SHA12 could.
        {"hashalg",
         {"SGD_SM3", "SGD_SHA512"},
         {{"sgd_sm3", 1}, {"SGD_SHA12", 9}, {"SGD_SHA256X", 11}}},
        {"encryptalg", {"sm4", "3DES", "rc4"}, {{"Sm4", 1}, {"sm44", 4}}},
        {"cmstype", {"sm2", "RSA"}, {{"Sm2", 1}, {"rsa1", 4}}},
        {"certtype", {"SM2", "rsa"}, {{"rSa", 1}, {"sm2 ", 4}}},
    };
    // Names of the rows seen, so the loops at the end can prove the table and the rows name the
    // same rules.
    std::set<std::string> covered;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        covered.insert(c.name);
        // A copy of the rule; it shares the compiled pattern the table owns.
        const param_rule rule = find_param_rule(c.name);
        for (const char* value : c.pass) {
            SCOPED_TRACE(::testing::PrintToString(value));
            EXPECT_TRUE(validate_param_value(rule, std::string_view(value)).ok());
        }
        for (const auto& bad : c.fail) {
            SCOPED_TRACE(::testing::PrintToString(bad.value));
            const param_verdict verdict = validate_param_value(rule, std::string_view(bad.value));
            EXPECT_EQ(verdict.fault, param_fault::bad_format);
            EXPECT_EQ(verdict.position, bad.position);
        }
        // An empty value counts as missing, the same as an absent one.
        EXPECT_EQ(validate_param_value(rule, std::string_view()).fault, param_fault::missing);
        // With a filler, a value of exactly max bytes must pass and one of max + 1 must give
        // too_long carrying the rule's maximum, which shows the limit is inclusive.
        if (c.filler) {
            EXPECT_TRUE(validate_param_value(rule, std::string(c.max, c.filler)).ok());
            const param_verdict longer =
                validate_param_value(rule, std::string(c.max + 1, c.filler));
            EXPECT_EQ(longer.fault, param_fault::too_long);
            EXPECT_EQ(longer.max_length, c.max);
        }
    }
    // Every rule the table builds needs a row here.
    for (const auto& rule : param_rules()) EXPECT_TRUE(covered.count(rule.name)) << rule.name;
    // With distinct row names, equal sizes also mean no row names a rule outside the table.
    EXPECT_EQ(param_rules().size(), covered.size());
}

// Lookup is exact: "PIN" falls back to the catch-all rule, yet keeps the name it was asked for.
TEST(ParamRules, FindRuleIsExactAndFallsBackToTheDefault) {
    EXPECT_EQ(find_param_rule("pin").max_length, 10u);
    param_rule upper = find_param_rule("PIN");  // rule names are case-sensitive
    EXPECT_EQ(upper.name, "PIN");
    EXPECT_EQ(upper.expression, R"((\s|\S)+)");
    EXPECT_EQ(upper.max_length, 65536u);
    // sourcedata has no rule of its own, so it gets the default 65536-byte limit.
    param_rule data = find_param_rule("sourcedata");
    EXPECT_EQ(data.name, "sourcedata");
    EXPECT_EQ(data.max_length, 65536u);
}

// A nullopt value stands for an absent parameter; an empty reply means the value must pass.
struct reply_case {
    const char* label;
    const char* name;
    std::optional<std::string> value;
    const char* reply;  // empty: valid
};

TEST(ParamRules, RepliesAndPositions) {
    // pin10 is exactly the pin maximum and pin11 is one byte over it.
    const std::string pin10(10, 'a'), pin11(11, 'a');
    // Zero-byte rows trace rule 4. "1-2\0" matches "1", so the break at 2 comes before the zero at
    // 4. "12\0" matches "12", giving 3, which is also the zero's place. "a\0" followed by 65536
    // bytes is 65538 long, yet gives bad_format at 2, not too_long, because format is checked
    // before length.
    const reply_case cases[] = {
        {"devname passes", "devname", "AB12", ""},
        {"devname dash", "devname", "AB-12",
         R"({"status": 400, "message":"Parameter:[devname] bad format at position [3]!"})"},
        {"devname leading dash", "devname", "-AB",
         R"({"status": 400, "message":"Parameter:[devname] bad format at position [1]!"})"},
        {"seal 10", "seal", "10",
         R"({"status": 400, "message":"Parameter:[seal] bad format at position [2]!"})"},
        {"seal 2", "seal", "2",
         R"({"status": 400, "message":"Parameter:[seal] bad format at position [1]!"})"},
        {"seal match not at start", "seal", "x1",
         R"({"status": 400, "message":"Parameter:[seal] bad format at position [2]!"})"},
        {"seal 1", "seal", "1", ""},
        {"bitslen 1024", "bitslen", "1024", ""},
        {"bitslen 10245", "bitslen", "10245",
         R"({"status": 400, "message":"Parameter:[bitslen] bad format at position [5]!"})"},
        {"bitslen 2048 later in text", "bitslen", "x2048",
         R"({"status": 400, "message":"Parameter:[bitslen] bad format at position [5]!"})"},
        {"pin of 10", "pin", pin10, ""},
        {"pin of 11", "pin", pin11,
         R"({"status": 400, "message":"Parameter:[pin] exceeds MAX length [10]!"})"},
        {"pin absent", "pin", std::nullopt,
         R"({"status": 400, "message":"Missing Parameter:[pin]!"})"},
        {"pin empty", "pin", "", R"({"status": 400, "message":"Missing Parameter:[pin]!"})"},
        {"data absent", "sourcedata", std::nullopt,
         R"({"status": 400, "message":"Missing Parameter:[sourcedata]!"})"},
        {"non-ASCII in word rule", "appname", "ab\xE4\xB8\xAD",
         R"({"status": 400, "message":"Parameter:[appname] bad format at position [3]!"})"},
        {"vecname braces", "vecname", "{AB-12_x}", ""},
        {"provider underscore and dash", "provider", "mtoken_gm3000-x", ""},
        {"provider blank", "provider", "a b",
         R"({"status": 400, "message":"Parameter:[provider] bad format at position [2]!"})"},
        {"cert with line breaks", "cert", "MIIBa+/=\r\nQQ==", ""},
        {"cert without MII", "cert", "MIJB",
         R"({"status": 400, "message":"Parameter:[cert] bad format at position [1]!"})"},
        {"cert only MII", "cert", "MII",
         R"({"status": 400, "message":"Parameter:[cert] bad format at position [1]!"})"},
        {"coding base64", "coding", "base64", ""},
        {"coding Base64", "coding", "Base64",
         R"({"status": 400, "message":"Parameter:[coding] bad format at position [1]!"})"},
        {"coding hexa", "coding", "hexa",
         R"({"status": 400, "message":"Parameter:[coding] bad format at position [4]!"})"},
        {"symalgid SSF33", "symalgid", "SGD_SSF33_MAC", ""},
        {"symalgid SM4 ECB", "symalgid", "SGD_SM4_ECB", ""},
        {"symalgid bad mode", "symalgid", "SGD_SM4_XTS",
         R"({"status": 400, "message":"Parameter:[symalgid] bad format at position [1]!"})"},
        {"symalgid trailing", "symalgid", "SGD_SM4_CBCX",
         R"({"status": 400, "message":"Parameter:[symalgid] bad format at position [12]!"})"},
        {"hashalg SHA256", "hashalg", "SGD_SHA256", ""},
        {"hashalg SHA1 first", "hashalg", "SGD_SHA1", ""},
        {"hashalg lower case", "hashalg", "sgd_sm3",
         R"({"status": 400, "message":"Parameter:[hashalg] bad format at position [1]!"})"},
        {"encryptalg 3DES", "encryptalg", "3DES", ""},
        {"cmstype rsa", "cmstype", "rsa", ""},
        {"certtype Sm2", "certtype", "Sm2",
         R"({"status": 400, "message":"Parameter:[certtype] bad format at position [1]!"})"},
        {"challenge 33", "challenge", std::string(33, 'f'),
         R"({"status": 400, "message":"Parameter:[challenge] exceeds MAX length [32]!"})"},
        {"authkey 32", "authkey", std::string(32, 'A'), ""},
        {"data with a zero byte", "sourcedata", std::string("a\0b", 3),
         R"({"status": 400, "message":"Parameter:[sourcedata] bad format at position [2]!"})"},
        {"path with a zero byte", "encryptfile", std::string("/t/a.p7e\0.txt", 14),
         R"({"status": 400, "message":"Parameter:[encryptfile] bad format at position [9]!"})"},
        {"zero byte first", "data", std::string("\0b", 2),
         R"({"status": 400, "message":"Parameter:[data] bad format at position [1]!"})"},
        {"zero byte in a long value", "data", std::string("a\0", 2) + std::string(65536, 'b'),
         R"({"status": 400, "message":"Parameter:[data] bad format at position [2]!"})"},
        {"word rule broken before the zero byte", "pin", std::string("1-2\0", 4),
         R"({"status": 400, "message":"Parameter:[pin] bad format at position [2]!"})"},
        {"word rule stops at the zero byte", "pin", std::string("12\0", 3),
         R"({"status": 400, "message":"Parameter:[pin] bad format at position [3]!"})"},
        {"alternation matched before the zero byte", "coding", std::string("hex\0", 4),
         R"({"status": 400, "message":"Parameter:[coding] bad format at position [4]!"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string reply;
        std::optional<std::string_view> value;
        // Only a present owned string becomes a view; nullopt stays absent.
        if (c.value) value = *c.value;
        bool ok = check_param_value(c.name, value, reply);
        // Valid exactly when no reply is expected; the reply text is compared only on failure.
        EXPECT_EQ(ok, std::string(c.reply).empty());
        if (!ok) {
            EXPECT_EQ(reply, c.reply);
        }
    }
}

TEST(ParamRules, ReplyEscapesTheName) {
    param_verdict missing{param_fault::missing, 0, 0};
    EXPECT_EQ(param_error_reply("a\"b\\c\n", missing),
              R"({"status": 400, "message":"Missing Parameter:[a\"b\\c\n]!"})");
    // A verdict with no fault gives the empty text.
    EXPECT_EQ(param_error_reply("pin", param_verdict{}), "");
}

TEST(ParamRules, PresenceTests) {
    EXPECT_FALSE(param_value_present(std::nullopt));
    EXPECT_FALSE(param_value_present(std::string_view()));
    // "0" is present: only absence and emptiness count against a value.
    EXPECT_TRUE(param_value_present(std::string_view("0")));
}

// Runs `body` on a thread whose stack is 64 KiB, as small as a worker might get.
void run_on_small_stack(const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The const_cast only fits the void* parameter; the entry calls body and never changes it.
    ASSERT_EQ(pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body)), 0);
    // Joining before return keeps body, and whatever it captures by reference, alive for the whole
    // run of the thread.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Each 64 KiB check must finish on a 64 KiB stack, so matching cannot use stack in proportion to
// the value's length.
TEST(ParamRules, LargeValuesOnASmallStack) {
    // "MII" plus 65533 bytes is 65536, exactly the cert maximum; the newline at index 30000 puts a
    // line break deep inside.
    std::string cert_ok = "MII" + std::string(65533, 'A');
    cert_ok[30000] = '\n';
    // One byte over the maximum: 65537 bytes, giving too_long.
    std::string cert_long = cert_ok + "A";
    std::string cert_bad = cert_ok;
    // The '*' at index 40000 ends the match after 40000 bytes, so the position is 40001.
    cert_bad[40000] = '*';
    // Control bytes other than zero pass the catch-all rule.
    std::string data_ok(65536, '\x01');
    std::string data_long(65537, 'z');
    // All letters, so the whole value matches and only its length fails against the pin limit of
    // 10.
    std::string pin_huge(65536, 'a');
    // 65535 'F' and a '-' make 65536 bytes; the match of 65535 gives position 65536, reported as
    // bad_format though far over the 64 limit.
    std::string devname_huge(65535, 'F');
    devname_huge += '-';
    // Neither huge value contains a match at all, so both give position 1.
    std::string seal_huge(65536, '2');
    std::string hash_huge(65536, 'S');

    struct big_case {
        const char* label;
        const char* name;
        // A pointer to the strings built above, so the table does not copy 64 KiB per row.
        const std::string* value;
        std::string reply;
    };
    const big_case cases[] = {
        {"cert of 65536 bytes", "cert", &cert_ok, ""},
        {"cert of 65537 bytes", "cert", &cert_long,
         R"({"status": 400, "message":"Parameter:[cert] exceeds MAX length [65536]!"})"},
        {"cert broken deep inside", "cert", &cert_bad,
         R"({"status": 400, "message":"Parameter:[cert] bad format at position [40001]!"})"},
        {"data of 65536 bytes", "data", &data_ok, ""},
        {"data of 65537 bytes", "data", &data_long,
         R"({"status": 400, "message":"Parameter:[data] exceeds MAX length [65536]!"})"},
        {"huge pin", "pin", &pin_huge,
         R"({"status": 400, "message":"Parameter:[pin] exceeds MAX length [10]!"})"},
        {"huge devname broken at the end", "devname", &devname_huge,
         R"({"status": 400, "message":"Parameter:[devname] bad format at position [65536]!"})"},
        {"huge seal without a match", "seal", &seal_huge,
         R"({"status": 400, "message":"Parameter:[seal] bad format at position [1]!"})"},
        {"huge hashalg without a match", "hashalg", &hash_huge,
         R"({"status": 400, "message":"Parameter:[hashalg] bad format at position [1]!"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool ok = false;
        std::string reply;
        // The lambda captures ok, reply and c by reference; they stay valid because
        // run_on_small_stack joins before returning.
        run_on_small_stack([&] { ok = check_param_value(c.name, *c.value, reply); });
        EXPECT_EQ(ok, c.reply.empty());
        // The reply is compared even on success, so a valid value must leave the fresh reply
        // empty.
        EXPECT_EQ(reply, c.reply);
    }
}

// When this test runs alone, the table is first built by these eight concurrent calls through
// build_param_rules.
TEST(ParamRules, FirstChecksFromManyThreadsAtOnce) {
    std::vector<pthread_t> threads(8);
    auto entry = [](void*) -> void* {
        std::string reply;
        bool ok = check_param_value("hashalg", std::string_view("SGD_SM3"), reply);
        // The bool result is carried back as the thread's void* result: 1 for true, null for
        // false.
        return reinterpret_cast<void*>(static_cast<intptr_t>(ok));
    };
    for (auto& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, entry, nullptr), 0);
    for (auto& t : threads) {
        void* result = nullptr;
        pthread_join(t, &result);
        // Each thread must have found SGD_SM3 valid.
        EXPECT_EQ(result, reinterpret_cast<void*>(1));
    }
}

}  // namespace
}  // namespace velmora
