// The device registry and the SKF certificate list. The lists and the lock are made
// on first use and deliberately never destroyed: at process exit no module is called
// and no other static's destructor can find the lock gone.
#include "skf/device_registry.h"

#include <algorithm>
#include <mutex>

#include "skf/skf_name_list.h"

namespace velmora {

namespace {

using lock_guard = std::lock_guard<boost::recursive_mutex>;

// Each device is disconnected before the list is cleared, and every pointer handed out into
// device_list stops being valid here.
void drop_all_devices() {
    for (skf_device& device : device_list()) device.disconnect();
    device_list().clear();
}

}  // namespace

// The lock is recursive so that the operations below can call one another on one thread, each
// taking it again: find_device may call enumerate_devices, and find_container_for_certificate
// reaches find_device through two more locked calls.
boost::recursive_mutex& device_list_lock() {
    static auto* lock = new boost::recursive_mutex;
    return *lock;
}

std::list<skf_device>& device_list() {
    static auto* list = new std::list<skf_device>;
    return *list;
}

std::vector<cert_info>& skf_cert_list() {
    static auto* list = new std::vector<cert_info>;
    return *list;
}

cert_info& skf_current_cert() {
    static auto* current = new cert_info;
    return *current;
}

result_code enumerate_devices(const std::string& provider, std::vector<std::string>& names) {
    lock_guard hold(device_list_lock());
    skf_module module(provider);
    std::vector<char> buffer(k_device_list_size, '\0');
    // size goes in as the buffer's capacity and comes back as the length SKF_EnumDev wrote, and
    // both are handed to walk_name_list.
    ULONG size = static_cast<ULONG>(buffer.size());
    result_code rc = module.SKF_EnumDev(TRUE, buffer.data(), &size);
    // This return comes before drop_all_devices, so a failing provider leaves the current
    // device_list as it was.
    if (rc != RESULT_OK) return rc;

    // The devices of every provider are dropped, not only this provider's.
    drop_all_devices();
    for (const std::string& skf_name : walk_name_list(buffer.data(), buffer.size(), size)) {
        skf_device device(provider, skf_name);
        device.set_module(module);
        // The device of this provider keeps its SKF name as its display name and is never
        // connected here; a device of any other provider is named by its DEVINFO serial number.
        if (provider == k_provider_named_by_device) {
            device.set_display_name(skf_name);
        } else {
            skf::DEVINFO info{};
            result_code info_rc = device.get_device_info(info);
            // get_device_info can leave the device connected, so it is disconnected to store every
            // device unconnected. A device whose info cannot be read is skipped, not listed
            // without a name.
            if (device.is_connected()) device.disconnect();
            if (info_rc != RESULT_OK) continue;
            device.set_display_name(devinfo_text(info.SerialNumber, sizeof info.SerialNumber));
        }
        names.push_back(device.display_name());
        device_list().push_back(std::move(device));
    }
    // names is only appended to, so a caller passing a non-empty vector gets RESULT_OK even when
    // this provider added nothing.
    return names.empty() ? SAR_DEVICE_NOT_EXIST : RESULT_OK;
}

skf_device* find_device(const std::string& provider, const std::string& display_name) {
    lock_guard hold(device_list_lock());
    // The provider is used only to fill an empty list; once devices exist, any provider's device
    // matches by display name and nothing is re-enumerated. A failed enumeration leaves the list
    // empty, and the result is null.
    if (device_list().empty()) {
        std::vector<std::string> scratch;
        enumerate_devices(provider, scratch);
    }
    for (skf_device& device : device_list()) {
        if (device.display_name() == display_name) return &device;
    }
    return nullptr;
}

result_code reenumerate_devices(const std::vector<std::string>& providers,
                                std::vector<std::string>& names) {
    lock_guard hold(device_list_lock());
    drop_all_devices();
    std::list<skf_device> accumulated;
    for (const std::string& provider : providers) {
        std::vector<std::string> scratch;
        // Each enumerate_devices call first drops all of device_list, so the devices of earlier
        // providers must already have been spliced out into accumulated. A failing provider adds
        // no names and no devices.
        if (enumerate_devices(provider, scratch) != RESULT_OK) continue;
        names.insert(names.end(), scratch.begin(), scratch.end());
        // The devices are not connected: moving them keeps nothing open behind.
        accumulated.splice(accumulated.end(), device_list());
    }
    // splice moves list nodes rather than devices, so their addresses are kept, and the devices
    // stay in provider order.
    device_list().splice(device_list().end(), accumulated);
    return names.empty() ? SAR_DEVICE_NOT_EXIST : RESULT_OK;
}

result_code skf_device::list_certificates(ULONG key_type, std::vector<std::string>& names) {
    lock_guard hold(device_list_lock());
    certificates_.clear();
    // A listing replaces this device's records in skf_cert_list instead of adding a
    // second copy of each: the list is rebuilt, not appended to.
    auto& all = skf_cert_list();
    // A record is removed only when both provider and display name match, so the certificates of
    // other devices stay in skf_cert_list.
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const cert_info& c) {
                                 return c.csp_name == provider_ && c.device_name == display_name_;
                             }),
              all.end());

    std::vector<std::string> applications;
    if (result_code rc = enum_applications(applications); rc != RESULT_OK) return rc;
    // Containers are searched only in the first application enumerated.
    skf_application* app = find_application(applications.front());
    if (app == nullptr) return SAR_APPLICATION_NOT_EXISTS;
    std::vector<std::string> containers;
    if (result_code rc = app->enum_containers(containers); rc != RESULT_OK) return rc;

    for (const std::string& container_name : containers) {
        skf_container* container = app->find_container(container_name);
        if (container == nullptr) continue;
        std::string der;
        // The requested key type is tried first, then type 1 (signing); a container that yields
        // neither is skipped. With key_type 0 and only a signing certificate, the signing one is
        // listed.
        if (container->export_certificate(key_type, der) != RESULT_OK &&
            container->export_certificate(1, der) != RESULT_OK)
            continue;
        cert_info record;
        record.csp_name = provider_;
        record.device_name = display_name_;
        record.application_name = app->name();
        record.container_name = container_name;
        record.raw_data = der;
        // A certificate whose DER does not parse is left out of both lists, and its subject never
        // reaches names.
        if (parse_cert_info(der, record.fields) != RESULT_OK) continue;
        names.push_back(record.fields.subject_dn);
        certificates_.push_back(record);
        all.push_back(std::move(record));
    }
    return names.empty() ? SAR_CERTNOTFOUNTERR : RESULT_OK;
}

