// Calls of the test server: ringing, active, ended, and the video negotiation on top.

#include <cmath>

#include "elmavor/core/uuid.h"
#include "elmavor/testserver/store.h"
#include "validation.h"

namespace elmavor::testserver {
namespace {

constexpr double RING_FOR = 60.0;      // unanswered calls end after this long
constexpr double SILENT_FOR = 30.0;    // a party that stops asking for the state has gone
constexpr double ENDED_LISTED = 60.0;  // ended calls stay in the state list this long
// How long a party counts as ready for video after its latest state request that reported the
// ability.
constexpr double VIDEO_CLIENT_FOR = 15.0;

// call_record reads these columns by position: the caller's status and names start at 12, the
// callee's at 15. The LEFT JOINs keep a call readable even if a user's row is missing.
constexpr const char* CALL_RECORD =
    "SELECT c.id, c.state, c.caller, c.callee, c.created, c.accepted, c.ended,"
    " c.reason, c.video_mode, c.video_epoch, c.request_id, c.request_by,"
    " a.status, a.first_name, a.last_name, b.status, b.first_name, b.last_name"
    " FROM calls c LEFT JOIN users a ON a.name = c.caller"
    " LEFT JOIN users b ON b.name = c.callee WHERE c.id = ?";
// The order is that of CallView's fields, and call_view also compares columns 2 and 3 with the
// asking user.
constexpr const char* CALL_VIEW =
    "SELECT id, state, caller, callee, video_mode, video_epoch FROM calls WHERE id = ?";
constexpr const char* OPEN_CALLS =
    "SELECT id, state, caller, callee, created, accepted FROM calls WHERE state <> 'ended'";
// The numbered parameters let one bound name serve both caller and callee; the second bound value
// is the oldest end time still listed.
constexpr const char* CALLS_LISTED =
    "SELECT id FROM calls WHERE (caller = ?1 OR callee = ?1)"
    " AND (state <> 'ended' OR ended > ?2) ORDER BY number";

}  // namespace

// Holds a single listener; a second call replaces the first.
void Store::on_call_change(std::function<void(const std::string& id, bool ended)> listener) {
    listener_ = std::move(listener);
}

// Reached with the database lock held, from sweep_calls, control and video_control, so the
// listener runs inside that lock.
void Store::changed(const std::string& id, bool ended) {
    if (listener_) listener_(id, ended);
}

// Both parties must have reported video less than 15 seconds ago: a report at 100 still counts at
// 114.9 but not at 115. It takes presence_mutex_ itself, and callers may hold the database lock,
// so the order is database first, presence second.
bool Store::video_ready(const std::string& a, const std::string& b, double moment) {
    std::lock_guard lock(presence_mutex_);
    const auto recent = [&](const std::string& user) {
        const auto found = video_polls_.find(user);
        return found != video_polls_.end() && moment - found->second < VIDEO_CLIENT_FOR;
    };
    return recent(a) && recent(b);
}

nlohmann::json Store::call_record(const std::string& id, double moment) {
    return call_record(*db_.query(CALL_RECORD), id, moment);
}

// The caller supplies the prepared statement, so the same code serves a reader connection in
// call_state and the main connection under the lock.
nlohmann::json Store::call_record(Statement& row, const std::string& id, double moment) {
    if (!row.bind(id).step()) throw Refusal(404, "No such call");
    const std::string state = row.text(1);
    const std::string caller = row.text(2);
    const std::string callee = row.text(3);
    const bool accepted = !row.is_null(5);
    const bool ended = !row.is_null(6);
    // Runs from acceptance to the end, or to the given moment while the call goes on. Accepted at
    // 100 and ended at 165.7 gives 65 after rounding down. A call that was never accepted gives 0,
    // and a clock set back can't make it negative.
    const double duration = accepted ? (ended ? row.real(6) : moment) - row.real(5) : 0.0;
    const auto name = [&](int column, const std::string& user) {
        // The column given is the status, with first and last name in the next two. The role stays
        // empty because display doesn't use it.
        return Account{user, row.text(column), row.text(column + 1), row.text(column + 2), ""}
            .display();
    };
    nlohmann::json record = {
        {"id", row.text(0)},
        {"state", state},
        {"caller", caller},
        {"callee", callee},
        {"caller_name", name(12, caller)},
        {"callee_name", name(15, callee)},
        {"created", row.real(4)},
        {"accepted", accepted ? nlohmann::json(row.real(5)) : nlohmann::json()},
        {"ended", ended ? nlohmann::json(row.real(6)) : nlohmann::json()},
        {"duration", static_cast<std::int64_t>(std::floor(std::max(0.0, duration)))},
        {"reason", row.text(7)},
    };
    record["video"] = {{"mode", row.text(8)},
                       {"epoch", row.integer(9)},
                       {"request_id", row.text(10)},
                       {"request_by", row.text(11)},
                       {"ready", state == "active" && video_ready(caller, callee, moment)}};
    return record;
}

// The condition on the state makes a second end do nothing, so the first reason and time stay. Any
// video or open request is cleared, and the epoch goes up even for a voice call. Callers hold the
// lock and report the change themselves through changed.
void Store::end_call(const std::string& id, const std::string& reason, double moment) {
    Statement(db_,
              "UPDATE calls SET state = 'ended', ended = ?, reason = ?, video_mode = 'voice',"
              " video_epoch = video_epoch + 1, request_id = '', request_by = ''"
              " WHERE id = ? AND state <> 'ended'")
        .bind(moment)
        .bind(reason)
        .bind(id)
        .run();
}

// Only collects ids and reasons and changes nothing, so it can run on a reader. Finishing the list
// first also means that no call is updated while the rows are still being stepped through. The
// statement must be OPEN_CALLS, whose column positions are used here.
std::vector<std::pair<std::string, std::string>> Store::calls_to_end(Statement& rows,
                                                                     double moment) {
    std::vector<std::pair<std::string, std::string>> ending;
    {
        std::lock_guard lock(presence_mutex_);
        while (rows.step()) {
            const std::string state = rows.text(1);
            // A call created at 100 is still ringing at 160 and ends at the first check after
            // that.
            if (state == "ringing" && moment - rows.real(4) > RING_FOR) {
                ending.emplace_back(rows.text(0), "No answer");
                continue;
            }
            if (state != "active") continue;
            // Presence is kept in memory: a party not seen since a restart is counted from it.
            const double since = std::max(rows.real(5), opened_);
            for (const std::string& user : {rows.text(2), rows.text(3)}) {
                const auto found = state_polls_.find(user);
                // A request from before the acceptance doesn't shorten the time allowed: seen at
                // 90 and accepted at 100, the party is counted from 100.
                const double last =
                    found == state_polls_.end() ? since : std::max(since, found->second);
                if (moment - last > SILENT_FOR) {
                    ending.emplace_back(rows.text(0), "Connection lost");
                    // One silent party is enough; going on could list the same call twice.
                    break;
                }
            }
        }
    }
    return ending;
}

// Ends calls nobody answers and calls whose party went silent. Database lock held.
void Store::sweep_calls(double moment) {
    // The list is complete and presence_mutex_ released before the first call ends, so the
    // listener runs without that mutex.
    for (const auto& [id, reason] : calls_to_end(*db_.query(OPEN_CALLS), moment)) {
        end_call(id, reason, moment);
        changed(id, true);
    }
}

// Answers a client's regular request and treats the request itself as a sign of life. Presence is
// noted before the search for calls to end, so the asking user isn't found silent by their own
// request.
nlohmann::json Store::call_state(const Account& user, bool video_capable) {
    const double moment = now();
    {
        // This block ends before the database lock is taken below. Holding both the other way
        // round from sweep_calls could lead to a deadlock.
        std::lock_guard lock(presence_mutex_);
        state_polls_[user.name] = moment;
        if (video_capable) {
            video_polls_[user.name] = moment;
        } else {
            // A client that no longer reports video loses readiness at once and not after 15
            // seconds.
            video_polls_.erase(user.name);
        }
    }
    // Asked for by every party of every call about once a second, and almost always there is
    // nothing to end: it is read on a connection of its own, and only a call to end takes
    // the write lock (and is looked at again under it).
    const auto reader = db_.reader();
    if (!calls_to_end(*reader.query(OPEN_CALLS), moment).empty()) {
        auto held = db_.lock();
        sweep_calls(moment);
    }
    std::vector<std::string> ids;
    {
        const auto rows = reader.query(CALLS_LISTED);
        // With a moment of 160 the limit is 100: a call ended at 100.5 is still listed, one ended
        // at exactly 100 is not.
        rows->bind(user.name).bind(moment - ENDED_LISTED);
        while (rows->step())
            ids.push_back(rows->text(0));
    }
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& id : ids)
        calls.push_back(call_record(*reader.query(CALL_RECORD), id, moment));
    return {{"calls", calls}};
}

