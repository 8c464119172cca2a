// The methods of IQuillbox over the certificate list, certificate files and
// signatures. Each converts its arguments, runs one core operation under the
// control lock, keeps the result in last_error and returns it as the HRESULT,
// writing its output only as the method's rule says: text on success, a
// verification flag whenever the verification ran.
#include "control/quillbox_methods.h"

#include "keys/cert_list.h"
#include "core/codecs.h"
#include "core/file_helpers.h"
#include "keys/signatures.h"

namespace velmora::control {

namespace detail {

// Stops at the first empty argument. is_empty_arg decides what counts as empty; the tests pass
// both null and zero-length texts as empty.
bool any_empty(std::initializer_list<BSTR> required) {
    for (BSTR b : required)
        if (is_empty_arg(b)) return true;
    return false;
}

// Every exit that reports a result passes through here, so GetLastErrorDesc describes exactly the
// code the caller saw. For example, E_INVALIDARG leaves 0x80070057, whose text ends in
// (0x80070057).
HRESULT finish(result_code rc) {
    set_last_error(rc);
    HRESULT hr = method_result(rc);
    // No stale description may reach a caller that asks for the error object.
    if (FAILED(hr)) SetErrorInfo(0, nullptr);
    return hr;
}

// Called only after finish has recorded success. A null text then overwrites last_error with
// E_OUTOFMEMORY and leaves *out as it was, so the caller sees a failure instead of a null string.
HRESULT write_text(BSTR* out, BSTR text) {
    if (!text) return finish(E_OUTOFMEMORY);
    *out = text;
    return S_OK;
}

}  // namespace detail

using namespace detail;

namespace {

// Methods 1 and 16: no argument is required.
HRESULT select(int sign, BSTR subject, BSTR issuer, BSTR serial, BSTR* out) {
    // Filters are never checked for emptiness. The lock is held only around the core call, so
    // argument conversion and building the output BSTR run outside it.
    return guarded([&] {
        if (!out) return finish(E_POINTER);
        std::string s = utf8_arg(subject), i = utf8_arg(issuer), n = utf8_arg(serial);
        std::string dn;
        result_code rc;
        {
            std::lock_guard lock(control_lock());
            rc = select_certificate(sign, s, i, n, dn);
        }
        // finish runs before the output is written, so a failing write_text can still overwrite
        // last_error.
        HRESULT hr = finish(rc);
        // A failed selection leaves *out untouched.
        if (rc == 0) {
            HRESULT written = write_text(out, utf8_result(dn));
            if (FAILED(written)) return written;
        }
        return hr;
    });
}

HRESULT cert_info(int sign, BSTR type, BSTR* out) {
    return guarded([&] {
        if (!out) return finish(E_POINTER);
        if (any_empty({type})) return finish(E_INVALIDARG);
        // Clears the previous method's result once the argument has passed the check, before the
        // conversions and the core call.
        set_last_error(0);
        // The type name goes through the ANSI code page, while the returned text is converted as
        // UTF-8.
        std::string info_type = acp_arg(type), text;
        result_code rc;
        {
            std::lock_guard lock(control_lock());
            rc = get_cert_info(sign, info_type, text);
        }
        HRESULT hr = finish(rc);
        if (rc == 0) {
            HRESULT written = write_text(out, utf8_result(text));
            if (FAILED(written)) return written;
        }
        return hr;
    });
}

// A signature as the methods hand it out: base64 from the ANSI code page.
HRESULT signature_out(result_code rc, const std::string& signature, BSTR* out) {
    // Base64 is ASCII, so passing it through the ANSI code page leaves the text unchanged.
    HRESULT hr = finish(rc);
    if (rc == 0) {
        HRESULT written = write_text(out, acp_result(base64_encode(signature)));
        if (FAILED(written)) return written;
    }
    return hr;
}

// Writes the flag for every result, so a mismatching signature gives false together with a failing
// HRESULT. Callers check out for null before calling.
HRESULT flag_out(result_code rc, VARIANT_BOOL* out) {
    *out = rc == 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return finish(rc);
}

// Methods 10 to 15 read their source file first; a failure ends the method.
result_code read_source(BSTR path, std::string& data) {
    // Records the read result itself; on failure the caller returns it through finish, so no core
    // call runs and no output is written. A missing file gives 0x80070002.
    result_code rc = read_file(utf8_arg(path), data);
    set_last_error(rc);
    return rc;
}

HRESULT soft_sign(bool p7, BSTR file, BSTR password, BSTR type, BSTR data, BSTR hash, int attached,
                  bool data_is_file, BSTR* out) {
    return guarded([&] {
        if (!out) return finish(E_POINTER);
        // All five are required, including the source, which is a path when data_is_file is set.
        if (any_empty({file, password, type, data, hash})) return finish(E_INVALIDARG);
        set_last_error(0);
        std::string path = utf8_arg(file), key_type = utf8_arg(type), hash_name = acp_arg(hash);
        // The password stays in secure_string; pw below is only a view into it and is valid until
        // the lambda returns.
        secure_string secret = utf8_secret_arg(password);
        std::string source, signature;
        // Held until the lambda returns, so the file read, the signing and the output write all
        // run under the control lock.
        std::lock_guard lock(control_lock());
        if (data_is_file) {
            if (result_code rc = read_source(data, source); rc != 0) return finish(rc);
        } else {
            source = utf8_arg(data);
        }
        std::string_view pw(secret.data(), secret.size());
        // attached reaches only the PKCS#7 path; the PKCS#1 path takes no such argument.
        result_code rc =
            p7 ? sign_p7_by_soft_cert(path, pw, key_type, source, hash_name, attached, signature)
               : sign_p1_by_soft_cert(path, pw, key_type, source, hash_name, signature);
        return signature_out(rc, signature, out);
    });
}

HRESULT verify_raw(BSTR signature, BSTR type, BSTR data, BSTR hash, BSTR cert, bool data_is_file,
                   VARIANT_BOOL* out) {
    return guarded([&] {
        if (!out) return finish(E_POINTER);
        // The certificate's base64 text is converted as UTF-8, like the signature; only the hash
        // name goes through the ANSI code page.
        if (any_empty({signature, type, data, hash, cert})) return finish(E_INVALIDARG);
        set_last_error(0);
        std::string sig = utf8_arg(signature), sig_type = utf8_arg(type), hash_name = acp_arg(hash),
                    certificate = utf8_arg(cert), source;
        std::lock_guard lock(control_lock());
        if (data_is_file) {
            if (result_code rc = read_source(data, source); rc != 0) return finish(rc);
        } else {
            source = utf8_arg(data);
        }
        // The core's result decides both the flag and the HRESULT, so a mismatch gives false and a
        // failing HRESULT.
        return flag_out(verify_p1(sig, sig_type, source, hash_name, certificate), out);
    });
}

HRESULT verify_pkcs7(BSTR signature, BSTR type, BSTR data, int attached, bool data_is_file,
                     VARIANT_BOOL* out) {
    return guarded([&] {
        if (!out) return finish(E_POINTER);
        // Source is required only for detached signatures. The attached caller passes null data,
        // which is never read.
        if (any_empty({signature, type}) || (!attached && is_empty_arg(data)))
            return finish(E_INVALIDARG);
        set_last_error(0);
        std::string sig = utf8_arg(signature), sig_type = utf8_arg(type), source;
        std::lock_guard lock(control_lock());
        if (data_is_file) {
            if (result_code rc = read_source(data, source); rc != 0) return finish(rc);
        } else if (!attached) {
            source = utf8_arg(data);
        }
        return flag_out(verify_p7(sig, sig_type, attached, source), out);
    });
}

}  // namespace

HRESULT CQuillbox::SelectCertificate(BSTR bstrSubjectDNFilter, BSTR bstrIssuerDNFilter,
                                     BSTR bstrSerialNumFilter, BSTR* pbstrSubjectDN) {
    // 1 selects for signing and 0 for encryption; the tests show both write the same current
    // certificate.
    return select(1, bstrSubjectDNFilter, bstrIssuerDNFilter, bstrSerialNumFilter, pbstrSubjectDN);
}

HRESULT CQuillbox::SelectEncCertificate(BSTR bstrSubjectDNFilter, BSTR bstrIssuerDNFilter,
                                        BSTR bstrSerialNumFilter, BSTR* pbstrSubjectDN) {
    return select(0, bstrSubjectDNFilter, bstrIssuerDNFilter, bstrSerialNumFilter, pbstrSubjectDN);
}

HRESULT CQuillbox::GetSignCertInfo(BSTR bstrInfoType, BSTR* pbstrInfoContent) {
    return cert_info(1, bstrInfoType, pbstrInfoContent);
}

HRESULT CQuillbox::GetEncCertInfo(BSTR bstrInfoType, BSTR* pbstrInfoContent) {
    return cert_info(0, bstrInfoType, pbstrInfoContent);
}

HRESULT CQuillbox::SignDataP1BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                        BSTR bstrSoftCertType, BSTR bstrSourceData,
                                        BSTR bstrHashAlg, BSTR* pbstrSignature) {
    return soft_sign(false, bstrSoftCertFileName, bstrSoftCertPassword, bstrSoftCertType,
                     bstrSourceData, bstrHashAlg, 0, false, pbstrSignature);
}

