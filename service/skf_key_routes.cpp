// The /skf key and cryptographic handlers. Thin: the device layer and the software
// key functions do the work and make the codes; here are the parameters, their
// bounds, the lookups and the exact replies.
#include "service/skf_key_routes.h"

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>

#include "core/cert_files.h"
#include "core/cert_request.h"
#include "core/codecs.h"
#include "core/name_tables.h"
#include "core/settings.h"
#include "core/soft_keys.h"
#include "platform/server/server_log.h"
#include "base/secure_buffer.h"
#include "service/handler_support.h"
#include "service/replies.h"
#include "service/skf_route_support.h"

namespace velmora {
namespace {

// What an absent sessionKey or pubKey decodes from: an incomplete base64 group of at
// most two bytes, never a modulus-length session key nor a public key.
constexpr std::string_view k_absent_key_placeholder = "Qw8";
constexpr std::string_view k_default_hash = "SGD_SHA256";

// Bounds of request values, checked on their text before anything is decoded,
// allocated or sent to a device.
constexpr uint64_t k_max_random_length = 1u << 20;
constexpr size_t k_max_symmetric_key = 16;  // the device takes 16 bytes
constexpr size_t k_max_iv = 32;             // the IV field of the cipher parameters

// The number the leading decimal digits give (none: 0); saturates instead of
// wrapping, so that a huge value is refused as huge.
uint64_t leading_number(std::string_view text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Bytes of hex text: odd digit counts end in a high half-byte.
size_t hex_size(std::string_view text) { return (text.size() + 1) / 2; }

// An installation setting as bytes (text settings as their characters).
result_code setting_value(setting which, bool as_bytes, secure_bytes& out) {
    std::string error;
    result_code rc;
    if (as_bytes) {
        rc = installation_settings::current().get_bytes(which, out, error);
    } else {
        secure_string text;
        rc = installation_settings::current().get(which, text, error);
        if (rc == RESULT_OK) out.assign(text.begin(), text.end());
    }
    if (rc != RESULT_OK) SERVER_LOG_ERROR("%s", error.c_str());
    return rc;
}

// A decrypted plaintext: "data" in base64 or hex, "text" when it is UTF-8. The
// document's memory is wiped; the reply text is what the server sends.
secure_string plaintext_reply(const secure_bytes& plaintext, bool hex) {
    const secure_string data =
        hex ? hex_encode_secret(as_chars(plaintext)) : base64_encode_secret(as_chars(plaintext));
    boost::json::object reply(secret_json_storage());
    reply["status"] = 200;
    reply["message"] = "success";
    reply["data"] = std::string_view(data);
    if (is_utf8(as_chars(plaintext))) reply["text"] = as_chars(plaintext);
    return secret_object_reply(reply);
}

// The data of a request in the form its coding names (default "plain").
std::string coded_data(const http_request& req, std::string_view name) {
    return decode_by_coding(param_or(req, name), param_or(req, "coding", "plain"));
}

// The symmetric key and IV of /skf/mac, /skf/encrypt and /skf/decrypt: the request's
// hex texts, bounded first; without an iv the setting default_iv.
result_code cipher_inputs(const http_request& req, secure_bytes& key, std::string& iv) {
    secret_param key_text(req, "key");
    const std::string iv_text = param_or(req, "iv");
    if (hex_size(key_text.view()) > k_max_symmetric_key || hex_size(iv_text) > k_max_iv)
        return SAR_INVALIDPARAMERR;
    key = hex_decode_secret(key_text.view());
    if (!iv_text.empty()) {
        iv = hex_decode(iv_text);
        return RESULT_OK;
    }
    secure_bytes fallback;
    if (result_code rc = setting_value(setting::default_iv, true, fallback); rc != RESULT_OK)
        return rc;
    iv.assign(as_chars(fallback));
    return RESULT_OK;
}

enum class cipher_op { mac, encrypt, decrypt };

bool device_cipher(http_request& req, http_response& res, cipher_op op) {
    secure_bytes key;
    std::string iv;
    if (result_code rc = cipher_inputs(req, key, iv); rc != RESULT_OK)
        return reply_skf_error(res, rc, k_skf_failed);
    const uint32_t algorithm = sgd_cipher_id(param_or(req, "symalgid"));
    // The ciphertext of /skf/decrypt is always base64; the others follow coding.
    const std::string data =
        op == cipher_op::decrypt ? base64_decode(param_or(req, "data")) : coded_data(req, "data");

    skf_route_scope scope(req, res);
    skf_device* device = scope.device();
    if (!device) return false;
    if (op == cipher_op::decrypt) {
        secure_bytes plaintext;
        if (result_code rc = device->decrypt(algorithm, as_chars(key), iv, data, plaintext);
            rc != RESULT_OK)
            return scope.fail(rc);
        return scope.reply(plaintext_reply(plaintext, false));
    }
    std::string out;
    if (op == cipher_op::mac) {
        if (result_code rc = device->mac(algorithm, as_chars(key), iv, data, out); rc != RESULT_OK)
            return scope.fail(rc);
        return scope.reply(data_reply_tight(hex_encode(out)));
    }
    if (result_code rc = device->encrypt(algorithm, as_chars(key), iv, data, out); rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(data_reply_tight(base64_encode(out)));
}

}  // namespace

// --- software only ----------------------------------------------------------------

bool handle_skf_genprvcert(http_request& req, http_response& res) {
    secure_bytes password;
    if (param_present(req, "pass")) {
        secret_param pass(req, "pass");
        password.assign(pass.view().begin(), pass.view().end());
    } else if (result_code rc = setting_value(setting::key_file_password, false, password);
               rc != RESULT_OK) {
        return reply_skf_error(res, rc, k_skf_failed);
    }
    const secure_bytes key = base64_decode_secret(secret_param_or(req, "prvKey"));
    const std::string certificate = base64_decode(param_or(req, "cert"));
    std::string file;
    // The code make_pfx gave: bad input and a library failure are told apart.
    if (result_code rc = make_pfx(as_chars(password), key, certificate, file); rc != RESULT_OK)
        return reply_skf_error(res, rc, k_skf_failed);
    return write_reply(req, res, data_reply(base64_encode(file)));
}

locked_step handle_skf_genextsigncsr(http_request& req, http_response& res) {
    // The key step runs before skf_lock: making a key pair touches no shared state and
    // must not hold up the other /skf routes.
    secure_bytes key;
    if (param_present(req, "prvkey")) {
        key = base64_decode_secret(secret_param_or(req, "prvkey"));
    } else {
        // A key that could not be made stays empty and fails in the request step.
        const uint64_t bits = leading_number(param_or(req, "bitslen"));
        if (bits > UINT32_MAX || generate_keypair(static_cast<uint32_t>(bits), key) != RESULT_OK)
            key.clear();
    }
    return [&req, &res, key = std::move(key)] {
        std::string request;
        if (result_code rc = build_csr(param_or(req, "subject"), key, request); rc != RESULT_OK)
            return reply_skf_error(res, rc, k_skf_failed);
        const secure_string key_text = base64_encode_secret(as_chars(key));
        boost::json::object reply(secret_json_storage());
        reply["status"] = 200;
        reply["message"] = "success";
        reply["prvKey"] = std::string_view(key_text);
        reply["signCSR"] = base64_encode(request);
        return write_reply(req, res, secret_object_reply(reply));
    };
}

// --- container routes ---------------------------------------------------------------

bool handle_skf_gensignkeypair(http_request& req, http_response& res) {
    const uint64_t bits = leading_number(param_or(req, "bitslen"));
    skf_route_scope scope(req, res);
    skf_container* container = scope.container();
    if (!container) return false;
    std::string public_key;
    if (result_code rc = container->gen_sign_key_pair(static_cast<ULONG>(bits), public_key);
        rc != RESULT_OK)
        return scope.fail(rc);
    boost::json::object reply;
    reply["status"] = 200;
    reply["message"] = "success";
    reply["pubKey"] = base64_encode(public_key);
    return scope.reply(json_object_reply(reply));
}

bool handle_skf_importenckeypair(http_request& req, http_response& res) {
    const secure_bytes session_key =
        base64_decode_secret(secret_param_or(req, "sessionKey", k_absent_key_placeholder));
    const secure_bytes private_key = base64_decode_secret(secret_param_or(req, "prvKey"));
    const std::string certificate = base64_decode(param_or(req, "cert"));
    skf_route_scope scope(req, res);
    skf_container* container = scope.container();
    if (!container) return false;
    if (result_code rc = container->import_enc_key_pair(as_chars(session_key),
                                                        as_chars(private_key), certificate);
        rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(message_reply(skf_success_text(skf_success::importenckeypair)));
}

bool handle_skf_exportpublickey(http_request& req, http_response& res) {
    const ULONG sign = first_char_flag(req, "sign");
    skf_route_scope scope(req, res);
    skf_container* container = scope.container();
    if (!container) return false;
    std::string public_key;
    ULONG bits = 0;
    if (result_code rc = container->export_public_key(sign, public_key, &bits); rc != RESULT_OK)
        return scope.fail(rc);
    boost::json::object reply;
    reply["status"] = 200;
    reply["message"] = "success";
    reply["bitslen"] = bits;
    reply["pubKey"] = base64_encode(public_key);
    return scope.reply(json_object_reply(reply));
}

bool handle_skf_ukeyencrypt(http_request& req, http_response& res) {
    const ULONG sign = first_char_flag(req, "sign");
    const secure_bytes plaintext = take_secret(coded_data(req, "plaintext"));
    skf_route_scope scope(req, res);
    skf_container* container = scope.container();
    if (!container) return false;
    std::string ciphertext;
    if (result_code rc = container->public_encrypt(sign, as_chars(plaintext), ciphertext);
        rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(data_reply_tight(base64_encode(ciphertext)));
}

bool handle_skf_ukeydecrypt(http_request& req, http_response& res) {
    const ULONG sign = first_char_flag(req, "sign");
    const std::string ciphertext = base64_decode(param_or(req, "ciphertext"));
    skf_route_scope scope(req, res);
    skf_container* container = scope.container();
    if (!container) return false;
    secure_bytes plaintext;
    if (result_code rc = container->private_decrypt(sign, ciphertext, plaintext); rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(plaintext_reply(plaintext, true));
}

bool handle_skf_gensigncsr(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_container* container = scope.container();
    if (!container) return false;
    std::string request;
    if (result_code rc = container->gen_csr(param_or(req, "subject"), request); rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(data_reply_tight(base64_encode(request)));
}

bool handle_skf_pkcs7signdata(http_request& req, http_response& res) {
    const std::string data = coded_data(req, "data");
    const std::string hash = param_or(req, "hashalg", k_default_hash);
    const ULONG attached = first_char_flag(req, "attached");
    skf_route_scope scope(req, res);
    skf_container* container = scope.container();
    if (!container) return false;
    std::string p7;
    if (result_code rc = container->pkcs7_sign(hash, data, attached, p7); rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(skf_signature_reply(base64_encode(p7)));
}

// --- device routes ------------------------------------------------------------------

bool handle_skf_genrandom(http_request& req, http_response& res) {
    const uint64_t length = leading_number(param_or(req, "length"));
    if (length > k_max_random_length)
        return reply_skf_error(res, SAR_INVALIDPARAMERR, k_skf_failed);
    skf_route_scope scope(req, res);
    skf_device* device = scope.device();
    if (!device) return false;
    std::string random;
    if (result_code rc = device->gen_random(static_cast<ULONG>(length), random); rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(data_reply(hex_encode(random)));
}

bool handle_skf_mac(http_request& req, http_response& res) {
    return device_cipher(req, res, cipher_op::mac);
}

bool handle_skf_encrypt(http_request& req, http_response& res) {
    return device_cipher(req, res, cipher_op::encrypt);
}

bool handle_skf_decrypt(http_request& req, http_response& res) {
    return device_cipher(req, res, cipher_op::decrypt);
}

// --- device or software -------------------------------------------------------------

bool handle_skf_digest(http_request& req, http_response& res) {
    const std::string data = coded_data(req, "data");
    const std::string hash = param_or(req, "hashalg", k_default_hash);
    std::string public_key = base64_decode(param_or(req, "pubKey", k_absent_key_placeholder));
    std::optional<skf_route_scope> scope;
    if (params_present(req, "devname", "vecname")) {
        // The container's signing key replaces whatever pubKey said.
        scope.emplace(req, res);
        skf_container* container = scope->container();
        if (!container) return false;
        if (result_code rc = container->export_public_key(1, public_key); rc != RESULT_OK)
            return scope->fail(rc);
    }
    std::string digest;
    if (result_code rc = digest_for_key(hash, data, public_key, digest); rc != RESULT_OK)
        return reply_skf_error(res, rc, k_skf_failed);
    return write_reply(req, res, data_reply_tight(hex_encode(digest)));
}

bool handle_skf_ukeysigndata(http_request& req, http_response& res) {
    const std::string data = coded_data(req, "data");
    const std::string hash = param_or(req, "hashalg", k_default_hash);
    std::string signature;
    if (params_present(req, "devname", "vecname")) {
        // The device signs even when a software key is given too.
        skf_route_scope scope(req, res);
        skf_container* container = scope.container();
        if (!container) return false;
        if (result_code rc = container->sign_data(hash, data, signature); rc != RESULT_OK)
            return scope.fail(rc);
        return scope.reply(skf_signature_reply(base64_encode(signature)));
    }
    if (!param_present(req, "prvKey"))
        return reply_skf_error(res, SAR_INVALIDPARAMERR, k_skf_failed);
    secret_param key(req, "prvKey");
    if (result_code rc = soft_sign(key.view(), hash, data, signature); rc != RESULT_OK)
        return reply_skf_error(res, rc, k_skf_failed);
    return write_reply(req, res, skf_signature_reply(base64_encode(signature)));
}

bool handle_skf_ukeyverify(http_request& req, http_response& res) {
    const std::string data = coded_data(req, "data");
    const std::string hash = param_or(req, "hashalg", k_default_hash);
    const std::string signature = base64_decode(param_or(req, "signature"));
    const std::string verified = skf_success_text(skf_success::ukeyverify);
    if (param_present(req, "pubKey")) {
        // Software, even when a device is named too.
        if (result_code rc = soft_verify(param_or(req, "pubKey"), hash, data, signature);
            rc != RESULT_OK)
            return reply_skf_error(res, rc, k_skf_failed);
        return write_reply(req, res, message_reply(verified));
    }
    if (!params_present(req, "devname", "vecname"))
        return reply_skf_error(res, SAR_INVALIDPARAMERR, k_skf_failed);
    skf_route_scope scope(req, res);
    skf_container* container = scope.container();
    if (!container) return false;
    if (result_code rc = scope.device()->verify_with_container(hash, data, signature, *container);
        rc != RESULT_OK)
        return scope.fail(rc);
    return scope.reply(message_reply(verified));
}

}  // namespace velmora
