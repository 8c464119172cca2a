// The seven installation settings: read from the environment once, validated, and
// handed to the operations that need them. Nothing is built into the program; the
// run script (or a systemd EnvironmentFile=) supplies a per-installation set.
//
//   setting             variable                     form
//   key_pass            VELMORA_KEY_PASS             7 characters, digits and lower-case letters
//   key_file_password   VELMORA_KEY_FILE_PASSWORD    6 decimal digits
//   default_iv          VELMORA_DEFAULT_IV           16 hexadecimal characters (8 bytes)
//   device_auth_key     VELMORA_DEVICE_AUTH_KEY      16 hexadecimal characters
//   device_admin_pin    VELMORA_DEVICE_ADMIN_PIN     8 decimal digits
//   device_user_pin     VELMORA_DEVICE_USER_PIN      8 decimal digits
//   unblock_public_key  VELMORA_UNBLOCK_PUBLIC_KEY   130 hexadecimal characters: an
//                                                    uncompressed SM2 point (04 || x || y)
//                                                    on the SM2 curve
//
// Values are kept in buffers that are wiped when released and are never logged or put
// in an error text. A program that holds them for its life (the service) takes them out
// of its environment once, at start, so that neither /proc/<pid>/environ nor a program
// it starts sees them. A setting that is missing or malformed is not an error at start:
// only an operation that needs it fails, with a code and a text naming the setting.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result_code.h"
#include "base/secure_buffer.h"

namespace velmora {

enum class setting {
    key_pass,
    key_file_password,
    default_iv,
    device_auth_key,
    device_admin_pin,
    device_user_pin,
    unblock_public_key,
};
inline constexpr size_t setting_count = 7;

// The setting's name ("key_pass"), its environment variable ("VELMORA_KEY_PASS") and
// a description of its form, for messages.
const char* setting_name(setting s);
const char* setting_variable(setting s);
const char* setting_form(setting s);

// Codes of a setting an operation needs: not set (or empty), or not of its form.
inline constexpr result_code SETTING_E_MISSING = HRESULT_FROM_WIN32(ERROR_ENVVAR_NOT_FOUND);
inline constexpr result_code SETTING_E_MALFORMED = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// Checks `value` against the form of `s`. RESULT_OK, or SETTING_E_MISSING for an empty
// value, or SETTING_E_MALFORMED with `error` naming the setting and its expected form
// (never the value).
result_code check_setting(setting s, std::string_view value, std::string& error);

// One validated snapshot of the seven settings.
class installation_settings {
  public:
    // Looks a variable up; null when unset.
    using lookup = std::function<const char*(const char* variable)>;

    // Reads and checks all seven settings through `get`.
    static installation_settings load(const lookup& get);
    // Reads and checks all seven settings from the process environment.
    static installation_settings load_from_environment();
    // The process-wide snapshot, read from the environment on the first call (safe
    // from any thread) and kept for the life of the process (never destroyed).
    static const installation_settings& current();
    // Makes the process-wide snapshot from the environment and takes the seven
    // variables out of it (win::take_environment_variable: removed, and their start-up
    // text overwritten). The program's first step, before any thread or child starts;
    // current() answers this snapshot afterwards. A later call changes nothing.
    static const installation_settings& capture_from_environment();
    // Wipes setting `s` from the process-wide snapshot: a secret needed once at start
    // (the TLS key password) does not stay for the life of the process. Later requests
    // of it answer SETTING_E_MISSING. Call it before other threads read that setting.
    static void forget_current(setting s);

    // The text of a valid setting. RESULT_OK, or SETTING_E_MISSING /
    // SETTING_E_MALFORMED with `error` such as "setting key_pass (VELMORA_KEY_PASS)
    // is not set"; `value` is then emptied.
    result_code get(setting s, secure_string& value, std::string& error) const;

    // The bytes of a valid hexadecimal setting (default_iv: 8 bytes, device_auth_key:
    // 8 bytes, unblock_public_key: the 65-byte point). Other settings, or a setting that
    // is not valid, answer as get does (a text setting gives SETTING_E_MALFORMED
    // naming it as not hexadecimal).
    result_code get_bytes(setting s, secure_bytes& value, std::string& error) const;

    // True when the setting is present and of its form.
    bool is_valid(setting s) const;

    // One message per setting that is missing or malformed (names only, no values),
    // in table order; empty when all seven are valid. For a start-up warning.
    std::vector<std::string> problems() const;

  private:
    static installation_settings* instance(bool capture);
    void set_entry(setting s, std::string_view value);

    struct entry {
        secure_string value;  // empty unless valid
        result_code status = SETTING_E_MISSING;
        std::string error;
    };
    entry entries_[setting_count];
};

}  // namespace velmora
