// Handle table of the software key.
#include "tools/softkey/handles.h"

#include <vector>

namespace softkey {

// Only the device name and generation are copied from `from`; app, container and all session state
// start empty or zero for the caller to fill.
std::unique_ptr<handle_entry> new_entry_from(handle_kind kind, void* parent,
                                             const handle_entry& from) {
    auto e = std::make_unique<handle_entry>();
    e->kind = kind;
    e->parent = parent;
    e->device = from.device;
    e->generation = from.generation;
    return e;
}

void* handle_table::add(std::unique_ptr<handle_entry> entry) {
    // Spaced values: a handle off by a few bytes is as invalid as a stale one.
    next_ += 0x10;
    entries_[next_] = std::move(entry);
    return reinterpret_cast<void*>(next_);
}

handle_entry* handle_table::peek(void* handle, handle_kind kind) {
    // A live handle of another kind, such as an application handle passed as a container, gets
    // null just like an unknown one.
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == entries_.end() || it->second->kind != kind) return nullptr;
    return it->second.get();
}

void handle_table::remove(void* handle) {
    // A worklist instead of recursion: each erased handle queues its children, so a session key
    // under a container under an application goes with the application.
    std::vector<void*> pending{handle};
    while (!pending.empty()) {
        void* h = pending.back();
        pending.pop_back();
        entries_.erase(reinterpret_cast<uintptr_t>(h));
        for (const auto& [id, e] : entries_)
            if (e->parent == h) pending.push_back(reinterpret_cast<void*>(id));
    }
}

void handle_table::remove_application(const std::string& device, const std::string& app) {
    // Handles are collected first because remove erases from entries_, which would break the loop
    // over the same map.
    std::vector<void*> doomed;
    for (const auto& [id, e] : entries_)
        if (e->kind == handle_kind::application && e->device == device && e->app == app)
            doomed.push_back(reinterpret_cast<void*>(id));
    for (void* h : doomed) remove(h);
}

void handle_table::remove_container(const std::string& device, const std::string& app,
                                    const std::string& container) {
    std::vector<void*> doomed;
    for (const auto& [id, e] : entries_)
        if (e->kind == handle_kind::container && e->device == device && e->app == app &&
            e->container == container)
            doomed.push_back(reinterpret_cast<void*>(id));
    for (void* h : doomed) remove(h);
}

}  // namespace softkey
