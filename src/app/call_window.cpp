/*
 * Connects the voice client of the online session to a window for its current call. Records from
 * the client cross the event queue to `voice_event`, which builds a window for a new call id,
 * updates it for a known one and destroys it when the call has ended. Call controls travel the
 * other way on background threads, and the window follows when the next record arrives. `call_id_`
 * ties it together: the ring and picture steps compare it with the id they were started for and
 * stop once it differs. `start_voice` has to run before calls can be made or records are accepted.
 */
#include "call_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "call_view.h"
#include "chat_window.h"
#include "online_session.h"
#include "shell.h"
#include "style.h"

namespace elmavor::app {
namespace {

using nlohmann::json;

constexpr int RING_FIRST_MS = 100;
constexpr int RING_MS = 2000;
constexpr int PICTURES_MS = 200;
constexpr QSize VOICE_SIZE{420, 430};
constexpr QSize VIDEO_SIZE{560, 730};
constexpr QSize REMOTE_BOX{480, 320};
constexpr QSize LOCAL_BOX{160, 120};

// The title-bar close ends the call instead of closing the window, which goes when the ended
// record arrives; minimising the window ends the video.
class WindowEvents final : public QObject {
public:
    // The window is the filter's parent, so Qt deletes the filter along with it.
    WindowEvents(QWidget* window, std::function<void()> close, std::function<void()> minimised)
        : QObject(window), close_(std::move(close)), minimised_(std::move(minimised)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWidget*>(watched);
        if (window == nullptr) return false;
        if (event->type() == QEvent::Close) {
            // Swallowing the event is not enough: a close event starts out accepted, and Qt would
            // still hide the window if it were not ignored here.
            event->ignore();
            close_();
            return true;
        }
        // This event also reports restoring and maximising, hence the check of the present state.
        // It is passed on so that the widget handles it too.
        if (event->type() == QEvent::WindowStateChange && window->isMinimized()) minimised_();
        return false;
    }

private:
    std::function<void()> close_;
    std::function<void()> minimised_;
};

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    auto* out = new QPushButton(text, parent);
    out->setObjectName(QString::fromLatin1(name));
    out->setCursor(Qt::PointingHandCursor);
    return out;
}

}  // namespace

CallWindow::CallWindow(Shell& shell, const ChatWindow& chat, const OnlineSession& session)
    : shell_(shell), chat_(chat), session_(session) {}

CallWindow::~CallWindow() {
    if (voice_) voice_->close();
    destroy_window();
}

// `request` runs on another thread, possibly after the window has gone or the client has been
// replaced. It must therefore hold its client and ids by value and leave the members and widgets
// alone; the failure handler runs on the UI thread and may use them.
template <class Request>
void CallWindow::request(Request request) {
    // Reported as a task's failure is (status line and error box), but without clearing the
    // busy flags: a call request runs beside a transfer and must not free its guard.
    run_in_background(shell_.events(), std::move(request), nothing, [this](const Failure& failure) {
        shell_.set_status(failure.message);
        shell_.dialogs().error(shell_.root(), QStringLiteral("Elmavor"),
                               QString::fromStdString(failure.message));
    });
}

void CallWindow::voice_call() {
    const auto box = [this](const char* text) {
        shell_.dialogs().information(shell_.root(), QStringLiteral("Voice call"),
                                     QString::fromUtf8(text));
    };
    if (chat_.mode() != Mode::online || !voice_) {
        box("Sign in to your Elmavor Server to use voice calling.");
        return;
    }
    const Target& target = chat_.target();
    if (!target || *target == "*" || target->starts_with("group:")) {
        box("Select a person first.");
        return;
    }
    // No window is opened here and the result of the invitation is dropped. The window appears
    // once a record of the new call reaches `voice_event`.
    request([voice = voice_, to = *target] { voice->invite(to); });
}

