// The device registry: which USB keys are present (`device_list`, rebuilt by each
// enumeration), the certificates found on them (`skf_cert_list`) and the one last
// chosen among them (`skf_current_cert`), all guarded by `device_list_lock`.
//
// Locking: the operations here take device_list_lock for their whole run. Every
// caller that uses an object obtained from the layer (a device, application,
// container or file pointer) holds the lock from its first device-layer call until
// its last use of such a pointer; a pointer stays valid only until the next
// enumeration. A handler lock is always taken before device_list_lock, never after.
// The lock and the lists live for the whole process and are never destroyed, so
// nothing calls into a module at exit.
#pragma once

#include <boost/thread/recursive_mutex.hpp>

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "core/cert_info.h"
#include "base/result_code.h"
#include "skf/skf_device.h"

namespace velmora {

/// The process-wide recursive lock of the whole device layer.
boost::recursive_mutex& device_list_lock();

/// Holds device_list_lock for a scope: `device_list_guard hold(device_list_lock());`.
using device_list_guard = std::unique_lock<boost::recursive_mutex>;

/// The devices of the last enumeration (elements keep their address until the list
/// is rebuilt). Caller holds device_list_lock.
std::list<skf_device>& device_list();

/// Certificates listed from the keys. Caller holds device_list_lock.
std::vector<cert_info>& skf_cert_list();

/// The skf_cert_list record last chosen by find_device_for_certificate (empty at
/// start). Caller holds device_list_lock.
cert_info& skf_current_cert();

/// Enumerates the devices of `provider`: on success every device of device_list (of
/// any provider) is disconnected and dropped, and the provider's devices replace them
/// (not connected), `names` receiving their display names. Devices of providers
/// other than "mtoken_gm3000" are connected once to read their serial number and
/// left out when that fails. SAR_DEVICE_NOT_EXIST when no device was added, or the
/// module's result of SKF_EnumDev (device_list then unchanged).
result_code enumerate_devices(const std::string& provider, std::vector<std::string>& names);

/// The device whose display name is `display_name` (any provider), or null. An empty
/// device_list is enumerated for `provider` first.
skf_device* find_device(const std::string& provider, const std::string& display_name);

/// Rebuilds device_list from several providers in order (a provider without devices
/// or module is passed over). SAR_DEVICE_NOT_EXIST when none gave a device.
result_code reenumerate_devices(const std::vector<std::string>& providers,
                                std::vector<std::string>& names);

/// Empties skf_cert_list, enumerates `provider` and lists the certificates of every
/// device (`key_type` 1 signing, 0 encryption). SAR_CERTNOTFOUNTERR when none was
/// found, or the enumeration's result.
result_code enum_provider_certificates(const std::string& provider, ULONG key_type,
                                       std::vector<std::string>& names);

/// The device of the skf_cert_list record with this subject DN (which becomes
/// skf_current_cert), or null.
skf_device* find_device_for_certificate(const std::string& subject_dn);
/// Its application (skf_current_cert's application name), or null.
skf_application* find_application_for_certificate(const std::string& subject_dn);
/// Its container (skf_current_cert's container name), or null.
skf_container* find_container_for_certificate(const std::string& subject_dn);

}  // namespace velmora
