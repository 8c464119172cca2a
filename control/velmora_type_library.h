// The type library VelmoraLib: the coclass Quillbox and the dual interface
// IQuillbox with its 27 methods, their parameter names and types, as the module's
// TYPELIB resource 1.
#pragma once

#include "platform/com/type_library.h"

namespace velmora::control {

const velmora::com::type_library_description& velmora_type_library();

}  // namespace velmora::control
