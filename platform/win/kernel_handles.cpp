// One table for the kernel objects that are not files (the file calls keep their own
// table and share the counter of handle values).
#include "platform/win/kernel_handles.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace velmora::win {

namespace {

// Allocated and never freed, so that no destructor runs at process exit while another thread may
// still be using the table.
std::mutex& table_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::unordered_map<uintptr_t, std::shared_ptr<kernel_object>>& table() {
    static auto* t = new std::unordered_map<uintptr_t, std::shared_ptr<kernel_object>>;
    return *t;
}

}  // namespace

HANDLE next_handle_value() {
    // Starting at 0x100 and stepping by 4 gives 0x100, 0x104, and so on; the atomic fetch_add
    // gives concurrent callers distinct values without taking the mutex.
    static std::atomic<uintptr_t> next{0x100};
    return reinterpret_cast<HANDLE>(next.fetch_add(4));
}

HANDLE insert_kernel_object(std::shared_ptr<kernel_object> object) {
    HANDLE h = next_handle_value();
    std::lock_guard<std::mutex> lock(table_mutex());
    table().emplace(reinterpret_cast<uintptr_t>(h), std::move(object));
    return h;
}

std::shared_ptr<kernel_object> find_kernel_object(HANDLE handle) {
    std::lock_guard<std::mutex> lock(table_mutex());
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    // A copy of the shared_ptr is returned, so the object stays alive for the caller even if its
    // handle is removed meanwhile.
    return it == table().end() ? nullptr : it->second;
}

bool remove_kernel_object(HANDLE handle) {
    // Declared before the lock, so it is destroyed after the mutex is released; the object's
    // destructor can then use the table without deadlocking.
    std::shared_ptr<kernel_object> gone;
    std::lock_guard<std::mutex> lock(table_mutex());
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    if (it == table().end()) return false;
    gone = std::move(it->second);
    table().erase(it);
    return true;
}

}  // namespace velmora::win