result_code enum_provider_certificates(const std::string& provider, ULONG key_type,
                                       std::vector<std::string>& names) {
    lock_guard hold(device_list_lock());
    // Clearing first means skf_cert_list ends up holding only this provider's certificates.
    skf_cert_list().clear();
    std::vector<std::string> scratch;
    if (result_code rc = enumerate_devices(provider, scratch); rc != RESULT_OK) return rc;
    for (skf_device& device : device_list()) {
        std::vector<std::string> subjects;
        if (device.list_certificates(key_type, subjects) != RESULT_OK) continue;
        names.insert(names.end(), subjects.begin(), subjects.end());
    }
    return names.empty() ? SAR_CERTNOTFOUNTERR : RESULT_OK;
}

skf_device* find_device_for_certificate(const std::string& subject_dn) {
    lock_guard hold(device_list_lock());
    cert_info& current = skf_current_cert();
    // A subject equal to the current record's reuses that record without searching, even after
    // skf_cert_list was rebuilt. Otherwise the first record with that subject in list order wins.
    if (subject_dn != current.fields.subject_dn) {
        const auto& all = skf_cert_list();
        auto it = std::find_if(all.begin(), all.end(), [&](const cert_info& c) {
            return c.fields.subject_dn == subject_dn;
        });
        if (it == all.end()) return nullptr;
        // The record is assigned into the current slot, so it outlives later clearing of
        // skf_cert_list.
        current = *it;
    }
    return find_device(current.csp_name, current.device_name);
}

skf_application* find_application_for_certificate(const std::string& subject_dn) {
    lock_guard hold(device_list_lock());
    // This call must come first because it sets skf_current_cert, whose application_name is read
    // on the next line.
    skf_device* device = find_device_for_certificate(subject_dn);
    if (device == nullptr) return nullptr;
    return device->find_application(skf_current_cert().application_name);
}

skf_container* find_container_for_certificate(const std::string& subject_dn) {
    lock_guard hold(device_list_lock());
    skf_application* app = find_application_for_certificate(subject_dn);
    if (app == nullptr) return nullptr;
    // This takes the same chain one level deeper, reading the container_name of the record chosen
    // in find_device_for_certificate.
    return app->find_container(skf_current_cert().container_name);
}

}  // namespace velmora
