#pragma once
// The history viewer: a window of its own that pages through the call or message history
// the server keeps for the signed-in user, newest first, optionally for one conversation.
// It is bound to the connection it was opened with and closes itself once the App no
// longer runs a signed-in session on that connection.

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "elmavor/server_client/connection.h"

namespace elmavor::app {

using Connection = server_client::Connection;

class Shell;

// --- the texts, apart from any widget ---

// Whole seconds as "{HH}:{MM}:{SS}", each at least two digits ("01:02:05", "100:00:00").
std::string duration_text(std::int64_t seconds);
// A time of an entry in local time, "—" when it is null or no number.
std::string history_time(const nlohmann::json& value);
// One call entry in four lines, one message entry in two; no trailing line break.
std::string call_entry(const nlohmann::json& entry);
std::string message_entry(const nlohmann::json& entry);

// One reply of "/history/{kind}", checked and written out.
struct HistoryPage {
    std::string text;  // every entry followed by an empty line
    bool empty = true;
    std::string next_before;
    bool has_more = false;
};
// `kind` is "calls" or "messages". Fails with an InvalidValue when the reply lacks its
// entries or its cursor.
HistoryPage history_page(const nlohmann::json& reply, const std::string& kind);

// The first page's cursor: asks for the newest entries.
inline constexpr const char* NEWEST = "9223372036854775807";

// --- the window ---

class HistoryWindow final : public QWidget {
public:
    // Whether the App still runs a signed-in session on this connection.
    using Current = std::function<bool(const std::shared_ptr<Connection>&)>;

    // Opens a viewer over the main window for `peer` (a target key, or empty for all
    // conversations) and loads the newest calls. The window deletes itself when closed and
    // goes with the main window's content.
    static HistoryWindow* open(Shell& shell, std::shared_ptr<Connection> connection,
                               std::string peer, Current current);

    // "Refresh" and a new kind load the first page, "Load older" the next older one.
    void load(bool first);
    bool busy() const { return busy_; }
    const std::string& before() const { return before_; }

private:
    HistoryWindow(Shell& shell, std::shared_ptr<Connection> connection, std::string peer,
                  Current current);
    void build();
    void show_page(const HistoryPage& page, bool first);
    void show_failure(const std::string& message);
    // Once at opening, then every second.
    void watch();
    void set_controls(bool enabled);

    Shell& shell_;
    std::shared_ptr<Connection> connection_;
    std::string peer_;
    Current current_;
    std::string before_ = NEWEST;
    bool busy_ = false;

    QPointer<QComboBox> kind_;
    QPointer<QPlainTextEdit> text_;
    QPointer<QLabel> footer_;
    QPointer<QPushButton> refresh_;
    QPointer<QPushButton> older_;
};

}  // namespace elmavor::app
