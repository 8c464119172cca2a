// The exports of Velmora, by name (ordinals 1 to 5 on the platform):
// DllCanUnloadNow, DllGetClassObject, DllInstall, DllRegisterServer,
// DllUnregisterServer; and DllMain, which the loader calls.
#pragma once

#include "platform/com/unknown.h"
#include "platform/win/dialog_types.h"

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;

// Stores `instance` in module_instance; FALSE only for DLL_PROCESS_ATTACH when the
// module's initialisation failed.
BOOL DllMain(HINSTANCE instance, DWORD reason, void* reserved);

extern "C" {
HRESULT DllCanUnloadNow();
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
HRESULT DllInstall(BOOL install, LPCWSTR command_line);
}

// Function types for a host that finds the exports by name.
using DllCanUnloadNow_t = HRESULT (*)();
using DllGetClassObject_t = HRESULT (*)(REFCLSID, REFIID, void**);
using DllRegisterServer_t = HRESULT (*)();
using DllUnregisterServer_t = HRESULT (*)();
using DllInstall_t = HRESULT (*)(BOOL, LPCWSTR);
