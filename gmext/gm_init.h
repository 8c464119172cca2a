// Start-up of the GM/T layer: both deliverables call `gm_init` once before any
// other crypto work. It creates the GM/T objects the stock library lacks, loads the
// "default" and "legacy" providers (RC4 and RC2 live in the legacy one) and makes
// the sm4-bc content-encryption identifier decrypt as SM4-CBC.
#pragma once

namespace velmora::gmext {

/// Sets up the GM/T objects, providers and cipher aliases once per process.
/// Safe to call from several threads and any number of times: the work is done
/// by the first call and later calls return the same answer.
/// Returns true when every object exists and both providers are loaded; false
/// otherwise (the process should not go on serving GM/T operations).
bool gm_init();

}  // namespace velmora::gmext
