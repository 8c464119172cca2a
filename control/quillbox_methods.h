// What the method files of CQuillbox share: the checks, the end of a method (result
// kept in last_error, HRESULT, error object cleared on failure) and the guard that
// turns an exception into a result instead of letting it reach the caller.
#pragma once

#include <initializer_list>
#include <new>

#include "control/control_state.h"
#include "control/quillbox.h"

namespace velmora::control::detail {

// True when one of the required arguments is empty.
bool any_empty(std::initializer_list<BSTR> required);

// Keeps `rc` in last_error and returns the method's HRESULT for it; a failing
// HRESULT clears the thread's error object.
HRESULT finish(result_code rc);

// Hands a new BSTR to the caller; E_OUTOFMEMORY (kept in last_error) for null.
HRESULT write_text(BSTR* out, BSTR text);

template <typename Body>
HRESULT guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return finish(E_OUTOFMEMORY);
    } catch (...) {
        return finish(E_UNEXPECTED);
    }
}

}  // namespace velmora::control::detail
