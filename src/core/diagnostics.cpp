/*
 * Turns a caught exception into one line of text and appends it to a log file that is rotated by
 * renaming. record() goes to one process-wide Log, whose write() builds the line and hands it to
 * write_line(), where a mutex covers rotation and append together. Errors met while logging are
 * swallowed, so the entry is lost but the caller carries on.
 */
#include "elmavor/core/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <typeinfo>

#include "elmavor/core/errors.h"
#include "elmavor/core/local_time_detail.h"
#include "elmavor/core/paths.h"

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#endif

namespace elmavor::diagnostics {
namespace {

std::string timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm t = detail::local_tm(system_clock::to_time_t(now));
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d,%03d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(millis));
    return out;
}

Log& process_log() {
    // Set up on first use; never destroyed, so threads still running at exit may record.
    static Log* log = new Log(app_home() / "client-errors.log");
    return *log;
}

}  // namespace

std::string location_text(const SourcePlace& where) {
    std::string_view file = where.file;
    // Either separator may end the folder part: "src\core/a.cpp" gives "a.cpp".
    if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
        file = file.substr(slash + 1);
    }
    return std::string(file) + ":" + std::to_string(where.line) + ":" + where.function;
}

std::string type_name(const std::exception& error) {
    // std::exception is polymorphic, so typeid names the object's actual class, not the type of
    // the reference.
    const char* raw = typeid(error).name();
#if defined(__GNUC__) || defined(__clang__)
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) return demangled.get();
    return raw;
#else
    std::string_view name = raw;  // MSVC: "class elmavor::InvalidValue"
    for (std::string_view prefix : {"class ", "struct "}) {
        if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    }
    return std::string(name);
#endif
}

std::string format_line(std::string_view event, const std::exception& error, SourcePlace caught) {
    std::string locations = location_text(caught);
    // Only a Failure knows where it was raised. Its line reads "a.cpp:9:f > b.cpp:20:g", caught
    // place first; other exceptions show the caught place alone.
    if (const auto* failure = dynamic_cast<const Failure*>(&error)) {
        locations += " > " + location_text(failure->origin());
    }
    std::string line = timestamp();
    line += ' ';
    line += event;
    line += ' ';
    line += type_name(error);
    line += ' ';
    line += locations;
    line += '\n';
    return line;
}

void Log::write(std::string_view event, const std::exception& error, SourcePlace caught) noexcept {
    try {
        write_line(format_line(event, error, caught));
    } catch (...) {
    }
}

void Log::write_line(const std::string& line) noexcept {
    try {
        std::lock_guard lock(mutex_);
        std::error_code error;
        std::filesystem::create_directories(file_.parent_path(), error);
        const auto size = std::filesystem::file_size(file_, error);
        // With 262100 bytes in the file, a 44-byte line reaches the limit and rotates first, while
        // a 43-byte line is still appended. A missing file sets `error` and skips rotation, and an
        // empty one is never rotated, however long the line.
        if (!error && size > 0 && size + line.size() >= LOG_LIMIT) {
            auto with_suffix = [this](const char* suffix) {
                auto path = file_;
                path += suffix;
                return path;
            };
            // Oldest first, so that each name is free before the next file takes it. Every call
            // resets `error`, so a missing ".1" or ".2" does no harm and only the last rename
            // decides.
            std::filesystem::remove(with_suffix(".2"), error);
            std::filesystem::rename(with_suffix(".1"), with_suffix(".2"), error);
            std::filesystem::rename(file_, with_suffix(".1"), error);
            // A file that cannot be moved aside keeps its size: the line is dropped rather
            // than let the log grow without bound.
            if (error) return;
        }
        std::ofstream out(file_, std::ios::binary | std::ios::app);
        out << line;
    } catch (...) {
    }
}

void record(std::string_view event, const std::exception& error, SourcePlace caught) noexcept {
    try {
        process_log().write(event, error, caught);
    } catch (...) {
    }
}

void record(std::string_view event, std::exception_ptr error, SourcePlace caught) noexcept {
    try {
        // Rethrowing is how the object behind an exception_ptr is reached. A null pointer throws
        // nothing, so nothing is recorded.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        record(event, failure, caught);
    } catch (...) {
        // Something thrown that is not a std::exception has no type to name here, so the line
        // shows std::runtime_error instead.
        record(event, std::runtime_error("unknown"), caught);
    }
}

}  // namespace elmavor::diagnostics
