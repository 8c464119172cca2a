// Handle resolution of the software key. A device that was pulled (or pulled and
// put back, which raises its generation) answers SAR_DEVICE_REMOVED on every handle
// made before, as a real key's handles die with the key.
#include "tools/softkey/token.h"

namespace softkey {

token::call_guard::call_guard(token& t) : t_(t), process_lock_(t.mutex_) {
    t_.store_.emplace(default_state_dir(t_.module_));
    folder_lock_.emplace(*t_.store_);
}

token::call_guard::~call_guard() {
    folder_lock_.reset();
    t_.store_.reset();
}

sar token::check_present(const handle_entry& dev, device_record& rec) {
    sar rc = store_->load(dev.device, rec);
    if (rc == SAR_DEVICE_NOT_EXIST) return SAR_DEVICE_REMOVED;
    if (rc) return rc;
    if (!rec.present || rec.generation != dev.generation) return SAR_DEVICE_REMOVED;
    return SAR_OK;
}

sar token::resolve_device(void* h, handle_entry*& dev, device_record& rec) {
    dev = handles_.peek(h, handle_kind::device);
    if (!dev) return SAR_INVALIDHANDLEERR;
    return check_present(*dev, rec);
}

sar token::resolve_app(void* h, handle_entry*& app, handle_entry*& dev, device_record& rec,
                       app_record*& a) {
    app = handles_.peek(h, handle_kind::application);
    if (!app) return SAR_INVALIDHANDLEERR;
    dev = handles_.peek(app->parent, handle_kind::device);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (sar rc = check_present(*dev, rec)) return rc;
    a = rec.find_app(app->app);
    return a ? SAR_OK : SAR_APPLICATION_NOT_EXISTS;
}

sar token::resolve_container(void* h, handle_entry*& cont, handle_entry*& app, handle_entry*& dev,
                             device_record& rec, app_record*& a, container_record*& c) {
    cont = handles_.peek(h, handle_kind::container);
    if (!cont) return SAR_INVALIDHANDLEERR;
    if (sar rc = resolve_app(cont->parent, app, dev, rec, a)) return rc;
    c = a->find_container(cont->container);
    return c ? SAR_OK : SAR_CONTAINER_NOT_EXIST;
}

sar token::resolve_key(void* h, handle_kind kind, handle_entry*& key) {
    key = handles_.peek(h, kind);
    if (!key) return SAR_INVALIDHANDLEERR;
    handle_entry* dev = handles_.peek(key->parent, handle_kind::device);
    if (kind == handle_kind::mac && !dev) {
        // A MAC context hangs off its key handle; the device is the key's parent.
        handle_entry* k = handles_.peek(key->parent, handle_kind::session_key);
        dev = k ? handles_.peek(k->parent, handle_kind::device) : nullptr;
    }
    if (!dev) return SAR_INVALIDHANDLEERR;
    device_record rec;
    return check_present(*dev, rec);
}

}  // namespace softkey
