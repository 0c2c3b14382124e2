/*
 * Each paragraph of each record becomes one Block, and tops_ holds the running sum of the block
 * heights, so painting, hit testing and scrolling find their block by binary search. Heights begin
 * as estimates; settle() replaces them for the blocks in sight and, from the timer, for the rest.
 * After heights change, tops_ is rebuilt first, then the bar's range, then the scroll position,
 * since each step reads the one before. adjusting_ marks scroll changes the view makes itself, and
 * follow_end_ tells whether later height changes keep the end or the top block in place.
 */
#include "conversation_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "accessibility.h"
#include "composer.h"

namespace elmavor::app {
namespace {

// Work done per idle slice while estimated heights are replaced by measured ones.
constexpr qint64 SLICE_MS = 4;

// The swap is one character for one, so an offset into the shown text is also an offset into the
// paragraph's own text. Highlights, hit testing and selected_text() depend on that.
QString shown_text(const QString& text) {
    QString shown = text;
    shown.replace(u'\n', QChar::LineSeparator);
    return shown;
}

}  // namespace

ConversationView::ConversationView(QWidget* parent) : QAbstractScrollArea(parent) {
    // Reached by Tab too, so that the keyboard alone can scroll, select and copy.
    setFocusPolicy(Qt::StrongFocus);
    install_conversation_accessibility();
    setAcceptDrops(true);
    viewport()->setCursor(Qt::IBeamCursor);
    // A bar that came and went would change the viewport's width, and every new width discards the
    // measured heights.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(20);
    // A zero interval fires whenever the event loop has nothing else waiting.
    refine_timer_.setInterval(0);
    connect(&refine_timer_, &QTimer::timeout, this, [this] { refine_slice(); });
    update_looks();
    // tops_ has one entry more than blocks_, even with no blocks, because content_height() reads
    // its last entry unconditionally.
    tops_.push_back(0);
}

// Must run again whenever the widget's font changes, because the metrics kept here feed
// estimate(). looks_ is indexed by the enum's value, so a new TextStyle needs its own entry and a
// larger array.
void ConversationView::update_looks() {
    const QFont base = font();
    QFont small = base;
    small.setPointSize(9);
    small.setBold(true);
    looks_[int(TextStyle::meta)] = {small, QColor("#536786"), Qt::AlignLeft, 0, 0};
    looks_[int(TextStyle::received)] = {base, QColor(), Qt::AlignLeft, 8, 65};
    looks_[int(TextStyle::sentmeta)] = {small, QColor("#738ca1"), Qt::AlignRight, 0, 0};
    looks_[int(TextStyle::sent)] = {base, QColor("#0c5773"), Qt::AlignRight, 85, 8};
    for (Look& look : looks_) {
        const QFontMetricsF metrics(look.font);
        // estimate() divides by this, so it must not be zero.
        look.average_char = std::max<qreal>(1.0, metrics.averageCharWidth());
        // Rounded up because block heights and tops_ are whole pixels.
        look.line_height = static_cast<int>(std::ceil(metrics.height()));
    }
}

const Paragraph& ConversationView::paragraph_of(const Block& block) const {
    return items_[static_cast<std::size_t>(block.item)]
        .paragraphs[static_cast<std::size_t>(block.paragraph)];
}

const ConversationView::Look& ConversationView::look_of(const Block& block) const {
    return looks_[int(paragraph_of(block).style)];
}

// A viewport 400 wide leaves sent text 400 - 36 - 85 - 8 = 271 pixels. The floor of 20 keeps the
// width positive in a very narrow window.
int ConversationView::text_width(const Look& look) const {
    return std::max(20, viewport()->width() - 2 * MARGIN - look.left - look.right);
}

// Guesses the height from character counts alone, without a layout. With 271 pixels and an average
// character of 7, about 38.7 characters fit a line, so a stretch of 100 characters counts as 3
// lines.
int ConversationView::estimate(const Block& block) const {
    const Look& look = look_of(block);
    const QString& text = paragraph_of(block).text;
    if (text.isEmpty()) return look.line_height;
    const qreal per_line = text_width(look) / look.average_char;
    int lines = 0;
    qsizetype start = 0;
    // The comparison includes text.size() so that a trailing line end counts the empty line after
    // it: "a\n" gives 2 lines.
    while (start <= text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) end = text.size();
        lines += std::max(1, static_cast<int>(std::ceil((end - start) / per_line)));
        start = end + 1;
    }
    return lines * look.line_height;
}

