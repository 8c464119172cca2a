// Reading and checking the installation settings; see settings.h.
#include "core/settings.h"

#include "base/codecs.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <cstdlib>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "platform/win/environment.h"

namespace velmora {
namespace {

// One row of the settings table: the setting's name, its environment variable, and the text
// describing its form, used in messages.
struct setting_info {
    const char* name;
    const char* variable;
    const char* form;
};

// The rows are in enum order, so an enum value cast to size_t is its row. load and instance walk
// the table by casting 0 to setting_count-1 back to setting.
constexpr setting_info k_settings[setting_count] = {
    {"key_pass", "VELMORA_KEY_PASS", "7 characters, digits and lower-case letters"},
    {"key_file_password", "VELMORA_KEY_FILE_PASSWORD", "6 decimal digits"},
    {"default_iv", "VELMORA_DEFAULT_IV", "16 hexadecimal characters"},
    {"device_auth_key", "VELMORA_DEVICE_AUTH_KEY", "16 hexadecimal characters"},
    {"device_admin_pin", "VELMORA_DEVICE_ADMIN_PIN", "8 decimal digits"},
    {"device_user_pin", "VELMORA_DEVICE_USER_PIN", "8 decimal digits"},
    {"unblock_public_key", "VELMORA_UNBLOCK_PUBLIC_KEY",
     "130 hexadecimal characters, an uncompressed SM2 point (04 || x || y) on the SM2 curve"},
};

// The table row of a setting; an out-of-range value (a cast from outside) reads row 0
// rather than past the table.
size_t index_of(setting s) {
    const auto i = static_cast<size_t>(s);
    return i < setting_count ? i : 0;
}

const setting_info& info(setting s) { return k_settings[index_of(s)]; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
// The length is checked before any character, so "ab12cd" fails on size alone. An empty view never
// reaches this function, because check_setting reports it as missing first.
bool all_of(std::string_view v, size_t length, bool (*ok)(char)) {
    if (v.size() != length) return false;
    for (char c : v)
        if (!ok(c)) return false;
    return true;
}

// The only settings whose text get_bytes decodes into bytes.
bool is_hex_setting(setting s) {
    return s == setting::default_iv || s == setting::device_auth_key ||
           s == setting::unblock_public_key;
}

// Characters are read in pairs, high digit first, so "0aFF" gives 0x0A 0xFF. An odd final
// character is dropped. It is called only with values that passed the hex check, which are 16 or
// 130 characters long, giving 8 or 65 bytes.
void decode_hex(std::string_view v, secure_bytes& out) {
    out.clear();
    out.reserve(v.size() / 2);
    for (size_t i = 0; i + 1 < v.size(); i += 2)
        out.push_back(static_cast<uint8_t>(hex_digit_value(v[i]) * 16 + hex_digit_value(v[i + 1])));
}

// The 65-byte point must be an uncompressed point of the SM2 curve. EC_POINT_oct2point
// refuses a point that is not on the curve; the explicit check states the intent and
// holds whatever the library version does.
bool is_sm2_point(std::string_view hex) {
    secure_bytes point;
    decode_hex(hex, point);
    // The size and the 0x04 prefix are checked before any curve work. This rejects a point with a
    // 0x05 prefix, which still has the right length.
    if (point.size() != 65 || point[0] != 0x04) return false;
    auto group = own(EC_GROUP_new_by_curve_name(NID_sm2));
    if (!group) {
        // On this early failure the library errors are drained too, as they are after the full
        // check below.
        gmext::drain_openssl_errors(__func__);
        return false;
    }
    auto p = own(EC_POINT_new(group.get()));
    auto ctx = own(BN_CTX_new());
    // The checks short-circuit in order. Parsing fails for coordinates that are not on the curve,
    // such as those of a point from another curve. The last test rejects the point at infinity.
    bool ok =
        p && ctx &&
        EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), ctx.get()) == 1 &&
        EC_POINT_is_on_curve(group.get(), p.get(), ctx.get()) == 1 &&
        EC_POINT_is_at_infinity(group.get(), p.get()) == 0;
    gmext::drain_openssl_errors(__func__);
    return ok;
}

// Only the setting's name and variable go into messages, never its value.
std::string label(setting s) {
    return std::string("setting ") + info(s).name + " (" + info(s).variable + ")";
}

}  // namespace

const char* setting_name(setting s) { return info(s).name; }
const char* setting_variable(setting s) { return info(s).variable; }
const char* setting_form(setting s) { return info(s).form; }

