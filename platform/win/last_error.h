// Per-thread last error, as GetLastError and SetLastError keep it on Windows.
#pragma once

#include "platform/win/win_types.h"

// The calling thread's last error code; 0 until a call sets it.
DWORD GetLastError();
// Sets the calling thread's last error code.
void SetLastError(DWORD code);
