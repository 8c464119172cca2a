// The seven installation settings: forms, the SM2 point check against keys made by
// the openssl command line, and errors that name the setting but never its value.
#include "core/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testsupport/test_support.h"

namespace {

using velmora::installation_settings;
using velmora::setting;

// The public point of a fresh key made by the openssl command line, as 130 hex digits.
std::string openssl_point(const char* curve) {
    // The last 65 bytes of the DER public key are the uncompressed point. od prints them as hex,
    // and tr removes the spaces and newlines, leaving 130 lower-case hex digits.
    std::string out;
    const std::string cmd =
        std::string("openssl ecparam -name ") + curve +
        " -genkey -noout | openssl ec -pubout -outform DER 2>/dev/null | tail -c 65 | "
        "od -An -v -tx1 | tr -d ' \\n'";
    EXPECT_EQ(velmora::test::run_command(cmd, out), 0);
    return out;
}

const std::string& sm2_point() {
    // The point is generated once per test process, so every test that uses it gets the same key.
    static const std::string p = openssl_point("SM2");
    return p;
}

TEST(CheckSetting, FormsOfEachSetting) {
    // Flipping the last hex digit between '0' and '1' changes y while x stays the same. For a
    // fixed x only two y values lie on the curve, so the result is expected to fail the curve
    // check.
    std::string off_curve = sm2_point();
    off_curve[129] = off_curve[129] == '0' ? '1' : '0';
    std::string upper = sm2_point();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "02" plus x alone is 66 characters, so it fails the 130-character length check. The "05"
    // variant keeps the length but fails the 0x04 prefix test.
    std::string compressed = "02" + sm2_point().substr(2, 64);
    std::string not_uncompressed = "05" + sm2_point().substr(2);
    // A prime256v1 point has the right length and prefix, so only the SM2 curve check can reject
    // it.
    const std::string p256 = openssl_point("prime256v1");
    // This confirms the pipeline produced a full point before any row depends on it.
    ASSERT_EQ(sm2_point().size(), 130u);

    struct row {
        const char* name;
        setting s;
        std::string value;
        velmora::result_code expected;
    } rows[] = {
        {"key_pass ok", setting::key_pass, "ab12cd3", velmora::RESULT_OK},
        {"key_pass upper case", setting::key_pass, "Ab12cd3", velmora::SETTING_E_MALFORMED},
        {"key_pass short", setting::key_pass, "ab12cd", velmora::SETTING_E_MALFORMED},
        {"key_pass long", setting::key_pass, "ab12cd34", velmora::SETTING_E_MALFORMED},
        {"key_pass punctuation", setting::key_pass, "ab12-d3", velmora::SETTING_E_MALFORMED},
        {"key_pass empty", setting::key_pass, "", velmora::SETTING_E_MISSING},
        {"key_file_password ok", setting::key_file_password, "012345", velmora::RESULT_OK},
        {"key_file_password letter", setting::key_file_password, "01234a",
         velmora::SETTING_E_MALFORMED},
        {"key_file_password 7", setting::key_file_password, "0123456",
         velmora::SETTING_E_MALFORMED},
        {"default_iv ok", setting::default_iv, "0011223344aAbBfF", velmora::RESULT_OK},
        {"default_iv 15", setting::default_iv, "0011223344aabbf", velmora::SETTING_E_MALFORMED},
        {"default_iv not hex", setting::default_iv, "0011223344aabbfg",
         velmora::SETTING_E_MALFORMED},
        {"device_auth_key ok", setting::device_auth_key, "1234567812345678", velmora::RESULT_OK},
        {"device_auth_key 17", setting::device_auth_key, "12345678123456781",
         velmora::SETTING_E_MALFORMED},
        {"device_admin_pin ok", setting::device_admin_pin, "12345678", velmora::RESULT_OK},
        {"device_admin_pin 7", setting::device_admin_pin, "1234567", velmora::SETTING_E_MALFORMED},
        {"device_user_pin ok", setting::device_user_pin, "00000000", velmora::RESULT_OK},
        {"device_user_pin space", setting::device_user_pin, "1234567 ",
         velmora::SETTING_E_MALFORMED},
        {"unblock key ok", setting::unblock_public_key, sm2_point(), velmora::RESULT_OK},
        {"unblock key upper-case hex", setting::unblock_public_key, upper, velmora::RESULT_OK},
        {"unblock key off the curve", setting::unblock_public_key, off_curve,
         velmora::SETTING_E_MALFORMED},
        {"unblock key of another curve", setting::unblock_public_key, p256,
         velmora::SETTING_E_MALFORMED},
        {"unblock key compressed", setting::unblock_public_key, compressed,
         velmora::SETTING_E_MALFORMED},
        {"unblock key bad prefix", setting::unblock_public_key, not_uncompressed,
         velmora::SETTING_E_MALFORMED},
        {"unblock key zero point", setting::unblock_public_key, "04" + std::string(128, '0'),
         velmora::SETTING_E_MALFORMED},
        {"unblock key 128", setting::unblock_public_key, sm2_point().substr(0, 128),
         velmora::SETTING_E_MALFORMED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string error;
        EXPECT_EQ(velmora::check_setting(r.s, r.value, error), r.expected);
        if (r.expected == velmora::RESULT_OK) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(velmora::setting_name(r.s)), std::string::npos) << error;
            EXPECT_NE(error.find(velmora::setting_variable(r.s)), std::string::npos) << error;
            // Values of two characters or fewer are not searched for. The empty value is always
            // found at position 0, and a very short value could appear in the message by chance.
            if (r.value.size() > 2) {
                EXPECT_EQ(error.find(r.value), std::string::npos) << "value leaked: " << error;
            }
        }
    }
}