void CallWindow::start_voice() {
    const auto& conn = session_.conn();
    if (!conn) return;
    // Marks the records of this client. If one is still queued with generation 1 when a second
    // start makes it 2, the comparison in the callback drops it. `close_voice` leaves the number
    // alone; after it, the missing `voice_` makes `voice_event` ignore what is left in the queue.
    const int generation = ++generation_;
    voice_ = calls::VoiceClient::create(
        conn, chat_.me(),
        [this, events = shell_.events(), generation](const json& record) {
            // Only hands the record over: the window is the UI thread's.
            events->put(events::Callback{[this, generation, record] {
                if (generation == generation_) voice_event(record);
            }});
        },
        shell_.services().calls.voice);
}

void CallWindow::close_voice() {
    // The member is emptied before the client is closed, so code that looks at `voice_` from then
    // on finds no client.
    if (const auto voice = std::exchange(voice_, nullptr)) voice->close();
    destroy_window();
}

// The first half of a shutdown in two steps: the window goes here, on the UI thread, and the
// caller becomes responsible for the client, which may be null. `finish` is the second half.
std::shared_ptr<calls::VoiceClient> CallWindow::take_voice() {
    destroy_window();
    return std::exchange(voice_, nullptr);
}

// Works on its argument alone, not on the window or `voice_`, and needs a client that is not null.
// A failure while the current call is looked up or ended is swallowed, so the caller's remaining
// steps still run.
void CallWindow::finish(const std::shared_ptr<calls::VoiceClient>& voice) {
    voice->close();
    try {
        if (const auto current = voice->current())
            voice->end_safely(current->at("id").get<std::string>());
    } catch (...) {
        // The server ends a call whose parties went silent by itself.
    }
}

// The id and phase are cleared first, so that a ring or picture step still to come finds no
// matching call and stops. Hiding and deleting send no close event, so this does not hang up.
// Without a window only the id and phase are reset, which makes repeated calls harmless.
void CallWindow::destroy_window() {
    call_id_.reset();
    call_phase_.clear();
    if (QWidget* window = window_.data()) {
        window_ = nullptr;
        window->hide();
        delete window;
    }
}

void CallWindow::voice_event(const json& record) {
    if (chat_.mode() != Mode::online || !voice_) return;
    const std::string id = record.at("id").get<std::string>();
    if (record.at("state").get<std::string>() == "ended") {
        // Ends only the call on display: while "b" is shown, a late "ended" for "a" changes
        // nothing. A repeated "ended" is ignored as well, because the first one cleared
        // `call_id_`.
        if (call_id_ != id) return;
        destroy_window();
        const auto reason = record.find("reason");
        // A reason of "declined" gives the status "Call declined"; a missing, empty or non-text
        // reason gives "Call ended".
        const bool given =
            reason != record.end() && reason->is_string() && !reason->get<std::string>().empty();
        shell_.set_status("Call " + (given ? reason->get<std::string>() : std::string("ended")));
        return;
    }
    // `build` comes first because `update` writes to the widgets it creates. A record with another
    // id replaces the window on display.
    if (call_id_ != id) build(record);
    update(record);
}

void CallWindow::arm(int ms, const std::string& what, std::function<void()> step) {
    shell_.services().scheduler->arm(ms, window_, shell_.guarded(what, std::move(step)), what);
}

