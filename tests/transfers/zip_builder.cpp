/*
 * Produces ZIP archives as byte strings, either through libzip or by writing the records by hand
 * where declared sizes must differ from the data. Two further functions alter finished archives:
 * one overwrites size fields in the headers, the other swaps text of equal length. They take the
 * bytes by value and return the changed copy, so one built archive can serve several cases. libzip
 * failures and a replacement that cannot be made are thrown as exceptions.
 */
#include "zip_builder.h"

#include <zip.h>
#include <zlib.h>

#include <stdexcept>

namespace elmavor::testing {

std::string build_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* output = zip_source_buffer_create(nullptr, 0, 0, &error);
    // The archive takes over one reference to the source and zip_close releases it. This extra
    // reference keeps the buffer alive so that the result can be read back afterwards.
    zip_source_keep(output);
    zip_t* archive = zip_open_from_source(output, ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
    for (const ZipEntry& entry : entries) {
        zip_int64_t index = 0;
        if (entry.directory) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The final 0 means that libzip neither copies nor frees the data. It reads the bytes
            // during zip_close, so `entries` must stay unchanged until then.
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
            // Unix modes sit in the upper 16 bits of the external attributes. A symbolic link with
            // mode 0120777 (0xA1FF) becomes 0xA1FF0000.
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
        }
    }
    // The archive is actually written here, so errors in compressing or encrypting entries can
    // surface this late.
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
    // Writes little-endian, as ZIP requires: 1000 (0x3E8) becomes E8 03 00 00.
    const auto write32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    // The n-th signature found receives sizes[n]. With fewer sizes than headers the remaining
    // headers keep their values, and surplus sizes are ignored. The search looks at bytes alone,
    // so names and data must not contain a signature.
    const auto rewrite = [&](const std::string& signature, std::size_t field) {
        std::size_t n = 0;
        for (auto at = bytes.find(signature); at != std::string::npos && n < sizes.size();
             at = bytes.find(signature, at + 4)) {
            write32(at + field, sizes[n++]);
        }
    };
    rewrite(std::string("PK\x03\x04", 4), 22);
    // The uncompressed size lies two bytes further in than in the local header, because the
    // central header has an additional "made by" field in front.
    rewrite(std::string("PK\x01\x02", 4), 24);
    return bytes;
}

std::string declare_zip64_sizes(const std::vector<ZipEntry>& entries,
                                const std::vector<std::uint64_t>& sizes) {
    std::string out;
    const auto put = [](std::string& to, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            to.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    const auto checksum = [](const std::string& data) {
        return ::crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uInt>(data.size()));
    };
    std::string central;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& entry = entries[i];
        std::string extra;  // ZIP64: uncompressed, then compressed size
        // Field ID 1 marks ZIP64 data, and the length of 16 covers the two 8-byte sizes that
        // follow.
        put(extra, 1, 2);
        put(extra, 16, 2);
        // The declared size may be false, but the compressed size after it is the real one, so a
        // reader can still find the end of the data. Too few sizes make at() throw.
        put(extra, sizes.at(i), 8);
        put(extra, entry.data.size(), 8);
        // Shared by the local and the central header from "version needed" on.
        std::string common;
        put(common, 45, 2);  // version needed: ZIP64
        put(common, 0, 2);   // flags
        put(common, 0, 2);   // stored
        put(common, 0, 4);   // time and date
        put(common, checksum(entry.data), 4);
        // All ones in both 32-bit size fields tell the reader to take the values from the ZIP64
        // extra field.
        put(common, 0xFFFFFFFFu, 4);
        put(common, 0xFFFFFFFFu, 4);
        put(common, entry.name.size(), 2);
        put(common, extra.size(), 2);

        // Taken before the local header is appended, since the central record must point to that
        // header's first byte.
        const std::size_t offset = out.size();
        put(out, 0x04034b50, 4);
        out += common + entry.name + extra + entry.data;

        put(central, 0x02014b50, 4);
        put(central, 45, 2);  // made by
        central += common;
        put(central, 0, 2);  // comment length
        put(central, 0, 2);  // disk
        put(central, 0, 2);  // internal attributes
        put(central, 0, 4);  // external attributes
        put(central, offset, 4);
        central += entry.name + extra;
    }
    const std::size_t central_offset = out.size();
    out += central;
    put(out, 0x06054b50, 4);
    put(out, 0, 4);  // disks
    put(out, entries.size(), 2);
    put(out, entries.size(), 2);
    put(out, central.size(), 4);
    put(out, central_offset, 4);
    put(out, 0, 2);  // comment length
    return out;
}

std::string patch(std::string bytes, const std::string& from, const std::string& to) {
    // A different length would shift everything behind it and invalidate the offsets and sizes
    // recorded in the archive.
    if (from.size() != to.size()) throw std::logic_error("patch must keep the length");
    bool found = false;
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, from.size(), to);
        found = true;
    }
    // A text that does not occur is an error, so a test cannot go on with an archive it believes
    // to be altered.
    if (!found) throw std::logic_error("patch: text not found");
    return bytes;
}

}  // namespace elmavor::testing
