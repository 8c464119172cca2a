// The SM2 key file path of vaultlink: the key pair and its certificate go into a
// container of the first USB key of the provider's module, after the user's PIN of
// the key's first application (asked in the PIN dialog, as the key's own tools do).
// A container made for the import is deleted again when a later step fails, so the
// key and its certificate land together or not at all; when that deletion fails the
// container left behind is reported (k_exit_rollback_failed).
#include "tools/vaultlink/vaultlink_usbkey.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <cstdio>

#include "core/sm2_key_files.h"
#include "core/name_tables.h"
#include "core/sm2_asn1.h"
#include "gmext/ossl_ptr.h"
#include "skf/device_registry.h"
#include "skf/pin_login.h"
#include "tools/certstore/pfx_transfer.h"
#include "tools/vaultlink/vaultlink_import.h"
#include "gmext/openssl_errors.h"

namespace velmora::vaultlink {

namespace {

// A certificate whose key usage allows encryption but not signing goes into the
// container's encryption slot; every other one into the signing slot.
ULONG slot_for(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return TRUE;
    const uint32_t usage = X509_get_key_usage(cert.get());
    const bool signs = usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION);
    const bool encrypts = usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT);
    return (encrypts && !signs) ? FALSE : TRUE;
}

std::string hex_code(result_code rc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", rc);
    return buf;
}

}  // namespace

result_code import_sm2_key_file(const std::string& container, const std::string& provider,
                                const secure_string& password, const secure_bytes& key_file,
                                std::ostream& err) {
    const unsigned char* p = key_file.data();
    ossl_ptr<PKCS12_SM2> record(d2i_PKCS12_SM2(nullptr, &p, static_cast<long>(key_file.size())));
    velmora::gmext::drain_openssl_errors(__func__);
    if (!record || p != key_file.data() + key_file.size()) {
        err << "vaultlink: the key file is neither a PKCS#12 file nor an SM2 key file\n";
        return k_exit_invalid_data;
    }
    secure_bytes key;
    std::string certificate;
    if (decrypt_sm2_key_file(*record, std::string_view(password.data(), password.size()), key,
                             certificate) != RESULT_OK) {
        err << "vaultlink: the password does not open the SM2 key file\n";
        return k_exit_bad_password;
    }
    if (certificate.empty()) {
        err << "vaultlink: the SM2 key file holds no certificate\n";
        return k_exit_invalid_data;
    }
    const std::string module = csp_to_module(provider);
    if (module.empty()) {
        err << "vaultlink: no USB-key module belongs to the provider \"" << provider << "\"\n";
        return k_exit_invalid_param;
    }

    boost::lock_guard<boost::recursive_mutex> hold(device_list_lock());
    std::vector<std::string> devices;
    if (enumerate_devices(module, devices) != RESULT_OK || devices.empty()) {
        err << "vaultlink: no USB key of the module " << module << " is present\n";
        return k_exit_not_found;
    }
    skf_device* device = find_device(module, devices.front());
    std::vector<std::string> applications;
    if (!device || device->enum_applications(applications) != RESULT_OK || applications.empty()) {
        err << "vaultlink: the USB key has no application\n";
        return k_exit_not_found;
    }
    cert_info where;
    where.csp_name = module;
    where.device_name = device->skf_name();
    where.application_name = applications.front();
    if (result_code rc = pin_login(where, devices.front(), applications.front()); rc != RESULT_OK) {
        err << "vaultlink: no PIN was accepted (0x" << std::hex << rc << std::dec << ")\n";
        return k_exit_access_denied;
    }
    skf_application* app = device->find_application(applications.front());
    if (!app) return k_exit_not_found;

    const std::string name = container.empty() ? certstore::new_container_name() : container;
    std::vector<std::string> existing;
    app->enum_containers(existing);
    if (std::find(existing.begin(), existing.end(), name) != existing.end()) {
        err << "vaultlink: the key container exists already\n";
        return k_exit_exists;
    }
    if (name.empty() || app->create_container(name) != RESULT_OK) {
        err << "vaultlink: the key container could not be made\n";
        return k_exit_write_fault;
    }
    const ULONG slot = slot_for(certificate);
    skf_container* target = app->find_container(name);
    result_code rc = target ? target->open() : SAR_FAIL;
    if (rc == RESULT_OK)
        rc = target->import_ext_key_pair(
            slot, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (rc == RESULT_OK) rc = target->import_certificate(slot, certificate);
    if (rc != RESULT_OK) {
        const std::string why = "the USB key refused the import (" + hex_code(rc) + ")";
        if (result_code removed = app->delete_container(name); removed != RESULT_OK) {
            // The key is in the device without its certificate: say where it is.
            report_left_container(name,
                                  "application " + applications.front() + " of the USB key " +
                                      devices.front() + " (" + module + ")",
                                  why + "; the container could not be removed (" +
                                      hex_code(removed) + ") and is left behind",
                                  err);
            return k_exit_rollback_failed;
        }
        err << "vaultlink: " << why << "\n";
        return rc == SAR_USER_NOT_LOGGED_IN ? k_exit_access_denied : k_exit_write_fault;
    }
    return k_exit_ok;
}

}  // namespace velmora::vaultlink