// Shared by measure(), paintEvent() and position_at(), so that the height, the drawing and the hit
// test of a block agree on where its lines break.
void ConversationView::lay_out(QTextLayout& layout, const Block& block) const {
    const Look& look = look_of(block);
    layout.setText(shown_text(paragraph_of(block).text));
    layout.setFont(look.font);
    QTextOption option(look.alignment);
    // A word wider than the line is broken inside, since there is no horizontal scrolling to reach
    // its end.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    const int width = text_width(look);
    qreal y = 0;
    layout.beginLayout();
    // createLine() returns an invalid line once all the text is placed; until then each line is
    // stacked under the one before.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
}

// The height is the bottom of the last line, rounded up. An empty paragraph still takes one line,
// the same as in estimate(), so settling it moves nothing.
int ConversationView::measure(const Block& block) const {
    if (paragraph_of(block).text.isEmpty()) return look_of(block).line_height;
    QTextLayout layout;
    lay_out(layout, block);
    const int count = layout.lineCount();
    if (count == 0) return look_of(block).line_height;
    const QTextLine last = layout.lineAt(count - 1);
    return std::max(1, static_cast<int>(std::ceil(last.y() + last.height())));
}

// False means either that the block was measured before or that its estimate was exact. After
// true, tops_ is stale until the caller runs rebuild_tops(). The early return also keeps
// unmeasured_ from being lowered twice for one block.
bool ConversationView::settle(Block& block) {
    if (block.measured) return false;
    const int height = measure(block);
    const bool moved = height != block.height;
    block.height = height;
    block.measured = true;
    --unmeasured_;
    return moved;
}

// Needed when the width or the font changes, as every measured height is then out of date. It does
// not start the timer; its callers go on to scroll_to_end() or measure_in_sight(), which do.
void ConversationView::reestimate_all() {
    for (Block& block : blocks_) {
        block.height = estimate(block);
        block.measured = false;
    }
    unmeasured_ = static_cast<int>(blocks_.size());
    refine_from_ = 0;
    measured_width_ = viewport()->width();
    rebuild_tops();
}

// Heights 20, 30 and 20 give tops 0, 20, 50 and the total 70.
void ConversationView::rebuild_tops() {
    tops_.resize(blocks_.size() + 1);
    int y = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        tops_[i] = y;
        y += blocks_[i].height;
    }
    tops_[blocks_.size()] = y;
}

int ConversationView::content_height() const {
    return tops_.back() + 2 * MARGIN;
}

// Finds the last block whose top is not below y. With tops 0, 20, 50 and total 70, y = 20 and y =
// 49 both give block 1. The total is left out of the search, and a y outside the content is
// clamped to the first or last block; -1 is returned only when there are no blocks.
int ConversationView::block_at(int y) const {
    if (blocks_.empty()) return -1;
    const auto it = std::upper_bound(tops_.begin(), tops_.end() - 1, y);
    const int index = static_cast<int>(it - tops_.begin()) - 1;
    return std::clamp(index, 0, static_cast<int>(blocks_.size()) - 1);
}

ConversationView::Anchor ConversationView::anchor() const {
    const int value = verticalScrollBar()->value();
    const int y = value - MARGIN;
    // Within the margin above the first block there is no block to hold on to, so the raw scroll
    // value is kept and restore() uses it as it is.
    if (y < 0 || blocks_.empty()) return {-1, value};
    const int block = block_at(y);
    return {block, y - tops_[static_cast<std::size_t>(block)]};
}

// Uses the current tops_ and the bar's current range, so both must be up to date. The offset is
// cut to the block's height: 40 pixels into a block that has shrunk to 30 becomes its lower edge.
void ConversationView::restore(const Anchor& anchor) {
    int value = anchor.offset;
    if (anchor.block >= 0 && anchor.block < static_cast<int>(blocks_.size())) {
        const int height = blocks_[static_cast<std::size_t>(anchor.block)].height;
        value = MARGIN + tops_[static_cast<std::size_t>(anchor.block)] +
                std::min(anchor.offset, height);
    }
    // setValue() calls scrollContentsBy() before it returns. Without the flag that would measure
    // again from inside this call and overwrite follow_end_.
    adjusting_ = true;
    verticalScrollBar()->setValue(value);
    adjusting_ = false;
}

