/*
 * Drives Store by direct calls on a temporary folder, and ends with the transaction queue of
 * Database. The fixture gives the store a clock that moves only when a test adds seconds, so time
 * limits are reached without waiting. Tests create accounts, act as them through the Account
 * values the fixture returns, and check the outcome through polls, history, downloads and call
 * state. Refusals are compared by status. The clock is also the point where a second request can
 * be slipped into the middle of a first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "elmavor/core/errors.h"
#include "elmavor/core/uuid.h"
#include "elmavor/testserver/store.h"
#include "failures.h"
#include "temp_dir.h"

namespace elmavor::testserver {
namespace {

using elmavor::testing::failure_message;
using elmavor::testing::TempDir;

constexpr const char* PASSWORD = "correct horse battery";

// Gives the status of the refusal `action` ends in, or 0 when it goes through. An exception of
// another type is not caught here, so it fails the test instead of passing for a refusal.
int refusal_status(const std::function<void()>& action) {
    try {
        action();
    } catch (const Refusal& refusal) {
        return refusal.status();
    }
    return 0;
}

class StoreTest : public ::testing::Test {
protected:
    // Declared before the store: members are built in this order and destroyed in reverse, so the
    // folder is there before the store opens it and goes only after the store has closed.
    TempDir home;
    // In seconds.
    double clock = 1000.0;
    // Runs once, at the next reading of the clock: another request that arrives meanwhile.
    std::function<void()> meanwhile;
    // The clock function reads `clock` and `meanwhile` through `this`; both are declared above the
    // store, so they are already initialised should its constructor ask for the time.
    Store store{home.path(), [this] {
                    // The hook is emptied before it runs. The request inside it reads this same
                    // clock, and would otherwise start the hook again without end.
                    if (const auto other = std::exchange(meanwhile, nullptr)) other();
                    return clock;
                }};

    // Only alice gets a first name, so tests can tell a display name ("Alice") from the fallback
    // to the account name ("bob"). The returned Account is put together here, not read back, so a
    // later set_status does not show in it.
    Account make(const std::string& name, const std::string& status = "approved") {
        NewAccount account;
        account.name = name;
        account.first_name = name == "alice" ? "Alice" : "";
        account.status = status;
        store.create_account(account, PASSWORD);
        return Account{name, status, account.first_name, "", "user"};
    }
    // A fresh nonce each time makes every call a new message; a repeated nonce would count as a
    // retry and be stored once.
    std::int64_t say(const Account& from, const std::string& to, const std::string& body) {
        return store.post_message(from, {{"to", to}, {"body", body}, {"nonce", uuid4()}})["id"];
    }
    // Asks for one page only, so it gives all ids only while there are no more than 200.
    std::vector<std::int64_t> seen(const Account& user, std::int64_t after = 0) {
        const auto reply = store.poll(user, after);
        std::vector<std::int64_t> ids;
        for (const auto& message : reply["messages"])
            ids.push_back(message["id"]);
        return ids;
    }
};

TEST_F(StoreTest, SignInWantsTheRightPasswordAndAnApprovedAccount) {
    make("alice");
    make("petra", "pending");
    // Spaces around the name and its capitals do not matter: "  Alice " signs in as "alice".
    const auto reply = store.sign_in("  Alice ", PASSWORD, false);
    EXPECT_EQ(reply["username"], "alice");
    EXPECT_EQ(reply["display_name"], "Alice");
    EXPECT_EQ(reply["role"], "user");
    EXPECT_EQ(store.account_for(reply["token"])->name, "alice");

    EXPECT_EQ(refusal_status([&] { store.sign_in("alice", "wrong password!", false); }), 401);
    // An unknown name gets the same 401 as a wrong password, so the status does not tell which
    // names exist. The pending account below gave the right password and gets 403 instead.
    EXPECT_EQ(refusal_status([&] { store.sign_in("nobody", PASSWORD, false); }), 401);
    EXPECT_EQ(refusal_status([&] { store.sign_in("petra", PASSWORD, false); }), 403);
    EXPECT_EQ(refusal_status([&] { make("alice"); }), 409);
    // "eleven char" has 11 characters, one below the lower limit. The expected text is split after
    // \x93 because a hex escape takes in every hex digit that follows, and would swallow the 256.
    EXPECT_EQ(failure_message<std::exception>([&] {
                  NewAccount account;
                  account.name = "short";
                  store.create_account(account, "eleven char");
              }),
              "Use a 12\xE2\x80\x93"
              "256 character password");

    // Disabling an account ends its sessions; signing out ends one.
    store.set_status("alice", "disabled");
    EXPECT_FALSE(store.account_for(reply["token"]));
    store.set_status("alice", "approved");
    // Signs in anew, since the session from before the account was disabled has ended.
    const std::string token = store.sign_in("alice", PASSWORD, true)["token"];
    store.sign_out(token);
    EXPECT_FALSE(store.account_for(token));
}

TEST_F(StoreTest, NeitherPasswordsNorTokensAreKeptInTheClear) {
    make("alice");
    const std::string token = store.sign_in("alice", PASSWORD, false)["token"];
    std::ostringstream content;
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        content << in.rdbuf();
    }
    EXPECT_EQ(content.str().find(PASSWORD), std::string::npos);
    EXPECT_EQ(content.str().find(token), std::string::npos);
}

TEST_F(StoreTest, PollShowsOnlyWhatTheUserMaySee) {
    // Alice and bob share a group, carol stays outside it, so each of the three has a different
    // view of the messages below.
    const auto alice = make("alice");
    const auto bob = make("bob");
    const auto carol = make("carol");
    const std::string team = store.create_group("Team");
    store.add_member(team, "alice");
    store.add_member(team, "bob");

    const auto direct = say(alice, "bob", "hi bob");
    const auto group = say(bob, "group:" + team, "hi team");
    // Goes from carol to alice: those two see it, bob does not.
    const auto to_carol = say(carol, "alice", "hi alice");
    // Ids come in ascending order, and senders see their own messages too.
    EXPECT_EQ(seen(alice), (std::vector<std::int64_t>{direct, group, to_carol}));
    EXPECT_EQ(seen(bob), (std::vector<std::int64_t>{direct, group}));
    EXPECT_EQ(seen(carol), (std::vector<std::int64_t>{to_carol}));
    // The cursor is exclusive: the message whose id is given is not sent again.
    EXPECT_EQ(seen(alice, group), (std::vector<std::int64_t>{to_carol}));

    // The reply is written in parts; it reads as the JSON library would have written it.
    const std::string text = store.poll_reply(bob, 0);
    // Parsing and dumping sorts object keys and drops optional spaces, so the two texts match only
    // if the parts were written with sorted keys, no spaces and the library's own escapes.
    EXPECT_EQ(nlohmann::json::parse(text).dump(), text);
    const auto reply = store.poll(bob, 0);
    EXPECT_EQ(reply["groups"], nlohmann::json::array({{{"id", team}, {"name", "Team"}}}));
    EXPECT_EQ(reply["messages"][0]["sender_name"], "Alice");
    // A text message carries the key too, with null. It has to be present, because operator[] on a
    // const JSON object may not be used with a missing key.
    EXPECT_EQ(reply["messages"][0]["file_id"], nullptr);
    // Each user is listed with groups; carol's row has none. All three have polled at this same
    // clock reading through seen().
    for (const auto& row : reply["users"]) {
        const bool shares = row["name"] == "alice" || row["name"] == "bob";
        EXPECT_EQ(row["groups"].size(), shares ? 1u : 0u) << row;
        EXPECT_TRUE(row["online"]);
    }
    clock += 60;
    // Only bob asks at the new time; the first user listed is offline after 60 seconds.
    EXPECT_FALSE(store.poll(bob, 0)["users"][0]["online"]);

    // The group exists but carol is not in it, hence 403; a recipient that does not exist gives
    // 404.
    EXPECT_EQ(refusal_status([&] { say(carol, "group:" + team, "let me in"); }), 403);
    EXPECT_EQ(refusal_status([&] { say(carol, "nobody", "hello?"); }), 404);
}

TEST_F(StoreTest, PollPagesHoldTwoHundredOldestFirst) {
    const auto alice = make("alice");
    const auto bob = make("bob");
    for (int i = 0; i < 250; ++i)
        say(alice, "bob", "message " + std::to_string(i));
    // Of 250 messages the first page holds 0 to 199. The id of its last one is the cursor for the
    // second page, which holds the remaining 50, 200 to 249.
    const auto first = store.poll(bob, 0)["messages"];
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(first[0]["body"], "message 0");
    const auto second = store.poll(bob, first[199]["id"])["messages"];
    ASSERT_EQ(second.size(), 50u);
    EXPECT_EQ(second[49]["body"], "message 249");
}

TEST_F(StoreTest, JoiningOrLeavingAGroupChangesTheScope) {
    const auto alice = make("alice");
    make("bob");
    const std::string team = store.create_group("Team");
    // The revision is compared only for being equal or different; the test relies on no order or
    // format.
    const auto before = store.poll(alice, 0)["scope_revision"];
    store.add_member(team, "alice");
    const auto joined = store.poll(alice, 0)["scope_revision"];
    EXPECT_NE(joined, before);
    store.add_member(team, "alice");  // already a member: nothing changes
    EXPECT_EQ(store.poll(alice, 0)["scope_revision"], joined);
    store.remove_member(team, "alice");
    // Compared with the value while joined, not with the first one, so whether leaving brings the
    // earlier revision back is left open.
    EXPECT_NE(store.poll(alice, 0)["scope_revision"], joined);
}

TEST_F(StoreTest, MessagesAreCheckedAndARetryIsStoredOnce) {
    const auto alice = make("alice");
    make("bob");
    const std::string nonce = uuid4();
    const nlohmann::json message = {{"to", "bob"}, {"body", "once"}, {"nonce", nonce}};
    const auto first = store.post_message(alice, message)["id"];
    // Same nonce, same message: the retry is answered with the id of the first post and adds no
    // row, as the count below confirms.
    EXPECT_EQ(store.post_message(alice, message)["id"], first);
    EXPECT_EQ(seen(alice).size(), 1u);

    const nlohmann::json refused[] = {
        {{"to", "bob"}, {"body", "  \n"}},
        {{"to", "bob"}, {"body", std::string(8001, 'x')}},
        {{"to", "bob"}, {"body", "x"}, {"nonce", "not-a-uuid"}},
        {{"body", "to nobody"}},
    };
    for (const auto& request : refused) {
        // Cut to 80 characters, or the 8001-character body would fill the trace.
        SCOPED_TRACE(request.dump().substr(0, 80));
        EXPECT_EQ(refusal_status([&] { store.post_message(alice, request); }), 400);
    }
    // The longest body that is accepted; one more character was refused above. This request has no
    // nonce either, so its absence is not what the others were refused for.
    EXPECT_NO_THROW(store.post_message(alice, {{"to", "bob"}, {"body", std::string(8000, 'x')}}));
}

TEST_F(StoreTest, FilesAreFetchedOnlyByTheirPartiesAndOnceAccepted) {
    const auto alice = make("alice");
    const auto bob = make("bob");
    const auto carol = make("carol");
    const std::string id = uuid4();
    // The test writes no file content. The downloads checked below only concern who may fetch and
    // which path and size are given, so nothing has to lie at that path.
    store.add_file(alice, "bob", "report.pdf", id, 5, std::string(64, 'a'));
    const auto offer = store.poll(bob, 0)["messages"][0];
    EXPECT_EQ(offer["file_id"], id);
    EXPECT_EQ(offer["filename"], "report.pdf");
    EXPECT_EQ(offer["size"], 5);
    EXPECT_EQ(offer["state"], "pending");

    // Bob is a party but has not accepted, hence 403. Carol is no party and gets 404, which does
    // not tell her that the file exists; deciding on it gives her the same.
    EXPECT_EQ(refusal_status([&] { store.file_for_download(bob, id); }), 403);
    EXPECT_EQ(refusal_status([&] { store.file_for_download(carol, id); }), 404);
    EXPECT_EQ(refusal_status([&] {
                  store.decide(carol, {{"id", id}, {"decision", "accepted"}});
              }),
              404);
    // The unknown decision is refused, and bob can still accept afterwards.
    EXPECT_EQ(refusal_status([&] { store.decide(bob, {{"id", id}, {"decision", "maybe"}}); }), 400);
    store.decide(bob, {{"id", id}, {"decision", "accepted"}});
    EXPECT_EQ(store.file_for_download(bob, id).size, 5u);
    // The sender may fetch the file too. Its path is built from the id, not from the file name the
    // sender chose.
    EXPECT_EQ(store.file_for_download(alice, id).path, store.files_folder() / id);
    // A decision can be reversed: rejecting after accepting closes the download again.
    store.decide(bob, {{"id", id}, {"decision", "rejected"}});
    EXPECT_EQ(refusal_status([&] { store.file_for_download(bob, id); }), 403);
    // Files go to single accounts; a group as recipient is refused as a bad request.
    EXPECT_EQ(refusal_status([&] { store.check_file_recipient(alice, "group:x"); }), 400);
}

TEST_F(StoreTest, HistoryPagesBackwardsWithItsCursor) {
    const auto alice = make("alice");
    const auto bob = make("bob");
    make("carol");
    for (int i = 0; i < 5; ++i)
        say(alice, "bob", "to bob " + std::to_string(i));
    say(alice, "carol", "to carol");
    // Stored after the texts, yet the "messages" history leaves it out: bob's list below has 5
    // items, not 6.
    store.add_file(alice, "bob", ".elmavor-part-0123456789abcdef0123456789abcdef", uuid4(), 1,
                   std::string(64, 'b'));

    // INT64_MAX lies above every id, so the first page starts at the newest message. With 2 to a
    // page the five messages to bob come as 2, 2 and 1, and "has_more" is false on the third.
    auto page = store.history(alice, "messages", INT64_MAX, 2, "bob");
    std::vector<std::string> bodies;
    while (true) {
        for (const auto& item : page["items"])
            bodies.push_back(item["body"]);
        if (!page["has_more"]) break;
        page = store.history(alice, "messages", page["next_before"], 2, "bob");
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"to bob 4", "to bob 3", "to bob 2", "to bob 1",
                                                "to bob 0"}));
    EXPECT_EQ(store.history(bob, "messages", INT64_MAX, 50, "")["items"].size(), 5u);
    // An empty last argument means no filter by partner, so the newest item is the message to
    // carol. She has no first name and is shown by her account name.
    EXPECT_EQ(store.history(alice, "messages", INT64_MAX, 50, "")["items"][0]["recipient_name"],
              "carol");
    const auto empty = store.history(alice, "calls", INT64_MAX, 50, "");
    EXPECT_TRUE(empty["items"].empty());
    EXPECT_FALSE(empty["has_more"]);
}

TEST_F(StoreTest, CallsRingGetAcceptedAndEnd) {
    const auto alice = make("alice");
    const auto bob = make("bob");
    const auto carol = make("carol");
    const std::string id = uuid4();
    auto call = store.invite(alice, {{"to", "bob"}, {"id", id}});
    EXPECT_EQ(call["state"], "ringing");
    EXPECT_EQ(call["caller_name"], "Alice");
    EXPECT_EQ(call["callee_name"], "bob");
    EXPECT_EQ(store.call_state(bob, true)["calls"][0]["id"], id);

    // Bob is already being rung, so another caller gets 409. Calling oneself is a bad request,
    // only the called party may accept (403), and someone outside the call is told 404.
    EXPECT_EQ(refusal_status([&] { store.invite(carol, {{"to", "bob"}, {"id", uuid4()}}); }), 409);
    EXPECT_EQ(refusal_status([&] {
                  store.invite(carol, {{"to", "carol"}, {"id", uuid4()}});
              }),
              400);
    EXPECT_EQ(refusal_status([&] {
                  store.control(alice, {{"id", id}, {"action", "accept"}});
              }),
              403);
    EXPECT_EQ(refusal_status([&] { store.control(carol, {{"id", id}, {"action", "end"}}); }), 404);

    call = store.control(bob, {{"id", id}, {"action", "accept"}});
    EXPECT_EQ(call["state"], "active");
    // 7.5 seconds after the accept the duration reads 7: the fraction is dropped, not rounded.
    clock += 7.5;
    store.call_state(alice, true);
    EXPECT_EQ(store.call_state(bob, true)["calls"][0]["duration"], 7);

    call = store.control(alice, {{"id", id}, {"action", "end"}});
    EXPECT_EQ(call["state"], "ended");
    EXPECT_EQ(call["reason"], "Ended by Alice");
    // An ended call stays listed for a while, so the other party can still learn how it ended.
    EXPECT_EQ(store.call_state(bob, true)["calls"][0]["state"], "ended");
    clock += 61;
    EXPECT_TRUE(store.call_state(bob, true)["calls"].empty());  // no longer listed

    // The call is told from bob's side, so it is incoming. Its duration is still 7 although 61
    // more seconds have passed, since it counts to the end of the call and not to now.
    const auto history = store.history(bob, "calls", INT64_MAX, 50, "alice")["items"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["direction"], "incoming");
    EXPECT_EQ(history[0]["duration"], 7);
}

TEST_F(StoreTest, UnansweredAndAbandonedCallsEndByThemselves) {
    const auto alice = make("alice");
    const auto bob = make("bob");
    const std::string ringing = uuid4();
    store.invite(alice, {{"to", "bob"}, {"id", ringing}});
    // Nothing but the clock moves here; the call_state that follows is what shows the ringing call
    // as ended.
    clock += 61;
    EXPECT_EQ(store.call_state(alice, false)["calls"][0]["reason"], "No answer");

    const std::string active = uuid4();
    // Possible only because the unanswered call has ended; while it rang, bob would have been busy
    // and this a 409.
    store.invite(alice, {{"to", "bob"}, {"id", active}});
    store.control(bob, {{"id", active}, {"action", "accept"}});
    // Bob is silent for 40 seconds in all, while alice never lets more than 10 pass.
    for (int i = 0; i < 4; ++i) {  // bob's client goes away; alice keeps asking
        clock += 10;
        store.call_state(alice, false);
    }
    // The unanswered call may still be listed, so the newest one is taken from the end.
    const auto calls = store.call_state(alice, false)["calls"];
    EXPECT_EQ(calls.back()["id"], active);
    EXPECT_EQ(calls.back()["reason"], "Connection lost");

    // Who asked for the call state is kept in memory: a restart forgets it, and a call its
    // parties go on asking about must not end as if they had gone.
    const std::string longer = uuid4();
    store.invite(alice, {{"to", "bob"}, {"id", longer}});
    store.control(bob, {{"id", longer}, {"action", "accept"}});
    for (int i = 0; i < 4; ++i) {  // both ask, for longer than a silence may last
        clock += 20;
        store.call_state(bob, false);
        store.call_state(alice, false);
    }
    // A second store on the same folder knows only what the first has put into its files. It
    // shares the test's clock but not the `meanwhile` hook.
    Store restarted{home.path(), [this] { return clock; }};
    clock += 5;
    EXPECT_EQ(restarted.call_state(alice, false)["calls"].back()["state"], "active");
    // Now 36 seconds since the restart without a word from bob, so his silence is measured within
    // the new store's own life and the call ends.
    clock += 31;  // and bob's client never asks again
    EXPECT_EQ(restarted.call_state(alice, false)["calls"].back()["reason"], "Connection lost");
}

TEST_F(StoreTest, VideoIsNegotiatedWithEpochs) {
    const auto alice = make("alice");
    const auto bob = make("bob");
    const std::string id = uuid4();
    store.invite(alice, {{"to", "bob"}, {"id", id}});
    store.control(bob, {{"id", id}, {"action", "accept"}});
    // Leaves `request_id` empty unless one is given; accepting and declining have to name the
    // request they answer.
    const auto request = [&](const Account& who, const std::string& action,
                             const std::string& request_id = "") {
        return store.video_control(who,
                                   {{"id", id}, {"action", action}, {"request_id", request_id}});
    };

    store.call_state(alice, true);
    store.call_state(bob, false);  // bob's client takes no part in video
    EXPECT_FALSE(store.call_state(alice, true)["calls"][0]["video"]["ready"]);
    // Video needs both clients to have said they take part; bob's last call_state said no.
    EXPECT_EQ(refusal_status([&] { request(alice, "video-request"); }), 409);

    store.call_state(bob, true);
    const auto start = store.call_state(alice, true)["calls"][0]["video"];
    EXPECT_TRUE(start["ready"]);
    EXPECT_EQ(start["mode"], "voice");
    // A request opens a new epoch and gets an id of its own.
    auto video = request(alice, "video-request")["video"];
    EXPECT_EQ(video["mode"], "pending");
    EXPECT_EQ(video["request_by"], "alice");
    EXPECT_EQ(video["epoch"], start["epoch"].get<int>() + 1);
    // The one who asked cannot accept, even with the right id, and the other party cannot accept
    // with an id that is not the current one.
    EXPECT_EQ(refusal_status([&] { request(alice, "video-accept", video["request_id"]); }), 409);
    EXPECT_EQ(refusal_status([&] { request(bob, "video-accept", "stale"); }), 409);

    const auto accepted = request(bob, "video-accept", video["request_id"])["video"];
    EXPECT_EQ(accepted["mode"], "video");
    EXPECT_EQ(accepted["epoch"], video["epoch"]);  // both consented to this epoch
    EXPECT_EQ(store.call_for(alice, id).video_mode, "video");

    // Either party may switch video off, here the one who accepted it. This and the decline below
    // raise the epoch, whereas accepting kept it.
    const auto off = request(bob, "video-off")["video"];
    EXPECT_EQ(off["mode"], "voice");
    EXPECT_GT(off["epoch"], accepted["epoch"]);

    video = request(bob, "video-request")["video"];
    const auto declined = request(alice, "video-decline", video["request_id"])["video"];
    EXPECT_EQ(declined["mode"], "voice");
    EXPECT_GT(declined["epoch"], video["epoch"]);
}

// Two parties acting at once: each change is decided on the call as it is when it is made.
TEST_F(StoreTest, CallChangesAreDecidedOnTheCurrentState) {
    const auto alice = make("alice");
    const auto bob = make("bob");
    const std::string id = uuid4();
    store.invite(alice, {{"to", "bob"}, {"id", id}});
    // Runs inside Alice's request below, when that first reads the clock, so the two overlap the
    // same way every time and without threads.
    meanwhile = [&] { store.control(bob, {{"id", id}, {"action", "accept"}}); };
    // Bob answered before Alice's hang-up took effect: she ends a call, she cancels nothing.
    EXPECT_EQ(store.control(alice, {{"id", id}, {"action", "end"}})["reason"], "Ended by Alice");

    const std::string second = uuid4();
    store.invite(alice, {{"to", "bob"}, {"id", second}});
    store.control(bob, {{"id", second}, {"action", "accept"}});
    // Both clients announce video first; otherwise the 409 below could come from video not being
    // ready instead of from bob's earlier request.
    store.call_state(alice, true);
    store.call_state(bob, true);
    const nlohmann::json ask = {{"id", second}, {"action", "video-request"}, {"request_id", ""}};
    meanwhile = [&] { store.video_control(bob, ask); };
    // Bob's request came in while Alice's was under way and is already pending when hers is
    // decided, so hers is refused and his stays.
    EXPECT_EQ(refusal_status([&] { store.video_control(alice, ask); }), 409);
    const auto video = store.call_state(alice, true)["calls"].back()["video"];
    EXPECT_EQ(video["mode"], "pending");
    EXPECT_EQ(video["request_by"], "bob");
}

// Transactions that wait while another commits are committed together; each keeps its own
// result, and one that fails leaves nothing of its own behind and takes nothing of the
// others' with it.
TEST(ServerDatabase, TransactionsCommittedTogetherKeepTheirOwnOutcome) {
    TempDir folder;
    Database db(folder / "server.db");
    // The row id is read in the same transaction as the insert, before another one can insert.
    const auto add_group = [&](const std::string& id) {
        db.query("INSERT INTO chat_groups (id, name, created) VALUES (?, ?, 0)")
            ->bind(id)
            .bind(id)
            .run();
        return db.last_insert_rowid();
    };
    std::vector<std::thread> waiting;
    // Sized beforehand, so each thread writes only its own element and no lock is needed; they are
    // read after the join.
    std::vector<std::int64_t> rows(6, 0);
    std::vector<int> refused(6, 0);
    db.transaction([&] {
        add_group("first");
        // The others ask while this one is under way, and queue up behind it.
        for (int i = 0; i < 6; ++i) {
            // `i` is captured by value, since the loop changes it while the threads run.
            waiting.emplace_back([&, i] {
                try {
                    rows[i] = db.transaction([&] {
                        const auto row = add_group("group " + std::to_string(i));
                        // Transactions 1 and 4 fail after writing, so there is a row to undo.
                        if (i % 3 == 1) throw Refusal(409, "refused after its insert");
                        return row;
                    });
                } catch (const Refusal& refusal) {
                    refused[i] = refusal.status();
                }
            });
        }
        // Holds the first transaction open so that the threads have time to queue. One that comes
        // late is merely committed later, and the checks below hold all the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // Joined only after the first transaction is over: the threads wait for it, so joining inside
    // it would never return.
    for (auto& thread : waiting)
        thread.join();

    std::set<std::int64_t> distinct;
    for (int i = 0; i < 6; ++i) {
        const bool fails = i % 3 == 1;
        EXPECT_EQ(refused[i], fails ? 409 : 0) << i;
        const auto found = db.query("SELECT rowid FROM chat_groups WHERE id = ?");
        const bool stored = found->bind("group " + std::to_string(i)).step();
        EXPECT_EQ(stored, !fails) << i;
        if (stored) {
            // The returned row id must be that of the caller's own group, which shows that results
            // were not mixed up between threads.
            EXPECT_EQ(found->integer(0), rows[i]) << i;
            distinct.insert(rows[i]);
        }
    }
    // Six less the two refused.
    EXPECT_EQ(distinct.size(), 4u);
}

}  // namespace
}  // namespace elmavor::testserver
