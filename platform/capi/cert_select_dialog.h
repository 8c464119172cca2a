// The certificate selection dialog (cryptui's CryptUIDlgSelectCertificateFromStore):
// the store's certificates as a list with the dialog's columns, shown to a person
// through the current dialog driver on the calling thread, like the other modal
// dialogs (platform/win/dialog_driver.h).
#pragma once

#include "platform/capi/capi_types.h"

// Shows the certificates of hCertStore and answers the chosen one with a new
// reference (free it with CertFreeCertificateContext), or NULL when none was chosen
// (last error ERROR_CANCELLED) or the store handle is bad (E_INVALIDARG).
// Columns "Issued to", "Issued by", "Intended purposes", "Friendly name",
// "Expiration date" and "Location", less those named in dwDontUseColumn
// (CRYPTUI_SELECT_*_COLUMN). pwszTitle and pwszDisplayString may be NULL (the
// dialog's own texts). hwndParent is recorded only; dwFlags and pvReserved are
// ignored.
PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND hwndParent,
                                                    LPCWSTR pwszTitle, LPCWSTR pwszDisplayString,
                                                    DWORD dwDontUseColumn, DWORD dwFlags,
                                                    void* pvReserved);
