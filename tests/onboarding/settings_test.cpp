#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/onboarding/settings.h"
#include "temp_dir.h"

namespace elmavor::onboarding {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::write_text;

class Settings : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(file.parent_path()); }

    testing::TempDir appdata;
    testing::ScopedEnv env{"APPDATA", appdata.path().string()};
    std::filesystem::path file = appdata / "Elmavor" / "settings.json";
};

TEST_F(Settings, DamagedFilesReadAsEmptyAndTheNextSaveStartsFresh) {
    EXPECT_EQ(settings(), json::object());  // missing
    for (const char* damaged : {"[1, 2]", "{\"server\": \"https://a:1\", \"user", "", "null",
                                "\"text\"", "{\"a\": 1} trailing"}) {
        write_text(file, damaged);
        EXPECT_EQ(settings(), json::object()) << damaged;
    }
    json fresh = settings();
    fresh["username"] = "alice";
    save_settings(fresh);
    EXPECT_EQ(read_text(file), R"({"username": "alice"})");
}

TEST_F(Settings, WritesPlainAsciiAndKeepsOtherKeys) {
    write_text(file, R"({"server": "https://10.0.0.5:24444", "future": {"x": [1, 2.5, null]}})");
    json value = settings();
    value["username"] = "jos\u00e9";
    value["remember"] = true;
    save_settings(value);

    const std::string text = read_text(file);
    EXPECT_EQ(text, R"({"future": {"x": [1, 2.5, null]}, "remember": true, "server": )"
                    R"("https://10.0.0.5:24444", "username": "jos\u00e9"})");
    for (char c : text)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_EQ(settings(), value);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(Settings, FailedSaveLeavesThePreviousFile) {
    save_settings({{"server", "https://a:1"}});
    // A folder where the temporary file must go makes the write fail.
    std::filesystem::create_directory(file.string() + ".tmp");
    EXPECT_THROW(save_settings({{"server", "https://b:2"}}), InvalidValue);
    EXPECT_EQ(settings(), (json{{"server", "https://a:1"}}));
    EXPECT_THROW(save_settings(json::array()), InvalidValue);
}

}  // namespace
}  // namespace elmavor::onboarding
