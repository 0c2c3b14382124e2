#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/onboarding/session.h"
#include "temp_dir.h"

namespace elmavor::onboarding {
namespace {

namespace fs = std::filesystem;

// A reversible stand-in for DPAPI that, like DPAPI, refuses what it did not protect.
std::string scramble(std::string_view raw, bool decrypt) {
    const std::string mark = "protected:";
    std::string text(raw);
    if (decrypt) {
        if (!text.starts_with(mark)) throw Failure("The data is invalid.");
        text.erase(0, mark.size());
    }
    for (char& c : text)
        c = static_cast<char>(c ^ 0x5a);
    return decrypt ? text : mark + text;
}

class Session : public ::testing::Test {
protected:
    testing::TempDir appdata;
    testing::ScopedEnv env{"APPDATA", appdata.path().string()};
    fs::path file = appdata / "Elmavor" / "session.dpapi";
    RememberedSession record{"https://10.0.0.5:24444", "jos\u00e9", "tok-123",
                             std::string(64, 'f')};
};

#ifndef _WIN32
TEST_F(Session, OtherSystemsCannotRemember) {
    try {
        protect("secret");
        FAIL() << "protect worked without DPAPI";
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), "Remember me requires Windows DPAPI");
    }
    EXPECT_THROW(protect("secret", true), InvalidValue);
    EXPECT_THROW(save_session(record), InvalidValue);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(!fs::exists(file.parent_path()) || fs::is_empty(file.parent_path()));
    EXPECT_FALSE(load_session());  // nothing remembered is no failure
}
#endif

TEST_F(Session, RoundTripWritesOnlyTheProtectedRecord) {
    save_session(record, scramble);
    const std::string stored = testing::read_text(file);
    EXPECT_EQ(scramble(stored, true),
              R"({"server": "https://10.0.0.5:24444", "username": "jos\u00e9", "token": )"
              R"("tok-123", "fingerprint": ")" +
                  std::string(64, 'f') + "\"}");
    const auto loaded = load_session(scramble);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->server, record.server);
    EXPECT_EQ(loaded->username, record.username);
    EXPECT_EQ(loaded->token, record.token);
    EXPECT_EQ(loaded->fingerprint, record.fingerprint);

    forget_session();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_NO_THROW(forget_session());
    EXPECT_FALSE(load_session(scramble));
}

TEST_F(Session, DamagedRecordsFail) {
    save_session(record, scramble);
    const auto protect_text = [](const std::string& text) { return scramble(text, false); };
    for (const std::string& content :
         {std::string("not protected by us"), protect_text("{cut"), protect_text("[1]"),
          protect_text(R"({"server": "s", "username": "u", "token": "t"})"),
          protect_text(R"({"server": "s", "username": "u", "token": 5, "fingerprint": "f"})")}) {
        testing::write_text(file, content);
        EXPECT_THROW(load_session(scramble), Failure) << content;
    }
}

TEST_F(Session, FailedProtectionKeepsTheEarlierRecord) {
    save_session(record, scramble);
    const std::string before = testing::read_text(file);
    const auto refuse = [](std::string_view, bool) -> std::string {
        throw Failure("Access is denied.");
    };
    EXPECT_THROW(save_session({"https://other:1", "u", "t", "f"}, refuse), Failure);
    EXPECT_EQ(testing::read_text(file), before);
}

}  // namespace
}  // namespace elmavor::onboarding
