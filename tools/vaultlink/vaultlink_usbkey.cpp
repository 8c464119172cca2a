// The SM2 key file path of vaultlink: written once the certificate-file reader and the
// PIN login are in the tree.
#include "tools/vaultlink/vaultlink_usbkey.h"

#include "tools/vaultlink/vaultlink_import.h"

namespace velmora::vaultlink {

int import_sm2_key_file(const std::string&, const std::string&, const win::secure_string&,
                        const win::secure_bytes&, std::ostream& err) {
    err << "vaultlink: SM2 key files cannot be imported yet\n";
    return k_exit_invalid_data;
}

}  // namespace velmora::vaultlink
