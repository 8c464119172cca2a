// The methods of IQuillbox that make and open CMS envelopes. The by-subject
// envelopes are called with an empty subject, so they work on current_cert; the
// decryptions choose their certificate from the envelope.
#include "control/quillbox_methods.h"
#include "keys/envelopes.h"

namespace velmora::control {

using namespace detail;

namespace {

// Envelopes come from the core as base64 text already.
HRESULT envelope_out(result_code rc, const std::string& envelope, BSTR* out) {
    // finish is computed from rc before anything is written, so the returned code reflects the
    // core's result unless the write itself fails.
    HRESULT hr = finish(rc);
    if (rc == 0) {
        // The text is written only when rc is 0. On any other code *out is left untouched, so the
        // script gets no text.
        HRESULT written = write_text(out, acp_result(envelope));
        // A failed write replaces hr, so an envelope that was built but cannot be returned is
        // reported as the write's failure.
        if (FAILED(written)) return written;
    }
    return hr;
}

// Decrypted text: cut at its first NUL, invalid UTF-8 replaced, as the service's
// reply makes it; the plaintext bytes themselves are not handed out.
HRESULT plaintext_out(result_code rc, const secure_string& plaintext, BSTR* out) {
    HRESULT hr = finish(rc);
    if (rc == 0) {
        HRESULT written = write_text(
            out, utf8_secret_result(std::string_view(plaintext.data(), plaintext.size())));
        if (FAILED(written)) return written;
    }
    return hr;
}

// Methods 22 to 25 write their flag on success only.
HRESULT file_out(result_code rc, VARIANT_BOOL* out) {
    HRESULT hr = finish(rc);
    // Only VARIANT_TRUE is ever written. On failure the caller's flag is left as it was, and the
    // file test sees no flag at all.
    if (rc == 0) *out = VARIANT_TRUE;
    return hr;
}

}  // namespace

// The null-output check runs before the emptiness check. A call with both a null output and empty
// arguments therefore reports E_POINTER.
HRESULT CQuillbox::EncDataCMSEnvelope(BSTR bstrMessage, BSTR bstrEncryptAlg, BSTR* pbstrEnvelope) {
    return guarded([&] {
        if (!pbstrEnvelope) return finish(E_POINTER);
        // The argument checks return before set_last_error(0) and before the lock, so a rejected
        // call never waits on control_lock.
        if (any_empty({bstrMessage, bstrEncryptAlg})) return finish(E_INVALIDARG);
        set_last_error(0);
        // The message is converted by utf8_arg and the algorithm name by acp_arg. Both conversions
        // run before the lock, so they do not lengthen the time it is held.
        std::string message = utf8_arg(bstrMessage), cipher = acp_arg(bstrEncryptAlg), envelope;
        // control_lock serializes calls into the core, whose certificate state is process-wide. It
        // is held until the lambda returns, which includes envelope_out's write.
        std::lock_guard lock(control_lock());
        // The core fills envelope, and envelope_out writes it only when rc is 0.
        return envelope_out(envelope_encrypt_data_by_subject("", message, cipher, envelope),
                            envelope, pbstrEnvelope);
    });
}

// The certificate arrives as base64 text together with its type. The test shows that base64 which
// is not a certificate fails with CORE_E_ASN1_DECODE.
HRESULT CQuillbox::EncDataCMSEnvelopeByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                            BSTR bstrMessage, BSTR bstrEncryptAlg,
                                            BSTR* pbstrEnvelope) {
    return guarded([&] {
        if (!pbstrEnvelope) return finish(E_POINTER);
        if (any_empty({bstrBase64CertContent, bstrCertType, bstrMessage, bstrEncryptAlg}))
            return finish(E_INVALIDARG);
        set_last_error(0);
        std::string cert = acp_arg(bstrBase64CertContent), type = acp_arg(bstrCertType),
                    message = utf8_arg(bstrMessage), cipher = acp_arg(bstrEncryptAlg), envelope;
        std::lock_guard lock(control_lock());
        return envelope_out(envelope_encrypt_data_by_cert(cert, type, message, cipher, envelope),
                            envelope, pbstrEnvelope);
    });
}

// The store certificate is picked from the envelope, and the test shows it becomes the current
// encryption certificate afterwards.
HRESULT CQuillbox::DecDataCMSEnvelope(BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                                      BSTR* pbstrMessage) {
    return guarded([&] {
        if (!pbstrMessage) return finish(E_POINTER);
        if (any_empty({bstrEnvelope, bstrEnvelopeType})) return finish(E_INVALIDARG);
        set_last_error(0);
        std::string envelope = acp_arg(bstrEnvelope), type = acp_arg(bstrEnvelopeType);
        // The decrypted bytes stay in a secure_string and go out only through plaintext_out.
        secure_string plaintext;
        std::lock_guard lock(control_lock());
        return plaintext_out(envelope_decrypt_data_by_store_cert(envelope, type, plaintext),
                             plaintext, pbstrMessage);
    });
}

