// Call control: the poll loop, one pass, placing, accepting, ending and failing calls.

#include "elmavor/calls/voice_client.h"

#include "call_record.h"
#include "elmavor/calls/background.h"
#include "elmavor/core/diagnostics.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/uuid.h"

namespace elmavor::calls {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

void end_call(const server_client::Connection& conn, const std::string& cid) noexcept {
    try {
        conn.api("/calls/control", ordered_json{{"id", cid}, {"action", "end"}});
    } catch (...) {
        // Best effort: the server ends a call whose party went silent by itself.
    }
}

}  // namespace

// The loop gets its own copies of the stop signal, times and clock, so it can wait without keeping
// the client alive. With poll off no loop is started.
std::shared_ptr<VoiceClient> VoiceClient::create(
    std::shared_ptr<const server_client::Connection> conn, std::string user, Callback callback,
    VoiceOptions options) {
    std::shared_ptr<VoiceClient> client(
        new VoiceClient(std::move(conn), std::move(user), std::move(callback), std::move(options)));
    if (client->options_.poll) {
        run_in_background([weak = std::weak_ptr<VoiceClient>(client), stop = client->stop_,
                           times = client->options_.times, clock = client->options_.clock] {
            poll_loop(weak, stop, times, clock);
        });
    }
    return client;
}

VoiceClient::VoiceClient(std::shared_ptr<const server_client::Connection> conn, std::string user,
                         Callback callback, VoiceOptions options)
    : conn_(std::move(conn)), user_(std::move(user)), callback_(std::move(callback)), options_([&] {
          // Defaults are filled in before the options are moved, so later code uses audio and
          // camera without testing whether they were set.
          if (!options.audio) options.audio = system_audio();
          if (!options.camera) options.camera = open_camera;
          return std::move(options);
      }()) {
    // Creation counts as the first good contact, so the grace period has a starting point before a
    // pass has succeeded.
    last_good_ = options_.clock();
}

VoiceClient::~VoiceClient() {
    close();
}

// Holds only a weak reference between passes, so that a client nobody keeps any more goes
// (closing itself) and the loop ends with it.
void VoiceClient::poll_loop(std::weak_ptr<VoiceClient> weak, std::shared_ptr<StopSignal> stop,
                            VoiceTimes times, MonotonicClock clock) {
    bool media_failed = false;
    while (true) {
        bool in_call = media_failed;
        // After a media failure fail() has already cleared the current call, so asking the client
        // would give the idle wait. The flag keeps the shorter path to the next pass: the call
        // wait, without the pause after a pass.
        if (!in_call) {
            const auto client = weak.lock();
            if (!client) return;
            in_call = client->current().has_value();
        }
        if (stop->wait(in_call ? times.call_wait : times.idle_wait)) return;
        auto client = weak.lock();
        if (!client) return;
        try {
            media_failed = !client->pass();
            // Released before waiting. If this was the last reference, the destructor runs here
            // and sets the stop signal, and the wait below returns at once.
            client.reset();
            if (!media_failed && stop->wait(times.after_pass)) return;
        } catch (const std::exception& error) {
            diagnostics::record("voice-state", error);
            // A failed pass does not end a running call by itself. The call is given up once the
            // last successful state request is more than CONTROL_GRACE old, and just when media is
            // running.
            if (client->media() && clock() - client->last_good_ > CONTROL_GRACE) {
                client->fail("Call control connection did not recover");
            }
            client.reset();
            media_failed = false;
            if (stop->wait(times.after_failure)) return;
        }
    }
}

