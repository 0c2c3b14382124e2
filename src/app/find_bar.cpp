/*
 * Searches the records of a conversation view and steps through the hits from a small bar laid
 * over it. Typing, find(), reopening the bar and changed records all lead to search(), which
 * rebuilds hits_ from the view's items, picks the current hit and hands both to the view, while
 * next() and previous() only move current_. Both ways end in show_current(), which remembers the
 * record's key, scrolls if asked, and refreshes the count and the bar's place. Hits hold indexes
 * into the view's items, so they fit only the items they were found in.
 */
#include "find_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QStringMatcher>
#include <QToolButton>
#include <algorithm>
#include <tuple>

#include "style.h"

namespace elmavor::app {

using Highlight = ConversationView::Highlight;

std::vector<Highlight> find_hits(const std::vector<ViewItem>& items, const QString& needle) {
    std::vector<Highlight> out;
    // With a length of 0 the inner loop below would not move on, so an empty needle has to end
    // here.
    if (needle.isEmpty()) return out;
    // One matcher for the whole search: its skip table is built once. Case is compared by
    // simple folding, one code unit for one, so a hit is as long as the needle.
    const QStringMatcher matcher(needle, Qt::CaseInsensitive);
    const auto length = static_cast<int>(needle.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& paragraphs = items[i].paragraphs;
        for (std::size_t p = 0; p < paragraphs.size(); ++p) {
            const QString& text = paragraphs[p].text;
            if (text.size() < needle.size()) continue;
            // Each look starts right behind the last hit: "aa" in "aaaa" gives starts 0 and 2, in
            // "aaa" only 0.
            for (qsizetype at = matcher.indexIn(text); at >= 0;
                 at = matcher.indexIn(text, at + length)) {
                out.push_back({int(i), int(p), int(at), length});
            }
        }
    }
    return out;
}

namespace {

QToolButton* tool(const QString& text, const QString& name, QWidget* parent) {
    auto* out = new QToolButton(parent);
    out->setText(text);
    out->setAccessibleName(name);
    out->setToolTip(name);
    out->setAutoRaise(true);
    // Reached with Tab but not focused by a click, so the entry keeps the focus and Enter goes on
    // stepping after a button was used.
    out->setFocusPolicy(Qt::TabFocus);
    out->setCursor(Qt::PointingHandCursor);
    return out;
}

}  // namespace

// A sibling of the view rather than its child, so that the view's accessible children stay
// its records while the bar is reached like any other control of the pane.
FindBar::FindBar(ConversationView* view)
    : QFrame(view->parentWidget()), view_(view), watched_view_(view) {
    setObjectName(QStringLiteral("find_bar"));
    setProperty(SURFACE, CARD);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 4, 4);
    row->setSpacing(4);

    entry_ = new QLineEdit(this);
    entry_->setObjectName(QStringLiteral("find_entry"));
    entry_->setPlaceholderText(QStringLiteral("Find in conversation"));
    entry_->setAccessibleName(QStringLiteral("Find in conversation"));
    entry_->setMinimumWidth(QFontMetrics(entry_->font()).averageCharWidth() * 24);
    entry_->installEventFilter(this);
    row->addWidget(entry_);
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("find_count"));
    count_->setMinimumWidth(
        QFontMetrics(count_->font()).horizontalAdvance(QStringLiteral("0000 of 0000")));
    row->addWidget(count_);
    auto* back = tool(QStringLiteral("↑"), QStringLiteral("Previous match (Shift+Enter)"), this);
    back->setObjectName(QStringLiteral("find_previous"));
    auto* ahead = tool(QStringLiteral("↓"), QStringLiteral("Next match (Enter)"), this);
    ahead->setObjectName(QStringLiteral("find_next"));
    auto* shut = tool(QStringLiteral("×"), QStringLiteral("Close find bar (Esc)"), this);
    shut->setObjectName(QStringLiteral("find_close"));
    row->addWidget(back);
    row->addWidget(ahead);
    row->addWidget(shut);

    // textEdited reports typing but not setText(), so find() can set the text and search once
    // itself.
    connect(entry_, &QLineEdit::textEdited, this, [this] { search(false); });
    connect(back, &QToolButton::clicked, this, &FindBar::previous);
    connect(ahead, &QToolButton::clicked, this, &FindBar::next);
    connect(shut, &QToolButton::clicked, this, &FindBar::close_bar);
    // New or changed records (a message arrived, another conversation was chosen): the hits
    // follow without moving the view.
    connect(view, &ConversationView::items_changed, this, [this] {
        if (isVisible() && !needle().isEmpty()) search(true);
    });
    view->installEventFilter(this);
    hide();
}

QString FindBar::needle() const {
    return entry_->text();
}

QString FindBar::count_text() const {
    if (needle().isEmpty()) return {};
    if (hits_.empty()) return QStringLiteral("No matches");
    return QStringLiteral("%1 of %2").arg(current_ + 1).arg(hits_.size());
}

void FindBar::open() {
    place();
    show();
    raise();
    entry_->setFocus(Qt::ShortcutFocusReason);
    entry_->selectAll();
    // The entry keeps its text when the bar closes, so the old needle is searched anew. If the bar
    // was already open, the search goes on from its current hit.
    if (!needle().isEmpty()) search(false);
}

