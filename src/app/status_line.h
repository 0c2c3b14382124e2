#pragma once
// The status line of both windows. It never hides the end of its text: a text too long for
// the room it has is cut in the middle ("Disconnected: Cannot … • retrying"), and the whole
// text goes into its tooltip and stays the label's accessible name.

#include <QFont>
#include <QLabel>
#include <QString>

#include "observable.h"

namespace elmavor::app {

// `text` as it fits `width` pixels in `font` on at most `lines` lines: unchanged when it fits,
// else its middle replaced by "…" (`cut`). With more than one line the text wraps at word
// boundaries (inside a word only when the word alone is wider) and the lines come back joined
// by line breaks, so that a label shows exactly these lines.
struct Elided {
    QString text;
    bool cut = false;
};
Elided elide_middle(const QString& text, const QFont& font, int width, int lines = 1);

class StatusLine : public QLabel {
    Q_OBJECT
public:
    // `lines` is how many lines the text may take; with more than one the caller turns the
    // label's word wrap on.
    explicit StatusLine(QWidget* parent = nullptr, int lines = 1);

    // Shows `value` from now on, as bind does for plain labels.
    void follow(TextValue& value);
    void set_full_text(const QString& text);
    const QString& full_text() const { return full_; }
    // Whether the label shows less than the whole text.
    bool elided() const { return elided_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    QString full_;
    int lines_;
    bool elided_ = false;
};

}  // namespace elmavor::app
