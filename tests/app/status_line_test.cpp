// The status line of both windows keeps the end of a long text in sight.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontMetricsF>
#include <QTest>

#include "app_harness.h"
#include "status_line.h"

namespace elmavor::app::testing {
namespace {

const QString LONG_FAILURE = QStringLiteral(
    "Disconnected: Cannot reach https://messenger.team-building-north.example.org:24444 "
    "because the connection was refused by the other side after 3 attempts on every address "
    "that the name resolves to, please check the cable and the firewall • retrying");

bool well_formed(const QString& text) {
    return QString::fromUtf8(text.toUtf8()) == text;  // no half of a surrogate pair
}

qreal widest_line(const QString& text, const QFont& font) {
    qreal widest = 0;
    for (const QString& line : text.split(u'\n'))
        widest = std::max(widest, QFontMetricsF(font).horizontalAdvance(line));
    return widest;
}

TEST(StatusText, ElidedInTheMiddleToTheRoomItHas) {
    const QFont font("Segoe UI", 9);
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // outside the BMP
    struct Case {
        const char* name;
        QString text;
        int width;
        int lines;
    };
    const Case cases[] = {
        {"one line", LONG_FAILURE, 300, 1},
        {"wrapped", LONG_FAILURE, 200, 3},
        {"one unbroken word", QString(400, u'x') + QStringLiteral(" • retrying"), 150, 2},
        {"surrogate pairs", emoji.repeated(200) + QStringLiteral(" end"), 120, 1},
        {"surrogate pairs wrapped", emoji.repeated(300) + QStringLiteral(" end"), 120, 2},
    };
    for (const Case& c : cases) {
        const auto [shown, cut] = elide_middle(c.text, font, c.width, c.lines);
        EXPECT_TRUE(cut) << c.name;
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << c.name;
        EXPECT_LE(shown.count(u'\n') + 1, c.lines) << c.name;
        EXPECT_LE(widest_line(shown, font), c.width + 0.5) << c.name;
        EXPECT_TRUE(well_formed(shown)) << c.name;
        EXPECT_EQ(shown.split(u'\n').join(QString()).left(4), c.text.left(4)) << c.name;
        EXPECT_TRUE(shown.endsWith(c.text.right(3))) << c.name;
    }
    // A text that fits comes back as it is; wrapped, it comes back in its lines.
    const QString fits = QStringLiteral("Connected • ann • TLS encrypted");
    EXPECT_EQ(elide_middle(fits, font, 400).text, fits);
    EXPECT_FALSE(elide_middle(fits, font, 400).cut);
    const QString sign_in =
        QStringLiteral("Sign in for Internet/server messaging, or choose LAN mode.");
    // A text that the label's own word wrap fits is shown as it is.
    const auto [two, cut] = elide_middle(sign_in, font, 200, 4);
    EXPECT_FALSE(cut);
    EXPECT_EQ(two, sign_in);
}

StatusLine* status_line(AppHarness& h, const char* name) {
    return h.root.centralWidget()->findChild<StatusLine*>(QString::fromLatin1(name));
}

TEST(StatusLines, TheChatWindowsLineKeepsItsEndAndTheWindowItsWidth) {
    AppHarness h;
    show_chat(*h);
    h.root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.root));
    const int width = h.root.width();
    StatusLine* line = status_line(h, "status_line");
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->elided());
    EXPECT_TRUE(line->toolTip().isEmpty());

    h->shell().set_status(LONG_FAILURE.repeated(3).toStdString());
    QCoreApplication::processEvents();
    EXPECT_EQ(h.root.width(), width);  // a long status never widens the window
    EXPECT_TRUE(line->elided());
    EXPECT_TRUE(line->text().startsWith("Disconnected: Cannot reach"));
    EXPECT_TRUE(line->text().endsWith("• retrying"));
    EXPECT_EQ(line->toolTip(), LONG_FAILURE.repeated(3));
    EXPECT_LE(QFontMetricsF(line->font()).horizontalAdvance(line->text()),
              line->contentsRect().width());
    // What a screen reader reads is the whole text.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(line)->text(QAccessible::Name),
              LONG_FAILURE.repeated(3));

    // More room shows more of it; a short text shows whole, with no tooltip.
    const qsizetype narrow = line->text().size();
    h.root.resize(1600, h.root.height());
    QCoreApplication::processEvents();
    EXPECT_GT(line->text().size(), narrow);
    h->shell().set_status("Connected • ann • TLS encrypted");
    EXPECT_EQ(line->text(), "Connected • ann • TLS encrypted");
    EXPECT_TRUE(line->toolTip().isEmpty());
}

TEST(StatusLines, TheLoginWindowsLineWrapsThenKeepsItsEnd) {
    AppHarness h;
    h.root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.root));
    StatusLine* line = status_line(h, "status");
    ASSERT_NE(line, nullptr);
    h->shell().set_status(LONG_FAILURE.toStdString());
    QCoreApplication::processEvents();
    EXPECT_LE(line->width(), 340);
    EXPECT_LE(line->text().count(u'\n'), 3);
    EXPECT_TRUE(line->text().endsWith("• retrying"));
    EXPECT_LE(widest_line(line->text(), line->font()), line->contentsRect().width());
    EXPECT_EQ(line->toolTip().isEmpty(), !line->elided());

    // An address longer than a line is broken inside rather than running off to the right.
    const QString address = QStringLiteral("Cannot reach https://") + QString(60, u'a') +
                            QStringLiteral(".example.org:24444 • retrying");
    h->shell().set_status(address.toStdString());
    QCoreApplication::processEvents();
    EXPECT_FALSE(line->elided());
    EXPECT_EQ(QString(line->text()).remove(u'\n').remove(u' ').toStdString(),
              QString(address).remove(u' ').toStdString());
    EXPECT_LE(widest_line(line->text(), line->font()), line->contentsRect().width());
}

}  // namespace
}  // namespace elmavor::app::testing
