// The module's token, named after the module this file is built into.
#include "tools/softkey/entry/entry_support.h"

#ifndef SOFTKEY_MODULE_NAME
#error "SOFTKEY_MODULE_NAME names the module being built"
#endif

namespace softkey::entry {

token& the_token() {
    static token instance(SOFTKEY_MODULE_NAME);
    return instance;
}

}  // namespace softkey::entry
