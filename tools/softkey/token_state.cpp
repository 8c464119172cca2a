// Encoding of the device record for the store. JSON keeps the file readable with
// `softkey show` and ordinary tools; every name and binary value is hex so that any
// bytes (GBK names, a label of 32 bytes without terminator) survive unchanged.
#include "tools/softkey/token_state.h"

#include <boost/json.hpp>

namespace softkey {
namespace json = boost::json;
namespace {

// Names and text fields are stored as the hex of their raw bytes, so any byte value survives JSON;
// the device name "DEV1" becomes "44455631".
json::string hexs(const std::string& s) { return json::string(to_hex(s)); }
template <typename V>
json::string hexb(const V& v) {
    return json::string(to_hex(v.data(), v.size()));
}

// False when the key is absent, is not a string, or is not even-length hex; from_hex assigns `out`
// only on success.
bool get_hex_bytes(const json::object& o, const char* key, bytes& out) {
    auto* v = o.if_contains(key);
    if (!v || !v->is_string()) return false;
    return from_hex(std::string(v->as_string()), out);
}

// Text fields go through bytes first and are then copied into `out` byte for byte, with no
// character conversion.
bool get_hex_text(const json::object& o, const char* key, std::string& out) {
    bytes b;
    if (!get_hex_bytes(o, key, b)) return false;
    out.assign(b.begin(), b.end());
    return true;
}

// Boost.JSON parses a non-negative integer that fits int64 as int64, while a value built from a
// uint32_t is uint64, so both kinds must be accepted. The range checks reject, for example,
// 4294967296 or -1. Doubles such as 5.0 are rejected too.
bool get_u32(const json::object& o, const char* key, uint32_t& out) {
    auto* v = o.if_contains(key);
    if (!v) return false;
    if (v->is_uint64() && v->as_uint64() <= 0xFFFFFFFFu) {
        out = static_cast<uint32_t>(v->as_uint64());
        return true;
    }
    if (v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= 0xFFFFFFFF) {
        out = static_cast<uint32_t>(v->as_int64());
        return true;
    }
    return false;
}

// Only a JSON true or false counts; 0 and 1 are refused.
bool get_bool(const json::object& o, const char* key, bool& out) {
    auto* v = o.if_contains(key);
    if (!v || !v->is_bool()) return false;
    out = v->as_bool();
    return true;
}

// A missing field and a field of another type both give nullptr, which the caller treats as a
// damaged record.
const json::array* get_array(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_array() ? &v->as_array() : nullptr;
}

// Only the salt, the hash and the retry counters are written; the record holds no PIN to write.
json::object encode_pin(const pin_record& p) {
    return {{"salt", hexb(p.salt)},
            {"hash", hexb(p.hash)},
            {"max_retries", p.max_retries},
            {"remaining", p.remaining},
            {"is_default", p.is_default}};
}

// All five fields are required. On failure `p` may be partly filled, but decode_device then
// returns false without touching its output.
bool decode_pin(const json::value& v, pin_record& p) {
    if (!v.is_object()) return false;
    const auto& o = v.as_object();
    return get_hex_bytes(o, "salt", p.salt) && get_hex_bytes(o, "hash", p.hash) &&
           get_u32(o, "max_retries", p.max_retries) && get_u32(o, "remaining", p.remaining) &&
           get_bool(o, "is_default", p.is_default);
}

json::object encode_slot(const key_slot& s) {
    return {{"key", hexb(s.key)}, {"cert", hexb(s.cert)}};
}

// The key is decoded into plain bytes, copied into the wiping secure_bytes, and the plain copy is
// cleansed at once. The certificate is public and decodes straight into place.
bool decode_slot(const json::value& v, key_slot& s) {
    if (!v.is_object()) return false;
    bytes key;
    if (!get_hex_bytes(v.as_object(), "key", key) || !get_hex_bytes(v.as_object(), "cert", s.cert))
        return false;
    s.key.assign(key.begin(), key.end());
    OPENSSL_cleanse(key.data(), key.size());
    return true;
}

}  // namespace

// Linear search for an exact byte match; gives the first match, or nullptr. The pointer is valid
// until `files` grows or shrinks.
file_record* app_record::find_file(const std::string& n) {
    for (auto& f : files)
        if (f.name == n) return &f;
    return nullptr;
}

// Same search over containers, with the same pointer lifetime.
container_record* app_record::find_container(const std::string& n) {
    for (auto& c : containers)
        if (c.name == n) return &c;
    return nullptr;
}

// Same search over applications; the pointer dies if `apps` is reallocated.
app_record* device_record::find_app(const std::string& n) {
    for (auto& a : apps)
        if (a.name == n) return &a;
    return nullptr;
}

uint32_t device_record::used_space() const {
    // Sums in size_t so a large total cannot wrap before the clamp.
    size_t used = 0;
    for (const auto& a : apps) {
        // Only file contents and slot key and certificate bytes count. A 100-byte file plus a
        // 138-byte key and a 500-byte certificate give 738; names and PIN hashes are not counted.
        for (const auto& f : a.files) used += f.data.size();
        for (const auto& c : a.containers)
            used += c.sign.key.size() + c.sign.cert.size() + c.enc.key.size() + c.enc.cert.size();
    }
    // Clamps to the uint32_t maximum rather than truncating.
    return used > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(used);
}

std::string encode_device(const device_record& dev) {
    // Every field that decode_device requires is written here, so a saved record always decodes
    // again. Applications, files and containers keep their vector order.
    json::array apps;
    for (const auto& a : dev.apps) {
        json::array files, containers;
        for (const auto& f : a.files)
            files.push_back(json::object{{"name", hexs(f.name)},
                                         {"read_rights", f.read_rights},
                                         {"write_rights", f.write_rights},
                                         {"data", hexb(f.data)}});
        for (const auto& c : a.containers)
            containers.push_back(json::object{{"name", hexs(c.name)},
                                              {"type", c.type},
                                              {"sign", encode_slot(c.sign)},
                                              {"enc", encode_slot(c.enc)}});
        apps.push_back(json::object{{"name", hexs(a.name)},
                                    {"admin", encode_pin(a.admin)},
                                    {"user", encode_pin(a.user)},
                                    {"create_file_rights", a.create_file_rights},
                                    {"files", std::move(files)},
                                    {"containers", std::move(containers)}});
    }
    json::object o{{"format", 1},
                   {"name", hexs(dev.name)},
                   {"serial", hexs(dev.serial)},
                   {"label", hexs(dev.label)},
                   {"manufacturer", hexs(dev.manufacturer)},
                   {"issuer", hexs(dev.issuer)},
                   {"auth_key", hexb(dev.auth_key)},
                   {"auth_max", dev.auth_max},
                   {"auth_remaining", dev.auth_remaining},
                   {"require_dev_auth", dev.require_dev_auth},
                   {"present", dev.present},
                   {"generation", dev.generation},
                   {"total_space", dev.total_space},
                   {"apps", std::move(apps)}};
    // The trailing newline makes the file end in a whole line for ordinary text tools.
    return json::serialize(o) + "\n";
}

// Decodes into a local record and moves it into `out` only at the end, so any failure leaves `out`
// unchanged. A half-written file such as "{\"format\":1," fails the parse and yields false, not an
// empty key.
bool decode_device(std::string_view text, device_record& out) {
    boost::system::error_code ec;
    // The error_code overload reports bad text through `ec` instead of throwing.
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return false;
    const auto& o = v.as_object();
    device_record dev;
    if (!get_hex_text(o, "name", dev.name) || !get_hex_text(o, "serial", dev.serial) ||
        !get_hex_text(o, "label", dev.label) ||
        !get_hex_text(o, "manufacturer", dev.manufacturer) ||
        !get_hex_text(o, "issuer", dev.issuer) || !get_hex_bytes(o, "auth_key", dev.auth_key) ||
        !get_u32(o, "auth_max", dev.auth_max) ||
        !get_u32(o, "auth_remaining", dev.auth_remaining) ||
        !get_bool(o, "require_dev_auth", dev.require_dev_auth) ||
        !get_bool(o, "present", dev.present) || !get_u32(o, "generation", dev.generation) ||
        !get_u32(o, "total_space", dev.total_space))
        return false;
    const json::array* apps = get_array(o, "apps");
    // `apps` must be present even when it is empty.
    if (!apps) return false;
    for (const auto& av : *apps) {
        if (!av.is_object()) return false;
        const auto& ao = av.as_object();
        app_record app;
        // if_contains is checked before at(), because at() throws for a missing key.
        if (!get_hex_text(ao, "name", app.name) || !ao.if_contains("admin") ||
            !decode_pin(ao.at("admin"), app.admin) || !ao.if_contains("user") ||
            !decode_pin(ao.at("user"), app.user) ||
            !get_u32(ao, "create_file_rights", app.create_file_rights))
            return false;
        const json::array* files = get_array(ao, "files");
        const json::array* containers = get_array(ao, "containers");
        // Both arrays are required, even when they are empty.
        if (!files || !containers) return false;
        for (const auto& fv : *files) {
            if (!fv.is_object()) return false;
            file_record f;
            const auto& fo = fv.as_object();
            if (!get_hex_text(fo, "name", f.name) || !get_u32(fo, "read_rights", f.read_rights) ||
                !get_u32(fo, "write_rights", f.write_rights) || !get_hex_bytes(fo, "data", f.data))
                return false;
            // An element is appended only after every one of its fields has been checked.
            app.files.push_back(std::move(f));
        }
        for (const auto& cv : *containers) {
            if (!cv.is_object()) return false;
            container_record c;
            const auto& co = cv.as_object();
            if (!get_hex_text(co, "name", c.name) || !get_u32(co, "type", c.type) ||
                !co.if_contains("sign") || !decode_slot(co.at("sign"), c.sign) ||
                !co.if_contains("enc") || !decode_slot(co.at("enc"), c.enc))
                return false;
            app.containers.push_back(std::move(c));
        }
        // The application is added only after all its files and containers have decoded.
        dev.apps.push_back(std::move(app));
    }
    out = std::move(dev);
    return true;
}

}  // namespace softkey
