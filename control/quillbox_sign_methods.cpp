// The methods of IQuillbox that sign with the current certificate. The core's
// by-subject signatures are called with an empty subject, so they always work on
// current_cert, as a route does without "subjectdn".
#include "control/quillbox_methods.h"
#include "core/codecs.h"
#include "core/file_helpers.h"
#include "keys/signatures.h"

namespace velmora::control {

using namespace detail;

namespace {

// Shared body of the four signing methods: p7 picks sign_p7_by_subject over sign_p1_by_subject,
// attached reaches only the P7 path, and data_is_file makes data a UTF-8 path whose file bytes are
// signed instead of the text itself; the result is the base64 of the signature, converted to the
// ANSI code page.
HRESULT store_sign(bool p7, BSTR data, BSTR hash, int attached, bool data_is_file, BSTR* out) {
    return guarded([&] {
        // The output pointer is checked first, so a null out together with empty data answers
        // E_POINTER, not E_INVALIDARG.
        if (!out) return finish(E_POINTER);
        if (any_empty({data, hash})) return finish(E_INVALIDARG);
        set_last_error(0);
        std::string hash_name = acp_arg(hash), source, signature;
        // The lock covers the file read, the signing and the write of the output, serialising them
        // with every other holder of control_lock.
        std::lock_guard lock(control_lock());
        if (data_is_file) {
            result_code rc = read_file(utf8_arg(data), source);
            set_last_error(rc);
            if (rc != 0) return finish(rc);
        } else {
            source = utf8_arg(data);
        }
        result_code rc = p7 ? sign_p7_by_subject("", source, hash_name, attached, signature)
                            : sign_p1_by_subject("", source, hash_name, signature);
        // hr comes from the signing code; out is written only when signing succeeded, and a failed
        // write replaces hr with its own failure.
        HRESULT hr = finish(rc);
        if (rc == 0) {
            HRESULT written = write_text(out, acp_result(base64_encode(signature)));
            if (FAILED(written)) return written;
        }
        return hr;
    });
}

}  // namespace

HRESULT CQuillbox::SignDataP1(BSTR bstrSourceData, BSTR bstrHashAlg, BSTR* pbstrSignature) {
    return store_sign(false, bstrSourceData, bstrHashAlg, 0, false, pbstrSignature);
}

HRESULT CQuillbox::SignDataP7(BSTR bstrSourceData, BSTR bstrHashAlg, VARIANT_BOOL bWithSourceData,
                              BSTR* pbstrSignature) {
    // Any nonzero VARIANT_BOOL, VARIANT_TRUE's -1 included, becomes 1.
    return store_sign(true, bstrSourceData, bstrHashAlg, bWithSourceData != 0 ? 1 : 0, false,
                      pbstrSignature);
}

HRESULT CQuillbox::SignFileP1(BSTR bstrSourceFile, BSTR bstrHashAlg, BSTR* pbstrSignature) {
    return store_sign(false, bstrSourceFile, bstrHashAlg, 0, true, pbstrSignature);
}

HRESULT CQuillbox::SignFileP7Detached(BSTR bstrSourceFile, BSTR bstrHashAlg, BSTR* pbstrSignature) {
    return store_sign(true, bstrSourceFile, bstrHashAlg, 0, true, pbstrSignature);
}

}  // namespace velmora::control
