// The identifiers of the Velmora module and the dual interface IQuillbox of its
// control Quillbox: 27 methods, dispatch identifier k in slot k + 6 (after the three
// IUnknown and four IDispatch slots), each returning HRESULT with its output in the
// last ([out, retval]) parameter.
#pragma once

#include "platform/com/dispatch.h"

// Identifier under which the control is created. It and the three identifiers below are built by
// velmora::com::guid in a constant expression, so each one is fixed at compile time.
inline constexpr CLSID CLSID_Quillbox = velmora::com::guid("6B2E0C41-93A7-4F5D-B218-7C0D4E9A5F13");
inline constexpr GUID LIBID_VelmoraLib = velmora::com::guid("A3C71D52-0E84-4B69-9F27-5D18E6B40C7A");
// Callers that bind through the vtable reach each method by its slot position, so reordering the
// declarations below changes the meaning of every slot after the change.
inline constexpr IID IID_IQuillbox = velmora::com::guid("4C9D7A13-5B60-4E2F-A1D8-93F7C2E0B654");
inline constexpr GUID APPID_Velmora = velmora::com::guid("E82F4B06-71D3-4A5C-8E90-2B6C1F7D3A48");

// The order of the declarations fixes both routes. SelectCertificate has dispatch identifier 1 and
// sits in slot 7; GetLastErrorDesc has identifier 27 and sits in slot 33.
struct IQuillbox : IDispatch {
    // No filter is required: null, empty and missing filters all act as empty. On success the call
    // returns the subject DN of the certificate it made current. That certificate then serves the
    // store signatures and the info queries.
    virtual HRESULT SelectCertificate(BSTR bstrSubjectDNFilter, BSTR bstrIssuerDNFilter,
                                      BSTR bstrSerialNumFilter, BSTR* pbstrSubjectDN) = 0;
    // An empty or null bstrInfoType fails with E_INVALIDARG. Without a current certificate the
    // call fails with the core's not-ready code.
    virtual HRESULT GetSignCertInfo(BSTR bstrInfoType, BSTR* pbstrInfoContent) = 0;
    // Signs with the current store certificate and returns the signature as base64 text.
    virtual HRESULT SignDataP1(BSTR bstrSourceData, BSTR bstrHashAlg, BSTR* pbstrSignature) = 0;
    // With bWithSourceData true the structure carries the data, so VerifyDataSignatureP7Attached
    // can check it from the signature and its type alone.
    virtual HRESULT SignDataP7(BSTR bstrSourceData, BSTR bstrHashAlg, VARIANT_BOOL bWithSourceData,
                               BSTR* pbstrSignature) = 0;
    // Signs with a key read from a certificate file opened with bstrSoftCertPassword, not with the
    // current certificate. All five inputs must be non-empty.
    virtual HRESULT SignDataP1BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                         BSTR bstrSoftCertType, BSTR bstrSourceData,
                                         BSTR bstrHashAlg, BSTR* pbstrSignature) = 0;
    // Any non-zero bWithSourceData, VARIANT_TRUE being -1, is passed on as 1 and gives an attached
    // signature.
    virtual HRESULT SignDataP7BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                         BSTR bstrSoftCertType, BSTR bstrSourceData,
                                         BSTR bstrHashAlg, VARIANT_BOOL bWithSourceData,
                                         BSTR* pbstrSignature) = 0;
    // All five inputs are required. *pbSuccess is written whenever the verification ran: a
    // mismatch gives false together with a failing HRESULT. Argument errors leave it untouched.
    virtual HRESULT VerifyDataSignatureP1(BSTR bstrSignature, BSTR bstrSignatureType,
                                          BSTR bstrSourceData, BSTR bstrHashAlg,
                                          BSTR bstrBase64CertContent, VARIANT_BOOL* pbSuccess) = 0;
    // Takes no source data, since the signature must carry it.
    virtual HRESULT VerifyDataSignatureP7Attached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                  VARIANT_BOOL* pbSuccess) = 0;
    // Here the source data is required, unlike in the attached form.
    virtual HRESULT VerifyDataSignatureP7Detached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                  BSTR bstrSourceData, VARIANT_BOOL* pbSuccess) = 0;
    // For the same bytes this gives the same signature as SignDataP1 gives for the text. A file
    // that cannot be read ends the call with the file error.
    virtual HRESULT SignFileP1(BSTR bstrSourceFile, BSTR bstrHashAlg, BSTR* pbstrSignature) = 0;
    virtual HRESULT SignFileP7Detached(BSTR bstrSourceFile, BSTR bstrHashAlg,
                                       BSTR* pbstrSignature) = 0;
    // The source file is read before the key file is opened, so an unreadable source fails without
    // touching the key.
    virtual HRESULT SignFileP1BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                         BSTR bstrSoftCertType, BSTR bstrSourceFile,
                                         BSTR bstrHashAlg, BSTR* pbstrSignature) = 0;
    // Always detached: no parameter attaches the data.
    virtual HRESULT SignFileP7DetachedBySoftCert(BSTR bstrSoftCertFileName,
                                                 BSTR bstrSoftCertPassword, BSTR bstrSoftCertType,
                                                 BSTR bstrSourceFile, BSTR bstrHashAlg,
                                                 BSTR* pbstrSignature) = 0;
    // A read failure returns the file's own code, and no verification runs.
    virtual HRESULT VerifyFileSignatureP1(BSTR bstrSignature, BSTR bstrSignatureType,
                                          BSTR bstrSourceFile, BSTR bstrHashAlg,
                                          BSTR bstrBase64CertContent, VARIANT_BOOL* pbSuccess) = 0;
    virtual HRESULT VerifyFileSignatureP7Detached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                  BSTR bstrSourceFile, VARIANT_BOOL* pbSuccess) = 0;
    // Selects into the same single current-certificate slot as SelectCertificate, so a later
    // SignDataP1 signs with the certificate chosen here.
    virtual HRESULT SelectEncCertificate(BSTR bstrSubjectDNFilter, BSTR bstrIssuerDNFilter,
                                         BSTR bstrSerialNumFilter, BSTR* pbstrSubjectDN) = 0;
    // Same requirements as GetSignCertInfo, and reads the same current certificate.
    virtual HRESULT GetEncCertInfo(BSTR bstrInfoType, BSTR* pbstrInfoContent) = 0;
    virtual HRESULT EncDataCMSEnvelope(BSTR bstrMessage, BSTR bstrEncryptAlg,
                                       BSTR* pbstrEnvelope) = 0;
    virtual HRESULT EncDataCMSEnvelopeByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                             BSTR bstrMessage, BSTR bstrEncryptAlg,
                                             BSTR* pbstrEnvelope) = 0;
    virtual HRESULT DecDataCMSEnvelope(BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                                       BSTR* pbstrMessage) = 0;
    virtual HRESULT DecDataCMSEnvelopeBySoftCert(BSTR bstrSoftCertFileName,
                                                 BSTR bstrSoftCertPassword, BSTR bstrEnvelope,
                                                 BSTR bstrEnvelopeType, BSTR* pbstrMessage) = 0;
    virtual HRESULT EncFileCMSEnvelope(BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                       BSTR bstrEncryptedFile, VARIANT_BOOL* pbSuccess) = 0;
    virtual HRESULT EncFileCMSEnvelopeByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                             BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                             BSTR bstrEncryptedFile, VARIANT_BOOL* pbSuccess) = 0;
    virtual HRESULT DecFileCMSEnvelope(BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                                       BSTR bstrPlainTextFile, VARIANT_BOOL* pbSuccess) = 0;
    virtual HRESULT DecFileCMSEnvelopeBySoftCert(BSTR bstrSoftCertFileName,
                                                 BSTR bstrSoftCertPassword, BSTR bstrEncryptedFile,
                                                 BSTR bstrEnvelopeType, BSTR bstrPlainTextFile,
                                                 VARIANT_BOOL* pbSuccess) = 0;
    // Returns S_OK even when the list is refused. The outcome is found only in *pbSuccess and in
    // GetLastErrorDesc.
    virtual HRESULT SetSM2CSPList(BSTR bstrSM2CSPList, VARIANT_BOOL* pbSuccess) = 0;
    // Describes the result kept by the last method call in the language set by VELMORA_LANG, and
    // leaves that result as it is.
    virtual HRESULT GetLastErrorDesc(BSTR* pbstrErrorDesc) = 0;

  protected:
    // Protected and non-virtual: a caller cannot delete the object through this interface and has
    // to release it through IUnknown instead.
    ~IQuillbox() = default;
};
