// The 27 methods of IQuillbox. Each converts its arguments, runs one core operation
// under the control lock, keeps the result in last_error and returns it as the
// HRESULT, writing its output only as the method's rule says.
#include "control/control_state.h"
#include "control/quillbox.h"

namespace velmora::control {

HRESULT CQuillbox::GetLastErrorDesc(BSTR* pbstrErrorDesc) {
    if (!pbstrErrorDesc) return E_POINTER;
    std::u16string text = error_description(last_error());
    BSTR out = SysAllocString(text.c_str());
    if (!out) return E_OUTOFMEMORY;
    *pbstrErrorDesc = out;
    return S_OK;
}

}  // namespace velmora::control
