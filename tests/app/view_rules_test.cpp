/*
 * Checks the functions that turn JSON records into the texts and rows the messenger shows, and
 * also the message map and the single-instance mutex name. The tests feed in literal records and
 * compare whole strings, so a changed dash, separator or rounding rule fails here. The people list
 * and the headings are tested against the same persons() records, which lets both be compared with
 * one known set of names, groups and online states. No widget is created and no server is
 * contacted.
 */
#include <gtest/gtest.h>

#include "elmavor/core/local_time.h"
#include "instance.h"
#include "message_map.h"
#include "view_rules.h"

namespace elmavor::app {
namespace {

using nlohmann::json;

// The size is divided by 1024 and an exact tie at one decimal goes to the even digit: 256 / 1024 =
// 0.25 gives 0.2, while 768 / 1024 = 0.75 gives 0.8. 2147483648 is one more than a signed 32-bit
// integer holds, so the size must be read as a wider type.
TEST(OfferEntries, SizesRoundToOneDecimalWithTiesToEven) {
    const struct {
        // Kept as json rather than a number, so that the string "12" can stand among the cases.
        json size;
        const char* kib;
    } cases[] = {
        {0, "0.0"},
        {256, "0.2"},  // 0.25 → 0.2
        {768, "0.8"},  // 0.75 → 0.8
        {1536, "1.5"},
        {1024, "1.0"},
        {1048576, "1024.0"},
        {12595, "12.3"},
        {51, "0.0"},
        {52, "0.1"},  // 0.0498 and 0.0508
        {2147483648, "2097152.0"},
        {"12", "0.0"},  // not a number: nothing to show
    };
    for (const auto& c : cases)
        EXPECT_EQ(kib_text(c.size), c.kib) << c.size.dump();
}

TEST(OfferEntries, LabelSizeAndState) {
    const json file{{"filename", "report.pdf"}, {"size", 1536}, {"state", "pending"}};
    EXPECT_EQ(offer_entry(file), "report.pdf — 1.5 KiB [pending]");
    // The filename ending ".elmavor-folder" selects the folder wording and is cut from the shown
    // name. The size of 99 must not appear in the label.
    const json folder{{"filename", "Photos.elmavor-folder"}, {"size", 99}, {"state", "pending"}};
    EXPECT_EQ(offer_entry(folder), "Folder: Photos — direct folder [pending]");
    EXPECT_EQ(body_text(folder), "Folder offered: Photos");
    // A record with a plain body comes back unchanged, tags included; nothing is escaped or
    // stripped at this stage.
    EXPECT_EQ(body_text(json{{"body", "<b>hi</b>"}}), "<b>hi</b>");
}

TEST(Headers, SenderNameElseSenderAndLocalTime) {
    const double when = 1741356309.0;
    // The expected time goes through format_local_time too, so the test holds in whatever time
    // zone it runs.
    const QString time = QString::fromStdString(format_local_time(when));
    EXPECT_EQ(header_line({{"sender", "ann"}, {"sender_name", "Ann B"}, {"created", when}}),
              "Ann B · " + time);
    EXPECT_EQ(header_line({{"sender", "ann"}, {"created", when}}), "ann · " + time);
    // An empty sender_name counts like a missing one and falls back to sender.
    EXPECT_EQ(header_line({{"sender", "ann"}, {"sender_name", ""}, {"created", when}}),
              "ann · " + time);
}

TEST(Notifications, LanTextKindNameAndFirst80Characters) {
    // The 79 x's and é make exactly 80 characters but 81 bytes in UTF-8. Cutting by bytes would
    // split the é, and z is the first character that must go.
    const std::string long_body = std::string(79, 'x') + "éz tail";  // é is one character
    EXPECT_EQ(
        lan_notification({{"sender_name", "Desk"}, {"body", long_body}, {"file_id", nullptr}}),
        QString("Message: Desk — ") + QString(79, 'x') + "é");
    // A file_id that is not null selects "File received"; the null one above gave "Message". With
    // no sender_name the text names "LAN device" instead.
    EXPECT_EQ(lan_notification({{"body", "File offered: a.txt"}, {"file_id", "f1"}}),
              "File received: LAN device — File offered: a.txt");
}

TEST(Progress, WholePercentRoundedHalfToEven) {
    EXPECT_EQ(progress_percent(1, 8), 12);  // 12.5 → 12
    EXPECT_EQ(progress_percent(3, 8), 38);  // 37.5 → 38
    EXPECT_EQ(progress_percent(1, 3), 33);
    EXPECT_EQ(progress_percent(2147483648, 2147483648), 100);
    // 5 of 0 is worked out as 5 * 100 / 1 = 500, which avoids a division by zero and shows that
    // the result is not capped at 100.
    EXPECT_EQ(progress_percent(5, 0), 500);  // a total below 1 counts as 1
}

// The order matters, since tests index the resulting rows. "me" is the own user in these tests,
// bob and MALIK have no display name so their name stands in, and MALIK has "ali" inside it for
// the search test.
std::vector<json> persons() {
    return {
        {{"name", "me"}, {"display", "Myself"}, {"online", true}},
        {{"name", "alice"},
         {"display", "Alice Liddell"},
         {"online", true},
         {"groups", json::array({{{"id", "1"}, {"name", "A"}}, {{"id", "2"}, {"name", "B"}}})}},
        {{"name", "bob"},
         {"online", false},
         {"groups", json::array({{{"id", "1"}, {"name", "A"}}})}},
        {{"name", "MALIK"}, {"online", false}},
    };
}

// Reduces rows to their shown names in row order, so one comparison covers both which rows appear
// and where.
QStringList names(const std::vector<PeopleRow>& rows) {
    QStringList out;
    for (const auto& row : rows)
        out << row.name;
    return out;
}

TEST(PeopleRows, LanRoomFirstOwnRowLeftOutAndLanGroupText) {
    const auto users = persons();
    // The values are the persons, the groups, the LAN switch, the own name, the search text and
    // the position in the group filter. Four persons less "me" plus the common room give the four
    // rows.
    const auto rows = people_rows({users, {}, true, "me", "", 0});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (PeopleRow{"*", "LAN common room", "LAN", "Room", "room"}));
    EXPECT_EQ(rows[1], (PeopleRow{"alice", "Alice Liddell", "A, B", "Online", "online"}));
    EXPECT_EQ(rows[3], (PeopleRow{"MALIK", "MALIK", "LAN", "Offline", "offline"}));
}

TEST(PeopleRows, SearchFiltersPersonsInAnyCaseButNeverRooms) {
    const auto users = persons();
    const std::vector<json> groups{{{"id", "1"}, {"name", "A"}}, {{"id", "2"}, {"name", "B"}}};
    // The search text is trimmed and compared without case, so "  ALI " finds Alice and MALIK but
    // not bob. Both rooms stay although neither name contains it.
    EXPECT_EQ(names(people_rows({users, groups, false, "me", "  ALI ", 0})),
              (QStringList{"# A", "# B", "Alice Liddell", "MALIK"}));
    EXPECT_EQ(names(people_rows({users, {}, true, "me", "zzz", 0})),
              QStringList{"LAN common room"});
}

TEST(PeopleRows, GroupFilterKeepsItsRoomAndItsMembers) {
    const auto users = persons();
    const std::vector<json> groups{{{"id", "1"}, {"name", "A"}}, {{"id", "2"}, {"name", "B"}}};
    // Position 0 stands for all groups, so 2 picks the second one, B. Alice belongs to it; bob is
    // in A alone and MALIK in no group, so both drop out.
    const auto on_b = people_rows({users, groups, false, "me", "", 2});
    EXPECT_EQ(names(on_b), (QStringList{"# B", "Alice Liddell"}));
    EXPECT_EQ(on_b[0].key, "group:2");
    // Persons without shared groups show "—" online.
    EXPECT_EQ(people_rows({users, groups, false, "me", "", 0}).back().group, "—");
    // A position past the groups means no chosen group.
    EXPECT_EQ(people_rows({users, groups, false, "me", "", 3}).size(), 5u);
    // The leading "All my groups" entry is what shifts each group's filter position to one more
    // than its index in the list.
    EXPECT_EQ(group_filter_entries(groups), (QStringList{"All my groups", "A", "B"}));
}

TEST(Headings, EveryKindOfTarget) {
    const auto users = persons();
    // A server may number its groups; the row and the heading must agree on the key.
    const std::vector<json> groups{{{"id", "7"}, {"name", "Ops"}}, {{"id", 9}, {"name", "Lab"}}};
    // An empty target asks the user to select, an unknown group is headed "# Group", and an
    // unknown person is shown by the raw name as offline. The lan flag removes the ending about
    // queuing on the server.
    const struct {
        Target target;
        bool lan;
        const char* heading;
    } cases[] = {
        {std::nullopt, false, "Select a user or group"},
        {"*", true, "LAN common room"},
        {"group:7", false, "# Ops"},
        {"group:8", false, "# Group"},
        {"group:9", false, "# Lab"},
        {"alice", false, "Alice Liddell · Online"},
        {"bob", false, "bob · Offline — queued on server"},
        {"bob", true, "bob · Offline"},
        {"gone", false, "gone · Offline — queued on server"},
        {"gone", true, "gone · Offline"},
    };
    // An empty target has no value to print, so a failure message shows "(none)" for it.
    for (const auto& c : cases)
        EXPECT_EQ(heading_text(c.target, users, groups, c.lan), c.heading)
            << c.target.value_or("(none)");
}

TEST(Messages, ReplacingARecordKeepsItsPlace) {
    MessageMap map;
    for (const char* id : {"a", "b", "c"})
        map.store(std::make_shared<json>(json{{"id", id}}));
    // The same id again must swap the record where it stands. Removing and appending would give a,
    // c, b and move an old message to the end when its delivery state changes.
    map.store(std::make_shared<json>(json{{"id", "b"}, {"delivery", "delivered"}}));
    std::vector<std::string> order;
    for (const auto& record : map)
        order.push_back((*record)["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ((*map.find("b"))["delivery"], "delivered");
    // Online ids are numbers; 5 and "5" stay apart.
    map.store(std::make_shared<json>(json{{"id", 5}}));
    // Three ids and the number 5 make four; the second record for "b" added none.
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.find("5"), nullptr);
}

TEST(SingleInstance, MutexNameFollowsTheHomeWithoutRegardToCase) {
    const std::string name = instance_mutex_name("/Users/Ann/AppData/Roaming/Elmavor");
    EXPECT_EQ(name, "Local\\Elmavor-069e9f064d306f7fe0b9");
    EXPECT_EQ(name, instance_mutex_name("/users/ann/appdata/roaming/elmavor"));
    EXPECT_NE(name, instance_mutex_name("/Users/Bob/AppData/Roaming/Elmavor"));
}

}  // namespace
}  // namespace elmavor::app
