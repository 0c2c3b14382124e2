#pragma once
// Values that outlive the widgets showing them: the login form keeps its address after the
// window is replaced, the status line is shown by whichever window is up. Widgets bind to a
// value and follow it both ways.

#include <QObject>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace elmavor::app {

class TextValue : public QObject {
    Q_OBJECT
public:
    explicit TextValue(QString initial = {}) : value_(std::move(initial)) {}

    const QString& get() const { return value_; }
    // Emits `changed` only when the text differs.
    void set(const QString& value);

signals:
    void changed(const QString& value);

private:
    QString value_;
};

class BoolValue : public QObject {
    Q_OBJECT
public:
    explicit BoolValue(bool initial = false) : value_(initial) {}

    bool get() const { return value_; }
    void set(bool value);

signals:
    void changed(bool value);

private:
    bool value_;
};

// Two-way for editable widgets, one-way for labels. The binding ends with the widget.
void bind(QLineEdit* edit, TextValue& value);
void bind(QLabel* label, TextValue& value);
void bind(QCheckBox* box, BoolValue& value);

}  // namespace elmavor::app