std::map<std::string, std::string> full_set() {
    return {{"VELMORA_KEY_PASS", "k3y9ass"},
            {"VELMORA_KEY_FILE_PASSWORD", "246810"},
            {"VELMORA_DEFAULT_IV", "0102030405060708"},
            {"VELMORA_DEVICE_AUTH_KEY", "A11A8242A972E442"},
            {"VELMORA_DEVICE_ADMIN_PIN", "11223344"},
            {"VELMORA_DEVICE_USER_PIN", "55667788"},
            {"VELMORA_UNBLOCK_PUBLIC_KEY", sm2_point()}};
}

installation_settings load(const std::map<std::string, std::string>& vars) {
    // The lambda returns pointers into `vars`, which stays alive for the whole of load. load then
    // copies each valid value into its own entry. Names absent from the map answer nullptr, so
    // they are recorded as missing.
    return installation_settings::load([&](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    });
}

TEST(InstallationSettings, ValuesAndBytesOfAFullSet) {
    const auto s = load(full_set());
    EXPECT_TRUE(s.problems().empty());
    velmora::secure_string text;
    std::string error;
    ASSERT_EQ(s.get(setting::key_pass, text, error), velmora::RESULT_OK);
    EXPECT_EQ(std::string(text.c_str()), "k3y9ass");
    ASSERT_EQ(s.get(setting::device_user_pin, text, error), velmora::RESULT_OK);
    EXPECT_EQ(std::string(text.c_str()), "55667788");

    velmora::secure_bytes bytes;
    ASSERT_EQ(s.get_bytes(setting::default_iv, bytes, error), velmora::RESULT_OK);
    // The 16 hex digits come back as 8 bytes. Re-encoding them as hex reproduces the original
    // text.
    EXPECT_EQ(velmora::test::to_hex({bytes.begin(), bytes.end()}), "0102030405060708");
    ASSERT_EQ(s.get_bytes(setting::unblock_public_key, bytes, error), velmora::RESULT_OK);
    ASSERT_EQ(bytes.size(), 65u);
    EXPECT_EQ(bytes[0], 0x04);
    // The PIN is valid, but it is not one of the hex settings. get_bytes therefore answers
    // SETTING_E_MALFORMED and leaves the buffer empty.
    EXPECT_EQ(s.get_bytes(setting::device_admin_pin, bytes, error), velmora::SETTING_E_MALFORMED)
        << "a PIN is text, not hex";
    EXPECT_TRUE(bytes.empty());
}

TEST(InstallationSettings, MissingAndMalformedAreReportedOnlyByName) {
    // This gives one setting absent, one malformed and one set to the empty string. The empty one
    // is expected to report "not set", just like the absent one.
    auto vars = full_set();
    vars.erase("VELMORA_DEFAULT_IV");
    vars["VELMORA_DEVICE_ADMIN_PIN"] = "secret!!";
    vars["VELMORA_KEY_PASS"] = "";
    const auto s = load(vars);

    struct row {
        setting s;
        velmora::result_code code;
        const char* text;
    } rows[] = {
        {setting::default_iv, velmora::SETTING_E_MISSING,
         "setting default_iv (VELMORA_DEFAULT_IV) is not set"},
        {setting::key_pass, velmora::SETTING_E_MISSING,
         "setting key_pass (VELMORA_KEY_PASS) is not set"},
        {setting::device_admin_pin, velmora::SETTING_E_MALFORMED,
         "setting device_admin_pin (VELMORA_DEVICE_ADMIN_PIN) is malformed: expected 8 decimal "
         "digits"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // The buffer starts non-empty, to show that a failed get empties it.
        velmora::secure_string text("left over");
        std::string error;
        EXPECT_EQ(s.get(r.s, text, error), r.code);
        EXPECT_EQ(error, r.text);
        EXPECT_TRUE(text.empty());
        EXPECT_FALSE(s.is_valid(r.s));
    }
    EXPECT_TRUE(s.is_valid(setting::device_user_pin)) << "the others still serve";
    const auto problems = s.problems();
    ASSERT_EQ(problems.size(), 3u);
    // None of the problem texts may contain the malformed value.
    for (const auto& p : problems) EXPECT_EQ(p.find("secret!!"), std::string::npos);
}

TEST(InstallationSettings, CurrentReadsTheEnvironmentOnce) {
    // The snapshot is built by the first call in the process. This test relies on no earlier test
    // in the same process having called current().
    for (const auto& [name, value] : full_set()) setenv(name.c_str(), value.c_str(), 1);
    const auto& first = installation_settings::current();
    // Changing the variable after the first call must not reach the snapshot, so the second call
    // still sees "k3y9ass".
    setenv("VELMORA_KEY_PASS", "changed", 1);
    const auto& second = installation_settings::current();
    EXPECT_EQ(&first, &second);
    velmora::secure_string text;
    std::string error;
    ASSERT_EQ(second.get(setting::key_pass, text, error), velmora::RESULT_OK);
    EXPECT_EQ(std::string(text.c_str()), "k3y9ass");
}

}  // namespace
