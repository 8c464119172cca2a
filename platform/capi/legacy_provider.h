// Loads OpenSSL's legacy provider (RC4, RC2, the PKCS#12 files of older tools) once
// per process, beside the default provider, so that both stay available.
#pragma once

namespace velmora::capi {

// True when the legacy algorithms can be fetched. Safe from any thread.
bool ensure_legacy_provider();

}  // namespace velmora::capi
