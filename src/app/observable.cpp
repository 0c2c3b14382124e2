/*
 * Ties values to widgets by signals; `set` ignores an unchanged value, which ends the echo between
 * the two sides of a two-way binding.
 */
#include "observable.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

namespace elmavor::app {

void TextValue::set(const QString& value) {
    if (value == value_) return;
    value_ = value;
    emit changed(value_);
}

void BoolValue::set(bool value) {
    if (value == value_) return;
    value_ = value;
    emit changed(value_);
}

void bind(QLineEdit* edit, TextValue& value) {
    // The value wins at binding: it replaces the widget's text before the connections exist, so
    // nothing is sent back.
    edit->setText(value.get());
    QObject::connect(edit, &QLineEdit::textChanged, &value, &TextValue::set);
    QObject::connect(&value, &TextValue::changed, edit, [edit](const QString& text) {
        // While the user types the texts already match; calling setText then would move the cursor
        // to the end.
        if (edit->text() != text) edit->setText(text);
    });
}

void bind(QLabel* label, TextValue& value) {
    // Bound texts come from servers and peers as often as from the program: never markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(value.get());
    QObject::connect(&value, &TextValue::changed, label, &QLabel::setText);
}

void bind(QCheckBox* box, BoolValue& value) {
    box->setChecked(value.get());
    QObject::connect(box, &QCheckBox::toggled, &value, &BoolValue::set);
    QObject::connect(&value, &BoolValue::changed, box, [box](bool on) {
        if (box->isChecked() != on) box->setChecked(on);
    });
}

}  // namespace elmavor::app
