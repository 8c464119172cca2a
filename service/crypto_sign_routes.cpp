// The /crypto signing and verification handlers: parameter checks in the order of
// each route, the route's lock, the source file opened where the route names one (its
// bytes go to the digest as they are read, never held whole here), one call of the
// signature core, the reply.
#include "service/crypto_sign_routes.h"

#include <type_traits>

#include "core/codecs.h"
#include "core/file_helpers.h"
#include "keys/signatures.h"
#include "service/error_text.h"
#include "service/handler_support.h"
#include "service/replies.h"
#include "service/skf_route_support.h"

namespace velmora {
namespace {

// "attach": first character minus "0", "1" when absent; 0 is a detached signature.
int attach_flag(const http_request& req) {
    return static_cast<int>(first_char_flag(req, "attach"));
}

// Shared by every signing route: when rc is not RESULT_OK, the error reply is sent and `signature`
// is ignored. Otherwise the raw signature bytes are base64-encoded into the signature reply.
bool reply_signature(const http_request& req, http_response& res, result_code rc,
                     const std::string& signature) {
    if (rc != RESULT_OK) return reply_error(res, rc);
    return write_reply(req, res, signature_reply(base64_encode(signature)));
}

// Shared by the four verify routes: a successful reply carries only the UTF-8 text for RESULT_OK,
// with nothing else from the verify call.
bool reply_verified(const http_request& req, http_response& res, result_code rc) {
    if (rc != RESULT_OK) return reply_error(res, rc);
    return write_reply(req, res, crypto_message_reply(error_text_as_utf8(RESULT_OK)));
}

// Soft signing of data or of a file; `p7` with the attach flag given (files are
// always detached).
template <typename Content>
bool sign_by_soft_cert(http_request& req, http_response& res, Content&& content, bool p7,
                       int attached) {
    // The password reaches the signature core only through password.view(), never as a separate
    // copy in this function.
    secret_param password(req, "certpassword");
    std::string signature;
    const std::string file = param_or(req, "certfilename");
    const std::string type = param_or(req, "certtype");
    const std::string hash = param_or(req, "hashalg");
    result_code rc;
    // Content deduces as file_reader& for a file lvalue, so decay_t strips the reference before
    // the comparison. File content selects overloads with no attach argument, so `attached` goes
    // unused there. For example, handle_crypto_signfilep7bysoftcert passes 0, and it never reaches
    // the core.
    if constexpr (std::is_same_v<std::decay_t<Content>, file_reader>)
        rc = p7 ? sign_p7_by_soft_cert(file, password.view(), type, content, hash, signature)
                : sign_p1_by_soft_cert(file, password.view(), type, content, hash, signature);
    else
        rc = p7 ? sign_p7_by_soft_cert(file, password.view(), type, content, hash, attached,
                                       signature)
                : sign_p1_by_soft_cert(file, password.view(), type, content, hash, signature);
    return reply_signature(req, res, rc, signature);
}

}  // namespace

// The subject DN selects the signing certificate inside sign_p1_by_subject. Any rejection of the
// subject, data or hash comes back as rc.
bool handle_crypto_signdatap1(http_request& req, http_response& res) {
    std::string signature;
    const result_code rc =
        sign_p1_by_subject(param_or(req, "subjectdn"), param_or(req, "sourcedata"),
                           param_or(req, "hashalg"), signature);
    return reply_signature(req, res, rc, signature);
}

// Here the attach flag reaches the core, so attach=0 gives a detached p7 signature and an absent
// attach gives 1.
bool handle_crypto_signdatap7(http_request& req, http_response& res) {
    std::string signature;
    const result_code rc =
        sign_p7_by_subject(param_or(req, "subjectdn"), param_or(req, "sourcedata"),
                           param_or(req, "hashalg"), attach_flag(req), signature);
    return reply_signature(req, res, rc, signature);
}

// An open failure replies with its own code before any signing, so the core never sees a closed
// reader. The reader stays in scope until the signature is built.
bool handle_crypto_signfilep1(http_request& req, http_response& res) {
    file_reader file;
    result_code rc = file.open(param_or(req, "sourcefile"));
    if (rc != RESULT_OK) return reply_error(res, rc);
    std::string signature;
    rc = sign_p1_by_subject(param_or(req, "subjectdn"), file, param_or(req, "hashalg"), signature);
    return reply_signature(req, res, rc, signature);
}

// Unlike handle_crypto_signdatap7, this route reads no attach flag and passes none to the core.
bool handle_crypto_signfilep7(http_request& req, http_response& res) {
    file_reader file;
    result_code rc = file.open(param_or(req, "sourcefile"));
    if (rc != RESULT_OK) return reply_error(res, rc);
    std::string signature;
    rc = sign_p7_by_subject(param_or(req, "subjectdn"), file, param_or(req, "hashalg"), signature);
    return reply_signature(req, res, rc, signature);
}

// The 0 passed for `attached` is never read on the p1 branch of sign_by_soft_cert.
bool handle_crypto_signdatap1bysoftcert(http_request& req, http_response& res) {
    return sign_by_soft_cert(req, res, param_or(req, "sourcedata"), false, 0);
}

bool handle_crypto_signdatap7bysoftcert(http_request& req, http_response& res) {
    return sign_by_soft_cert(req, res, param_or(req, "sourcedata"), true, attach_flag(req));
}

// The file opens before any certificate parameter is read. An unreadable source file therefore
// fails the request before the password is touched.
bool handle_crypto_signfilep1bysoftcert(http_request& req, http_response& res) {
    file_reader file;
    const result_code rc = file.open(param_or(req, "sourcefile"));
    if (rc != RESULT_OK) return reply_error(res, rc);
    return sign_by_soft_cert(req, res, file, false, 0);
}

// `attached` is fixed at 0 because the file branch of sign_by_soft_cert never passes it on.
bool handle_crypto_signfilep7bysoftcert(http_request& req, http_response& res) {
    file_reader file;
    const result_code rc = file.open(param_or(req, "sourcefile"));
    if (rc != RESULT_OK) return reply_error(res, rc);
    return sign_by_soft_cert(req, res, file, true, 0);
}

// The p1 check is given the hash algorithm and the certificate to verify against, so both must
// come from the request.
bool handle_crypto_verifydatasignaturep1(http_request& req, http_response& res) {
    return reply_verified(
        req, res,
        verify_p1(param_or(req, "signature"), param_or(req, "sigtype"), param_or(req, "sourcedata"),
                  param_or(req, "hashalg"), param_or(req, "cert")));
}

// The p7 check takes the attach flag and the source data, but no cert or hashalg parameter.
bool handle_crypto_verifydatasignaturep7(http_request& req, http_response& res) {
    return reply_verified(req, res,
                          verify_p7(param_or(req, "signature"), param_or(req, "sigtype"),
                                    attach_flag(req), param_or(req, "sourcedata")));
}

// As with signing, the source file must open first. The verify core then reads from the open
// reader, not from request data.
bool handle_crypto_verifyfilesignaturep1(http_request& req, http_response& res) {
    file_reader file;
    const result_code rc = file.open(param_or(req, "sourcefile"));
    if (rc != RESULT_OK) return reply_error(res, rc);
    return reply_verified(req, res,
                          verify_p1(param_or(req, "signature"), param_or(req, "sigtype"), file,
                                    param_or(req, "hashalg"), param_or(req, "cert")));
}

// The file variant of verify_p7 takes no attach flag, so file signatures are checked with only the
// signature, its type and the file.
bool handle_crypto_verifyfilesignaturep7(http_request& req, http_response& res) {
    file_reader file;
    const result_code rc = file.open(param_or(req, "sourcefile"));
    if (rc != RESULT_OK) return reply_error(res, rc);
    return reply_verified(req, res,
                          verify_p7(param_or(req, "signature"), param_or(req, "sigtype"), file));
}

}  // namespace velmora
