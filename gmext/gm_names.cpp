// Name printing with "SERIALNUMBER" and a UTF-8-safe cut; see gm_names.h.
#include "gmext/gm_names.h"

#include <openssl/bio.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <cstring>
#include <string_view>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace velmora::gmext {
namespace {

constexpr std::string_view k_stock_name = "serialNumber=";
constexpr std::string_view k_shown_name = "SERIALNUMBER=";
static_assert(k_stock_name.size() == k_shown_name.size());

// Renames the attribute where a relative name or one of its values starts: at the
// beginning and after an unescaped "," or "+". Values are escaped (RFC 2253), so
// text inside a value never matches; the two spellings have the same length.
void rename_serial_number(std::string& text) {
    bool at_boundary = true;
    for (size_t i = 0; i < text.size(); ++i) {
        if (at_boundary && text.compare(i, k_stock_name.size(), k_stock_name) == 0)
            text.replace(i, k_shown_name.size(), k_shown_name);
        at_boundary = false;
        char c = text[i];
        if (c == '\\') {
            ++i;  // the escaped character (or the first of two hex digits) is plain text
        } else if (c == ',' || c == '+') {
            at_boundary = true;
        }
    }
}

}  // namespace

bool print_name(const X509_NAME* name, std::string& out) {
    openssl_error_scope errors(__func__);
    out.clear();
    if (name == nullptr) return false;
    ossl_ptr<BIO> mem(BIO_new(BIO_s_mem()));
    if (!mem || X509_NAME_print_ex(mem.get(), name, 0, k_dn_print_flags) < 0) return false;
    char* data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);
    if (len < 0) return false;
    out.assign(data, static_cast<size_t>(len));
    rename_serial_number(out);
    return true;
}

bool print_name(const X509_NAME* name, size_t max_bytes, std::string& out) {
    openssl_error_scope errors(__func__);
    if (!print_name(name, out)) return false;
    cut_utf8(out, max_bytes);
    return true;
}

void cut_utf8(std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return;
    size_t end = max_bytes;
    // The first byte left out is a continuation byte: the cut would split a
    // character, so back off to where that character starts.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

int name_field_nid(const char* field) {
    openssl_error_scope errors(__func__);
    if (field == nullptr) return NID_undef;
    if (std::strcmp(field, "SERIALNUMBER") == 0) return NID_serialNumber;
    return OBJ_txt2nid(field);
}

int name_add_entry_by_txt(X509_NAME* name, const char* field, int type, const unsigned char* value,
                          int len, int loc, int set) {
    openssl_error_scope errors(__func__);
    if (field != nullptr && std::strcmp(field, "SERIALNUMBER") == 0)
        return X509_NAME_add_entry_by_NID(name, NID_serialNumber, type, value, len, loc, set);
    return X509_NAME_add_entry_by_txt(name, field, type, value, len, loc, set);
}

}  // namespace velmora::gmext