// Fetches the server's list, makes it the current state, then starts media or reports the end to
// match. Returns false when media could not be started; a failed request or a malformed list
// throws.
bool VoiceClient::pass() {
    const json reply = conn_->api("/calls/state?video=jpeg-v1");
    // Set as soon as the request has succeeded, so an exception later in the pass, such as one
    // from the callback, does not count as lost contact.
    last_good_ = options_.clock();
    json calls = json::array();
    if (reply.is_object() && reply.contains("calls")) calls = reply["calls"];
    if (!calls.is_array()) throw InvalidValue("Invalid call state");
    std::set<std::string> listed;
    for (const auto& call : calls) {
        if (!call.is_object()) throw InvalidValue("Invalid call state");
        listed.insert(text_of(call, "id"));
    }

    std::optional<json> old;
    std::optional<json> incoming;
    {
        std::lock_guard lock(mutex_);
        // An id needs to be ignored for as long as the server lists it; dropping the others keeps
        // the set from growing.
        std::erase_if(ignored_, [&](const std::string& id) { return !listed.contains(id); });
        // If several calls qualify, the last one in the list wins.
        for (const auto& call : calls) {
            if (text_of(call, "state") != "ended" && !ignored_.contains(text_of(call, "id"))) {
                incoming = call;
            }
        }
        old = current_;
        // A reply to this client's own video request may be newer than the state list.
        if (old && incoming && id_of(*old) == id_of(*incoming) &&
            video_epoch_of(*old) > video_epoch_of(*incoming)) {
            (*incoming)["video"] = (*old)["video"];
        }
        current_ = incoming;
        // Muting belongs to one call, so a call with another id starts unmuted.
        if (incoming && (!old || id_of(*old) != id_of(*incoming))) muted_ = false;
    }

    if (!incoming) {
        if (old) {
            stop_video();
            if (const auto media = take_media()) media->close();
            // A call may vanish from the list without an end record. This made-up end is then
            // reported, but the server's own record replaces it when listed, with its reason.
            json end = *old;
            end["state"] = "ended";
            end["reason"] = "connection ended";
            for (const auto& call : calls) {
                if (id_of(call) == id_of(*old) && text_of(call, "state") == "ended") end = call;
            }
            emit(end);
        }
        return true;
    }
    if (text_of(*incoming, "state") == "active" && !media()) {
        try {
            start_media(id_of(*incoming));
        } catch (const std::exception& error) {
            fail(std::string("Microphone/speaker unavailable: ") + error.what());
            return false;
        }
    }
    sync_video(*incoming);
    emit_live(*incoming);
    return true;
}

// Media is built before mutex_ is taken, as muted() locks it too. The state may change in between,
// so it is checked again under the lock before the new media is stored.
void VoiceClient::start_media(const std::string& cid) {
    const std::weak_ptr<VoiceClient> weak = weak_from_this();
    auto media = std::make_shared<Media>(
        conn_, cid,
        [weak, cid](const std::string& message) {
            if (const auto client = weak.lock()) client->media_failed(cid, message);
        },
        options_.audio, muted(), options_.media);
    bool kept = false;
    {
        std::lock_guard lock(mutex_);
        // Not when the client closed or the call was ended or replaced meanwhile.
        kept = !stop_->is_set() && !media_ && current_ && id_of(*current_) == cid &&
               !ignored_.contains(cid);
        if (kept) {
            // The user may have switched muting since the constructor read it.
            media->set_muted(muted_);
            media_ = media;
        }
    }
    if (!kept) media->close();
}

json VoiceClient::invite(const std::string& target) {
    // Both devices are checked before the server hears of the call, so a failing check throws
    // before the other party is invited.
    options_.audio->check_input();
    options_.audio->check_output();
    const std::string cid = uuid4();
    const json record = conn_->api("/calls/invite", ordered_json{{"to", target}, {"id", cid}});
    // The client was closed while the invitation was under way. close() may not have seen this
    // call as current, so it is ended here.
    if (stop_->is_set()) {
        end_safely(cid);
        return record;
    }
    {
        std::lock_guard lock(mutex_);
        muted_ = false;
        current_ = record;
    }
    emit_live(record);
    return record;
}

json VoiceClient::control(const std::string& cid, const std::string& action) {
    const json record = conn_->api("/calls/control", ordered_json{{"id", cid}, {"action", action}});
    if (action == "end") {
        stop_video();
        {
            std::lock_guard lock(mutex_);
            // Marked before the media is taken: start_media() checks this set under the same lock,
            // so it either stored its media in time to be taken below or discards it.
            ignored_.insert(cid);
        }
        if (const auto media = take_media()) media->close();
        emit(record);
    } else {
        emit_live(record);
    }
    return record;
}