HRESULT CQuillbox::DecDataCMSEnvelopeBySoftCert(BSTR bstrSoftCertFileName,
                                                BSTR bstrSoftCertPassword, BSTR bstrEnvelope,
                                                BSTR bstrEnvelopeType, BSTR* pbstrMessage) {
    return guarded([&] {
        if (!pbstrMessage) return finish(E_POINTER);
        if (any_empty({bstrSoftCertFileName, bstrSoftCertPassword, bstrEnvelope, bstrEnvelopeType}))
            return finish(E_INVALIDARG);
        set_last_error(0);
        std::string file = utf8_arg(bstrSoftCertFileName), envelope = acp_arg(bstrEnvelope),
                    type = acp_arg(bstrEnvelopeType);
        // The password is kept in a secure_string and passed on as a string_view over its bytes,
        // so no plain std::string copy of it is made here.
        secure_string password = utf8_secret_arg(bstrSoftCertPassword), plaintext;
        std::lock_guard lock(control_lock());
        result_code rc = envelope_decrypt_data_by_soft_cert(
            file, std::string_view(password.data(), password.size()), envelope, type, plaintext);
        return plaintext_out(rc, plaintext, pbstrMessage);
    });
}

// Reads the source file and writes the destination file. The only value ever written to the flag
// is VARIANT_TRUE.
HRESULT CQuillbox::EncFileCMSEnvelope(BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                      BSTR bstrEncryptedFile, VARIANT_BOOL* pbSuccess) {
    return guarded([&] {
        if (!pbSuccess) return finish(E_POINTER);
        if (any_empty({bstrSourceFile, bstrEncryptAlg, bstrEncryptedFile}))
            return finish(E_INVALIDARG);
        set_last_error(0);
        std::string source = utf8_arg(bstrSourceFile), cipher = acp_arg(bstrEncryptAlg),
                    destination = utf8_arg(bstrEncryptedFile);
        std::lock_guard lock(control_lock());
        return file_out(envelope_encrypt_file_by_subject("", source, cipher, destination),
                        pbSuccess);
    });
}

HRESULT CQuillbox::EncFileCMSEnvelopeByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                            BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                            BSTR bstrEncryptedFile, VARIANT_BOOL* pbSuccess) {
    return guarded([&] {
        if (!pbSuccess) return finish(E_POINTER);
        if (any_empty({bstrBase64CertContent, bstrCertType, bstrSourceFile, bstrEncryptAlg,
                       bstrEncryptedFile}))
            return finish(E_INVALIDARG);
        set_last_error(0);
        std::string cert = acp_arg(bstrBase64CertContent), type = acp_arg(bstrCertType),
                    source = utf8_arg(bstrSourceFile), cipher = acp_arg(bstrEncryptAlg),
                    destination = utf8_arg(bstrEncryptedFile);
        std::lock_guard lock(control_lock());
        // Uses the given certificate instead of the current one, with the same flag rule as
        // EncFileCMSEnvelope.
        return file_out(envelope_encrypt_file_by_cert(cert, type, source, cipher, destination),
                        pbSuccess);
    });
}

HRESULT CQuillbox::DecFileCMSEnvelope(BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                                      BSTR bstrPlainTextFile, VARIANT_BOOL* pbSuccess) {
    return guarded([&] {
        if (!pbSuccess) return finish(E_POINTER);
        if (any_empty({bstrEncryptedFile, bstrEnvelopeType, bstrPlainTextFile}))
            return finish(E_INVALIDARG);
        set_last_error(0);
        std::string source = utf8_arg(bstrEncryptedFile), type = acp_arg(bstrEnvelopeType),
                    destination = utf8_arg(bstrPlainTextFile);
        std::lock_guard lock(control_lock());
        // The key comes from the store, with the certificate chosen from the envelope file, as in
        // DecDataCMSEnvelope.
        return file_out(envelope_decrypt_file_by_store_cert(source, type, destination), pbSuccess);
    });
}

HRESULT CQuillbox::DecFileCMSEnvelopeBySoftCert(BSTR bstrSoftCertFileName,
                                                BSTR bstrSoftCertPassword, BSTR bstrEncryptedFile,
                                                BSTR bstrEnvelopeType, BSTR bstrPlainTextFile,
                                                VARIANT_BOOL* pbSuccess) {
    return guarded([&] {
        if (!pbSuccess) return finish(E_POINTER);
        if (any_empty({bstrSoftCertFileName, bstrSoftCertPassword, bstrEncryptedFile,
                       bstrEnvelopeType, bstrPlainTextFile}))
            return finish(E_INVALIDARG);
        set_last_error(0);
        std::string file = utf8_arg(bstrSoftCertFileName), source = utf8_arg(bstrEncryptedFile),
                    type = acp_arg(bstrEnvelopeType), destination = utf8_arg(bstrPlainTextFile);
        secure_string password = utf8_secret_arg(bstrSoftCertPassword);
        std::lock_guard lock(control_lock());
        // The password's bytes are viewed in place here too; only a zero rc sets the flag.
        result_code rc = envelope_decrypt_file_by_soft_cert(
            file, std::string_view(password.data(), password.size()), source, type, destination);
        return file_out(rc, pbSuccess);
    });
}

}  // namespace velmora::control
