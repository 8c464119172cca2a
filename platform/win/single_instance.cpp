// The named single-instance lock; see single_instance.h.
#include "platform/win/single_instance.h"
#include "base/codecs.h"

#include <string>

#include "platform/win/last_error.h"
#include "platform/win/user_paths.h"
#include "base/winerror.h"

namespace velmora::win {

bool is_valid_instance_name(const char16_t* name) {
    if (name == nullptr || name[0] == u'\0' || name[0] == u'.') return false;
    size_t n = 0;
    for (; name[n] != u'\0'; ++n) {
        if (n >= 200) return false;
        char16_t c = name[n];
        bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                  (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' || c == u'.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace velmora::win

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* /*attributes*/, BOOL /*initial_owner*/, LPCWSTR name) {
    if (!velmora::win::is_valid_instance_name(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::filesystem::path dir;
    if (auto ec = velmora::win::runtime_dir(dir)) {
        SetLastError(ec == std::errc::permission_denied ? ERROR_ACCESS_DENIED
                                                        : ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    const std::u16string path =
        velmora::utf8_to_utf16(dir.string()) + u"/" + std::u16string(name) + u".lock";
    // Share mode 0 is the exclusive lock; OPEN_ALWAYS keeps a file left by an ended
    // holder, whose lock ended with it.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    // CreateFileW reports 183 when the lock file was there already; for the mutex that
    // only means an earlier holder, so the lock is new.
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
    LARGE_INTEGER size{};
    // A handle of CreateMutexW is an open lock file: asking its size tells a live one.
    if (mutex == nullptr || !GetFileSizeEx(mutex, &size)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
