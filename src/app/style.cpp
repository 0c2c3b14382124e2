// The program's look.

#include "style.h"

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QWidget>

namespace elmavor::app {
namespace {

// The plain flat theme, with every masked entry showing "•" for each character.
class FlatStyle final : public QProxyStyle {
public:
    FlatStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

}  // namespace

void style_class(QWidget* widget, const char* name) {
    widget->setProperty("kind", name);
}

QFont ui_font(int points, bool bold) {
    QFont font;
    // Segoe UI on Windows; elsewhere the first of these that is installed.
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                      QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

QString style_sheet() {
    // The plain widgets take their colours from the palette (configure_style), so lists,
    // drop-downs and scroll bars keep the Fusion look; the sheet adds the surfaces and the
    // style classes. Later rules win over earlier ones of the same weight: the card rules
    // follow the navigation rules because the brand block is a white card also on the navy
    // panel. Qt spells a class inside namespaces with "--" between the parts.
    return QStringLiteral(R"(
QFrame[surface="navigation"] { background: #092b46; }
QFrame[surface="navigation"] QLabel { color: #ffffff; }
QFrame[surface="card"], QWidget[surface="card"] { background: #ffffff; }
QFrame[surface="card"] QLabel { color: #153450; }
QLabel[kind="title"] { font-size: 27pt; font-weight: bold; }
QPushButton {
    padding: 10px 14px; background: #e3ebf3; border: none; color: #153450;
}
QPushButton:hover { background: #d4e1ed; }
QPushButton:disabled { color: #8da3b4; }
QPushButton[kind="primary"] { background: #073f68; color: white; }
QPushButton[kind="primary"]:hover { background: #165c85; }
QPushButton[kind="primary"]:disabled { background: #8da3b4; }
QLineEdit { background: #ffffff; padding: 10px; border: 1px solid #c9d5e1; }
QCheckBox { background: #ffffff; padding: 4px; }
QProgressBar { background: #e3ebf3; border: none; }
QProgressBar::chunk { background: #e5b600; }
QTreeWidget#people { background: #ffffff; border: none; }
QTreeWidget#people::item { height: 34px; }
elmavor--app--ConversationView#history { background: #f5f8fc; color: #173652; border: none; }
elmavor--app--Composer#message {
    background: #ffffff; color: #14344f; border: 1px solid #c9d5e1; padding: 8px 10px;
}
QLabel#status_line { padding: 10px; }
)");
}

void configure_style() {
    QApplication::setStyle(new FlatStyle);
    QApplication::setFont(ui_font(10));
    // Every widget by default: background #f2f5f9, text #153450.
    QPalette palette = QApplication::palette();
    const QColor background("#f2f5f9"), text("#153450");
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor("#ffffff"));
    palette.setColor(QPalette::AlternateBase, background);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor("#e3ebf3"));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor("#245ea0"));
    palette.setColor(QPalette::HighlightedText, QColor("#ffffff"));
    palette.setColor(QPalette::ToolTipBase, QColor("#ffffff"));
    palette.setColor(QPalette::ToolTipText, text);
    QApplication::setPalette(palette);
    qApp->setStyleSheet(style_sheet());
}

}  // namespace elmavor::app
