// The process-wide handle table of kernel objects (files, process snapshots,
// processes, threads, tokens). Handles are keys of the table, never raw descriptors
// or process IDs, so a stale or foreign handle is met with ERROR_INVALID_HANDLE.
// CloseHandle releases any of them.
#pragma once

#include <memory>

#include "platform/win/win_types.h"

namespace velmora::win {

// A kernel object; the kinds derive from it and are told apart by dynamic_cast.
struct kernel_object {
    virtual ~kernel_object() = default;
};

// The next handle value: a multiple of 4, as on Windows, never 0 or -1. Shared by
// every table of handles so that no two objects ever get the same value.
HANDLE next_handle_value();

// Puts `object` into the table and returns its new handle.
HANDLE insert_kernel_object(std::shared_ptr<kernel_object> object);

// The object of `handle` when it is of kind T, else null.
std::shared_ptr<kernel_object> find_kernel_object(HANDLE handle);
template <class T>
std::shared_ptr<T> find_kernel_object_as(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(find_kernel_object(handle));
}

// Removes `handle` from the table; false when it is not there. The object goes when
// its last user lets go.
bool remove_kernel_object(HANDLE handle);

}  // namespace velmora::win