// Starts a ringing call under an id that the client chose. The lock is held from the sweep to the
// insert, so two invitations at the same time can't both find the same person free.
nlohmann::json Store::invite(const Account& user, const nlohmann::json& request) {
    const std::string to = required_text(request, "to");
    const auto id = parse_uuid(required_text(request, "id"));
    if (!id) throw Refusal(400, "The call id must be a UUID");
    if (to == user.name) throw Refusal(400, "You cannot call yourself");
    const double moment = now();
    auto held = db_.lock();
    // Comes before the busy checks, or a call that has timed out but isn't marked yet would still
    // block its parties.
    sweep_calls(moment);
    const auto callee = account(to);
    // A pending, disabled or deleted user gets the same answer as an unknown name.
    if (!callee || callee->status != "approved") throw Refusal(404, "No such user");
    // Ended calls count too, so an id can't be used a second time while its row exists.
    Statement used(db_, "SELECT 1 FROM calls WHERE id = ?");
    if (used.bind(*id).step()) throw Refusal(409, "This call id is taken");
    const auto busy = [&](const std::string& name) {
        Statement row(
            db_, "SELECT 1 FROM calls WHERE state <> 'ended' AND (caller = ?1 OR callee = ?1)");
        return row.bind(name).step();
    };
    if (busy(user.name)) throw Refusal(409, "You are already in a call");
    if (busy(to)) throw Refusal(409, callee->display() + " is in another call");
    Statement(
        db_,
        "INSERT INTO calls (id, caller, callee, state, created) VALUES (?, ?, ?, 'ringing', ?)")
        .bind(*id)
        .bind(user.name)
        .bind(to)
        .bind(moment)
        .run();
    return call_record(*id, moment);
}

