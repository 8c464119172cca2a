// One software key module as loaded in a process: its name, its folder, its handle
// table and the lock that serialises calls. The managers (device, application and
// PIN, file, container and key, cipher operations) reach handles and device records
// only through the resolve_* functions here, which check that a handle is live, of
// the right kind, and that its device is still present and of the same insertion.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tools/softkey/handles.h"
#include "tools/softkey/sar_codes.h"
#include "tools/softkey/store.h"
#include "tools/softkey/token_state.h"

namespace softkey {

class token {
  public:
    explicit token(std::string module) : module_(std::move(module)) {}

    const std::string& module() const { return module_; }

    // Holds the process lock and the folder lock for one entry-point call; the folder
    // is looked up again at each call, so that a test may point it elsewhere.
    class call_guard {
      public:
        explicit call_guard(token& t);
        ~call_guard();
        call_guard(const call_guard&) = delete;
        call_guard& operator=(const call_guard&) = delete;

      private:
        token& t_;
        std::unique_lock<std::mutex> process_lock_;
        std::optional<store::lock> folder_lock_;
    };

    // Valid inside a call_guard.
    const store& files() const { return *store_; }
    handle_table& handles() { return handles_; }

    sar save(const device_record& rec) { return store_->save(rec); }

    // A device connection and its record.
    sar resolve_device(void* h, handle_entry*& dev, device_record& rec);
    // An open application, its device connection, the record and the application in it.
    sar resolve_app(void* h, handle_entry*& app, handle_entry*& dev, device_record& rec,
                    app_record*& a);
    // An open container and everything above it.
    sar resolve_container(void* h, handle_entry*& cont, handle_entry*& app, handle_entry*& dev,
                          device_record& rec, app_record*& a, container_record*& c);
    // A session key or MAC handle whose device is still present.
    sar resolve_key(void* h, handle_kind kind, handle_entry*& key);

  private:
    sar check_present(const handle_entry& dev, device_record& rec);

    std::string module_;
    std::mutex mutex_;
    std::optional<store> store_;
    handle_table handles_;
};

}  // namespace softkey
