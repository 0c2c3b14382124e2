#pragma once
// The diagnostics log "client-errors.log": one line per recorded failure holding the time,
// the event name, the failure's type and where it was caught and raised. The failure's
// text never goes in, so chat text, tokens and passwords cannot reach the file.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include "elmavor/core/source_place.h"

namespace elmavor::diagnostics {

constexpr std::uintmax_t LOG_LIMIT = 262144;

// Records into "client-errors.log" of the application home. Any thread; never fails.
void record(std::string_view event, const std::exception& error,
            SourcePlace caught = SourcePlace::current()) noexcept;
void record(std::string_view event, std::exception_ptr error,
            SourcePlace caught = SourcePlace::current()) noexcept;

// One log file with its two old copies (".1", ".2"), rotated before a line would bring the
// file to LOG_LIMIT bytes.
class Log {
public:
    explicit Log(std::filesystem::path file) : file_(std::move(file)) {}

    void write(std::string_view event, const std::exception& error, SourcePlace caught) noexcept;
    void write_line(const std::string& line) noexcept;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::mutex mutex_;
};

// "{timestamp} {event} {type} {locations}\n" for the current local time.
std::string format_line(std::string_view event, const std::exception& error, SourcePlace caught);

// "file:line:function", the file without its folders.
std::string location_text(const SourcePlace& where);

// The failure's type name as written in the source ("elmavor::InvalidValue").
std::string type_name(const std::exception& error);

}  // namespace elmavor::diagnostics