void CallWindow::build(const json& record) {
    // Computed before the old window is destroyed, so a record that fails leaves the present
    // call's window standing.
    const CallView first = call_view(record, chat_.me());  // a record it cannot show fails here
    destroy_window();
    const std::string cid = record.at("id").get<std::string>();
    // The handlers below hold this copy, so that their actions go to the client this call belongs
    // to even if `voice_` is replaced.
    const std::shared_ptr<calls::VoiceClient> voice = voice_;
    // True only for the person being called while it rings. It decides both whether Accept is
    // shown and whether the window rings.
    const bool answer =
        record.at("callee").get<std::string>() == chat_.me() && record.at("state") == "ringing";

    // A window of its own rather than one the main window owns: it stays while the main
    // window is minimised or withdrawn to the tray.
    auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    window->setObjectName(QStringLiteral("call_window"));
    window->setWindowTitle(QStringLiteral("Elmavor call"));
    // A starting size only: `update` follows in `voice_event` and sets 420 by 430, or 560 by 730
    // with video.
    window->resize(420, 400);
    auto* column = new QVBoxLayout(window);
    // The window keeps the size it is given; what does not fit is cut off.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->setContentsMargins(12, 0, 12, 12);
    column->setSpacing(4);

    auto* label = new QLabel(window);
    label->setObjectName(QStringLiteral("call_label"));
    // The names come from the record; as plain text, any markup in them is shown literally.
    label->setTextFormat(Qt::PlainText);
    label->setFont(ui_font(12, true));
    label->setWordWrap(true);
    label->setContentsMargins(18, 18, 18, 18);
    // 320 for the text plus a margin of 18 on each side makes 356.
    label->setFixedWidth(320 + 2 * 18);
    column->addWidget(label, 0, Qt::AlignLeft);
    call_label_ = label;

    auto* answers = new QHBoxLayout;
    auto* accept = button(QStringLiteral("Accept"), "call_accept", window);
    style_class(accept, "primary");
    accept->setVisible(answer);
    call_accept_ = accept;
    auto* end = button(QStringLiteral("Reject / Hang up"), "call_end", window);
    answers->addWidget(accept);
    answers->addWidget(end);
    answers->addStretch(1);
    column->addSpacing(8);
    column->addLayout(answers);
    column->addSpacing(8);

    auto* mute = new QCheckBox(QStringLiteral("Mute microphone"), window);
    mute->setObjectName(QStringLiteral("call_mute"));
    column->addWidget(mute);
    mute_ = mute;
    auto* headset = new QLabel(QStringLiteral("Use a headset to reduce echo."), window);
    headset->setStyleSheet(QStringLiteral("color: #657b90;"));
    column->addWidget(headset);

    auto* hint = new QLabel(window);
    hint->setObjectName(QStringLiteral("video_hint"));
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    hint->setFixedWidth(390);
    column->addWidget(hint);
    video_hint_ = hint;

    auto* controls = new QWidget(window);
    auto* control_row = new QHBoxLayout(controls);
    control_row->setContentsMargins(0, 0, 0, 0);
    auto* start = button(QStringLiteral("Start video"), "video_start", controls);
    auto* off = button(QStringLiteral("Voice only / Cancel video"), "video_off", controls);
    control_row->addWidget(start);
    control_row->addWidget(off);
    control_row->addStretch(1);
    column->addWidget(controls);
    video_controls_ = controls;
    video_button_ = start;
    video_off_ = off;
    auto* switch_camera = button(QStringLiteral("Switch camera"), "video_switch", window);
    column->addWidget(switch_camera, 0, Qt::AlignLeft);
    auto* minimise = button(QStringLiteral("Minimize — audio continues"), "call_minimize", window);
    column->addWidget(minimise, 0, Qt::AlignLeft);

    // Shown only while they apply, below everything else.
    auto* yes = button(QStringLiteral("Accept video"), "video_yes", window);
    auto* no = button(QStringLiteral("Keep voice only"), "video_no", window);
    // Showing a window also shows its children, except those hidden explicitly. `update` reveals
    // these two when there is a request to answer.
    yes->hide();
    no->hide();
    column->addWidget(yes, 0, Qt::AlignLeft);
    column->addWidget(no, 0, Qt::AlignLeft);
    video_yes_ = yes;
    video_no_ = no;
    auto* frames = new QWidget(window);
    frames->setObjectName(QStringLiteral("video_frames"));
    auto* pictures = new QVBoxLayout(frames);
    pictures->setContentsMargins(0, 0, 0, 0);
    const auto picture_label = [frames](const char* name, const QString& text) {
        auto* out = new QLabel(text, frames);
        out->setObjectName(QString::fromLatin1(name));
        out->setAlignment(Qt::AlignCenter);
        // With the size hint ignored, a new pixmap cannot push the layout about; the minimum sizes
        // set below keep the space for each picture.
        out->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        return out;
    };
    auto* remote = picture_label("video_remote", QStringLiteral("Waiting for video…"));
    remote->setMinimumSize(REMOTE_BOX.width(), REMOTE_BOX.height());
    auto* local = picture_label("video_local", QString());
    local->setMinimumSize(LOCAL_BOX.width(), LOCAL_BOX.height());
    pictures->addWidget(remote);
    pictures->addWidget(local, 0, Qt::AlignLeft);
    frames->hide();
    column->addWidget(frames);
    column->addStretch(1);
    video_frames_ = frames;
    // Starting without a raw frame makes the first frame of this call count as new and drops what
    // the previous call left behind.
    remote_ = {remote, REMOTE_BOX, nullptr, {}};
    local_ = {local, LOCAL_BOX, nullptr, {}};

    // Each action is bound to this call and to the client of the moment.
    const auto on_click = [this](QPushButton* which, const char* what, std::function<void()> act) {
        QObject::connect(which, &QPushButton::clicked, window_,
                         shell_.guarded(what, std::move(act)));
    };
    // Must be set before the first use of `on_click`, which passes `window_` as the context of the
    // connection: Qt makes no connection for a null context. The context also drops the
    // connections when the window is deleted.
    window_ = window;
    call_id_ = cid;
    on_click(accept, "call_accept",
             [this, voice, cid] { request([voice, cid] { voice->control(cid, "accept"); }); });
    on_click(end, "call_end", [this, cid] { hang_up(cid); });
    // Called directly on the UI thread, as is the camera switch below, while the call and video
    // controls go through `request`.
    QObject::connect(mute, &QCheckBox::toggled, window, shell_.guarded("call_mute", [voice, mute] {
        voice->set_muted(mute->isChecked());
    }));
    on_click(start, "video_start", [this, voice, cid] {
        request([voice, cid] { voice->video_control(cid, "video-request"); });
    });
    on_click(off, "video_off", [this, voice, cid] {
        request([voice, cid] { voice->video_control(cid, "video-off"); });
    });
    on_click(yes, "video_yes", [this, voice, cid] {
        // The id is copied at the moment of the click. If a newer record changes
        // `video_request_id_` before the background thread runs, the answer still names the
        // request the user saw.
        request([voice, cid, asked = video_request_id_] {
            voice->video_control(cid, "video-accept", asked);
        });
    });
    on_click(no, "video_no", [this, voice, cid] {
        request([voice, cid, asked = video_request_id_] {
            voice->video_control(cid, "video-decline", asked);
        });
    });
    on_click(switch_camera, "video_switch", [voice] { voice->switch_camera(); });
    on_click(minimise, "call_minimize", [window] { window->showMinimized(); });
    window->installEventFilter(
        new WindowEvents(window, shell_.guarded("call_close", [this, cid] { hang_up(cid); }),
                         shell_.guarded("call_minimised", [this, cid] { minimised(cid); })));

    call_label_->setText(first.label);
    window->show();
    // The delay matters: `ring` stops unless `call_phase_` is "ringing", and that is set by
    // `update`, which runs after this method returns.
    if (answer) arm(RING_FIRST_MS, "call_ring", [this, cid] { ring(cid); });
    // The first pass runs at once and arms the next one itself. It needs `call_id_`, `window_` and
    // both picture labels, so it stays at the end.
    refresh(cid);
}

