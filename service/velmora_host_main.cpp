// velmora_host: the windowless HTTPS service. main is the shell's wWinMain over the
// Win32 stand-in. The process ends with _exit: the service thread and the worker
// threads are still running, and no exit-time destructor may run under them (every
// line of the log is already on disk, each written with one write call).
#include <unistd.h>

#include <cstdio>

#include "base/stack_wipe.h"
#include "core/settings.h"
#include "gmext/gm_init.h"
#include "platform/win/dialog_resources.h"
#include "platform/win/environment.h"
#include "platform/win/module_path.h"
#include "resources/dialog_scripts.h"
#include "service/process_shell.h"

int main() {
    // Before any thread: TEMP is the user's private folder, as on Windows.
    velmora::win::init_process_environment();
    // The settings hold secrets: read once, then gone from the environment, so that
    // neither /proc/<pid>/environ nor a started program sees them.
    velmora::installation_settings::capture_from_environment();
    // What reading them left on the stack (the TLS key password among them) goes too.
    velmora::wipe_stack();
    // The GM/T objects and the legacy provider must exist before the first request.
    if (!velmora::gmext::gm_init()) {
        std::fputs("velmora_host: the crypto library could not be set up\n", stderr);
        ::_exit(1);
    }
    // The program's dialog and icon resources (PIN dialog, icon group 102).
    if (velmora::win::register_module_resources(
            GetModuleHandleW(nullptr), velmora::resources::dialog_script("velmora_host")) != 0) {
        std::fputs("velmora_host: the program's resources could not be loaded\n", stderr);
        ::_exit(1);
    }
    int rc = velmora::wWinMain(GetModuleHandleW(nullptr), nullptr, nullptr, 0);
    ::_exit(rc);
}
