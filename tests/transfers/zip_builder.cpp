#include "zip_builder.h"

#include <zip.h>

#include <stdexcept>

namespace elmavor::testing {

std::string build_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* output = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(output);
    zip_t* archive = zip_open_from_source(output, ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
    for (const ZipEntry& entry : entries) {
        zip_int64_t index = 0;
        if (entry.directory) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* data =
                zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        }
        if (index < 0) throw std::runtime_error(zip_strerror(archive));
        const auto i = static_cast<zip_uint64_t>(index);
        if (entry.stored) zip_set_file_compression(archive, i, ZIP_CM_STORE, 0);
        if (entry.encrypted &&
            zip_file_set_encryption(archive, i, ZIP_EM_TRAD_PKWARE, "secret") != 0) {
            throw std::runtime_error(zip_strerror(archive));
        }
        if (entry.unix_mode) {
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error(zip_strerror(archive));
    zip_source_open(output);
    std::string out;
    char buffer[65536];
    for (zip_int64_t n; (n = zip_source_read(output, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    zip_source_close(output);
    zip_source_free(output);
    return out;
}

std::string declare_sizes(std::string bytes, const std::vector<std::uint32_t>& sizes) {
    const auto write32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    const auto rewrite = [&](const std::string& signature, std::size_t field) {
        std::size_t n = 0;
        for (auto at = bytes.find(signature); at != std::string::npos && n < sizes.size();
             at = bytes.find(signature, at + 4)) {
            write32(at + field, sizes[n++]);
        }
    };
    rewrite(std::string("PK\x03\x04", 4), 22);
    rewrite(std::string("PK\x01\x02", 4), 24);
    return bytes;
}

std::string patch(std::string bytes, const std::string& from, const std::string& to) {
    if (from.size() != to.size()) throw std::logic_error("patch must keep the length");
    bool found = false;
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, from.size(), to);
        found = true;
    }
    if (!found) throw std::logic_error("patch: text not found");
    return bytes;
}

}  // namespace elmavor::testing
