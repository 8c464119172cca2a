// velmora_host: the windowless HTTPS service. main is the shell's wWinMain over the
// Win32 stand-in. The process ends with _exit: the service thread and the worker
// threads are still running, and no exit-time destructor may run under them (every
// line of the log is already on disk, each written with one write call).
#include <unistd.h>

#include "platform/win/environment.h"
#include "platform/win/module_path.h"
#include "service/process_shell.h"

int main() {
    // Before any thread: TEMP is the user's private folder, as on Windows.
    velmora::win::init_process_environment();
    int rc = velmora::wWinMain(GetModuleHandleW(nullptr), nullptr, nullptr, 0);
    ::_exit(rc);
}
