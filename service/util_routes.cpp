// The /util handlers: check the required parameters (the check writes the 400 reply),
// compute, answer. No lock: they share nothing with the other routes.
#include "service/util_routes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <boost/json/object.hpp>

#include "core/cert_info.h"
#include "core/codecs.h"
#include "core/sm4_ecb.h"
#include "gmext/openssl_errors.h"
#include "service/handler_support.h"
#include "service/replies.h"

namespace velmora {
namespace {

constexpr std::string_view k_cert_parse_failed =
    R"({"status": 500, "message":"d2i_X509() failed!!!"})";

// 16 bytes wiped when released.
struct block {
    std::array<uint8_t, 16> b{};
    ~block() { wipe_memory(b.data(), b.size()); }
};

}  // namespace

bool handle_util_b64encode(http_request& req, http_response& res) {
    // A plain text (up to its first zero byte, as every parameter) is encoded from the
    // request where it lies, straight into the reply: large bodies come this way.
    const char* raw = req.param("data");
    const std::string_view data = raw ? raw : "";
    const std::string coding = param_or(req, "coding", "plain");
    if (coding != "hex" && coding != "base64")
        return write_reply(req, res, base64_data_reply(data));
    return write_reply(req, res, base64_data_reply(decode_by_coding(data, coding)));
}

bool handle_util_b64decode(http_request& req, http_response& res) {
    const std::string bytes = base64_decode(param_or(req, "data"));
    boost::json::object reply;
    reply["status"] = 200;
    reply["message"] = "success";
    reply["data"] = hex_encode(bytes);
    if (is_utf8(bytes)) reply["text"] = bytes.substr(0, bytes.find('\0'));
    return write_reply(req, res, json_object_reply(reply));
}

bool handle_util_getcertinfo(http_request& req, http_response& res) {
    cert_fields fields;
    if (parse_cert_info(base64_decode(param_or(req, "cert")), fields) != RESULT_OK)
        return write_error_reply(res, k_cert_parse_failed);
    boost::json::object reply;
    reply["status"] = 200;
    reply["message"] = "success";
    reply["version"] = fields.version;
    reply["serialNumber"] = fields.serial_number;
    reply["sigAlg"] = fields.signature_algorithm;
    reply["issuerDN"] = fields.issuer_dn;
    reply["subjectDN"] = fields.subject_dn;
    reply["notBefore"] = fields.not_before;
    reply["notAfter"] = fields.not_after;
    reply["pubKey"] = fields.public_key;
    return write_reply(req, res, json_object_reply(reply));
}

bool handle_util_genrspcode(http_request& req, http_response& res) {
    const secure_string so_pin = secret_param_or(req, "sopin");
    const std::string challenge = param_or(req, "challenge");
    const secure_string user_pin = secret_param_or(req, "userpin");
    const secure_string& user = user_pin;
    // The rules bound the three values (10, 32 and 10 characters); the blocks below
    // rely on it, so a value past those bounds is never copied.
    if (so_pin.size() > 16 || challenge.size() > 32 || user.size() > 13)
        return reply_error(res, SAR_INVALIDPARAMERR);

    // S: the SO PIN zero-padded to 16 bytes; K: the first 16 bytes of SHA-1(S).
    block s;
    std::copy(so_pin.begin(), so_pin.end(), s.b.begin());
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_length = 0;
    if (EVP_Digest(s.b.data(), s.b.size(), digest.data(), &digest_length, EVP_sha1(), nullptr) !=
            1 ||
        digest_length < 16) {
        gmext::drain_openssl_errors(__func__);
        return reply_error(res, SAR_FAIL);
    }
    block k;
    std::copy_n(digest.begin(), 16, k.b.begin());
    wipe_memory(digest.data(), digest.size());
    const gmext::byte_view key(k.b.data(), k.b.size());

    // B1: user-PIN length (16-bit little-endian), the PIN, 0x80, zeros.
    block b1;
    b1.b[0] = static_cast<uint8_t>(user.size() & 0xFF);
    b1.b[1] = static_cast<uint8_t>(user.size() >> 8);
    std::copy(user.begin(), user.end(), b1.b.begin() + 2);
    b1.b[2 + user.size()] = 0x80;

    // C: the challenge's hex digits into 16 zero bytes (fewer digits leave zeros).
    block c;
    hex_decode_raw(challenge.data(), challenge.size(), c.b.data());

    // B2: the PIN, 0x80, zeros, XORed with C byte by byte.
    block b2;
    std::copy(user.begin(), user.end(), b2.b.begin());
    b2.b[user.size()] = 0x80;
    for (size_t i = 0; i < b2.b.size(); ++i) b2.b[i] ^= c.b[i];

    std::string e1, e2;
    const auto as_text = [](const block& x) {
        return std::string_view(reinterpret_cast<const char*>(x.b.data()), x.b.size());
    };
    if (result_code rc = sm4_ecb_encrypt(key, as_text(b1), e1); rc != RESULT_OK)
        return reply_error(res, rc);
    if (result_code rc = sm4_ecb_encrypt(key, as_text(b2), e2); rc != RESULT_OK)
        return reply_error(res, rc);
    const std::string code = e1.substr(0, 16) + e2.substr(0, 4);
    std::array<char, 41> text{};
    hex_encode_raw(reinterpret_cast<const uint8_t*>(code.data()), code.size(), text.data());
    return write_reply(req, res, data_reply(std::string_view(text.data(), 40)));
}

}  // namespace velmora
