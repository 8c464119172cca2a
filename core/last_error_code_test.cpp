// The code of a failed platform call: the last error in the form the caller sends on,
// and a failure (never success) when the call left no code behind.
#include "core/last_error_code.h"

#include <gtest/gtest.h>

#include "base/winerror.h"
#include "platform/win/last_error.h"

namespace velmora {
namespace {

TEST(LastErrorCode, IsTheLastErrorInTheCallersFormAndNeverSuccess) {
    struct row {
        const char* name;
        DWORD set;
        result_code hresult, as_set;
    } rows[] = {
        {"no code left behind", ERROR_SUCCESS, E_FAIL, E_FAIL},
        {"a Win32 code", ERROR_ACCESS_DENIED, 0x80070005u, ERROR_ACCESS_DENIED},
        {"a CryptoAPI code", NTE_BAD_KEYSET, NTE_BAD_KEYSET, NTE_BAD_KEYSET},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        SetLastError(r.set);
        EXPECT_EQ(last_error_code(), r.hresult);
        EXPECT_EQ(last_error_code(last_error_form::hresult), r.hresult);
        SetLastError(r.set);
        EXPECT_EQ(last_error_code(last_error_form::as_set), r.as_set);
    }
}

}  // namespace
}  // namespace velmora