void ConversationView::update_scrollbar() {
    adjusting_ = true;
    QScrollBar* bar = verticalScrollBar();
    const int page = viewport()->height();
    bar->setPageStep(std::max(1, page));
    // A content height of 1000 and a page of 400 give a range of 0 to 600. Narrowing the range can
    // itself move the value, which is why adjusting_ is set here too.
    bar->setRange(0, std::max(0, content_height() - page));
    adjusting_ = false;
}

// Both `first`'s top and `until` are in tops_ coordinates, without the margin. y grows by the new
// heights rather than the old tops_, so when blocks shrink, the ones that move up into the range
// are measured as well.
bool ConversationView::measure_range(int first, int until) {
    bool changed = false;
    int y = tops_[static_cast<std::size_t>(first)];
    for (std::size_t i = static_cast<std::size_t>(first); i < blocks_.size() && y < until; ++i) {
        Block& block = blocks_[i];
        // settle() stands first so that it still runs when an earlier block has already set
        // changed.
        changed = settle(block) || changed;
        y += block.height;
    }
    return changed;
}

void ConversationView::measure_in_sight() {
    update_scrollbar();
    // New heights can bring further blocks into sight, so the pass repeats until one moves
    // nothing. The limit of four bounds the work in one call; what remains falls to the timer.
    for (int round = 0; round < 4 && !blocks_.empty(); ++round) {
        const Anchor top = anchor();
        const int first = std::max(0, top.block);
        const int until =
            tops_[static_cast<std::size_t>(first)] + std::max(0, top.offset) + viewport()->height();
        if (!measure_range(first, until)) break;
        rebuild_tops();
        update_scrollbar();
        restore(top);
    }
    if (unmeasured_ > 0 && !refine_timer_.isActive()) refine_timer_.start();
}

// Continues at refine_from_, where the last slice stopped, and passes quickly over blocks already
// measured in sight.
void ConversationView::refine_slice() {
    if (unmeasured_ == 0) {
        refine_timer_.stop();
        return;
    }
    const Anchor top = anchor();
    QElapsedTimer clock;
    clock.start();
    bool changed = false;
    // The clock is read between blocks, so a single long paragraph can carry a slice past its
    // limit.
    while (refine_from_ < static_cast<int>(blocks_.size()) && clock.elapsed() < SLICE_MS) {
        Block& block = blocks_[static_cast<std::size_t>(refine_from_++)];
        changed = settle(block) || changed;
    }
    if (changed) {
        rebuild_tops();
        update_scrollbar();
        // Heights above the view may have changed, so the scroll value has to move with them for
        // the visible text to stay still.
        if (follow_end_) {
            scroll_to_end();
        } else {
            restore(top);
        }
        viewport()->update();
    }
    if (unmeasured_ == 0 || refine_from_ >= static_cast<int>(blocks_.size())) refine_timer_.stop();
}

