// Two clients exchange 2 000 messages through the test server. Every message must arrive
// exactly once and in order in both conversations. Bounded to about a minute.

#include <gtest/gtest.h>

#include <set>

#include "online_support.h"

namespace elmavor::app::testing {
namespace {

constexpr int EACH = 1000;

std::string numbered(char who, int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%c-%04d", who, n);
    return text;
}

TEST(Soak, TwoThousandMessagesArriveOnceAndInOrderOnBothSides) {
    OnlineServer server;
    // Every reply that brings messages redraws the whole conversation; a poll every quarter
    // second keeps that from being all the UI thread does under the sanitizers.
    SessionTimes times = HarnessOptions::fast_times();
    times.poll = std::chrono::milliseconds(250);
    AppHarness ann(HarnessOptions().with_times(times));
    AppHarness bob(HarnessOptions().with_times(times));
    server.pin();  // both run on the latest application home
    ASSERT_TRUE(sign_in(ann, server, "ann"));
    ASSERT_TRUE(sign_in(bob, server, "bob"));
    for (auto* h : {&ann, &bob})
        (*h)->notifier().muted().set(true);
    ann->chat_window().show_conversation("bob");
    bob->chat_window().show_conversation("ann");

    int sent_ann = 0, sent_bob = 0;
    // One message at a time per client, as the composer allows; both clients at once.
    const auto feed = [](AppHarness& h, char who, int& sent) {
        if (h->shell().worker_busy() || sent == EACH) return;
        composer(*h)->setPlainText(QString::fromStdString(numbered(who, sent + 1)));
        h->chat_window().send();
        ++sent;
    };
    // The two only write to each other, so every record held belongs to that conversation;
    // which ones they are is checked once at the end.
    const auto complete = [](AppHarness& h) {
        return h->chat_window().messages().size() >= 2 * EACH;
    };
    ASSERT_TRUE(pump_all(
        {&ann, &bob},
        [&] {
            feed(ann, 'a', sent_ann);
            feed(bob, 'b', sent_bob);
            return !ann->shell().worker_busy() && !bob->shell().worker_busy() && sent_ann == EACH &&
                   sent_bob == EACH && complete(ann) && complete(bob);
        },
        90000))
        << "sent " << sent_ann << " + " << sent_bob << ", arrived "
        << ann->chat_window().messages().size() << " and " << bob->chat_window().messages().size();
    EXPECT_TRUE(ann.dialogs.of("error").empty());
    EXPECT_TRUE(bob.dialogs.of("error").empty());

    const auto at_ann = conversation_bodies(*ann, "bob");
    const auto at_bob = conversation_bodies(*bob, "ann");
    ASSERT_EQ(at_ann.size(), 2u * EACH);
    EXPECT_EQ(ann->chat_window().messages().size(), 2u * EACH);  // nothing twice under another id
    EXPECT_EQ(at_ann, at_bob);                                   // one order, the server's
    EXPECT_EQ(std::set<std::string>(at_ann.begin(), at_ann.end()).size(), at_ann.size());
    for (char who : {'a', 'b'}) {
        int next = 1;
        for (const auto& body : at_ann) {
            if (body[0] != who) continue;
            ASSERT_EQ(body, numbered(who, next)) << "out of order";
            ++next;
        }
        EXPECT_EQ(next, EACH + 1);
    }
    // The view shows them in that order too.
    ann->chat_window().render();
    const QString shown = conversation_text(*ann);
    qsizetype from = 0;
    for (const auto& body : at_ann) {
        from = shown.indexOf(QString::fromStdString(body), from);
        ASSERT_GE(from, 0) << body;
    }
}

}  // namespace
}  // namespace elmavor::app::testing
