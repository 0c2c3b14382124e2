/*
 * Feeds command lines to run_command() on an engine that was never started and inspects the JSON
 * replies. Bad input must come back as an ordinary reply with an error text, neither throwing nor
 * setting the quit flag.
 */
#include <gtest/gtest.h>

#include "commands.h"
#include "lan_support.h"

namespace elmavor::tool {
namespace {

using nlohmann::json;

TEST(ToolCommands, BadLinesGetAnErrorReplyAndTheToolGoesOn) {
    testing::Node node;  // never started: no socket
    // The command around this nesting is valid, so depth alone must cause the refusal.
    const std::string deep(200000, '[');
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"not JSON", "activate"},
        {"not an object", "[1]"},
        {"no command", R"({"tag": 1})"},
        {"unknown command", R"({"command": "fly"})"},
        {"field of the wrong kind", R"({"command": "send", "target": 5, "text": "x"})"},
        {"nested deeply",
         R"({"command": "identity", "tag": )" + deep + std::string(200000, ']') + "}"},
    };
    for (const auto& c : cases) {
        bool quit = false;
        const json reply = run_command(*node.engine, c.line, quit);
        EXPECT_EQ(reply["ok"], false) << c.what;
        EXPECT_TRUE(reply["error"].is_string()) << c.what;
        EXPECT_FALSE(quit) << c.what;
    }
    // A tag nested two levels is echoed unchanged, which shows that arrays in a tag are allowed.
    bool quit = false;
    const json reply = run_command(*node.engine, R"({"command": "identity", "tag": [[7]]})", quit);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["tag"], json::parse("[[7]]"));
    EXPECT_EQ(reply["result"]["id"], node->id());
}

}  // namespace
}  // namespace elmavor::tool