// The reading position is noted first, while items_, blocks_ and tops_ still belong together. Then
// the new blocks are built, taking over old heights where they still hold, and only after the swap
// and rebuild_tops() is the position applied.
void ConversationView::set_items(std::vector<ViewItem> items) {
    const bool was_end = at_end();
    const double fraction = top_fraction();
    // The record at the top and how far into it the view starts.
    QString top_key;
    int top_offset = 0;
    if (const Anchor top = anchor(); top.block >= 0) {
        const Block& block = blocks_[static_cast<std::size_t>(top.block)];
        top_key = items_[static_cast<std::size_t>(block.item)].key;
        int first = top.block;
        // Goes back to the record's first block, so that the offset counts from the top of the
        // record. If the record starts at 100, the top block at 150 and the view 10 pixels into
        // that block, the offset is 60.
        while (first > 0 && blocks_[static_cast<std::size_t>(first - 1)].item == block.item)
            --first;
        top_offset = tops_[static_cast<std::size_t>(top.block)] -
                     tops_[static_cast<std::size_t>(first)] + top.offset;
    }

    // Records that come back unchanged keep their measured heights.
    QHash<QString, int> old_index;
    old_index.reserve(static_cast<qsizetype>(items_.size()));
    // With duplicate keys the last record wins. The comparison of paragraphs below still keeps a
    // height from being reused for different text.
    for (std::size_t i = 0; i < items_.size(); ++i)
        old_index.insert(items_[i].key, int(i));
    std::vector<int> old_first(items_.size() + 1, 0);
    for (std::size_t i = 0, b = 0; i < items_.size(); ++i) {
        old_first[i] = int(b);
        b += items_[i].paragraphs.size();
    }
    // A measured height holds only for the width it was laid out at, so after a width change
    // nothing is reused.
    const bool same_width = measured_width_ == viewport()->width();

    std::vector<Block> blocks;
    std::size_t total = 0;
    for (const auto& item : items)
        total += item.paragraphs.size();
    blocks.reserve(total);
    unmeasured_ = 0;
    int top_item = -1;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ViewItem& item = items[i];
        if (!top_key.isEmpty() && top_item < 0 && item.key == top_key) top_item = int(i);
        const auto old = same_width ? old_index.constFind(item.key) : old_index.constEnd();
        const bool reuse = old != old_index.constEnd() &&
                           items_[static_cast<std::size_t>(*old)].paragraphs == item.paragraphs;
        for (std::size_t p = 0; p < item.paragraphs.size(); ++p) {
            Block block{int(i), int(p), 0, false};
            if (reuse) {
                const Block& before = blocks_[static_cast<std::size_t>(old_first[*old]) + p];
                block.height = before.height;
                // The old block may itself hold only an estimate; it then stays unmeasured and is
                // estimated and counted again below.
                block.measured = before.measured;
            }
            blocks.push_back(block);
        }
    }
    items_ = std::move(items);
    blocks_ = std::move(blocks);
    item_first_.assign(items_.size(), 0);
    for (std::size_t i = 0, b = 0; i < items_.size(); ++i) {
        item_first_[i] = int(b);
        b += items_[i].paragraphs.size();
    }
    // Highlights and selection positions are indexes into the old records and blocks, so neither
    // can outlive the swap.
    highlights_.clear();
    current_highlight_ = -1;
    for (Block& block : blocks_) {
        if (block.measured) continue;
        block.height = estimate(block);
        ++unmeasured_;
    }
    measured_width_ = viewport()->width();
    refine_from_ = 0;
    has_selection_ = false;
    rebuild_tops();
    update_scrollbar();

    if (was_end) {
        scroll_to_end();
    } else if (top_item >= 0) {
        int first = 0;
        while (blocks_[static_cast<std::size_t>(first)].item != top_item)
            ++first;
        adjusting_ = true;
        verticalScrollBar()->setValue(MARGIN + tops_[static_cast<std::size_t>(first)] + top_offset);
        adjusting_ = false;
        // The jump may rest on estimated heights, so the blocks now in sight are measured while
        // their top block is held in place.
        measure_in_sight();
    } else {
        scroll_to_fraction(fraction);
    }
    follow_end_ = at_end();
    viewport()->update();
    // Emitted last, so that receivers find the records, block positions and scroll value already
    // in step.
    emit items_changed();
}

// An index out of range gives a null rectangle. For the last record tops_[end] is the total, so no
// special case is needed. The rectangle can shift while blocks above still hold estimates.
QRect ConversationView::item_rect(int item) const {
    if (item < 0 || item >= static_cast<int>(items_.size())) return {};
    const auto first = static_cast<std::size_t>(item_first_[static_cast<std::size_t>(item)]);
    const std::size_t end = first + items_[static_cast<std::size_t>(item)].paragraphs.size();
    const int top = MARGIN + tops_[first] - verticalScrollBar()->value();
    return {MARGIN, top, viewport()->width() - 2 * MARGIN, tops_[end] - tops_[first]};
}

