// The history viewer: its texts, its layout, the page loads and the connection watch.

#include "history_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

#include "background.h"
#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/local_time.h"
#include "shell.h"
#include "style.h"

namespace elmavor::app {
namespace {

// A window whose connection is no longer current may stay open for about this long, in
// milliseconds, before watch() notices.
constexpr int WATCH_MS = 1000;
constexpr const char* PAGE_SIZE = "50";

// A text field of an entry; anything else reads as empty.
std::string field(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "outgoing" gives "Outgoing": the first letter in upper case, the rest in lower case. The
// server's words are English; letters beyond ASCII are left as they are.
std::string capitalised(std::string text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // std::toupper and std::tolower need a value in the range of unsigned char; a plain char
        // may be negative for bytes from 0x80 up.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) continue;
        text[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return text;
}

// Reads a duration as whole seconds, rounded down: 59.9 gives 59. A missing number, zero, a
// negative value or NaN gives 0.
std::int64_t whole_seconds(const nlohmann::json& value) {
    if (!value.is_number()) return 0;
    const double seconds = value.get<double>();
    // Written as a negated comparison so that NaN, for which every ordering is false, is caught
    // too.
    if (!(seconds > 0)) return 0;
    // Far beyond any call, and small enough for the arithmetic below.
    return static_cast<std::int64_t>(std::floor(std::min(seconds, 1e15)));
}

// The text edit's inner margins are a protected setting of the scroll area.
class HistoryText final : public QPlainTextEdit {
public:
    explicit HistoryText(QWidget* parent) : QPlainTextEdit(parent) {
        setViewportMargins(16, 12, 16, 12);
    }
};

}  // namespace

// Hours are not wrapped into days and may take more than two digits: 3725 gives "01:02:05" and
// 360000 gives "100:00:00". The buffer has room for the largest 64-bit value.
std::string duration_text(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char out[48];
    std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return out;
}

std::string history_time(const nlohmann::json& value) {
    if (!value.is_number()) return "—";
    return format_local_time(value.get<double>());
}

// Shows the other side of the call: the callee when the direction is exactly "outgoing", otherwise
// the caller. Missing text fields read as empty, so an incomplete entry still gives its three
// lines.
std::string call_entry(const nlohmann::json& entry) {
    const bool outgoing = field(entry, "direction") == "outgoing";
    const std::string name = field(entry, outgoing ? "callee_name" : "caller_name");
    const std::string user = field(entry, outgoing ? "callee" : "caller");
    std::string reason = field(entry, "reason");
    // An entry without a reason shows its state in the same place.
    if (reason.empty()) reason = field(entry, "state");
    const auto time = [&](const char* key) {
        const auto it = entry.find(key);
        // A missing time becomes a JSON null, which history_time() shows as a dash, as for a call
        // that was not answered.
        return history_time(it == entry.end() ? nlohmann::json() : *it);
    };
    const auto duration = entry.find("duration");
    return capitalised(field(entry, "direction")) + " · " + name + " (@" + user + ")\n" +
           "Started: " + time("created") + "\n" + "Answered: " + time("accepted") +
           " · Ended: " + time("ended") + "\n" + reason + " · Duration " +
           duration_text(duration == entry.end() ? 0 : whole_seconds(*duration));
}

std::string message_entry(const nlohmann::json& entry) {
    const auto created = entry.find("created");
    return field(entry, "sender_name") + " → " + field(entry, "recipient_name") + " · " +
           history_time(created == entry.end() ? nlohmann::json() : *created) + "\n" +
           field(entry, "body");
}

// Turns one reply into text and a cursor, or throws InvalidValue. The items must be an array of
// objects, and next_before must be a string or a number even when no entries came. It touches no
// widget, so load() can run it in the background.
HistoryPage history_page(const nlohmann::json& reply, const std::string& kind) {
    const InvalidValue invalid("The server's history reply is not valid");
    if (!reply.is_object()) throw invalid;
    const auto items = reply.find("items");
    const auto next = reply.find("next_before");
    if (items == reply.end() || !items->is_array() || next == reply.end()) throw invalid;
    HistoryPage page;
    // The cursor goes back exactly as it came.
    if (next->is_string()) {
        page.next_before = next->get<std::string>();
    } else if (next->is_number()) {
        // A number is kept as its JSON text, ready for the next query: 120 becomes "120".
        page.next_before = next->dump();
    } else {
        throw invalid;
    }
    const auto more = reply.find("has_more");
    // Only a JSON true counts; a missing field, 1 or "true" means there are no older entries.
    page.has_more = more != reply.end() && *more == true;
    for (const auto& entry : *items) {
        // One malformed entry rejects the whole page, so a part of it is not shown as if it were
        // complete.
        if (!entry.is_object()) throw invalid;
        page.text += (kind == "calls" ? call_entry(entry) : message_entry(entry)) + "\n\n";
        page.empty = false;
    }
    return page;
}

HistoryWindow* HistoryWindow::open(Shell& shell, std::shared_ptr<Connection> connection,
                                   std::string peer, Current current) {
    auto* window =
        new HistoryWindow(shell, std::move(connection), std::move(peer), std::move(current));
    // The order matters: build() creates the widgets that load() reads and changes. The first
    // watch() checks the connection at once and starts the repeated check.
    window->build();
    window->show();
    window->watch();
    window->load(true);
    return window;
}

HistoryWindow::HistoryWindow(Shell& shell, std::shared_ptr<Connection> connection, std::string peer,
                             Current current)
    : QWidget(shell.root(), Qt::Window),
      shell_(shell),
      connection_(std::move(connection)),
      peer_(std::move(peer)),
      current_(std::move(current)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("history_window"));
}

void HistoryWindow::build() {
    setWindowTitle(QStringLiteral("Elmavor · Chat & call history"));
    resize(850, 600);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* top = new QFrame(this);
    top->setProperty(SURFACE, CARD);
    auto* top_row = new QHBoxLayout(top);
    top_row->setContentsMargins(12, 12, 12, 12);
    const std::string about = peer_.empty() ? "All my conversations" : peer_;
    auto* heading = new QLabel(QString::fromStdString("History · " + about), top);
    heading->setTextFormat(Qt::PlainText);
    heading->setObjectName(QStringLiteral("history_heading"));
    heading->setFont(ui_font(11, true));
    top_row->addWidget(heading);
    top_row->addStretch(1);
    kind_ = new QComboBox(top);
    kind_->setObjectName(QStringLiteral("history_kind"));
    kind_->addItems({QStringLiteral("calls"), QStringLiteral("messages")});
    kind_->setEditable(false);
    kind_->setMinimumContentsLength(12);
    kind_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    top_row->addWidget(kind_);
    column->addWidget(top);

    text_ = new HistoryText(this);
    text_->setObjectName(QStringLiteral("history_text"));
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->setFont(ui_font(10));
    column->addWidget(text_, 1);

    auto* footer = new QFrame(this);
    auto* footer_row = new QHBoxLayout(footer);
    footer_row->setContentsMargins(12, 12, 12, 12);
    footer_row->setSpacing(8);
    footer_ = new QLabel(footer);
    footer_->setObjectName(QStringLiteral("history_footer"));
    footer_->setTextFormat(Qt::PlainText);
    footer_row->addWidget(footer_, 1);
    refresh_ = new QPushButton(QStringLiteral("Refresh"), footer);
    refresh_->setObjectName(QStringLiteral("history_refresh"));
    older_ = new QPushButton(QStringLiteral("Load older"), footer);
    older_->setObjectName(QStringLiteral("history_older"));
    footer_row->addWidget(refresh_);
    footer_row->addWidget(older_);
    column->addWidget(footer);

    connect(refresh_, &QPushButton::clicked, this,
            shell_.guarded("history_refresh", [this] { load(true); }));
    connect(older_, &QPushButton::clicked, this,
            shell_.guarded("history_older", [this] { load(false); }));
    // Connected after the kinds were added, because filling an empty combo box changes its index
    // and would start a load while the window is still being built.
    connect(kind_, &QComboBox::currentIndexChanged, this,
            shell_.guarded("history_kind", [this] { load(true); }));
}

// The "Load older" button is left out because it depends on the last page as well: show_page()
// enables it only when has_more is set.
void HistoryWindow::set_controls(bool enabled) {
    kind_->setEnabled(enabled);
    refresh_->setEnabled(enabled);
}

// Starts one page load: from the newest entries when `first` is true, otherwise from the cursor of
// the last page shown. busy_ allows one load at a time, so pages cannot arrive out of order, and
// the kind cannot be switched by the user meanwhile.
void HistoryWindow::load(bool first) {
    if (busy_) return;
    busy_ = true;
    set_controls(false);
    older_->setEnabled(false);
    footer_->setText(QStringLiteral("Loading…"));
    // Read here, on the UI thread, since the background work must not touch widgets.
    const std::string kind = kind_->currentText().toStdString();
    std::vector<std::pair<std::string, std::string>> query{{"before", first ? NEWEST : before_},
                                                           {"limit", PAGE_SIZE}};
    if (!peer_.empty()) query.emplace_back("peer", peer_);
    const std::string path = "/history/" + kind + "?" + form_query(query);
    // The window may be closed and destroyed before the answer comes; the pointer is then null and
    // the answer is dropped.
    QPointer<HistoryWindow> self(this);
    run_in_background(
        shell_.events(),
        [connection = connection_, path, kind] {
            // The lambda holds its own shared pointer, so the connection outlives a window closed
            // during the request.
            return history_page(connection->api(path), kind);
        },
        [self, first](const HistoryPage& page) {
            if (self) self->show_page(page, first);
        },
        [self](const Failure& failure) {
            if (self) self->show_failure(failure.message);
        });
}

void HistoryWindow::show_page(const HistoryPage& page, bool first) {
    busy_ = false;
    set_controls(true);
    // The sign-in may have ended while the page was on its way; its entries are then not shown and
    // the window closes.
    if (!current_(connection_)) {
        close();
        return;
    }
    if (first) text_->clear();
    if (first && page.empty) {
        text_->setPlainText(QStringLiteral("No recorded history."));
    } else if (!page.empty) {
        // An older page goes below what is there, wherever the user left the cursor. Being
        // read-only stops the user's edits, not insertions made by the program. An empty older
        // page leaves the text alone.
        text_->moveCursor(QTextCursor::End);
        text_->insertPlainText(QString::fromStdString(page.text));
    }
    text_->setReadOnly(true);
    // Stored only after a page arrived, so a failed load leaves the cursor unchanged.
    before_ = page.next_before;
    older_->setEnabled(page.has_more);
    footer_->setText(QStringLiteral("Newest first · device local time"));
}

// Leaves the entries already loaded in place and reports in the footer only; Refresh and the kind
// box work again.
void HistoryWindow::show_failure(const std::string& message) {
    busy_ = false;
    set_controls(true);
    footer_->setText(QString::fromStdString(message + " · Requires Server 0.9.0"));
}

// Checks that the connection is still the current one and arms the timer for the next check, so
// the chain ends by itself once the window closes.
void HistoryWindow::watch() {
    if (!current_(connection_)) {
        close();
        return;
    }
    // The timer's action goes through a guarded pointer, so firing after the window is gone does
    // nothing.
    QPointer<HistoryWindow> self(this);
    shell_.services().scheduler->arm(WATCH_MS, this,
                                     shell_.guarded("history_watch",
                                                    [self] {
                                                        if (self) self->watch();
                                                    }),
                                     "history_watch");
}

}  // namespace elmavor::app
