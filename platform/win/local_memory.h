// Local heap allocation with the Win32 calling shape: the buffers that
// FormatMessageW allocates for its caller are released with LocalFree.
#pragma once

#include <cstddef>

#include "platform/win/win_types.h"

using HLOCAL = void*;
using SIZE_T = std::size_t;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Allocates `bytes` bytes of fixed memory (zeroed with LMEM_ZEROINIT); a request for
// 0 bytes still gives a distinct block. Returns null with last error 8
// (ERROR_NOT_ENOUGH_MEMORY) when memory runs out, or 87 (ERROR_INVALID_PARAMETER)
// for flags other than LMEM_FIXED and LMEM_ZEROINIT (movable memory is not offered).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);

// Releases a block from LocalAlloc (null is allowed and does nothing). Returns null,
// as Windows does on success.
HLOCAL LocalFree(HLOCAL memory);