void FindBar::close_bar() {
    hide();
    hits_.clear();
    current_ = -1;
    count_->clear();
    if (view_) {
        view_->set_highlights({});
        view_->setFocus(Qt::OtherFocusReason);
    }
}

void FindBar::find(const QString& needle) {
    entry_->setText(needle);
    search(false);
}

void FindBar::next() {
    if (hits_.empty()) return;
    current_ = (current_ + 1) % static_cast<int>(hits_.size());
    show_current(true);
}

void FindBar::previous() {
    if (hits_.empty()) return;
    const int count = static_cast<int>(hits_.size());
    // Adding count keeps the left side of % from being negative: from hit 0 of 3, (0 - 1 + 3) % 3
    // gives 2, the last one.
    current_ = (current_ - 1 + count) % count;
    show_current(true);
}

// With keep_place, used when records changed, the current hit is kept if it still exists and the
// view does not scroll. Without it, the search looks on from the old position and scrolls to the
// hit it picks.
void FindBar::search(bool keep_place) {
    if (!view_) return;
    const bool had = current_ >= 0 && current_ < static_cast<int>(hits_.size());
    // A copy, because hits_ is replaced on the next line. current_key_ still names the old hit's
    // record until show_current() runs at the end.
    const Highlight before = had ? hits_[static_cast<std::size_t>(current_)] : Highlight{};
    hits_ = find_hits(view_->items(), needle());
    current_ = -1;
    const auto& items = view_->items();
    if (had && keep_place) {
        // The records may have changed: the kept hit is found again by its record's key.
        for (std::size_t i = 0; i < hits_.size(); ++i) {
            // The item index is left out of the comparison, since records added or removed above
            // shift it; key, paragraph and start together identify the hit.
            const Highlight& h = hits_[i];
            if (h.paragraph == before.paragraph && h.start == before.start &&
                items[static_cast<std::size_t>(h.item)].key == current_key_) {
                current_ = int(i);
                break;
            }
        }
    }
    if (current_ < 0 && !hits_.empty()) {
        // A changed needle looks on from where the current hit begins, as typing refines
        // it; otherwise from the top of the visible part.
        const auto place_of = [](const Highlight& h) {
            return std::tuple(h.item, h.paragraph, h.start);
        };
        // Places compare by item, then paragraph, then start. If "ca" was current at (2, 0, 5),
        // typing "cat" takes the first hit at or after (2, 0, 5), which is the same place if the
        // text there goes on with "t".
        const auto from =
            had && !keep_place ? place_of(before) : std::tuple(view_->item_at_top(), 0, 0);
        const auto at = std::find_if(hits_.begin(), hits_.end(),
                                     [&](const Highlight& h) { return place_of(h) >= from; });
        // find_if relies on hits_ being in text order. With no hit at or after the place, it wraps
        // to the first, so current_ is valid whenever there are hits.
        current_ = at == hits_.end() ? 0 : int(at - hits_.begin());
    }
    view_->set_highlights(hits_, current_);
    show_current(!keep_place);
}

void FindBar::show_current(bool scroll) {
    // Cleared first, so that no key of an earlier hit remains when there is no current one.
    current_key_.clear();
    if (view_ && current_ >= 0 && current_ < static_cast<int>(hits_.size())) {
        const Highlight& h = hits_[static_cast<std::size_t>(current_)];
        current_key_ = view_->items()[static_cast<std::size_t>(h.item)].key;
        view_->set_current_highlight(current_);
        if (scroll) {
            // The bar lies over the view's top: a hit under it is not in sight.
            const int covered = isVisible() ? geometry().bottom() + 1 - view_->geometry().top() : 0;
            view_->scroll_to_paragraph(h.item, h.paragraph, covered);
        }
    }
    // The new text can change the bar's width, so it is resized and placed again to keep its right
    // edge where it was.
    count_->setText(count_text());
    adjustSize();
    place();
}

// Works in the coordinates of the common parent. The viewport's right edge is relative to the
// view, hence the added over.left(); using the viewport keeps a scroll bar at the right uncovered.
// In a narrow view the bar starts at the view's left edge instead of beyond it.
void FindBar::place() {
    if (!view_) return;
    const QSize size = sizeHint();
    const QRect over = view_->geometry();
    const int right = over.left() + view_->viewport()->geometry().right();
    setGeometry(std::max(over.left(), right - size.width() - 8), over.top() + 8, size.width(),
                size.height());
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
    // No layout manages the bar, so it has to follow the view's moves and resizes itself.
    if (watched == watched_view_ &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        place();
    } else if (watched == entry_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (key->modifiers() & Qt::ShiftModifier) {
                previous();
            } else {
                next();
            }
            // Handled keys stop here and do not reach the entry; other keys pass on to it.
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            close_bar();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

FindBar* add_find_bar(QWidget* page, ConversationView* view) {
    auto* bar = new FindBar(view);
    auto* shortcut = new QShortcut(QKeySequence::Find, page);
    // The shortcut works while the focus is in the page or a widget inside it, so other windows
    // can use the same keys for themselves.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, bar, &FindBar::open);
    return bar;
}

}  // namespace elmavor::app
