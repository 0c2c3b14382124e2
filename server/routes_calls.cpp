// Call control, the audio relay and the video side channel.

#include "http_support.h"
#include "server_impl.h"

namespace elmavor::testserver {
namespace {

// Five blocks of AUDIO_BLOCK bytes: 5 * 800 = 4000. A post that is a block longer is over the
// limit.
constexpr std::size_t MAX_AUDIO_POST = 4000;
constexpr std::size_t MAX_AUDIO_REPLY = 4000;
constexpr std::size_t AUDIO_BLOCK = 800;
constexpr std::size_t MAX_FRAME = 65536;
// A receive request with nothing new waits this long for audio before it answers empty.
constexpr auto AUDIO_HOLD = std::chrono::milliseconds(400);

// Takes the body by value, so a caller that is done with its buffer can move it in without a copy.
// The status is set here too, and empty bodies pass through the same way.
void media_reply(httplib::Response& response, std::string body, const char* type,
                 int status = 200) {
    response.status = status;
    response.set_content(std::move(body), type);
}

}  // namespace

// The handlers keep references to the store and both relays, so `server` must outlive them. Those
// for calls look up the signed-in account first and pass it to the store, so the account acted for
// comes from the sign-in and not from a request parameter.
void add_call_routes(TestServer::Impl& server) {
    auto& http = server.http;
    Store& store = server.store;
    AudioRelay& audio = server.audio;
    VideoRelay& video = server.video;

    http.Get(
        "/calls/state", [&store](const httplib::Request& request, httplib::Response& response) {
            guarded(response, [&] {
                const Account user = signed_in(store, request);
                // The match is exact: a missing "video" parameter reads as an empty string and
                // gives false, as does any other value.
                reply_json(response, 200,
                           store.call_state(user, request.get_param_value("video") == "jpeg-v1"));
            });
        });
    http.Post("/calls/invite",
              [&store](const httplib::Request& request, httplib::Response& response) {
                  guarded(response, [&] {
                      const Account user = signed_in(store, request);
                      reply_json(response, 200, store.invite(user, json_body(request)));
                  });
              });
    http.Post("/calls/control",
              [&store](const httplib::Request& request, httplib::Response& response) {
                  guarded(response, [&] {
                      const Account user = signed_in(store, request);
                      reply_json(response, 200, store.control(user, json_body(request)));
                  });
              });
    http.Post("/calls/video-control",
              [&store](const httplib::Request& request, httplib::Response& response) {
                  guarded(response, [&] {
                      const Account user = signed_in(store, request);
                      reply_json(response, 200, store.video_control(user, json_body(request)));
                  });
              });

    // The relay answers with the call's state on every exchange; audio moves only while
    // the call is active.
    http.Post("/calls/audio", [&store, &audio](const httplib::Request& request,
                                               httplib::Response& response) {
        // Answered before the sign-in and the call lookup, so a relay that is out of service costs
        // no store access.
        if (audio.out_of_service()) return media_reply(response, "", "text/plain", 503);
        guarded(response, [&] {
            const Account user = signed_in(store, request);
            const CallView call = store.call_for(user, request.get_param_value("id"));
            // Size and block length are checked whatever state the call is in. 1600 bytes pass as
            // two blocks, 1000 are refused for the 200 left over, and an empty body passes, since
            // 0 % 800 is 0.
            if (request.body.size() > MAX_AUDIO_POST) throw Refusal(413, "Too much audio at once");
            if (request.body.size() % AUDIO_BLOCK != 0) {
                throw Refusal(400, "Audio comes in blocks of 800 bytes");
            }
            // Outside the active state the audio is dropped, yet the reply is still a 200 with the
            // state in its header, so the sender learns of the change without an error.
            if (call.state == "active") {
                audio.post(call.id, user.name, integer_param(request, "seq", -1), request.body);
            }
            response.set_header("X-Voice-State", call.state);
            media_reply(response, "", "application/octet-stream");
        });
    });
    http.Get("/calls/audio",
             [&store, &audio](const httplib::Request& request, httplib::Response& response) {
                 if (audio.out_of_service()) return media_reply(response, "", "text/plain", 503);
                 guarded(response, [&] {
                     const Account user = signed_in(store, request);
                     CallView call = store.call_for(user, request.get_param_value("id"));
                     const auto after = integer_param(request, "after", -1);
                     // Starts as no audio at the client's own position, which is what the reply
                     // reports when the call isn't active and the relay isn't asked.
                     AudioRelay::Batch batch{{}, after};
                     if (call.state == "active") {
                         // Audio is posted under the sender's name, so asking for the other
                         // party's name gives the caller the far side and not an echo of itself.
                         // This can hold the request for AUDIO_HOLD, so the state read before it
                         // may be out of date.
                         batch = audio.take(call.id, call.other(user.name), after, MAX_AUDIO_REPLY,
                                            AUDIO_HOLD);
                         call = store.call_for(user, call.id);  // it may have ended meanwhile
                     }
                     response.set_header("X-Voice-State", call.state);
                     // A negative sequence stands for no position yet, as when `after` is -1 and
                     // the call isn't active; the header is then left out.
                     if (batch.sequence >= 0) {
                         response.set_header("X-Voice-Sequence", std::to_string(batch.sequence));
                     }
                     media_reply(response, std::move(batch.audio), "application/octet-stream");
                 });
             });

    // Shared by the two video routes, which capture it by value because this local is gone once
    // add_call_routes returns. The epoch must equal the call's current one: a request with epoch 3
    // is refused once the call is at 4, so frames of an earlier video session don't mix with the
    // present one.
    const auto video_call = [&store](const Account& user, const httplib::Request& request) {
        const CallView call = store.call_for(user, request.get_param_value("id"));
        if (call.state != "active" || call.video_mode != "video" ||
            integer_param(request, "epoch", -1) != call.video_epoch) {
            throw Refusal(409, "Video is not on for this call");
        }
        return call;
    };
    http.Post("/calls/video", [&store, &video, video_call](const httplib::Request& request,
                                                           httplib::Response& response) {
        guarded(response, [&] {
            const Account user = signed_in(store, request);
            const CallView call = video_call(user, request);
            // Reached after the call check, so a frame for a call without video gets the 409 even
            // when its size is wrong too. An empty frame shares the 413.
            if (request.body.empty() || request.body.size() > MAX_FRAME) {
                throw Refusal(413, "A frame has 1 to 65536 bytes");
            }
            // Filed by call, epoch and sender; the GET route below looks up the same call and
            // epoch with the other party's name.
            video.post(call.id, call.video_epoch, user.name, request.body);
            reply_json(response, 200, {{"ok", true}});
        });
    });
    http.Get("/calls/video", [&store, &video, video_call](const httplib::Request& request,
                                                          httplib::Response& response) {
        guarded(response, [&] {
            const Account user = signed_in(store, request);
            const CallView call = video_call(user, request);
            const auto after = integer_param(request, "after", -1);
            // `frame` pairs the image bytes with their sequence number, which goes out in the
            // header and can come back as `after` in a later request.
            const auto frame =
                video.latest(call.id, call.video_epoch, call.other(user.name), after);
            if (frame) {
                response.set_header("X-Video-Sequence", std::to_string(frame->second));
                media_reply(response, frame->first, "image/jpeg");
            } else {
                // No frame to send is a 200 with an empty body, not an error. The client's
                // position is echoed, so `after` = 7 returns 7, and a negative one leaves the
                // header out.
                if (after >= 0) response.set_header("X-Video-Sequence", std::to_string(after));
                media_reply(response, "", "image/jpeg");
            }
        });
    });
}

}  // namespace elmavor::testserver
