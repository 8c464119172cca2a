// Local heap on the C heap: Windows' fixed local memory is a plain pointer, so
// malloc and free carry it.

#include "platform/win/local_memory.h"

#include <cstdlib>

#include "platform/win/last_error.h"
#include "base/winerror.h"

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    if ((flags & ~LMEM_ZEROINIT) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::size_t size = bytes == 0 ? 1 : bytes;
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}