void ConversationView::scroll_to_paragraph(int item, int paragraph, int covered) {
    if (item < 0 || item >= static_cast<int>(items_.size())) return;
    const int block =
        item_first_[static_cast<std::size_t>(item)] +
        std::clamp(paragraph, 0, int(items_[static_cast<std::size_t>(item)].paragraphs.size()) - 1);
    // Measured first, so that the paragraph lands where it is drawn.
    settle(blocks_[static_cast<std::size_t>(block)]);
    rebuild_tops();
    update_scrollbar();
    const int top = MARGIN + tops_[static_cast<std::size_t>(block)];
    const int bottom = top + blocks_[static_cast<std::size_t>(block)].height;
    const int value = verticalScrollBar()->value();
    const int page = viewport()->height();
    if (top < value + covered || bottom > value + page) {
        adjusting_ = true;
        // With a page of 400 and a paragraph of 40, 180 pixels are left above it. A paragraph
        // taller than the page gets no space above, so its beginning is shown.
        verticalScrollBar()->setValue(top - std::max(0, (page - (bottom - top)) / 2));
        adjusting_ = false;
        measure_in_sight();
    }
    follow_end_ = at_end();
    viewport()->update();
}

// The margin above the first block counts as part of that block.
int ConversationView::item_at_top() const {
    if (blocks_.empty()) return 0;
    const int block = block_at(std::max(0, verticalScrollBar()->value() - MARGIN));
    return blocks_[static_cast<std::size_t>(std::clamp(block, 0, int(blocks_.size()) - 1))].item;
}

// `current` indexes highlights_; -1 matches none, so no highlight is drawn stronger.
void ConversationView::set_current_highlight(int current) {
    current_highlight_ = current;
    viewport()->update();
}

void ConversationView::set_highlights(std::vector<Highlight> highlights, int current) {
    highlights_ = std::move(highlights);
    current_highlight_ = current;
    viewport()->update();
}

QString ConversationView::plain_text() const {
    QString out;
    for (const auto& item : items_) {
        for (const auto& paragraph : item.paragraphs) {
            out += paragraph.text;
            out += u'\n';
        }
    }
    return out;
}

// Content that fits the page is always at its end. With a height of 1000 and a page of 400, a
// value of 590 gives 0.99 and counts as the end, while 570 gives 0.97 and does not.
bool ConversationView::at_end() const {
    const int whole = content_height();
    const int page = viewport()->height();
    if (whole <= page) return true;
    return double(verticalScrollBar()->value() + page) / whole > 0.98;
}

// Divides by the whole height, not by the bar's maximum, to match scroll_to_fraction(): a value of
// 300 in 1000 gives 0.3, which leads back to 300.
double ConversationView::top_fraction() const {
    return double(verticalScrollBar()->value()) / std::max(1, content_height());
}

void ConversationView::scroll_to_fraction(double fraction) {
    update_scrollbar();
    adjusting_ = true;
    verticalScrollBar()->setValue(static_cast<int>(std::lround(fraction * content_height())));
    adjusting_ = false;
    measure_in_sight();
    follow_end_ = at_end();
}

void ConversationView::scroll_to_end() {
    // Measure from the end upwards until a page is filled, so the last lines sit exactly at
    // the bottom.
    int filled = 0;
    bool changed = false;
    // The index is signed so that the loop can end at -1, and an empty view skips it altogether.
    for (auto i = static_cast<std::ptrdiff_t>(blocks_.size()) - 1;
         i >= 0 && filled < viewport()->height() + MARGIN; --i) {
        Block& block = blocks_[static_cast<std::size_t>(i)];
        changed = settle(block) || changed;
        filled += block.height;
    }
    if (changed) rebuild_tops();
    update_scrollbar();
    adjusting_ = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    adjusting_ = false;
    // Set without asking at_end(), so that later slices return to the end as the heights above
    // change.
    follow_end_ = true;
    if (unmeasured_ > 0 && !refine_timer_.isActive()) refine_timer_.start();
    viewport()->update();
}

// Scrolling that the view did not start itself, such as by bar, wheel or drag, decides anew
// whether the end is followed: moving up lets go of it, and coming back down takes it up again.
void ConversationView::scrollContentsBy(int, int) {
    if (!adjusting_) {
        measure_in_sight();
        follow_end_ = at_end();
    }
    viewport()->update();
}

void ConversationView::resizeEvent(QResizeEvent* event) {
    // Read while tops_ still describes the old width; after reestimate_all() the same scroll value
    // would point at other text.
    const Anchor top = anchor();
    QAbstractScrollArea::resizeEvent(event);
    // A change of height alone leaves the line breaks as they were, so the measured heights are
    // kept.
    if (measured_width_ != viewport()->width()) reestimate_all();
    update_scrollbar();
    if (follow_end_) {
        scroll_to_end();
    } else {
        restore(top);
        measure_in_sight();
    }
}

