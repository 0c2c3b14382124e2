#pragma once
// Finding text in the conversation: Ctrl+F opens a bar over the conversation view; what is
// typed is looked for in every paragraph of every record the view holds (case-insensitive),
// each hit is highlighted, and Enter / Shift+Enter step to the next / previous hit, scrolling
// the view to it. Escape closes the bar.

#include <QFrame>
#include <QPointer>
#include <QString>
#include <vector>

#include "conversation_view.h"

class QLabel;
class QLineEdit;
class QToolButton;

namespace elmavor::app {

// Every place where `needle` occurs in `items`, case-insensitive, in text order. Hits do not
// overlap; an empty needle finds nothing.
std::vector<ConversationView::Highlight> find_hits(const std::vector<ViewItem>& items,
                                                   const QString& needle);

class FindBar final : public QFrame {
    Q_OBJECT
public:
    // Lies over the top right corner of `view` (which must have a parent) and follows it;
    // hidden until opened.
    explicit FindBar(ConversationView* view);

    // Shows the bar with the entry focused and its text selected, and searches again.
    void open();
    // Hides the bar, removes the highlights and gives the focus back to the conversation.
    void close_bar();

    // Searches for `needle` as if typed: the current hit is the first one at or after the
    // top of the visible part (the first of all when none lies there), scrolled into sight.
    void find(const QString& needle);
    // Steps to the following / preceding hit, wrapping around at the ends.
    void next();
    void previous();

    QString needle() const;
    const std::vector<ConversationView::Highlight>& hits() const { return hits_; }
    // Index of the current hit in hits(), or -1.
    int current() const { return current_; }
    // "3 of 17", "No matches", or empty while nothing is searched.
    QString count_text() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void search(bool keep_place);
    void show_current(bool scroll);
    void place();

    QPointer<ConversationView> view_;
    // The view as the event filter meets it, also while it is being destroyed, when `view_`
    // may no longer be read as a ConversationView; only compared, never followed.
    const QObject* watched_view_ = nullptr;
    QLineEdit* entry_ = nullptr;
    QLabel* count_ = nullptr;
    std::vector<ConversationView::Highlight> hits_;
    int current_ = -1;
    QString current_key_;  // the record of the current hit
};

// Puts a find bar over `view` and makes Ctrl+F anywhere inside `page` open it.
FindBar* add_find_bar(QWidget* page, ConversationView* view);

}  // namespace elmavor::app
