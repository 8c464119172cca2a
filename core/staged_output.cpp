// Temporary file beside the destination, renamed on success; see staged_output.h.
#include "core/staged_output.h"

#include <openssl/rand.h>

#include "core/codecs.h"
#include "core/file_helpers.h"
#include "core/last_error_code.h"
#include "gmext/openssl_errors.h"
#include "platform/win/file_api.h"
#include "platform/win/last_error.h"

namespace velmora {

staged_output::staged_output(std::string destination) : destination_(std::move(destination)) {}

staged_output::~staged_output() {
    if (committed_) return;
    if (!temp_.empty()) DeleteFileW(utf8_to_utf16(temp_).c_str());
    DeleteFileW(utf8_to_utf16(destination_).c_str());
}

result_code staged_output::open() {
    gmext::openssl_error_scope errors(__func__);
    // A name nobody else picks: CREATE_NEW refuses one that exists, so a file placed
    // there by someone else is never written through.
    for (int attempt = 0; attempt < 4; ++attempt) {
        unsigned char tag[8];
        if (RAND_bytes(tag, sizeof tag) != 1) return NTE_FAIL;
        std::string name = destination_ + ".~" +
                           hex_encode(std::string_view(reinterpret_cast<char*>(tag), sizeof tag));
        const std::u16string wide = utf8_to_utf16(name);
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return last_error_code();
        }
        CloseHandle(h);
        temp_ = std::move(name);
        return RESULT_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
}

result_code staged_output::write(std::string_view data) {
    if (temp_.empty()) return E_INVALIDARG;
    return write_file(temp_, data);
}

result_code staged_output::commit() {
    if (temp_.empty()) return E_INVALIDARG;
    const std::u16string from = utf8_to_utf16(temp_);
    const std::u16string to = utf8_to_utf16(destination_);
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error_code();
    committed_ = true;
    return RESULT_OK;
}

}  // namespace velmora
