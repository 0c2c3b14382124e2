/*
 * Checks how a caught exception becomes one log line and how the log file is kept below its size
 * limit. A line names the event, the exception type and the source places, but leaves out the
 * exception's message, which may hold private text. Rotation is tested by filling the file to an
 * exact size and then writing lines of known length. Failures to write or rotate must stay silent,
 * since logging happens while another error is being handled.
 */
#include <gtest/gtest.h>

#include <regex>

#include "elmavor/core/diagnostics.h"
#include "elmavor/core/errors.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

namespace fs = std::filesystem;

// Throws from a function of its own, so that the throwing and the catching place show different
// function names in the line.
[[noreturn]] void raise_secret() {
    throw InvalidValue("password hunter2 in chat text");
}

TEST(Diagnostics, LineHoldsTimeEventTypeAndBothPlacesButNoText) {
    testing::TempDir dir;
    diagnostics::Log log(dir / "client-errors.log");
    try {
        raise_secret();
    } catch (const std::exception& error) {
        log.write("event:poll", error, SourcePlace::current());
    }
    const std::string line = testing::read_text(dir / "client-errors.log");
    // The catching place comes first, here TestBody, and the throwing place follows after " > ".
    // Matching the whole string also proves that nothing else was added.
    const std::regex layout(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} event:poll elmavor::InvalidValue )"
        R"(diagnostics_test\.cpp:\d+:TestBody)"
        R"( > diagnostics_test\.cpp:\d+:raise_secret\n)");
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
}

TEST(Diagnostics, ForeignFailureHasOnlyTheCatchingPlace) {
    const std::string line =
        diagnostics::format_line("shutdown", std::out_of_range("secret"), SourcePlace::current());
    // A standard exception carries no source place, so the line ends after the catching one. The
    // class [^ >]+ keeps a second place from slipping through the match.
    const std::regex layout(R"(.* shutdown std::out_of_range diagnostics_test\.cpp:\d+:[^ >]+\n)");
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
}

TEST(Diagnostics, RotatesBeforeTheLineThatWouldReachTheLimit) {
    testing::TempDir dir;
    const auto file = dir / "client-errors.log";
    auto suffixed = [&](const char* suffix) {
        auto path = file;
        // += appends to the file name without a separator, giving client-errors.log.1, where /
        // would name a file inside a folder.
        path += suffix;
        return path;
    };
    diagnostics::Log log(file);
    const std::string line(100, 'x');

    // The line is 100 bytes, so the file starts at LOG_LIMIT - 101 and ends at LOG_LIMIT - 1, the
    // largest size allowed.
    testing::write_text(file, std::string(diagnostics::LOG_LIMIT - line.size() - 1, 'a'));
    log.write_line(line);  // reaches limit - 1: appended
    EXPECT_EQ(fs::file_size(file), diagnostics::LOG_LIMIT - 1);
    EXPECT_FALSE(fs::exists(suffixed(".1")));

    log.write_line(line);  // would reach the limit: rotated first, starts the new file
    EXPECT_EQ(testing::read_text(file), line);
    EXPECT_EQ(fs::file_size(suffixed(".1")), diagnostics::LOG_LIMIT - 1);

    // Two old copies at most: .1 moves to .2, the old .2 is gone.
    testing::write_text(suffixed(".2"), "oldest");
    // LOG_LIMIT - 100 plus 100 is exactly LOG_LIMIT, which shows that reaching the limit already
    // rotates, not just passing it.
    testing::write_text(file, std::string(diagnostics::LOG_LIMIT - line.size(), 'b'));
    log.write_line(line);
    EXPECT_EQ(testing::read_text(file), line);
    EXPECT_EQ(testing::read_text(suffixed(".1")),
              std::string(diagnostics::LOG_LIMIT - line.size(), 'b'));
    // This is the file from the first rotation, recognised by its size; it has taken the place of
    // "oldest".
    EXPECT_EQ(fs::file_size(suffixed(".2")), diagnostics::LOG_LIMIT - 1);
    EXPECT_FALSE(fs::exists(suffixed(".3")));
}

TEST(Diagnostics, FullLogThatCannotBeRotatedTakesNoMoreLines) {
    testing::TempDir dir;
    const auto file = dir / "client-errors.log";
    // Non-empty folders in the places of both old copies: nothing can move.
    for (const char* suffix : {".1", ".2"}) {
        auto folder = file;
        folder += suffix;
        fs::create_directory(folder);
        testing::write_text(folder / "inside", "x");
    }
    // Ten bytes are free and the line needs twenty, so a rotation is due. When it fails, the line
    // is dropped rather than letting the file grow past the limit.
    const std::string full(diagnostics::LOG_LIMIT - 10, 'a');
    testing::write_text(file, full);
    diagnostics::Log log(file);
    log.write_line(std::string(20, 'x'));
    EXPECT_EQ(testing::read_text(file), full);
}

TEST(Diagnostics, NeverFailsWhenTheFileCannotBeWritten) {
    testing::TempDir dir;
    fs::create_directory(dir / "client-errors.log");  // a folder where the file should be
    diagnostics::Log log(dir / "client-errors.log");
    EXPECT_NO_THROW(log.write("event:status", std::runtime_error("x"), SourcePlace::current()));
}

TEST(Diagnostics, ProcessLogLivesInTheApplicationHome) {
    testing::TempDir dir;
    // record() takes no path, so APPDATA is pointed at the temporary folder to steer where the log
    // goes.
    testing::ScopedEnv appdata("APPDATA", dir.path().string());
    diagnostics::record("voice-state", std::runtime_error("x"));
    EXPECT_TRUE(fs::exists(dir / "Elmavor" / "client-errors.log"));
}

}  // namespace
}  // namespace elmavor
