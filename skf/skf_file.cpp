// Device files: whole-file reads (optionally the picture of a stored seal), writes
// that replace a file without losing it when they fail, and deletion.
#include "skf/skf_file.h"

#include <limits>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "core/seal_asn1.h"

namespace velmora {

skf_file::skf_file(const skf_module& module, skf::HAPPLICATION application, std::string name)
    : module_(module), name_(std::move(name)), application_(application) {}

result_code skf_file::remove(const std::string& file_name) const {
    return module_.SKF_DeleteFile(application_, file_name.c_str());
}

result_code skf_file::read_raw(const std::string& file_name, std::string& out,
                               skf::FILEATTRIBUTE* info_out) const {
    skf::FILEATTRIBUTE info{};
    result_code rc = module_.SKF_GetFileInfo(application_, file_name.c_str(), &info);
    if (rc != RESULT_OK) return rc;
    // The size comes from the module: bounded by what a key can hold before any
    // allocation is made for it.
    if (info.FileSize > k_max_device_file_size) return SAR_INDATALENERR;
    // One byte more than the file holds, as the module may terminate what it writes.
    std::string buffer(static_cast<size_t>(info.FileSize) + 1, '\0');
    ULONG length = info.FileSize;
    rc = module_.SKF_ReadFile(application_, file_name.c_str(), 0, info.FileSize,
                              reinterpret_cast<BYTE*>(buffer.data()), &length);
    if (rc != RESULT_OK) return rc;
    if (length > info.FileSize) return SAR_READFILEERR;
    buffer.resize(length);
    out = std::move(buffer);
    if (info_out) *info_out = info;
    return RESULT_OK;
}

result_code skf_file::read(const std::string& file_name, ULONG seal_flag, std::string& out) const {
    gmext::openssl_error_scope errors(__func__);
    std::string bytes;
    if (result_code rc = read_raw(file_name, bytes, nullptr); rc != RESULT_OK) return rc;
    if (seal_flag == 0) {
        out = std::move(bytes);
        return RESULT_OK;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto seal = own(d2i_SESeal(nullptr, &p, static_cast<long>(bytes.size())));
    if (!seal || seal->esealInfo == nullptr || seal->esealInfo->pictureInfo == nullptr ||
        seal->esealInfo->pictureInfo->data == nullptr)
        return SAR_OBJERR;
    const ASN1_OCTET_STRING* picture = seal->esealInfo->pictureInfo->data;
    out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(picture)),
               ASN1_STRING_length(picture));
    return RESULT_OK;
}

result_code skf_file::create_and_write(const std::string& file_name, std::string_view data,
                                       ULONG read_rights, ULONG write_rights, bool& created) const {
    created = false;
    result_code rc =
        module_.SKF_CreateFile(application_, file_name.c_str(), static_cast<ULONG>(data.size()),
                               read_rights, write_rights);
    if (rc != RESULT_OK) return rc;
    created = true;
    return module_.SKF_WriteFile(application_, file_name.c_str(), 0,
                                 reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<ULONG>(data.size()));
}

result_code skf_file::write(const std::string& file_name, std::string_view data) const {
    if (data.size() > std::numeric_limits<ULONG>::max()) return SAR_INDATALENERR;
    // Keep the old file's content and rights when they can be read, so that a failed
    // write can put it back. A file the caller may replace but not read (a vendor
    // file with administrator-only read rights) is replaced all the same, without
    // that safety net: delete, create, write.
    std::string old_content;
    skf::FILEATTRIBUTE old_info{};
    const bool had_old = read_raw(file_name, old_content, &old_info) == RESULT_OK;

    bool old_removed = remove(file_name) == RESULT_OK && had_old;
    // Every write invalidates the vendor's cache file.
    remove(k_cache_file_name);

    bool created = false;
    result_code rc = create_and_write(file_name, data, skf::SECURE_ANYONE_ACCOUNT,
                                      skf::SECURE_USER_ACCOUNT, created);
    if (rc == RESULT_OK) return RESULT_OK;

    // Undo: drop the half-made file and put the old one back as it was.
    if (created) remove(file_name);
    if (old_removed) {
        bool restored = false;
        create_and_write(file_name, old_content, old_info.ReadRights, old_info.WriteRights,
                         restored);
    }
    return rc;
}

}  // namespace velmora
