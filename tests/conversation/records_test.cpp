/*
 * Exercises the predicates that sort JSON message records: which conversation a record falls into,
 * whether it is a file part or a folder offer, and whether it was sent by or offered to a given
 * user. The records are literals built inside each test, so the tests share no state. Absent and
 * null fields appear on purpose, because a record need not carry all of them.
 */
#include <gtest/gtest.h>

#include "elmavor/conversation/records.h"

namespace elmavor::conversation {
namespace {

using nlohmann::json;

TEST(Belongs, RoomsAndGroupsByRecipientDirectByPair) {
    const std::string me = "alice";
    const json room = {{"sender", "bob"}, {"recipient", "*"}};
    const json group = {{"sender", "bob"}, {"recipient", "group:7"}};
    const json to_me = {{"sender", "bob"}, {"recipient", "alice"}};
    const json from_me = {{"sender", "alice"}, {"recipient", "bob"}};
    const json other = {{"sender", "bob"}, {"recipient", "carol"}};
    // A note to oneself has the same name on both sides, so it belongs to the direct target
    // "alice" and to no other.
    const json self_note = {{"sender", "alice"}, {"recipient", "alice"}};

    struct Case {
        // A reference avoids copying the records. The json::object() temporary in the table stays
        // alive as long as the array, because brace initialisation extends its lifetime.
        const json& record;
        Target target;
        bool expected;
    };
    // The recipient alone decides for "*" and groups: bob's room message is not part of the direct
    // chat with bob. A direct target needs both ends to match, in either direction, and no target
    // matches nothing.
    const Case cases[] = {
        {room, "*", true},         {room, "bob", false},           {room, std::nullopt, false},
        {group, "group:7", true},  {group, "group:8", false},      {group, "bob", false},
        {to_me, "bob", true},      {from_me, "bob", true},         {to_me, "*", false},
        {other, "bob", false},     {other, "carol", false},        {self_note, "alice", true},
        {self_note, "bob", false}, {json::object(), "bob", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(belongs(c.record, c.target, me), c.expected)
            << c.record.dump() << " target " << c.target.value_or("(none)");
    }
}

TEST(Records, PartFolderOwnAndIncoming) {
    const json part = {{"filename", ".elmavor-part-3f.bin"}, {"file_id", "x"}, {"recipient", "me"}};
    const json folder = {
        {"filename", "Photos.elmavor-folder"}, {"file_id", "y"}, {"recipient", "me"}};
    const json chat = {
        {"sender", "me"}, {"recipient", "you"}, {"file_id", nullptr}, {"filename", nullptr}};
    EXPECT_TRUE(part_message(part));
    EXPECT_FALSE(part_message(folder));
    EXPECT_FALSE(part_message(chat));  // null name counts as empty
    EXPECT_TRUE(folder_offer_record(folder));
    EXPECT_FALSE(folder_offer_record(part));
    EXPECT_TRUE(own_record(chat, "me"));
    EXPECT_FALSE(own_record(chat, "you"));
    EXPECT_TRUE(incoming_offer(folder, "me"));
    EXPECT_FALSE(incoming_offer(folder, "you"));
    // An empty or null file_id means there is no file to offer, even when the recipient matches.
    EXPECT_FALSE(incoming_offer({{"file_id", ""}, {"recipient", "me"}}, "me"));
    EXPECT_FALSE(incoming_offer({{"file_id", nullptr}, {"recipient", "me"}}, "me"));
}

}  // namespace
}  // namespace elmavor::conversation
