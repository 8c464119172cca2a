// The handles the software key gives out: device connections, open applications and
// containers, session keys and MAC contexts. Each is an opaque pointer-sized value
// that is never reused in the life of the process, so a stale or forged handle is
// always recognised (SAR_INVALIDHANDLEERR). A handle also carries the session state
// a real key keeps per connection: the last random (for device authentication), the
// login of an application, a key's pending cipher operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tools/softkey/token_state.h"
#include "tools/softkey/skf_records.h"

namespace softkey {

enum class handle_kind { device, application, container, session_key, mac };

// Login state of an open application.
enum class login_state { none, admin, user };

struct handle_entry {
    handle_kind kind = handle_kind::device;
    void* parent = nullptr;  // the handle this one was made from (none for a device)
    std::string device;
    uint32_t generation = 0;  // the device's insertion it belongs to
    std::string app;
    std::string container;

    // device connection
    bytes last_random;
    bool authenticated = false;
    // application
    login_state login = login_state::none;
    // session key and MAC
    uint32_t alg = 0;
    secure_bytes key;
    bool ready = false;  // initialised for one operation
    bool encrypting = false;
    BLOCKCIPHERPARAM param{};
};

// A new entry of `kind` under handle `parent`, on the device insertion of `from`
// (the parent's entry, or another made from the same parent), so that it stops
// working when that insertion ends.
std::unique_ptr<handle_entry> new_entry_from(handle_kind kind, void* parent,
                                             const handle_entry& from);

class handle_table {
  public:
    // Registers an entry and answers its new handle.
    void* add(std::unique_ptr<handle_entry> entry);
    // The entry of a live handle of that kind, or null.
    handle_entry* peek(void* handle, handle_kind kind);
    // Releases a handle and, with it, every handle made from it.
    void remove(void* handle);
    // Releases every application handle (and its children) of one application.
    void remove_application(const std::string& device, const std::string& app);
    // Releases every container handle of one container.
    void remove_container(const std::string& device, const std::string& app,
                          const std::string& container);

  private:
    std::map<uintptr_t, std::unique_ptr<handle_entry>> entries_;
    uintptr_t next_ = 0x5C10000;
};

}  // namespace softkey