void ConversationView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // The looks come first, since the new estimates are computed from their metrics.
        update_looks();
        reestimate_all();
        if (follow_end_) {
            scroll_to_end();
        } else {
            measure_in_sight();
        }
        viewport()->update();
    }
}

// Lays out afresh just the blocks that cross the viewport. y, top and bottom are in tops_
// coordinates, and y - top turns a block's position into a viewport one.
void ConversationView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), palette().brush(QPalette::Base));
    if (blocks_.empty()) return;
    const int value = verticalScrollBar()->value();
    const int top = value - MARGIN;
    const int bottom = top + viewport()->height();
    Position from = selection_anchor_;
    Position to = selection_cursor_;
    // A selection dragged upwards has its cursor before its anchor. Only the local copies are
    // swapped, so the drag can go on from the real anchor.
    if (to < from) std::swap(from, to);
    for (int i = block_at(std::max(0, top)); i < static_cast<int>(blocks_.size()); ++i) {
        const int y = tops_[static_cast<std::size_t>(i)];
        if (y >= bottom) break;
        const Block& block = blocks_[static_cast<std::size_t>(i)];
        if (paragraph_of(block).text.isEmpty()) continue;
        const Look& look = look_of(block);
        QTextLayout layout;
        lay_out(layout, block);
        QList<QTextLayout::FormatRange> selections;
        if (has_selection_ && i >= from.block && i <= to.block) {
            // From block 2, character 5, to block 4, character 3, this marks block 2 from 5 on,
            // block 3 whole and the first 3 characters of block 4.
            const int start = i == from.block ? from.character : 0;
            const int end = i == to.block ? to.character : int(layout.text().size());
            if (end > start) {
                QTextLayout::FormatRange range;
                range.start = start;
                range.length = end - start;
                range.format.setBackground(palette().brush(QPalette::Highlight));
                range.format.setForeground(palette().brush(QPalette::HighlightedText));
                selections << range;
            }
        }
        const int item = block.item;
        const int paragraph = block.paragraph;
        // The binary search requires highlights_ to be sorted by record and paragraph; out of
        // order, some would not be drawn.
        const auto first =
            std::lower_bound(highlights_.begin(), highlights_.end(), std::pair(item, paragraph),
                             [](const Highlight& h, const std::pair<int, int>& at) {
                                 return std::pair(h.item, h.paragraph) < at;
                             });
        for (auto h = first; h != highlights_.end() && h->item == item && h->paragraph == paragraph;
             ++h) {
            QTextLayout::FormatRange range;
            range.start = h->start;
            range.length = h->length;
            const bool current = int(h - highlights_.begin()) == current_highlight_;
            range.format.setBackground(QColor(current ? "#f5a623" : "#ffe58a"));
            // Put in front so that the selection, already in the list, stays last and is painted
            // over the highlights.
            selections.prepend(range);
        }
        painter.setPen(look.color.isValid() ? look.color : palette().color(QPalette::Text));
        layout.draw(&painter, QPointF(MARGIN + look.left, y - top), selections);
    }
}

// Points above the text give its start and points below give its end, so a drag that leaves the
// content still selects up to the edge.
ConversationView::Position ConversationView::position_at(const QPoint& point) const {
    if (blocks_.empty()) return {};
    const int y = point.y() + verticalScrollBar()->value() - MARGIN;
    if (y < 0) return {0, 0};
    if (y >= tops_.back()) {
        const int last = static_cast<int>(blocks_.size()) - 1;
        return {last, int(paragraph_of(blocks_.back()).text.size())};
    }
    const int index = block_at(y);
    const Block& block = blocks_[static_cast<std::size_t>(index)];
    if (paragraph_of(block).text.isEmpty()) return {index, 0};
    QTextLayout layout;
    lay_out(layout, block);
    const qreal local_y = y - tops_[static_cast<std::size_t>(index)];
    const qreal local_x = point.x() - MARGIN - look_of(block).left;
    for (int l = 0; l < layout.lineCount(); ++l) {
        const QTextLine line = layout.lineAt(l);
        // The last line also takes any y below it, because the block's height was rounded up to a
        // whole pixel.
        if (local_y < line.y() + line.height() || l == layout.lineCount() - 1)
            return {index, line.xToCursor(local_x)};
    }
    return {index, 0};
}