result_code check_setting(setting s, std::string_view v, std::string& error) {
    // An empty value counts as missing, whether the variable is unset or set to the empty string,
    // and the form check is never reached.
    if (v.empty()) {
        error = label(s) + " is not set";
        return SETTING_E_MISSING;
    }
    bool ok = false;
    const char* detail = nullptr;
    // Every enumerator has a case. A value cast from outside the enum matches none, so it leaves
    // `ok` false and reports malformed with row 0's name and form.
    switch (s) {
        case setting::key_pass:
            ok = all_of(v, 7, [](char c) { return is_digit(c) || is_lower(c); });
            break;
        case setting::key_file_password:
            ok = all_of(v, 6, is_digit);
            break;
        case setting::default_iv:
        case setting::device_auth_key:
            ok = all_of(v, 16, [](char c) { return hex_digit_value(c) >= 0; });
            break;
        case setting::device_admin_pin:
        case setting::device_user_pin:
            ok = all_of(v, 8, is_digit);
            break;
        case setting::unblock_public_key:
            ok = all_of(v, 130, [](char c) { return hex_digit_value(c) >= 0; });
            // The hex check runs first, so is_sm2_point only ever decodes 130 valid hex digits.
            if (ok && !is_sm2_point(v)) {
                ok = false;
                detail = "not an uncompressed point on the SM2 curve";
            }
            break;
    }
    if (ok) {
        error.clear();
        return RESULT_OK;
    }
    // For example: "setting unblock_public_key (VELMORA_UNBLOCK_PUBLIC_KEY) is malformed: not an
    // uncompressed point on the SM2 curve; expected 130 hexadecimal characters, …". Without a
    // detail, "expected" follows the colon directly.
    error = label(s) + " is malformed: " +
            (detail ? std::string(detail) + "; expected " : std::string("expected ")) +
            info(s).form;
    return SETTING_E_MALFORMED;
}

void installation_settings::set_entry(setting s, std::string_view value) {
    auto& e = entries_[index_of(s)];
    // The old value is wiped before the new check, so a value that fails leaves the entry empty.
    // This keeps the rule that `value` is empty unless the entry is valid.
    wipe_string(e.value);
    e.status = check_setting(s, value, e.error);
    if (e.status == RESULT_OK) e.value.assign(value.data(), value.size());
}

installation_settings installation_settings::load(const lookup& get) {
    installation_settings result;
    for (size_t i = 0; i < setting_count; ++i) {
        const auto s = static_cast<setting>(i);
        // A null `get`, or a null answer from it, becomes an empty view, so that setting is
        // recorded as SETTING_E_MISSING.
        const char* raw = get ? get(info(s).variable) : nullptr;
        result.set_entry(s, raw ? std::string_view(raw) : std::string_view());
    }
    return result;
}

installation_settings installation_settings::load_from_environment() {
    return load([](const char* variable) -> const char* { return std::getenv(variable); });
}

installation_settings* installation_settings::instance(bool capture) {
    // Built once, by the first caller, and never destroyed: worker threads may read it
    // while the process ends.
    static installation_settings* snapshot = [capture] {
        auto* made = new installation_settings;
        for (size_t i = 0; i < setting_count; ++i) {
            const auto s = static_cast<setting>(i);
            // The value is held in a secure_string, so the copy made here is wiped when it is
            // released at the end of each pass.
            secure_string value;
            if (capture)
                win::take_environment_variable(info(s).variable, value);
            else if (const char* raw = std::getenv(info(s).variable))
                value = raw;
            made->set_entry(s, std::string_view(value.data(), value.size()));
        }
        return made;
    }();
    return snapshot;
}

const installation_settings& installation_settings::current() { return *instance(false); }

const installation_settings& installation_settings::capture_from_environment() {
    return *instance(true);
}

void installation_settings::forget_current(setting s) {
    // This goes through instance(false). If nothing has built the snapshot yet, it is built here
    // from getenv, without capture, before the setting is wiped.
    auto& e = instance(false)->entries_[index_of(s)];
    wipe_string(e.value);
    e.status = SETTING_E_MISSING;
    e.error = label(s) + " is not kept after start";
}

result_code installation_settings::get(setting s, secure_string& value, std::string& error) const {
    const auto& e = entries_[index_of(s)];
    // The caller's buffer is wiped first, so every failure path returns it empty.
    wipe_string(value);
    if (e.status != RESULT_OK) {
        error = e.error;
        return e.status;
    }
    value = e.value;
    error.clear();
    return RESULT_OK;
}

result_code installation_settings::get_bytes(setting s, secure_bytes& value,
                                             std::string& error) const {
    const auto& e = entries_[index_of(s)];
    value.clear();
    // Status is checked before the hex test, so a missing PIN reports "not set" rather than "not
    // hexadecimal".
    if (e.status != RESULT_OK) {
        error = e.error;
        return e.status;
    }
    if (!is_hex_setting(s)) {
        error = label(s) + " is not hexadecimal";
        return SETTING_E_MALFORMED;
    }
    decode_hex(e.value, value);
    error.clear();
    return RESULT_OK;
}

bool installation_settings::is_valid(setting s) const {
    return entries_[index_of(s)].status == RESULT_OK;
}

std::vector<std::string> installation_settings::problems() const {
    std::vector<std::string> out;
    // Entries are walked in table order, and each missing or malformed one contributes its stored
    // error text.
    for (const auto& e : entries_)
        if (e.status != RESULT_OK) out.push_back(e.error);
    return out;
}

}  // namespace velmora