// Needs the window that `build` made. The view is computed before any widget is touched, so a
// record that fails leaves the display as it was.
void CallWindow::update(const json& record) {
    const CallView view = call_view(record, chat_.me());
    call_phase_ = record.at("state").get<std::string>();
    call_label_->setText(view.label);
    // Hidden once the call is active and not shown again by later records; while it rings, the
    // choice made in `build` stands.
    if (view.active) call_accept_->hide();
    video_request_id_ = view.request_id;
    video_off_->setEnabled(view.video_off);
    video_button_->setEnabled(view.start_video);
    video_yes_->setVisible(view.answer_video);
    video_no_->setVisible(view.answer_video);
    video_hint_->setText(view.hint);
    video_frames_->setVisible(view.video);
    window_->resize(view.video ? VIDEO_SIZE : VOICE_SIZE);
}

// Serves Reject, Hang up and the title-bar close alike. It takes the client of the moment, and
// without one nothing is sent. The window stays until the "ended" record comes.
void CallWindow::hang_up(const std::string& cid) {
    request([voice = voice_, cid] {
        if (voice) voice->control(cid, "end");
    });
}

void CallWindow::minimised(const std::string& cid) {
    if (!voice_ || call_id_ != cid) return;
    const auto current = voice_->current();
    // Asks the client for its current record rather than relying on what is displayed. No current
    // call reads as "voice" and ends here, while "pending" goes on, so minimising also withdraws
    // or refuses a request for video.
    if (video_mode(current ? *current : json::object()) == "voice") return;
    voice_->stop_video();  // at once: the camera goes off before the server hears of it
    request([voice = voice_, cid] { voice->video_control(cid, "video-off"); });
}