// Each block gives one part, joined by line ends, so an empty paragraph inside the selection
// becomes an empty line. The end position is exclusive, as in paintEvent().
QString ConversationView::selected_text() const {
    if (!has_selection_ || blocks_.empty()) return {};
    Position from = selection_anchor_;
    Position to = selection_cursor_;
    if (to < from) std::swap(from, to);
    QStringList parts;
    for (int i = from.block; i <= to.block && i < static_cast<int>(blocks_.size()); ++i) {
        const QString& text = paragraph_of(blocks_[static_cast<std::size_t>(i)]).text;
        const int start = i == from.block ? from.character : 0;
        const int end = i == to.block ? to.character : int(text.size());
        parts << text.mid(start, std::max(0, end - start));
    }
    return parts.join(u'\n');
}

void ConversationView::select_all() {
    if (blocks_.empty()) return;
    selection_anchor_ = {0, 0};
    selection_cursor_ = {static_cast<int>(blocks_.size()) - 1,
                         int(paragraph_of(blocks_.back()).text.size())};
    has_selection_ = true;
    viewport()->update();
}

void ConversationView::copy() const {
    const QString text = selected_text();
    // With nothing selected the clipboard keeps what it had.
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void ConversationView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::SelectAll)) {
        select_all();
    } else if (event->matches(QKeySequence::MoveToStartOfDocument)) {
        // adjusting_ is not set here, so scrollContentsBy() measures the blocks at the top and
        // updates follow_end_. The other direction uses scroll_to_end(), because the bar's maximum
        // may still rest on estimates.
        verticalScrollBar()->setValue(0);
    } else if (event->matches(QKeySequence::MoveToEndOfDocument)) {
        scroll_to_end();
    } else {
        QAbstractScrollArea::keyPressEvent(event);
    }
}

void ConversationView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    // Both ends start at the same place, an empty selection that mouse moves extend; a release
    // without movement drops it again.
    selection_anchor_ = selection_cursor_ = position_at(event->position().toPoint());
    has_selection_ = true;
    selecting_ = true;
    viewport()->update();
}

void ConversationView::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_) return QAbstractScrollArea::mouseMoveEvent(event);
    const QPoint point = event->position().toPoint();
    // Dragging past an edge scrolls that way.
    if (point.y() < 0) verticalScrollBar()->setValue(verticalScrollBar()->value() - 20);
    if (point.y() > viewport()->height())
        verticalScrollBar()->setValue(verticalScrollBar()->value() + 20);
    // Taken after the scrolling above, so that the position is worked out from the new scroll
    // value.
    selection_cursor_ = position_at(point);
    viewport()->update();
}

void ConversationView::mouseReleaseEvent(QMouseEvent* event) {
    if (!selecting_) return QAbstractScrollArea::mouseReleaseEvent(event);
    selecting_ = false;
    if (selection_anchor_ == selection_cursor_) has_selection_ = false;
    viewport()->update();
}

void ConversationView::contextMenuEvent(QContextMenuEvent* event) {
    // Shown without a nested event loop; the menu deletes itself once closed.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy_action = menu->addAction(tr("Copy"), this, [this] { copy(); });
    // Decided once, when the menu opens; selected_text() is read again when the entry is chosen.
    copy_action->setEnabled(!selected_text().isEmpty());
    menu->addAction(tr("Select All"), this, [this] { select_all(); });
    menu->popup(event->globalPos());
}

// A drag that yields no paths is left unaccepted, so the view does not offer itself as a target.
// The same test is repeated as the drag moves.
void ConversationView::dragEnterEvent(QDragEnterEvent* event) {
    if (!dropped_paths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void ConversationView::dragMoveEvent(QDragMoveEvent* event) {
    if (!dropped_paths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void ConversationView::dropEvent(QDropEvent* event) {
    const QStringList paths = dropped_paths(event->mimeData());
    if (paths.isEmpty()) return;
    // Reported as a copy whatever was proposed, so that a source offering a move is not told that
    // its files were taken.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (on_drop) on_drop(paths);
}

}  // namespace elmavor::app
