#pragma once
// The chat window: the main window's content in a mode. It owns what it shows: the records
// of the mode, the selected conversation, the people list, the composer with the message
// being sent, the offers list and the progress bar. The modes feed it (rows, records) and
// tell it where a message goes; its buttons call what the App wires in.

#include <QComboBox>
#include <QPointer>
#include <QProgressBar>
#include <QStringList>
#include <QTreeWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "composer.h"
#include "conversation_view.h"
#include "message_map.h"
#include "mode.h"
#include "observable.h"
#include "unread.h"
#include "view_rules.h"

namespace elmavor::app {

class Shell;

// Who the chat window is for: own user name (online) or device id (LAN), the shown name and
// the role ("user", "admin", ..., or "LAN device").
struct Identity {
    std::string me;
    std::string display_name;
    std::string role;
};

// The message not yet confirmed, so that a retry of the same text to the same target reuses
// its nonce.
struct PendingSend {
    std::string target;
    std::string text;
    std::string nonce;
};

// Where the composer's text goes in the current mode.
struct SendRoute {
    // On a worker thread: delivers the message and returns the status line of its success.
    std::function<std::string(const PendingSend&)> deliver;
    // On the UI thread, once the delivery is back: whether it belongs to the session still
    // shown. A delivery of an ended session changes nothing.
    std::function<bool()> current;
};

// What the window's buttons start; the App wires them.
struct ChatActions {
    std::function<void()> open_admin;
    std::function<void()> online_login;
    std::function<void()> enter_lan;
    std::function<void()> signout;
    std::function<void()> quit;
    std::function<void()> open_history;
    std::function<void()> check_updates;
    std::function<void()> attachments;
    std::function<void()> folder;
    std::function<void()> voice_call;
    std::function<void()> receive;
    std::function<void()> reject;
    std::function<void()> receive_multiple;
    std::function<void(const QStringList& paths)> drop_files;
};

class ChatWindow {
public:
    // `muted` is bound to the window's "Mute" check box.
    ChatWindow(Shell& shell, BoolValue& muted, ChatActions actions);
    ChatWindow(const ChatWindow&) = delete;
    ChatWindow& operator=(const ChatWindow&) = delete;

    // --- the mode it shows ---
    struct Opening {
        Mode mode = Mode::lan;
        Identity who;
        Target target;
        std::vector<Record> records;  // in store order
        SendRoute route;              // none: the composer sends nothing
    };
    // Enters a mode: the records and the target replace the old ones, the people list will
    // be filled anew, and the window is built (build_chat) and drawn.
    void open(Opening opening);
    // Leaves the mode for the login window: no mode, no records, the target back to "*".
    // The window itself goes when the login window is built.
    void close();
    Mode mode() const { return mode_; }
    // True while a chat window is shown, online or on the LAN.
    bool logged_in() const { return mode_ != Mode::none; }
    const Identity& identity() const { return who_; }
    const std::string& me() const { return who_.me; }
    // Counts every open and close, so that an answer asked for in one state of the window
    // can tell whether that state still holds.
    int generation() const { return generation_; }
    // Whether the chat window is what the main window shows.
    bool shown() const;

    // --- the conversation state ---
    const MessageMap& messages() const { return messages_; }
    // Stores a record under its id; a stored id keeps its place. Drawn by the next render.
    void store(Record record);
    // What the user may see changed on the server: records and target gone, the people list
    // filled anew, the view redrawn.
    void reset_scope();
    const Target& target() const { return target_; }
    // Opens the conversation with `target`: heading and view redrawn.
    void show_conversation(Target target);
    // The rows of a poll reply: when the target is not among them it falls to the first group
    // (with an empty composer) or to none; then the people list and heading are redrawn.
    void set_online_rows(std::vector<nlohmann::json> users, std::vector<nlohmann::json> groups);
    // The LAN peer table's rows; the people list is redrawn.
    void set_peers(std::vector<nlohmann::json> users);
    const std::vector<nlohmann::json>& user_rows() const { return user_rows_; }
    const std::vector<nlohmann::json>& group_rows() const { return group_rows_; }
    // The target keys of the people list, in row order.
    const std::vector<std::string>& keys() const { return keys_; }
    // The conversation heading's text.
    QString heading() const { return heading_.get(); }

    // --- drawing ---
    void render_people();
    // Makes the people list's selected row the target.
    void select();
    void update_heading();
    // Rebuilds the conversation view and the offers list.
    void render();

    // --- the composer ---
    // Sends the composer's text to the target along the mode's route.
    void send();
    bool composer_blank() const;
    const std::optional<PendingSend>& pending_send() const { return pending_send_; }
    void forget_pending_send() { pending_send_.reset(); }

    // --- offers and progress ---
    // The offer chosen in the offers list, or none.
    Record chosen() const;
    // The incoming offers of the shown conversation; entry i is the offers list's entry i.
    const std::vector<Record>& file_rows() const { return file_rows_; }
    // A transfer's progress: the bar takes the value.
    void show_progress(int percent);

    // --- unread marks (unread.cpp, people_marks.cpp) ---
    // A received record that raises a notification: its conversation is marked unread unless
    // the user has it in sight. Returns what opens that conversation (the notification's
    // pop-up and tray message), or nothing when the record belongs to none.
    std::function<void()> note_unseen(const nlohmann::json& record);
    // How many messages of the conversation `target` of this mode arrived unseen.
    int unread(const std::string& target) const;
    // Opens the conversation, while its mode and identity are still the shown ones.
    void reveal(const ConversationRef& where);

private:
    void build_chat();
    // The conversation is in sight: its mark goes.
    void seen(const Target& target);
    // Bold rows and tooltips of the people list.
    void mark_people();

    Shell& shell_;
    BoolValue& muted_;
    ChatActions actions_;

    Mode mode_ = Mode::none;
    Identity who_;
    int generation_ = 0;
    MessageMap messages_;
    Target target_ = "*";
    std::vector<nlohmann::json> user_rows_;
    std::vector<nlohmann::json> group_rows_;
    SendRoute route_;
    std::optional<PendingSend> pending_send_;
    // The rows last drawn in the people list; absent forces a redraw.
    std::optional<std::vector<PeopleRow>> people_labels_;
    std::vector<std::string> keys_;
    std::vector<Record> file_rows_;
    Unread unread_;  // kept for the run, across modes

    QPointer<QWidget> page_;
    QPointer<QTreeWidget> people_;
    TextValue search_;
    QPointer<QComboBox> group_filter_;
    TextValue heading_;
    QPointer<ConversationView> history_;
    QPointer<Composer> message_;
    QPointer<QComboBox> offers_;
    QPointer<QProgressBar> progress_bar_;
};

}  // namespace elmavor::app
