// The software key's device file as it is read back from disk; what decodes encodes
// to a file that decodes to the same text again.
#include <cstdint>
#include <string>

#include "tools/softkey/token_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    softkey::device_record dev;
    if (!softkey::decode_device(text, dev)) return 0;
    std::string again = softkey::encode_device(dev);
    softkey::device_record second;
    if (!softkey::decode_device(again, second) || softkey::encode_device(second) != again)
        __builtin_trap();
    return 0;
}
