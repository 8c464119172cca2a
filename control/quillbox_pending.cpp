// Methods whose core operation has not been wired yet: they refuse with E_NOTIMPL.
#include "control/quillbox.h"

namespace velmora::control {

HRESULT CQuillbox::SignDataP1(BSTR, BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CQuillbox::SignDataP7(BSTR, BSTR, VARIANT_BOOL, BSTR*) { return E_NOTIMPL; }
HRESULT CQuillbox::SignFileP1(BSTR, BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CQuillbox::SignFileP7Detached(BSTR, BSTR, BSTR*) { return E_NOTIMPL; }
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
