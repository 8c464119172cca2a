// The result code of a platform call that just failed, read from the calling thread's
// last error: the one reading of it for the whole core.
#pragma once

#include "base/result_code.h"

namespace velmora {

/// How the code travels (the result codes' rules): file and path errors as
/// HRESULT_FROM_WIN32 of the code (a CryptoAPI code, top bit set, stays as it is);
/// the CryptoAPI signing path as the code that was set, unchanged.
enum class last_error_form { hresult, as_set };

/// The last error of the calling thread in `form`; never success: a call that failed
/// without leaving a code behind answers E_FAIL. Only called after a failure.
result_code last_error_code(last_error_form form = last_error_form::hresult);

}  // namespace velmora