// For callers that don't hold the database lock: it reads on a connection of its own. control and
// video_control use call_view, which reads on the main connection they have locked.
CallView Store::call_for(const Account& user, const std::string& id) {
    const auto reader = db_.reader();
    return call_view(*reader.query(CALL_VIEW), user, id);
}

CallView Store::call_view(const Account& user, const std::string& id) {
    return call_view(*db_.query(CALL_VIEW), user, id);
}

CallView Store::call_view(Statement& row, const Account& user, const std::string& id) {
    // Someone who isn't a party gets the same 404 as for an id that doesn't exist, so the answer
    // doesn't reveal other people's calls. The columns are read only after step has found a row.
    if (!row.bind(id).step() || (row.text(2) != user.name && row.text(3) != user.name)) {
        throw Refusal(404, "No such call");
    }
    return CallView{row.text(0), row.text(1), row.text(2),
                    row.text(3), row.text(4), row.integer(5)};
}

// Accepts or ends a call for one of its parties. Both actions can be repeated: accepting an active
// call or ending an ended one changes nothing and returns the current record.
nlohmann::json Store::control(const Account& user, const nlohmann::json& request) {
    const std::string id = required_text(request, "id");
    const std::string action = required_text(request, "action");
    if (action != "accept" && action != "end") throw Refusal(400, "Unknown call action");
    const double moment = now();
    auto held = db_.lock();
    const CallView call = call_view(user, id);
    if (action == "accept") {
        if (call.state == "ended") throw Refusal(409, "The call has ended");
        // An active call skips this block, which also means that the caller isn't refused for
        // accepting then.
        if (call.state == "ringing") {
            if (call.callee != user.name) throw Refusal(403, "Only the called user can accept");
            Statement(db_,
                      "UPDATE calls SET state = 'active', accepted = ? WHERE id = ? AND state = "
                      "'ringing'")
                .bind(moment)
                .bind(id)
                .run();
        }
        return call_record(id, moment);
    }
    if (call.state != "ended") {
        std::string reason = "Ended by " + user.display();
        // While it rings, the callee's end means "Declined" and the caller's "Cancelled"; an
        // active call names the person who ended it.
        if (call.state == "ringing") reason = call.callee == user.name ? "Declined" : "Cancelled";
        end_call(id, reason, moment);
        changed(id, true);
    }
    return call_record(id, moment);
}