HRESULT CQuillbox::SignDataP7BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                        BSTR bstrSoftCertType, BSTR bstrSourceData,
                                        BSTR bstrHashAlg, VARIANT_BOOL bWithSourceData,
                                        BSTR* pbstrSignature) {
    // VARIANT_TRUE is -1, so the comparison with 0 maps it, and any other non-zero value, to 1.
    return soft_sign(true, bstrSoftCertFileName, bstrSoftCertPassword, bstrSoftCertType,
                     bstrSourceData, bstrHashAlg, bWithSourceData != 0 ? 1 : 0, false,
                     pbstrSignature);
}

HRESULT CQuillbox::SignFileP1BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                        BSTR bstrSoftCertType, BSTR bstrSourceFile,
                                        BSTR bstrHashAlg, BSTR* pbstrSignature) {
    return soft_sign(false, bstrSoftCertFileName, bstrSoftCertPassword, bstrSoftCertType,
                     bstrSourceFile, bstrHashAlg, 0, true, pbstrSignature);
}

HRESULT CQuillbox::SignFileP7DetachedBySoftCert(BSTR bstrSoftCertFileName,
                                                BSTR bstrSoftCertPassword, BSTR bstrSoftCertType,
                                                BSTR bstrSourceFile, BSTR bstrHashAlg,
                                                BSTR* pbstrSignature) {
    // attached is fixed at 0, so the file signature is always detached.
    return soft_sign(true, bstrSoftCertFileName, bstrSoftCertPassword, bstrSoftCertType,
                     bstrSourceFile, bstrHashAlg, 0, true, pbstrSignature);
}