void VoiceClient::fail(const std::string& error) {
    stop_video();
    std::optional<json> record;
    {
        std::lock_guard lock(mutex_);
        record.swap(current_);
        if (record) ignored_.insert(id_of(*record));
    }
    if (const auto media = take_media()) media->close();
    // With no current call there is nobody to tell, as when a second failure arrives after the
    // first has cleared it.
    if (!record) return;
    json ended = *record;
    ended["state"] = "ended";
    ended["reason"] = error;
    emit(ended);
    // Sent after the callback, so the user sees the failure without waiting for this request.
    end_safely(id_of(*record));
}

// The match below is on the exact text, so the words "Call ended" thrown by AudioWire::attempt()
// must change together with it.
void VoiceClient::media_failed(const std::string& cid, const std::string& error) {
    // The relay answers "Call ended" once the call has ended on the server, and a hang-up
    // by the other party usually reaches the receive loop before the next state pass: the
    // user is then shown the server's end of the call, not a broken connection.
    if (error == "Voice connection failed: Call ended" && end_as_listed(cid)) return;
    fail(error);
}

// True means the end is reported, here or by whoever cleared the call first. False, also on a
// failed request, sends the caller on to fail().
bool VoiceClient::end_as_listed(const std::string& cid) {
    std::optional<json> listed;
    try {
        const json reply = conn_->api("/calls/state?video=jpeg-v1");
        if (!reply.is_object() || !reply.contains("calls") || !reply["calls"].is_array())
            return false;
        for (const auto& call : reply["calls"]) {
            if (call.is_object() && id_of(call) == cid && text_of(call, "state") == "ended")
                listed = call;
        }
    } catch (...) {
        return false;
    }
    if (!listed) return false;
    {
        std::lock_guard lock(mutex_);
        // A pass or the user may have ended it meanwhile; then it is theirs to report.
        if (!current_ || id_of(*current_) != cid) return true;
        current_.reset();
    }
    stop_video();
    if (const auto media = take_media()) media->close();
    emit(*listed);
    return true;
}

void VoiceClient::close() {
    if (closed_.exchange(true)) return;
    stop_video();
    // Must come before take_media(): start_media() tests the signal under mutex_, so media is
    // either stored early enough to be taken here or not kept.
    stop_->set();
    std::optional<std::string> cid;
    {
        std::lock_guard lock(mutex_);
        if (current_) cid = id_of(*current_);
    }
    if (const auto media = take_media()) media->close();
    if (cid) {
        // Runs apart from the caller because the destructor comes through here and should not wait
        // for the network. The connection and id are copied, since the client may be gone by then.
        run_in_background([conn = conn_, id = *cid] { end_call(*conn, id); });
    }
}

void VoiceClient::end_safely(const std::string& cid) {
    end_call(*conn_, cid);
}

bool VoiceClient::muted() const {
    std::lock_guard lock(mutex_);
    return muted_;
}

// The choice is kept even without media; start_media() applies it when it stores new media.
void VoiceClient::set_muted(bool muted) {
    std::lock_guard lock(mutex_);
    muted_ = muted;
    if (media_) media_->set_muted(muted);
}

std::optional<json> VoiceClient::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<Media> VoiceClient::media() const {
    std::lock_guard lock(mutex_);
    return media_;
}

std::set<std::string> VoiceClient::ignored() const {
    std::lock_guard lock(mutex_);
    return ignored_;
}

// Empties the field under the lock, so of several threads ending a call one gets the media and the
// others get null. Callers close it after the lock is released.
std::shared_ptr<Media> VoiceClient::take_media() {
    std::lock_guard lock(mutex_);
    return std::exchange(media_, nullptr);
}

void VoiceClient::emit(const json& record) {
    std::lock_guard order(emit_mutex_);
    if (!stop_->is_set()) callback_(record);
}

// Checking ignored_ while holding emit_mutex_ keeps a live record from following the end of its
// call: it is delivered before the end or dropped. emit_mutex_ is taken before mutex_, so a caller
// must not hold mutex_ here.
void VoiceClient::emit_live(const json& record) {
    std::lock_guard order(emit_mutex_);
    if (stop_->is_set()) return;
    {
        std::lock_guard lock(mutex_);
        if (ignored_.contains(id_of(record))) return;
    }
    callback_(record);
}

}  // namespace elmavor::calls
