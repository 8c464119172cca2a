// VelmoraLib: what the type library declares and the call of each member through
// the IQuillbox vtable, which is how dispatch reaches a method.
#include "control/velmora_type_library.h"

#include "control/quillbox_interface.h"

namespace velmora::control {

namespace {

using com::arg_type;
// These one-letter aliases keep the declaration table compact: S marks BSTR parameters and
// results, B marks VARIANT_BOOL ones.
constexpr arg_type S = arg_type::bstr;
constexpr arg_type B = arg_type::variant_bool;

// This is dispatch's last step: it maps a DISPID to the matching IQuillbox method and returns that
// method's HRESULT. instance must point at an IQuillbox, and id must use the numbering of the
// table below.
HRESULT call_quillbox(void* instance, DISPID id, VARIANT* a, void* retval) {
    auto* q = static_cast<IQuillbox*>(instance);
    // s and b read bstrVal and boolVal without checking vt. So a must hold arguments already
    // converted to the declared types, in parameter order, where a[0] is the first parameter, the
    // reverse of DISPPARAMS' rgvarg.
    auto s = [a](int i) { return a[i].bstrVal; };
    auto b = [a](int i) { return a[i].boolVal; };
    // text and flag view the same retval. Each case uses the one that matches its declared result
    // (S results take text, B results take flag), so retval must point at storage of that type.
    auto* text = static_cast<BSTR*>(retval);
    auto* flag = static_cast<VARIANT_BOOL*>(retval);
    // Each case must pass arguments in the order and types declared for its id in the table. For
    // example, id 4, SignDataP7, is declared S, S, B returning S, so it is called with s(0), s(1),
    // b(2) and text.
    switch (id) {
        case 1:
            return q->SelectCertificate(s(0), s(1), s(2), text);
        case 2:
            return q->GetSignCertInfo(s(0), text);
        case 3:
            return q->SignDataP1(s(0), s(1), text);
        case 4:
            return q->SignDataP7(s(0), s(1), b(2), text);
        case 5:
            return q->SignDataP1BySoftCert(s(0), s(1), s(2), s(3), s(4), text);
        case 6:
            return q->SignDataP7BySoftCert(s(0), s(1), s(2), s(3), s(4), b(5), text);
        case 7:
            return q->VerifyDataSignatureP1(s(0), s(1), s(2), s(3), s(4), flag);
        case 8:
            return q->VerifyDataSignatureP7Attached(s(0), s(1), flag);
        case 9:
            return q->VerifyDataSignatureP7Detached(s(0), s(1), s(2), flag);
        case 10:
            return q->SignFileP1(s(0), s(1), text);
        case 11:
            return q->SignFileP7Detached(s(0), s(1), text);
        case 12:
            return q->SignFileP1BySoftCert(s(0), s(1), s(2), s(3), s(4), text);
        case 13:
            return q->SignFileP7DetachedBySoftCert(s(0), s(1), s(2), s(3), s(4), text);
        case 14:
            return q->VerifyFileSignatureP1(s(0), s(1), s(2), s(3), s(4), flag);
        case 15:
            return q->VerifyFileSignatureP7Detached(s(0), s(1), s(2), flag);
        case 16:
            return q->SelectEncCertificate(s(0), s(1), s(2), text);
        case 17:
            return q->GetEncCertInfo(s(0), text);
        case 18:
            return q->EncDataCMSEnvelope(s(0), s(1), text);
        case 19:
            return q->EncDataCMSEnvelopeByCert(s(0), s(1), s(2), s(3), text);
        case 20:
            return q->DecDataCMSEnvelope(s(0), s(1), text);
        case 21:
            return q->DecDataCMSEnvelopeBySoftCert(s(0), s(1), s(2), s(3), text);
        case 22:
            return q->EncFileCMSEnvelope(s(0), s(1), s(2), flag);
        case 23:
            return q->EncFileCMSEnvelopeByCert(s(0), s(1), s(2), s(3), s(4), flag);
        case 24:
            return q->DecFileCMSEnvelope(s(0), s(1), s(2), flag);
        case 25:
            return q->DecFileCMSEnvelopeBySoftCert(s(0), s(1), s(2), s(3), s(4), flag);
        case 26:
            return q->SetSM2CSPList(s(0), flag);
        case 27:
            return q->GetLastErrorDesc(text);
        default:
            // Any id outside 1..27 gives DISP_E_MEMBERNOTFOUND, the code the module test expects
            // for id 99.
            return DISP_E_MEMBERNOTFOUND;
    }
}

// The test's registration table lists this library under version 1.0 and locale key 409. Each
// member's DISPID and name here are what GetIDsOfNames returns in the module test, and its
// parameter list must agree with the matching case in call_quillbox. Renumbering or reordering one
// side without the other sends arguments to the wrong method or parameter. The last entry ties the
// coclass Quillbox to IQuillbox.
const com::type_library_description library = {
    LIBID_VelmoraLib,
    1,
    0,
    0x409,
    u"VelmoraLib",
    u"Velmora.x86 1.0 Type Library",
    {{IID_IQuillbox,
      u"IQuillbox",
      {
          {1,
           u"SelectCertificate",
           {{u"bstrSubjectDNFilter", S}, {u"bstrIssuerDNFilter", S}, {u"bstrSerialNumFilter", S}},
           S},
          {2, u"GetSignCertInfo", {{u"bstrInfoType", S}}, S},
          {3, u"SignDataP1", {{u"bstrSourceData", S}, {u"bstrHashAlg", S}}, S},
          {4,
           u"SignDataP7",
           {{u"bstrSourceData", S}, {u"bstrHashAlg", S}, {u"bWithSourceData", B}},
           S},
          {5,
           u"SignDataP1BySoftCert",
           {{u"bstrSoftCertFileName", S},
            {u"bstrSoftCertPassword", S},
            {u"bstrSoftCertType", S},
            {u"bstrSourceData", S},
            {u"bstrHashAlg", S}},
           S},
          {6,
           u"SignDataP7BySoftCert",
           {{u"bstrSoftCertFileName", S},
            {u"bstrSoftCertPassword", S},
            {u"bstrSoftCertType", S},
            {u"bstrSourceData", S},
            {u"bstrHashAlg", S},
            {u"bWithSourceData", B}},
           S},
          {7,
           u"VerifyDataSignatureP1",
           {{u"bstrSignature", S},
            {u"bstrSignatureType", S},
            {u"bstrSourceData", S},
            {u"bstrHashAlg", S},
            {u"bstrBase64CertContent", S}},
           B},
          {8,
           u"VerifyDataSignatureP7Attached",
           {{u"bstrSignature", S}, {u"bstrSignatureType", S}},
           B},
          {9,
           u"VerifyDataSignatureP7Detached",
           {{u"bstrSignature", S}, {u"bstrSignatureType", S}, {u"bstrSourceData", S}},
           B},
          {10, u"SignFileP1", {{u"bstrSourceFile", S}, {u"bstrHashAlg", S}}, S},
          {11, u"SignFileP7Detached", {{u"bstrSourceFile", S}, {u"bstrHashAlg", S}}, S},
          {12,
           u"SignFileP1BySoftCert",
           {{u"bstrSoftCertFileName", S},
            {u"bstrSoftCertPassword", S},
            {u"bstrSoftCertType", S},
            {u"bstrSourceFile", S},
            {u"bstrHashAlg", S}},
           S},
          {13,
           u"SignFileP7DetachedBySoftCert",
           {{u"bstrSoftCertFileName", S},
            {u"bstrSoftCertPassword", S},
            {u"bstrSoftCertType", S},
            {u"bstrSourceFile", S},
            {u"bstrHashAlg", S}},
           S},
          {14,
           u"VerifyFileSignatureP1",
           {{u"bstrSignature", S},
            {u"bstrSignatureType", S},
            {u"bstrSourceFile", S},
            {u"bstrHashAlg", S},
            {u"bstrBase64CertContent", S}},
           B},
          {15,
           u"VerifyFileSignatureP7Detached",
           {{u"bstrSignature", S}, {u"bstrSignatureType", S}, {u"bstrSourceFile", S}},
           B},
          {16,
           u"SelectEncCertificate",
           {{u"bstrSubjectDNFilter", S}, {u"bstrIssuerDNFilter", S}, {u"bstrSerialNumFilter", S}},
           S},
          {17, u"GetEncCertInfo", {{u"bstrInfoType", S}}, S},
          {18, u"EncDataCMSEnvelope", {{u"bstrMessage", S}, {u"bstrEncryptAlg", S}}, S},
          {19,
           u"EncDataCMSEnvelopeByCert",
           {{u"bstrBase64CertContent", S},
            {u"bstrCertType", S},
            {u"bstrMessage", S},
            {u"bstrEncryptAlg", S}},
           S},
          {20, u"DecDataCMSEnvelope", {{u"bstrEnvelope", S}, {u"bstrEnvelopeType", S}}, S},
          {21,
           u"DecDataCMSEnvelopeBySoftCert",
           {{u"bstrSoftCertFileName", S},
            {u"bstrSoftCertPassword", S},
            {u"bstrEnvelope", S},
            {u"bstrEnvelopeType", S}},
           S},
          {22,
           u"EncFileCMSEnvelope",
           {{u"bstrSourceFile", S}, {u"bstrEncryptAlg", S}, {u"bstrEncryptedFile", S}},
           B},
          {23,
           u"EncFileCMSEnvelopeByCert",
           {{u"bstrBase64CertContent", S},
            {u"bstrCertType", S},
            {u"bstrSourceFile", S},
            {u"bstrEncryptAlg", S},
            {u"bstrEncryptedFile", S}},
           B},
          {24,
           u"DecFileCMSEnvelope",
           {{u"bstrEncryptedFile", S}, {u"bstrEnvelopeType", S}, {u"bstrPlainTextFile", S}},
           B},
          {25,
           u"DecFileCMSEnvelopeBySoftCert",
           {{u"bstrSoftCertFileName", S},
            {u"bstrSoftCertPassword", S},
            {u"bstrEncryptedFile", S},
            {u"bstrEnvelopeType", S},
            {u"bstrPlainTextFile", S}},
           B},
          {26, u"SetSM2CSPList", {{u"bstrSM2CSPList", S}}, B},
          {27, u"GetLastErrorDesc", {}, S},
      },
      call_quillbox}},
    {{CLSID_Quillbox, u"Quillbox", IID_IQuillbox}},
};

}  // namespace

// This returns the one static description, which lives for the whole run, so callers may keep the
// reference.
const com::type_library_description& velmora_type_library() { return library; }

}  // namespace velmora::control
