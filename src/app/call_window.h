#pragma once
// The call window and the call control client of the online session. The client polls the
// server for the user's calls and emits every record the user should see; those records come
// to the UI thread as events and alone open, update and close the window. The window's
// buttons go back to the client as background tasks, except the mute box, "Switch camera"
// and minimising, which act on it at once.

#include <QImage>
#include <QPointer>
#include <QSize>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "elmavor/calls/voice_client.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

namespace elmavor::app {

class ChatWindow;
class OnlineSession;
class Shell;

class CallWindow {
public:
    // Reads the mode, the signed-in user and the target from `chat`, and the running
    // session's connection from `session`.
    CallWindow(Shell& shell, const ChatWindow& chat, const OnlineSession& session);
    ~CallWindow();  // closes the client
    CallWindow(const CallWindow&) = delete;
    CallWindow& operator=(const CallWindow&) = delete;

    // The chat window's "Voice call": places a call to the selected person; the window opens
    // when the call's first record arrives.
    void voice_call();
    // One record emitted by the client, on the UI thread. Nothing happens unless the mode is
    // online and the client exists. Fails for a live record without the keys the window shows.
    void voice_event(const nlohmann::json& record);
    // Closes the client and forgets it, and destroys the window.
    void close_voice();
    // Makes the client of the running session, with its connection and user.
    void start_voice();

    // For exit and sign-out: the window is destroyed and the client taken out, still open.
    std::shared_ptr<calls::VoiceClient> take_voice();
    // Closes a client taken out and ends its current call on the server, waiting for the
    // answer, so that a "/logout" sent afterwards cannot overtake it. Blocks; never fails.
    static void finish(const std::shared_ptr<calls::VoiceClient>& voice);

    const std::shared_ptr<calls::VoiceClient>& voice() const { return voice_; }
    // The open window, and the call it shows.
    QWidget* window() const { return window_; }
    const std::optional<std::string>& call_id() const { return call_id_; }

private:
    struct Picture {
        QPointer<QLabel> label;
        QSize box;
        std::shared_ptr<const std::string> raw;  // the frame last shown
        QImage image;
    };

    void build(const nlohmann::json& record);
    void update(const nlohmann::json& record);
    void destroy_window();
    void arm(int ms, const std::string& what, std::function<void()> step);
    void ring(const std::string& cid);
    void refresh(const std::string& cid);
    void show_frame(Picture& picture, const std::shared_ptr<const std::string>& frame);
    void clear_pictures();
    // The title-bar close and "Reject / Hang up".
    void hang_up(const std::string& cid);
    void minimised(const std::string& cid);
    // Runs a request of the client on a background thread; a failure shows its message on the
    // status line and in an error box.
    template <class Request>
    void request(Request request);

    Shell& shell_;
    const ChatWindow& chat_;
    const OnlineSession& session_;
    std::shared_ptr<calls::VoiceClient> voice_;
    // Counts the clients made, so that a record of a closed one is told apart.
    int generation_ = 0;

    QPointer<QWidget> window_;
    std::optional<std::string> call_id_;
    QPointer<QLabel> call_label_;
    QPointer<QPushButton> call_accept_;
    std::string call_phase_;
    QPointer<QCheckBox> mute_;
    QPointer<QLabel> video_hint_;
    QPointer<QWidget> video_controls_;
    QPointer<QPushButton> video_button_;
    QPointer<QPushButton> video_off_;
    QPointer<QPushButton> video_yes_;
    QPointer<QPushButton> video_no_;
    std::string video_request_id_;
    QPointer<QWidget> video_frames_;
    Picture remote_;
    Picture local_;
};

}  // namespace elmavor::app
