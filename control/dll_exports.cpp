// The five exports of Velmora and DllMain, which the loader calls when the library
// is loaded (here: from the library's initialiser).
#include "control/dll_exports.h"

#include "control/velmora_module.h"

using velmora::control::module;

BOOL DllMain(HINSTANCE instance, DWORD reason, void*) {
    velmora::control::module_instance = instance;
    if (reason == DLL_PROCESS_ATTACH && module().init_failed()) return FALSE;
    return TRUE;
}

namespace {

// Set when DllMain refused the process attach: the library must not serve then.
bool load_refused = false;

__attribute__((constructor)) void on_load() {
    // Building the module object is the module's construction; DllMain follows.
    module();
    load_refused = DllMain(velmora::control::own_instance(), DLL_PROCESS_ATTACH, nullptr) == FALSE;
}

}  // namespace

extern "C" {

HRESULT DllCanUnloadNow() { return module().DllCanUnloadNow(); }

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (load_refused) return E_UNEXPECTED;
    return module().DllGetClassObject(clsid, iid, object);
}

HRESULT DllRegisterServer() {
    if (load_refused) return E_UNEXPECTED;
    return module().DllRegisterServer(true);
}

HRESULT DllUnregisterServer() {
    if (load_refused) return E_UNEXPECTED;
    return module().DllUnregisterServer(true);
}

HRESULT DllInstall(BOOL install, LPCWSTR command_line) {
    if (load_refused) return E_UNEXPECTED;
    return module().DllInstall(install, command_line);
}

}  // extern "C"