// Moves an active call between voice, pending and video. Starting from voice with epoch 4, a
// request gives pending with 5, accepting it gives video still with 5, and switching off gives
// voice with 6.
nlohmann::json Store::video_control(const Account& user, const nlohmann::json& request) {
    const std::string id = required_text(request, "id");
    const std::string action = required_text(request, "action");
    const std::string request_id =
        request.contains("request_id") && request["request_id"].is_string()
            ? request["request_id"].get<std::string>()
            : std::string();
    const double moment = now();
    auto held = db_.lock();
    const CallView call = call_view(user, id);
    if (call.state != "active") throw Refusal(409, "Video needs an active call");
    // CallView doesn't carry the open request, so it is read separately under the same lock and
    // fits the mode seen above.
    Statement row(db_, "SELECT request_id, request_by FROM calls WHERE id = ?");
    row.bind(id).step();
    const std::string open_request = row.text(0);
    const std::string requested_by = row.text(1);
    // Writes mode, epoch and request together so that they can't disagree, then tells the listener
    // that the call changed but goes on.
    const auto set = [&](const std::string& mode, std::int64_t epoch, const std::string& rid,
                         const std::string& by) {
        Statement(db_,
                  "UPDATE calls SET video_mode = ?, video_epoch = ?, request_id = ?, request_by = ?"
                  " WHERE id = ?")
            .bind(mode)
            .bind(epoch)
            .bind(rid)
            .bind(by)
            .bind(id)
            .run();
        changed(id, false);
    };

    if (action == "video-request") {
        // Two requests can't cross: whoever comes second has to answer the first. Repeating one's
        // own request, or asking when video is already on, falls through and returns the record
        // unchanged.
        if (call.video_mode == "pending" && requested_by != user.name) {
            throw Refusal(409, "A video request is waiting for your answer");
        }
        if (call.video_mode == "voice") {
            if (!video_ready(call.caller, call.callee, moment)) {
                throw Refusal(409, "Video is not available in this call");
            }
            set("pending", call.video_epoch + 1, uuid4(), user.name);
        }
    } else if (action == "video-accept") {
        // The answer has to come from the other party. A request id that is given must be the open
        // one, which rejects a late answer to an earlier request; without an id the open request
        // is meant.
        const bool open = call.video_mode == "pending" && requested_by != user.name &&
                          (request_id.empty() || request_id == open_request);
        if (!open) throw Refusal(409, "This video request is no longer open");
        set("video", call.video_epoch, open_request, requested_by);
    } else if (action == "video-decline" || action == "video-off") {
        // Declining and switching off do the same, and either party may do so, even the one who
        // asked. In voice mode nothing happens, so repeats don't raise the epoch.
        if (call.video_mode != "voice") set("voice", call.video_epoch + 1, "", "");
    } else {
        throw Refusal(400, "Unknown video action");
    }
    return call_record(id, moment);
}

}  // namespace elmavor::testserver
