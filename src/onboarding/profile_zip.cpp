#include "elmavor/onboarding/profile_zip.h"

#include "elmavor/core/errors.h"
#include "elmavor/core/json_nesting.h"
#include "elmavor/transfers/zip_handles.h"

namespace elmavor::profile_zip {
namespace {

constexpr const char* DAMAGED = "Invalid profile ZIP";
constexpr const char* ONE_ENTRY = "ZIP must contain one Elmavor-Connect.elmavor profile";
constexpr std::string_view KEY_MARK = "PRIVATE KEY";

using transfers::ZipArchive;
using transfers::ZipEntry;
using transfers::ZipSource;

// The one entry's content, read after its name, size and flags have been checked.
std::string unpack(std::string_view raw) {
    zip_error_t error;
    zip_error_init(&error);
    ZipSource source(zip_source_buffer_create(raw.data(), raw.size(), 0, &error));
    if (!source) throw InvalidValue(DAMAGED);
    ZipArchive archive(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!archive) throw InvalidValue(DAMAGED);
    source.release();  // the archive owns it now

    if (zip_get_num_entries(archive.get(), 0) != 1) throw InvalidValue(ONE_ENTRY);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), 0, ZIP_FL_ENC_RAW, &stat) != 0) throw InvalidValue(DAMAGED);
    const zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_ENCRYPTION_METHOD;
    if ((stat.valid & needed) != needed || std::string_view(stat.name) != NAME ||
        stat.size > MAX_PROFILE || stat.encryption_method != ZIP_EM_NONE) {
        throw InvalidValue(ONE_ENTRY);
    }

    ZipEntry file(zip_fopen_index(archive.get(), 0, 0));
    if (!file) throw InvalidValue(DAMAGED);
    std::string content(static_cast<std::size_t>(stat.size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const zip_int64_t n = zip_fread(file.get(), content.data() + done, content.size() - done);
        if (n <= 0) throw InvalidValue(DAMAGED);  // short entry or a checksum failure
        done += static_cast<std::size_t>(n);
    }
    // Reading on to the end is what runs the checksum test; more bytes than declared
    // means the entry lies about its size.
    char extra = 0;
    if (zip_fread(file.get(), &extra, 1) != 0) throw InvalidValue(DAMAGED);
    return content;
}

}  // namespace

std::string encode(const nlohmann::ordered_json& profile) {
    const InvalidValue refused("Invalid public profile");
    std::string text;
    try {
        text = profile.dump(2, ' ', false);
    } catch (const nlohmann::json::exception&) {
        throw refused;  // not valid UTF-8
    }
    if (text.size() > MAX_PROFILE || text.find(KEY_MARK) != std::string::npos) throw refused;

    zip_error_t error;
    zip_error_init(&error);
    ZipSource output(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!output) throw Failure("Cannot build the profile ZIP");
    zip_source_keep(output.get());  // kept past zip_close to read the archive back
    ZipArchive archive(zip_open_from_source(output.get(), ZIP_TRUNCATE, &error));
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(output.get());  // the reference zip_open did not take
        throw Failure("Cannot build the profile ZIP");
    }
    zip_source_t* entry = zip_source_buffer(archive.get(), text.data(), text.size(), 0);
    const zip_int64_t index =
        entry ? zip_file_add(archive.get(), std::string(NAME).c_str(), entry, ZIP_FL_ENC_UTF_8)
              : -1;
    if (index < 0) {
        if (entry) zip_source_free(entry);
        throw Failure("Cannot build the profile ZIP");
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 9) != 0 ||
        zip_close(archive.get()) != 0) {
        throw Failure(std::string("Cannot build the profile ZIP: ") + zip_strerror(archive.get()));
    }
    archive.release();  // closed

    zip_source_t* bytes = output.get();
    if (zip_source_open(bytes) != 0) throw Failure("Cannot build the profile ZIP");
    std::string out;
    char buffer[8192];
    for (zip_int64_t n; (n = zip_source_read(bytes, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    zip_source_close(bytes);
    return out;
}

nlohmann::json decode(std::string_view raw) {
    if (raw.size() > MAX_PROFILE) throw InvalidValue("Profile is too large");
    std::string content = raw.starts_with("PK") ? unpack(raw) : std::string(raw);
    const InvalidValue key_refused("Private keys are not connection profiles");
    if (content.find(KEY_MARK) != std::string::npos) throw key_refused;
    std::string_view text = content;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Tens of thousands of levels fit in a profile file, and the checks below (and whoever
    // copies or writes the value later) recurse once per level.
    nlohmann::json value = parse_with_nesting_limit(text, 32, "Profile is nested too deeply");
    // Escapes such as "PRIVATE\u0020KEY" hide the mark from the byte test above.
    if (value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).find(KEY_MARK) !=
        std::string::npos) {
        throw key_refused;
    }
    return value;
}

}  // namespace elmavor::profile_zip
