// Registration scripts of Velmora. The control's class key is ForceRemove, so a
// second registration starts from an empty key and removal takes what others put
// under it too; CLSID itself is NoRemove, shared by every class of the machine.
#include "control/registration_scripts.h"

namespace velmora::control {

std::u16string_view module_script() {
    return u"HKCR\r\n"
           u"{\r\n"
           u"}\r\n";
}

std::u16string_view control_script() {
    return u"HKCR\r\n"
           u"{\r\n"
           u"\tNoRemove CLSID\r\n"
           u"\t{\r\n"
           u"\t\tForceRemove {6B2E0C41-93A7-4F5D-B218-7C0D4E9A5F13} = s 'Quillbox Class'\r\n"
           u"\t\t{\r\n"
           u"\t\t\tForceRemove Programmable\r\n"
           u"\t\t\tInprocServer32 = s '%MODULE%'\r\n"
           u"\t\t\t{\r\n"
           u"\t\t\t\tval ThreadingModel = s 'Apartment'\r\n"
           u"\t\t\t}\r\n"
           u"\t\t\tForceRemove Control\r\n"
           u"\t\t\tForceRemove 'ToolboxBitmap32' = s '%MODULE%, 106'\r\n"
           u"\t\t\tMiscStatus = s '0'\r\n"
           u"\t\t\t{\r\n"
           u"\t\t\t    '1' = s '%OLEMISC%'\r\n"
           u"\t\t\t}\r\n"
           u"\t\t\tTypeLib = s '{A3C71D52-0E84-4B69-9F27-5D18E6B40C7A}'\r\n"
           u"\t\t\tVersion = s '1.0'\r\n"
           u"\t\t}\r\n"
           u"\t}\r\n"
           u"}\r\n";
}

}  // namespace velmora::control