void CallWindow::ring(const std::string& cid) {
    // This return is what silences the bell: each ring arms the next, so the chain ends once the
    // call is answered, over or replaced. Until then it rings about 0.1, 2.1 and 4.1 seconds after
    // the window opens.
    if (call_id_ != cid || !window_ || call_phase_ != "ringing") return;
    if (const auto& bell = shell_.services().calls.bell) {
        bell();
    } else {
        QApplication::beep();
    }
    arm(RING_MS, "call_ring", [this, cid] { ring(cid); });
}

// Keeps running for as long as the call's window exists, even without video, so pictures appear
// within about 200 ms of video starting later in the call.
void CallWindow::refresh(const std::string& cid) {
    if (call_id_ != cid || !window_) return;
    const auto video = voice_ ? voice_->video() : nullptr;
    // Video that is stopping counts as none, so the last frame does not stay frozen on the screen.
    if (video && !video->stopping()) {
        show_frame(remote_, video->latest());
        show_frame(local_, video->preview());
    } else {
        clear_pictures();
    }
    arm(PICTURES_MS, "call_pictures", [this, cid] { refresh(cid); });
}

void CallWindow::show_frame(Picture& picture, const std::shared_ptr<const std::string>& frame) {
    // Compares pointers, not contents, so that a frame already on display is not decoded again
    // every 200 ms. Because `picture.raw` keeps that frame alive, a new frame cannot turn up at
    // the same address and be mistaken for it.
    if (!frame || frame == picture.raw || !picture.label) return;
    // A frame too large or broken is not shown; the label keeps the picture it had.
    auto image = fitted_picture(*frame, picture.box);
    if (!image) return;
    picture.label->setText(QString());
    picture.label->setPixmap(QPixmap::fromImage(*image));
    picture.raw = frame;
    picture.image = std::move(*image);
}

void CallWindow::clear_pictures() {
    for (Picture* picture : {&remote_, &local_}) {
        // Forgetting the frame lets it be drawn again if video resumes with the same one.
        picture->raw.reset();
        picture->image = QImage();
        if (picture->label) picture->label->setPixmap(QPixmap());
    }
    // The text has to follow the pixmap: a QLabel holds one or the other, and setting the empty
    // pixmap afterwards would wipe the words.
    if (remote_.label) remote_.label->setText(QStringLiteral("Camera off"));
    if (local_.label) local_.label->clear();
}

}  // namespace elmavor::app
