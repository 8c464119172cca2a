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
namespace {

// The destination has passed the file helpers' path rule, so it converts; the
// temporary name is made of it and ASCII.
std::u16string wide(const std::string& path) {
    std::u16string out;
    utf8_to_utf16_strict(path, out);
    return out;
}

// A short name of its own in the destination's folder: appended to the destination's
// name it would make a name the file system refuses where the destination's fits.
std::string temporary_name(const std::string& destination, std::string_view tag) {
    const std::size_t slash = destination.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
    return folder + ".~" + hex_encode(tag);
}

}  // namespace

staged_output::staged_output(std::string destination) : destination_(std::move(destination)) {}

staged_output::~staged_output() {
    if (committed_) return;
    if (!temp_.empty()) DeleteFileW(wide(temp_).c_str());
    DeleteFileW(wide(destination_).c_str());
}

result_code staged_output::open() {
    gmext::openssl_error_scope errors(__func__);
    // A name nobody else picks: CREATE_NEW refuses one that exists, so a file placed
    // there by someone else is never written through.
    for (int attempt = 0; attempt < 4; ++attempt) {
        unsigned char tag[8];
        if (RAND_bytes(tag, sizeof tag) != 1) return NTE_FAIL;
        std::string name = temporary_name(
            destination_, std::string_view(reinterpret_cast<char*>(tag), sizeof tag));
        HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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

result_code staged_output::write(std::string_view data) { return write({data}); }

result_code staged_output::write(std::initializer_list<std::string_view> pieces) {
    if (temp_.empty()) return E_INVALIDARG;
    return write_file(temp_, pieces);
}

result_code staged_output::commit() {
    if (temp_.empty()) return E_INVALIDARG;
    const std::u16string from = wide(temp_);
    const std::u16string to = wide(destination_);
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error_code();
    committed_ = true;
    return RESULT_OK;
}

}  // namespace velmora
