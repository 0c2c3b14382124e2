#include "status_line.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QTextLayout>
#include <algorithm>

namespace elmavor::app {
namespace {

const QChar ELLIPSIS(0x2026);

// The lines `text` wraps into at `width`, without the blanks that end them. `inside_words`
// also breaks a word that is wider than a line; without it such a line is wider than `width`
// and `fits` says so.
QStringList wrapped(const QString& text, const QFont& font, int width, bool inside_words = true,
                    bool* fits = nullptr) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(inside_words ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                    : QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList out;
    if (fits) *fits = true;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (fits && line.naturalTextWidth() > width) *fits = false;
        QString part = text.mid(line.textStart(), line.textLength());
        while (!part.isEmpty() && part.back().isSpace())
            part.chop(1);
        out << part;
    }
    layout.endLayout();
    return out;
}

// The first `keep` characters split around "…": the front half and the back half, never
// cutting a surrogate pair.
QString shortened(const QString& text, qsizetype keep) {
    qsizetype front = keep - keep / 2;
    qsizetype back = text.size() - keep / 2;
    if (front > 0 && text[front - 1].isHighSurrogate()) --front;
    if (back < text.size() && text[back].isLowSurrogate()) ++back;
    return text.left(front) + ELLIPSIS + text.mid(back);
}

}  // namespace

Elided elide_middle(const QString& text, const QFont& font, int width, int lines) {
    width = std::max(width, 1);
    if (lines <= 1) {
        QString flat = text;
        flat.replace(u'\n', u' ');
        const QFontMetricsF metrics(font);
        if (metrics.horizontalAdvance(flat) <= width) return {flat, false};
        return {metrics.elidedText(flat, Qt::ElideMiddle, width), true};
    }
    // What the label's own word wrap shows, when it fits, is shown as it is.
    bool fits = true;
    if (wrapped(text, font, width, false, &fits).size() <= lines && fits) return {text, false};
    const QStringList all = wrapped(text, font, width);
    if (all.size() <= lines) return {all.join(u'\n'), false};
    // The most characters that still fit, found by halving.
    qsizetype low = 0;
    qsizetype high = text.size() - 1;
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        if (wrapped(shortened(text, middle), font, width).size() <= lines) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return {wrapped(shortened(text, low), font, width).join(u'\n'), true};
}

StatusLine::StatusLine(QWidget* parent, int lines) : QLabel(parent), lines_(std::max(1, lines)) {
    setTextFormat(Qt::PlainText);
}

void StatusLine::follow(TextValue& value) {
    set_full_text(value.get());
    connect(&value, &TextValue::changed, this, &StatusLine::set_full_text);
}

void StatusLine::set_full_text(const QString& text) {
    full_ = text;
    setAccessibleName(text);
    refresh();
}

void StatusLine::refresh() {
    // A window not shown yet has no width to fit.
    if (!isVisible()) {
        if (text() != full_) setText(full_);
        elided_ = false;
        setToolTip(QString());
        return;
    }
    const QRect room = contentsRect();
    const int width = room.width() - 2 * margin();
    const Elided shown = elide_middle(full_, font(), width, lines_);
    if (shown.text != text()) setText(shown.text);
    elided_ = shown.cut;
    setToolTip(elided_ ? full_ : QString());
}

QSize StatusLine::sizeHint() const {
    // One line of text, as wide as the layout allows: a long text never widens the window.
    if (lines_ > 1) return QLabel::sizeHint();
    return {0, QLabel::sizeHint().height()};
}

QSize StatusLine::minimumSizeHint() const {
    if (lines_ > 1) return QLabel::minimumSizeHint();
    return {0, QLabel::minimumSizeHint().height()};
}

void StatusLine::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    refresh();
}

void StatusLine::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refresh();
}

void StatusLine::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) refresh();
}

}  // namespace elmavor::app
