// The certificate selection dialog; see cert_select_dialog.h.
#include "platform/capi/cert_select_dialog.h"
#include "base/codecs.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/capi/cert_store.h"
#include "gmext/gm_names.h"
#include "gmext/ossl_ptr.h"
#include "platform/win/dialog_driver.h"
#include "platform/win/last_error.h"
#include "base/winerror.h"
#include "gmext/openssl_errors.h"

namespace velmora::capi {
namespace {

// Cells and headings are built as UTF-8 and converted here, because the dialog request holds
// UTF-16 text.
std::u16string u16(const std::string& s) { return velmora::utf8_to_utf16(s); }

// The common name, else the whole name in RFC 2253 form.
std::string display_name(const X509_NAME* name) {
    // Only the first common-name entry is used. A conversion failure or an empty value falls
    // through to the full name below.
    int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i >= 0) {
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
        ossl_buffer owner(utf8);
        std::string out = n > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n))
                                : std::string();
        if (!out.empty()) return out;
    }
    // The whole name as the certificate record shows it (SERIALNUMBER included).
    std::string out;
    gmext::print_name(name, out);
    return out;
}

// Lists the extended key usages by their long names where OpenSSL knows them, else as dotted text,
// joined by commas and each cut to 127 characters by the buffer. A missing extension, or one with
// no printable entry, gives <All>.
std::string purposes(X509* x) {
    ossl_ptr<EXTENDED_KEY_USAGE> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)));
    if (!eku) return "<All>";
    std::string out;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        char buf[128];
        if (OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku.get(), i), 0) <= 0) continue;
        if (!out.empty()) out += ", ";
        out += buf;
    }
    return out.empty() ? "<All>" : out;
}

std::string expiry(X509* x) {
    struct tm tm {};
    // An unreadable notAfter gives an empty cell; otherwise the UTC date is shown as
    // year-month-day.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) return {};
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace
}  // namespace velmora::capi

using namespace velmora::capi;
using velmora::ossl_ptr;

// The owner window, flags and reserved pointer are ignored. The result is a context the caller
// owns, or null with the last error set: E_INVALIDARG from a rejected store, ERROR_CANCELLED when
// nothing is chosen, E_OUTOFMEMORY when an exception escapes.
PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE store, HWND, LPCWSTR title,
                                                    LPCWSTR text, DWORD hidden, DWORD, void*) {
    std::vector<PCCERT_CONTEXT> certs;
    auto free_all = [&] {
        for (auto c : certs) CertFreeCertificateContext(c);
        certs.clear();
    };
    try {
        PCCERT_CONTEXT c = nullptr;
        // Each enumerated context is duplicated, so the list keeps its own reference while
        // enumeration moves on.
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
            certs.push_back(CertDuplicateCertificateContext(c));
        // Enumeration ends with null either way; the last error tells a rejected store from the
        // normal end, and that error is left for the caller.
        if (GetLastError() == E_INVALIDARG) {
            free_all();
            return nullptr;
        }
        struct column {
            DWORD bit;
            const char16_t* heading;
        };
        // Headings and cells both walk this array in order and skip the same hidden bits, so they
        // line up. With hidden 0x0C, only Issued to, Issued by, Expiration date and Location
        // remain, in that order.
        const column columns[] = {{CRYPTUI_SELECT_ISSUEDTO_COLUMN, u"Issued to"},
                                  {CRYPTUI_SELECT_ISSUEDBY_COLUMN, u"Issued by"},
                                  {CRYPTUI_SELECT_INTENDEDUSE_COLUMN, u"Intended purposes"},
                                  {CRYPTUI_SELECT_FRIENDLYNAME_COLUMN, u"Friendly name"},
                                  {CRYPTUI_SELECT_EXPIRATION_COLUMN, u"Expiration date"},
                                  {CRYPTUI_SELECT_LOCATION_COLUMN, u"Location"}};
        velmora::win::choice_request req;
        req.title = title ? std::u16string(title) : u"Select Certificate";
        req.text = text ? std::u16string(text) : u"Select the certificate you want to use.";
        for (const auto& col : columns)
            if (!(hidden & col.bit)) req.columns.push_back(col.heading);
        // There is one row per context, in the same order, so the chosen row index is also the
        // index into certs. An encoding that does not parse still gets a row, of empty cells.
        for (auto cert : certs) {
            const unsigned char* p = cert->pbCertEncoded;
            ossl_ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)));
            std::vector<std::u16string> row;
            for (const auto& col : columns) {
                if (hidden & col.bit) continue;
                std::string cell;
                if (x) {
                    switch (col.bit) {
                        case CRYPTUI_SELECT_ISSUEDTO_COLUMN:
                            cell = display_name(X509_get_subject_name(x.get()));
                            break;
                        case CRYPTUI_SELECT_ISSUEDBY_COLUMN:
                            cell = display_name(X509_get_issuer_name(x.get()));
                            break;
                        case CRYPTUI_SELECT_INTENDEDUSE_COLUMN:
                            cell = purposes(x.get());
                            break;
                        case CRYPTUI_SELECT_FRIENDLYNAME_COLUMN:
                            cell = "<None>";
                            break;
                        case CRYPTUI_SELECT_EXPIRATION_COLUMN:
                            cell = expiry(x.get());
                            break;
                        default:
                            // Only the location column reaches here.
                            cell = peek_store_name(cert);
                            break;
                    }
                }
                row.push_back(u16(cell));
            }
            req.rows.push_back(std::move(row));
        }
        // Parsing above may leave OpenSSL errors queued; they are cleared here so that later
        // callers do not see them.
        velmora::gmext::drain_openssl_errors(__func__);
        size_t index = 0;
        bool chosen = false;
        try {
            auto driver = velmora::win::current_dialog_driver();
            // No driver, a refusal, or an index past the list all count as no choice.
            chosen = driver && driver->choose(req, index) && index < certs.size();
        } catch (...) {
            chosen = false;  // a driver that fails has reached nobody
            velmora::win::report_dialog_failure("the certificate chooser failed");
        }
        if (!chosen) {
            free_all();
            SetLastError(ERROR_CANCELLED);
            return nullptr;
        }
        // The chosen reference goes to the caller; clearing its slot keeps free_all from releasing
        // it.
        PCCERT_CONTEXT result = certs[index];
        certs[index] = nullptr;
        free_all();
        return result;
    } catch (...) {
        free_all();
        SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
        return nullptr;
    }
}
