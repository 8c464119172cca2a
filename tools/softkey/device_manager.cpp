// Devices and applications of the software key.
#include "tools/softkey/device_manager.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "tools/softkey/access_rules.h"
#include "tools/softkey/crypto_backend.h"
#include "tools/softkey/pin_manager.h"

namespace softkey::device_manager {
namespace {

// create_app refuses an empty name or one longer than this many bytes, since std::string size
// counts bytes, not characters.
constexpr size_t k_max_app_name = 48;
constexpr size_t k_max_apps = 8;
constexpr size_t k_max_random = 4096;
// create_app needs both the admin and the user retry counts to lie from 1 to this value.
constexpr uint32_t k_max_retries = 15;

// Copies at most width bytes and adds no terminator, so text as long as the field fills it with no
// trailing zero, and longer text is cut. Bytes past a shorter text keep their old value, which is
// why get_info zero-fills its struct first.
void copy_text(char* field, size_t width, const std::string& text) {
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

// Builds a double-zero-terminated list: {"a","bc"} gives "a\0bc\0\0" (6 bytes), and an empty
// vector gives a single zero byte.
std::string name_list(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& n : names) {
        list += n;
        list += '\0';
    }
    list += '\0';
    return list;
}

// The outputs are replaced only on success. If the folder listing fails, names and damaged keep
// their old contents. Any other load failure adds the loader's problem text to damaged and leaves
// that device out of names.
sar list_devices(const store& files, bool present_only, std::vector<std::string>& names,
                 std::vector<std::string>& damaged) {
    std::vector<std::string> all, shown, problems;
    if (sar rc = files.list(all)) return rc;
    for (const auto& n : all) {
        device_record rec;
        std::string problem;
        sar rc = files.load(n, rec, &problem);
        // A file removed since the folder was listed is a device gone, not damage.
        if (rc == SAR_DEVICE_NOT_EXIST) continue;
        if (rc != SAR_OK) {
            problems.push_back(std::move(problem));
            continue;
        }
        if (!present_only || rec.present) shown.push_back(n);
    }
    // Swapping in whole vectors means earlier contents never mix with this call's results.
    names.swap(shown);
    damaged.swap(problems);
    return SAR_OK;
}

sar enum_devices(token& t, bool present_only, std::string& list,
                 std::vector<std::string>& damaged) {
    std::vector<std::string> names;
    if (sar rc = list_devices(t.files(), present_only, names, damaged)) return rc;
    list = name_list(names);
    return SAR_OK;
}

// The handle records the device name and the record's generation as they are when connecting. A
// record that loads but is not marked present is refused like a missing one.
sar connect(token& t, const std::string& name, void*& dev) {
    device_record rec;
    sar rc = t.files().load(name, rec);
    if (rc) return rc;
    if (!rec.present) return SAR_DEVICE_NOT_EXIST;
    auto e = std::make_unique<handle_entry>();
    e->kind = handle_kind::device;
    e->device = name;
    e->generation = rec.generation;
    dev = t.handles().add(std::move(e));
    return SAR_OK;
}

sar disconnect(token& t, void* dev) {
    handle_entry* d = nullptr;
    device_record rec;
    sar rc = t.resolve_device(dev, d, rec);
    // Only an unknown handle is kept. For any other resolve failure the handle is still removed
    // and that failure is returned.
    if (rc == SAR_INVALIDHANDLEERR) return rc;
    t.handles().remove(dev);
    return rc;
}

sar get_state(token& t, const std::string& name, uint32_t& state) {
    device_record rec;
    sar rc = t.files().load(name, rec);
    // A missing record reads as absent rather than as an error, while other load errors are passed
    // on.
    if (rc && rc != SAR_DEVICE_NOT_EXIST) return rc;
    state = (rc == SAR_OK && rec.present) ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
    return SAR_OK;
}

sar set_label(token& t, void* dev, const std::string& label) {
    handle_entry* d = nullptr;
    device_record rec;
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    if (sar rc = authorize(entry_point::SetLabel, nullptr, d, rec)) return rc;
    // The length limit is checked after authorization, so an unauthorized caller gets the
    // authorization error even for an overlong label.
    if (label.size() > 32) return SAR_INVALIDPARAMERR;
    rec.label = label;
    return t.save(rec);
}

sar get_info(token& t, void* dev, DEVINFO& info) {
    handle_entry* d = nullptr;
    device_record rec;
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    DEVINFO out{};
    out.Version = {1, 0};
    copy_text(out.Manufacturer, sizeof out.Manufacturer, rec.manufacturer);
    copy_text(out.Issuer, sizeof out.Issuer, rec.issuer);
    copy_text(out.Label, sizeof out.Label, rec.label);
    copy_text(out.SerialNumber, sizeof out.SerialNumber, rec.serial);
    out.HWVersion = {1, 0};
    out.FirmwareVersion = {1, 0};
    out.AlgSymCap = SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_CFB | SGD_SM4_OFB | SGD_SM4_MAC;
    out.AlgAsymCap = SGD_RSA | SGD_SM2_1 | SGD_SM2_3;
    out.AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
    out.DevAuthAlgId = SGD_SM4_ECB;
    out.TotalSpace = rec.total_space;
    uint32_t used = rec.used_space();
    // The subtraction is clamped so that unsigned arithmetic cannot wrap: total 1000 with 1200
    // used gives 0, not a huge value.
    out.FreeSpace = used >= rec.total_space ? 0 : rec.total_space - used;
    out.MaxECCBufferSize = 1024;
    out.MaxBufferSize = 4096;
    info = out;
    return SAR_OK;
}

sar dev_auth(token& t, void* dev, const uint8_t* data, size_t len) {
    handle_entry* d = nullptr;
    device_record rec;
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    if (rec.auth_remaining == 0) return SAR_DEVICE_AUTH_LOCKED;
    if (d->last_random.empty()) return SAR_FAIL;  // no challenge asked for
    // The length is checked before the challenge is cleared, so a wrongly sized answer does not
    // spend it. From here on every failure does.
    if (len != 16) return SAR_INDATALENERR;
    // The challenge is the last random, cut or zero-padded to one SM4 block; it serves
    // one attempt only.
    uint8_t challenge[16] = {};
    // After an 8-byte gen_random, the challenge is those 8 bytes followed by 8 zeros.
    std::memcpy(challenge, d->last_random.data(), std::min<size_t>(16, d->last_random.size()));
    d->last_random.clear();
    d->authenticated = false;
    if (rec.auth_key.size() != 16) return SAR_FAIL;
    secure_bytes expected;
    uint8_t iv[16] = {};
    // The expected answer is the challenge enciphered under the device's 16-byte auth key in SM4
    // ECB mode. The zero IV only fills the parameter.
    if (sar rc = crypto::sm4_crypt(crypto::sm4_mode::ecb, true, rec.auth_key.data(), iv, false,
                                   challenge, sizeof challenge, expected))
        return rc;
    // Counted before compared, as PINs are: an attempt whose count cannot be saved is
    // refused with the store's code, and a right answer restores the count afterwards.
    --rec.auth_remaining;
    if (sar rc = t.save(rec)) return rc;
    // CRYPTO_memcmp takes the same time whatever bytes differ. With 1 try left before the call,
    // the count is now 0, so a wrong answer reports the lock.
    if (CRYPTO_memcmp(expected.data(), data, 16) != 0)
        return rec.auth_remaining == 0 ? SAR_DEVICE_AUTH_LOCKED : SAR_FAIL;
    rec.auth_remaining = rec.auth_max;
    if (sar rc = t.save(rec)) return rc;
    // The flag is set only after the restored count has been saved.
    d->authenticated = true;
    return SAR_OK;
}

// Each call replaces the stored challenge, so dev_auth answers only the latest random. The
// caller's buffer is filled only after generation succeeds.
sar gen_random(token& t, void* dev, uint8_t* out, size_t len) {
    handle_entry* d = nullptr;
    device_record rec;
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    if (len == 0 || len > k_max_random) return SAR_INDATALENERR;
    bytes r(len);
    if (sar rc = crypto::random_bytes(len, r.data())) return rc;
    std::memcpy(out, r.data(), len);
    d->last_random = std::move(r);
    return SAR_OK;
}

sar create_app(token& t, void* dev, const std::string& name, const char* admin_pin,
               uint32_t admin_retries, const char* user_pin, uint32_t user_retries,
               uint32_t create_file_rights, void*& app) {
    handle_entry* d = nullptr;
    device_record rec;
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    if (sar rc = authorize(entry_point::CreateApplication, nullptr, d, rec)) return rc;
    if (name.empty() || name.size() > k_max_app_name) return SAR_APPLICATION_NAME_INVALID;
    // Checks run in a fixed order: authorization, name, duplicate, room (at most 8 applications),
    // retry counts, then PINs. A failure at any point leaves the stored record unchanged.
    if (rec.find_app(name)) return SAR_APPLICATION_EXISTS;
    if (rec.apps.size() >= k_max_apps) return SAR_NO_ROOM;
    if (admin_retries == 0 || admin_retries > k_max_retries || user_retries == 0 ||
        user_retries > k_max_retries)
        return SAR_INVALIDPARAMERR;
    app_record a;
    a.name = name;
    a.create_file_rights = create_file_rights;
    if (sar rc = pin_manager::set_pin(a.admin, admin_pin, admin_retries)) return rc;
    if (sar rc = pin_manager::set_pin(a.user, user_pin, user_retries)) return rc;
    rec.apps.push_back(std::move(a));
    if (sar rc = t.save(rec)) return rc;
    // The application handle is made from the device handle's entry, and only after the save
    // succeeds.
    auto e = new_entry_from(handle_kind::application, dev, *d);
    e->app = name;
    app = t.handles().add(std::move(e));
    return SAR_OK;
}

sar enum_apps(token& t, void* dev, std::string& list) {
    handle_entry* d = nullptr;
    device_record rec;
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    std::vector<std::string> names;
    // Names come out in stored order; new applications are appended, and deletion keeps the order
    // of the rest.
    for (const auto& a : rec.apps) names.push_back(a.name);
    list = name_list(names);
    return SAR_OK;
}

sar delete_app(token& t, void* dev, const std::string& name) {
    handle_entry* d = nullptr;
    device_record rec;
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    if (sar rc = authorize(entry_point::DeleteApplication, nullptr, d, rec)) return rc;
    auto it = std::find_if(rec.apps.begin(), rec.apps.end(),
                           [&](const app_record& a) { return a.name == name; });
    if (it == rec.apps.end()) return SAR_APPLICATION_NOT_EXISTS;
    rec.apps.erase(it);
    if (sar rc = t.save(rec)) return rc;
    // Handles for the deleted application are dropped only once the save succeeds. If the save
    // fails, the application and its handles remain.
    t.handles().remove_application(d->device, name);
    return SAR_OK;
}

sar open_app(token& t, void* dev, const std::string& name, void*& app) {
    handle_entry* d = nullptr;
    device_record rec;
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    // Opening needs no authorization, only an existing application name.
    if (!rec.find_app(name)) return SAR_APPLICATION_NOT_EXISTS;
    auto e = new_entry_from(handle_kind::application, dev, *d);
    e->app = name;
    app = t.handles().add(std::move(e));
    return SAR_OK;
}

sar close_app(token& t, void* app) {
    // Peeking with the application kind makes a device handle passed here fail as invalid.
    handle_entry* a = t.handles().peek(app, handle_kind::application);
    if (!a) return SAR_INVALIDHANDLEERR;
    // Closing ends the application's login, as on a real key.
    t.handles().remove(app);
    return SAR_OK;
}

}  // namespace softkey::device_manager
