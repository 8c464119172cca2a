// Methods whose core operation has not been wired yet: they refuse with E_NOTIMPL.
#include "control/quillbox.h"

namespace velmora::control {

// Each method here ignores its arguments, checks no pointer and writes no output, so a null or
// empty argument still answers E_NOTIMPL rather than E_POINTER or E_INVALIDARG, and an output BSTR
// or VARIANT_BOOL keeps whatever the caller put in it.
HRESULT CQuillbox::EncDataCMSEnvelope(BSTR, BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CQuillbox::EncDataCMSEnvelopeByCert(BSTR, BSTR, BSTR, BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CQuillbox::DecDataCMSEnvelope(BSTR, BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CQuillbox::DecDataCMSEnvelopeBySoftCert(BSTR, BSTR, BSTR, BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CQuillbox::EncFileCMSEnvelope(BSTR, BSTR, BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CQuillbox::EncFileCMSEnvelopeByCert(BSTR, BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL*) {
    return E_NOTIMPL;
}
HRESULT CQuillbox::DecFileCMSEnvelope(BSTR, BSTR, BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CQuillbox::DecFileCMSEnvelopeBySoftCert(BSTR, BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL*) {
    return E_NOTIMPL;
}

}  // namespace velmora::control
