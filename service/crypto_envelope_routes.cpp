// The /crypto envelope handlers: parameter checks in the order of each route, the
// route's lock, one call of the envelope core, the reply. Plaintexts are held in
// wiped memory up to and including the reply text.
#include "service/crypto_envelope_routes.h"

#include <algorithm>
#include <boost/json/object.hpp>

#include "base/codecs.h"
#include "keys/envelopes.h"
#include "service/error_text.h"
#include "service/handler_support.h"
#include "service/replies.h"
#include "service/skf_route_support.h"

namespace velmora {
namespace {

// U+FFFD encoded in UTF-8 as its three bytes, the text put in place of each ill-formed stretch of
// a decrypted plaintext.
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// A request value that holds plaintext, wiped when the handler is done with it.
struct plain_param {
    // A copy of the request value. The destructor wipes value's bytes when the handler returns,
    // which comes after write_reply has used the reply built from it.
    std::string value;
    plain_param(const http_request& req, std::string_view name) : value(param_or(req, name)) {}
    ~plain_param() { wipe_memory(value.data(), value.size()); }
};

// On failure the envelope is ignored and reply_error answers with the code. On success the
// envelope is escaped into {"status":200, "envelope":"..."}.
bool reply_envelope(const http_request& req, http_response& res, result_code rc,
                    const std::string& envelope) {
    if (rc != RESULT_OK) return reply_error(res, rc);
    return write_reply(
        req, res, std::string(R"({"status":200, "envelope":")") + json_escape(envelope) + "\"}");
}

// The file routes return no data, so success is the text of RESULT_OK in the same form as
// /crypto/setsm2csplist.
bool reply_done(const http_request& req, http_response& res, result_code rc) {
    if (rc != RESULT_OK) return reply_error(res, rc);
    return write_reply(req, res, crypto_message_reply(error_text_as_utf8(RESULT_OK)));
}

// The plaintext is cut at its first NUL. find returns npos when there is none, and min keeps the
// whole size then, so "ab\0cd" gives "ab" and "abc" stays "abc". The cut text is made well-formed
// UTF-8 before it goes into the JSON object, and both copies are secure_string.
bool reply_plaintext(const http_request& req, http_response& res, result_code rc,
                     const secure_string& plain) {
    if (rc != RESULT_OK) return reply_error(res, rc);
    const std::string_view text(plain.data(), std::min(plain.size(), plain.find('\0')));
    const secure_string source = utf8_with_replacements(text);
    boost::json::object reply(secret_json_storage());
    reply["status"] = 200;
    reply["sourcedata"] = std::string_view(source);
    return write_reply(req, res, secret_object_reply(reply));
}

}  // namespace

// Each step starts at pos: utf8_next either accepts one sequence and moves pos past it, and those
// bytes are copied unchanged, or it rejects. On a reject, one replacement is written and pos moves
// by utf8_maximal_subpart, which must be at least 1 for the loop to end. The reserve is only a
// lower bound, since each replacement is three bytes and can stand for a single input byte.
secure_string utf8_with_replacements(std::string_view in) {
    secure_string out;
    out.reserve(in.size());
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < in.size()) {
        const std::size_t start = pos;
        if (utf8_next(in, pos, cp)) {
            out.append(in.substr(start, pos - start));
        } else {
            out += k_replacement;  // one for the lead and the valid bytes after it
            pos += utf8_maximal_subpart(in, pos);
        }
    }
    return out;
}

// The plaintext is held in plain_param, so it is wiped after the reply. subjectdn names the
// recipient certificate for the core.
bool handle_crypto_encdatacmsenvelope(http_request& req, http_response& res) {
    plain_param data(req, "sourcedata");
    std::string envelope;
    const result_code rc = envelope_encrypt_data_by_subject(param_or(req, "subjectdn"), data.value,
                                                            param_or(req, "encryptalg"), envelope);
    return reply_envelope(req, res, rc, envelope);
}

bool handle_crypto_encdatacmsenvelopebycert(http_request& req, http_response& res) {
    plain_param data(req, "sourcedata");
    std::string envelope;
    const result_code rc =
        envelope_encrypt_data_by_cert(param_or(req, "cert"), param_or(req, "certtype"), data.value,
                                      param_or(req, "encryptalg"), envelope);
    return reply_envelope(req, res, rc, envelope);
}

// The core writes the plaintext straight into a secure_string, and reply_plaintext carries it into
// the reply.
bool handle_crypto_decdatacmsenvelope(http_request& req, http_response& res) {
    secure_string plain;
    const result_code rc = envelope_decrypt_data_by_store_cert(param_or(req, "envelope"),
                                                               param_or(req, "cmstype"), plain);
    return reply_plaintext(req, res, rc, plain);
}

// The certificate file's password stays in a secret_param, and only a view of it reaches the core.
bool handle_crypto_decdatacmsenvelopebysoftcert(http_request& req, http_response& res) {
    secret_param password(req, "certpassword");
    secure_string plain;
    const result_code rc = envelope_decrypt_data_by_soft_cert(
        param_or(req, "certfilename"), password.view(), param_or(req, "envelope"),
        param_or(req, "cmstype"), plain);
    return reply_plaintext(req, res, rc, plain);
}

// These four file routes pass only paths and options. The core reads and writes the files, so no
// plaintext passes through the handler.
bool handle_crypto_encfilecmsenvelope(http_request& req, http_response& res) {
    return reply_done(req, res,
                      envelope_encrypt_file_by_subject(
                          param_or(req, "subjectdn"), param_or(req, "sourcefile"),
                          param_or(req, "encryptalg"), param_or(req, "encryptfile")));
}

bool handle_crypto_encfilecmsenvelopebycert(http_request& req, http_response& res) {
    return reply_done(
        req, res,
        envelope_encrypt_file_by_cert(param_or(req, "cert"), param_or(req, "certtype"),
                                      param_or(req, "sourcefile"), param_or(req, "encryptalg"),
                                      param_or(req, "encryptfile")));
}

bool handle_crypto_decfilecmsenvelope(http_request& req, http_response& res) {
    return reply_done(
        req, res,
        envelope_decrypt_file_by_store_cert(param_or(req, "encryptfile"), param_or(req, "cmstype"),
                                            param_or(req, "decryptfile")));
}

bool handle_crypto_decfilecmsenvelopebysoftcert(http_request& req, http_response& res) {
    secret_param password(req, "certpassword");
    return reply_done(
        req, res,
        envelope_decrypt_file_by_soft_cert(param_or(req, "certfilename"), password.view(),
                                           param_or(req, "encryptfile"), param_or(req, "cmstype"),
                                           param_or(req, "decryptfile")));
}

}  // namespace velmora