HRESULT CQuillbox::VerifyDataSignatureP1(BSTR bstrSignature, BSTR bstrSignatureType,
                                         BSTR bstrSourceData, BSTR bstrHashAlg,
                                         BSTR bstrBase64CertContent, VARIANT_BOOL* pbSuccess) {
    return verify_raw(bstrSignature, bstrSignatureType, bstrSourceData, bstrHashAlg,
                      bstrBase64CertContent, false, pbSuccess);
}

HRESULT CQuillbox::VerifyFileSignatureP1(BSTR bstrSignature, BSTR bstrSignatureType,
                                         BSTR bstrSourceFile, BSTR bstrHashAlg,
                                         BSTR bstrBase64CertContent, VARIANT_BOOL* pbSuccess) {
    return verify_raw(bstrSignature, bstrSignatureType, bstrSourceFile, bstrHashAlg,
                      bstrBase64CertContent, true, pbSuccess);
}

HRESULT CQuillbox::VerifyDataSignatureP7Attached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                 VARIANT_BOOL* pbSuccess) {
    // The nullptr data passes the argument check only because attached is 1.
    return verify_pkcs7(bstrSignature, bstrSignatureType, nullptr, 1, false, pbSuccess);
}

HRESULT CQuillbox::VerifyDataSignatureP7Detached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                 BSTR bstrSourceData, VARIANT_BOOL* pbSuccess) {
    return verify_pkcs7(bstrSignature, bstrSignatureType, bstrSourceData, 0, false, pbSuccess);
}

HRESULT CQuillbox::VerifyFileSignatureP7Detached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                 BSTR bstrSourceFile, VARIANT_BOOL* pbSuccess) {
    return verify_pkcs7(bstrSignature, bstrSignatureType, bstrSourceFile, 0, true, pbSuccess);
}

HRESULT CQuillbox::SetSM2CSPList(BSTR bstrSM2CSPList, VARIANT_BOOL* pbSuccess) {
    // A failing result is not turned into the HRESULT: the call returns S_OK, the outcome is only
    // in *pbSuccess and last_error, and the error object is not cleared.
    return guarded([&] {
        if (!pbSuccess) return finish(E_POINTER);
        if (any_empty({bstrSM2CSPList})) return finish(E_INVALIDARG);
        std::string list = acp_arg(bstrSM2CSPList);
        result_code rc;
        {
            std::lock_guard lock(control_lock());
            rc = set_sm2_csp_list(list);
        }
        set_last_error(rc);
        *pbSuccess = rc == 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return HRESULT{S_OK};
    });
}

HRESULT CQuillbox::GetLastErrorDesc(BSTR* pbstrErrorDesc) {
    // Reads last_error and leaves it as it is, whatever happens here.
    if (!pbstrErrorDesc) return E_POINTER;
    try {
        // The text carries the code after a line break, for example "Certificate is not
        // ready.\r\n(0xa007001b)".
        std::u16string text = error_description(last_error());
        // SysAllocString copies up to the first NUL of the text.
        BSTR out = SysAllocString(text.c_str());
        if (!out) return E_OUTOFMEMORY;
        *pbstrErrorDesc = out;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace velmora::control
