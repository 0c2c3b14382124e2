#pragma once
// The conversation: a read-only view of styled paragraphs that stays fast with long
// histories. Only the paragraphs in sight are laid out; the others carry an estimated height
// that an idle timer replaces with the measured one a slice at a time, so that rebuilding
// the view for thousands of records never freezes the window. Text is drawn as plain text,
// never interpreted as markup.

#include <QAbstractScrollArea>
#include <QFont>
#include <QHash>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <vector>

class QTextLayout;

namespace elmavor::app {

enum class TextStyle { meta, received, sentmeta, sent };

struct Paragraph {
    QString text;
    TextStyle style = TextStyle::received;
    bool operator==(const Paragraph&) const = default;
};

// One record's paragraphs. `key` names the record so the reading position survives a
// rebuild.
struct ViewItem {
    QString key;
    std::vector<Paragraph> paragraphs;
};

class ConversationView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit ConversationView(QWidget* parent = nullptr);

    // Replaces the content and holds the reading position: a view at its end (lower edge
    // beyond 0.98 of the whole) follows the new end; otherwise the record shown at the top
    // stays in place, or, when it is gone, the same fraction of the whole is shown.
    void set_items(std::vector<ViewItem> items);
    const std::vector<ViewItem>& items() const { return items_; }

    // Every paragraph followed by a line end, as the user would copy it.
    QString plain_text() const;
    bool at_end() const;
    double top_fraction() const;
    void scroll_to_fraction(double fraction);
    void scroll_to_end();
    // True once every paragraph has its measured height.
    bool fully_measured() const { return unmeasured_ == 0; }

    // Where record `item` lies in the viewport's coordinates (it may lie outside it).
    QRect item_rect(int item) const;
    // Scrolls so that paragraph `paragraph` of record `item` is in sight, in the middle of
    // the view when it was not. The top `covered` pixels (under a bar laid over the view)
    // do not count as in sight.
    void scroll_to_paragraph(int item, int paragraph, int covered = 0);
    // The record drawn at the top of the visible part (0 when there is none).
    int item_at_top() const;

    // Marked stretches of text in text order (the find bar's hits); `current` is drawn
    // stronger.
    struct Highlight {
        int item = 0;
        int paragraph = 0;
        int start = 0;
        int length = 0;
        bool operator==(const Highlight&) const = default;
    };
    void set_highlights(std::vector<Highlight> highlights, int current = -1);
    void set_current_highlight(int current);
    int current_highlight() const { return current_highlight_; }
    const std::vector<Highlight>& highlights() const { return highlights_; }

    QString selected_text() const;
    void select_all();
    void copy() const;

    std::function<void(const QStringList&)> on_drop;

signals:
    // The records were replaced (set_items).
    void items_changed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    struct Look {
        QFont font;
        QColor color;  // invalid: the view's text colour
        Qt::Alignment alignment = Qt::AlignLeft;
        int left = 0;
        int right = 0;
        qreal average_char = 7;
        int line_height = 16;
    };
    struct Block {
        int item = 0;
        int paragraph = 0;
        int height = 0;
        bool measured = false;
    };
    // A place in the text: a block and a character position inside it.
    struct Position {
        int block = 0;
        int character = 0;
        bool operator<(const Position& o) const {
            return block < o.block || (block == o.block && character < o.character);
        }
        bool operator==(const Position&) const = default;
    };
    // Where the top of the visible part lies: a block and the pixels above the view's top
    // inside it.
    struct Anchor {
        int block = -1;
        int offset = 0;
    };

    static constexpr int MARGIN = 18;

    void update_looks();
    const Paragraph& paragraph_of(const Block& block) const;
    const Look& look_of(const Block& block) const;
    int text_width(const Look& look) const;
    int estimate(const Block& block) const;
    int measure(const Block& block) const;
    // Replaces an estimated height by the measured one; true when the height changed.
    bool settle(Block& block);
    void lay_out(QTextLayout& layout, const Block& block) const;
    void reestimate_all();
    void rebuild_tops();
    int content_height() const;
    int block_at(int y) const;
    Anchor anchor() const;
    void restore(const Anchor& anchor);
    // Measures the blocks in sight (repeating while measuring moves them) and syncs the bar.
    void measure_in_sight();
    bool measure_range(int first, int last_y);
    void update_scrollbar();
    void refine_slice();
    Position position_at(const QPoint& point) const;

    std::vector<ViewItem> items_;
    std::vector<Block> blocks_;
    std::vector<int> tops_;  // tops_[i]: y of block i from the content's top; tops_.back() = total
    std::vector<int> item_first_;  // item_first_[i]: the first block of record i
    std::vector<Highlight> highlights_;
    int current_highlight_ = -1;
    Look looks_[4];
    int unmeasured_ = 0;
    int refine_from_ = 0;
    int measured_width_ = -1;
    QTimer refine_timer_;
    bool follow_end_ = true;
    bool adjusting_ = false;

    Position selection_anchor_;
    Position selection_cursor_;
    bool has_selection_ = false;
    bool selecting_ = false;
};

}  // namespace elmavor::app
