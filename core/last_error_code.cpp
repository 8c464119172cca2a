/*
 * Reads the calling thread's last error once, answering E_FAIL for no code and wrapping it as an
 * HRESULT when asked.
 */
#include "core/last_error_code.h"

#include "base/winerror.h"
#include "platform/win/last_error.h"

namespace velmora {

result_code last_error_code(last_error_form form) {
    const DWORD code = GetLastError();
    if (code == ERROR_SUCCESS) return E_FAIL;
    return form == last_error_form::hresult ? HRESULT_FROM_WIN32(code) : code;
}

}  // namespace velmora
