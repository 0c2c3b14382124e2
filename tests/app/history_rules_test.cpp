// The history viewer's texts and its reading of a page, apart from the window.

#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/local_time.h"
#include "history_window.h"

namespace elmavor::app {
namespace {

using nlohmann::json;

TEST(HistoryTexts, DurationsInHoursMinutesAndSeconds) {
    // 3725 seconds are one hour, two minutes and five seconds. Hours are not wrapped into days and
    // may grow past two digits, as 360000 / 3600 = 100 shows, and a negative duration counts as
    // zero.
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},     {59, "00:00:59"},      {60, "00:01:00"}, {3725, "01:02:05"},
        {86399, "23:59:59"}, {360000, "100:00:00"}, {-5, "00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

TEST(HistoryTexts, CallEntriesNameTheOtherPartyAndShowMissingTimesAsDashes) {
    const double created = 1741356309.0;
    // For an incoming call the other party is the caller, so Bob is named although both parties
    // are given. The empty reason makes the last line show the state, "ringing".
    const json missed{{"direction", "incoming"},
                      {"caller", "bob"},
                      {"callee", "ann"},
                      {"caller_name", "Bob Stone"},
                      {"callee_name", "Ann Lee"},
                      {"created", created},
                      {"accepted", nullptr},
                      {"ended", nullptr},
                      {"duration", 0},
                      {"reason", ""},
                      {"state", "ringing"}};
    EXPECT_EQ(call_entry(missed),
              "Incoming · Bob Stone (@bob)\nStarted: " + format_local_time(created) +
                  "\nAnswered: — · Ended: —\nringing · Duration 00:00:00");

    // Turning the direction round picks the callee instead, and a reason that is not empty takes
    // the place of the state. The duration is cut, not rounded: 3725.9 gives 01:02:05, not
    // 01:02:06.
    json answered = missed;
    answered["direction"] = "outgoing";
    answered["accepted"] = created + 5;
    answered["ended"] = created + 3730.5;
    answered["duration"] = 3725.9;  // whole seconds only
    answered["reason"] = "Ended by Ann Lee";
    EXPECT_EQ(call_entry(answered),
              "Outgoing · Ann Lee (@ann)\nStarted: " + format_local_time(created) +
                  "\nAnswered: " + format_local_time(created + 5) + " · Ended: " +
                  format_local_time(created + 3730.5) + "\nEnded by Ann Lee · Duration 01:02:05");

    // A null reason falls back to the state; absent keys leave their place empty.
    // The first letter upper, the rest lower.
    json sparse{{"direction", "iNCOMING"}, {"reason", nullptr}, {"state", "ended"}};
    // With neither name nor user name only the fixed marks remain, hence the two spaces before
    // "(@)". Absent times become dashes like null ones, and an absent duration counts as zero.
    EXPECT_EQ(call_entry(sparse),
              "Incoming ·  (@)\nStarted: —\nAnswered: — · Ended: —\nended · Duration 00:00:00");
}

TEST(HistoryTexts, MessageEntries) {
    const json message{{"sender_name", "Bob Stone"},
                       {"recipient_name", "Team"},
                       {"created", 1741356309.25},
                       {"body", "line one\nline two"}};
    EXPECT_EQ(message_entry(message),
              "Bob Stone → Team · " + format_local_time(1741356309.25) + "\nline one\nline two");
    // Missing names leave the arrow with its spaces standing, and a null time becomes a dash.
    EXPECT_EQ(message_entry(json{{"body", "x"}, {"created", nullptr}}), " →  · —\nx");
}

TEST(HistoryPages, TheCursorGoesBackAsItCameAndOnlyTrueMeansMore) {
    const json entry{
        {"sender_name", "a"}, {"recipient_name", "b"}, {"created", 1.0}, {"body", "hi"}};
    // Two objects in braces make a JSON array here, not a key and its value. The numeric cursor 17
    // comes back as the text "17".
    auto page = history_page(
        json{{"items", {entry, entry}}, {"next_before", 17}, {"has_more", true}}, "messages");
    EXPECT_EQ(page.next_before, "17");
    EXPECT_TRUE(page.has_more);
    EXPECT_FALSE(page.empty);
    // The blank line follows the last entry too, so the text of an older page can be appended
    // directly.
    EXPECT_EQ(page.text, message_entry(entry) + "\n\n" + message_entry(entry) + "\n\n");

    // A text cursor is kept unchanged, and the string "yes" does not count as true. A page without
    // entries is valid: it sets empty and leaves the text blank.
    page = history_page(json{{"items", json::array()}, {"next_before", "abc"}, {"has_more", "yes"}},
                        "calls");
    EXPECT_EQ(page.next_before, "abc");
    EXPECT_FALSE(page.has_more);
    EXPECT_TRUE(page.empty);
    EXPECT_EQ(page.text, "");
}

TEST(HistoryPages, RepliesWithoutEntriesOrCursorAreRefused) {
    // In order: a reply that is no object, no items, items that are no array, no cursor, a null
    // cursor, a boolean cursor, and an entry that is no object. Each must raise InvalidValue
    // itself; an error of another type, such as one from the JSON library, fails the test.
    const json bad[] = {
        json::array(),
        json{{"next_before", 1}},
        json{{"items", json::object()}, {"next_before", 1}},
        json{{"items", json::array()}},
        json{{"items", json::array()}, {"next_before", nullptr}},
        json{{"items", json::array()}, {"next_before", true}},
        json{{"items", {1}}, {"next_before", 1}},
    };
    for (const auto& reply : bad)
        EXPECT_THROW(history_page(reply, "calls"), InvalidValue) << reply.dump();
}

}  // namespace
}  // namespace elmavor::app
