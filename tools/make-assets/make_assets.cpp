// Draws Elmavor's brand images with QPainter: the logo (76 × 64), the wordmark (225 × 40),
// "icon-white.png" (a white mark on the navy square, opaque) and "elmavor.ico" (the same
// square with rounded corners in seven sizes).
//
// Usage: QT_QPA_PLATFORM=offscreen elmavor-make-assets <assets folder>

#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <vector>

namespace {

const QColor NAVY("#073f68");
const QColor DEEP("#092b46");
const QColor GOLD("#e5b600");
const QColor WHITE("#ffffff");

// The mark: a speech bubble holding three bars of falling length, the top one gold, drawn
// into the square `box` of an image.
void draw_mark(QPainter& p, const QRectF& box, const QColor& bubble, const QColor& bars) {
    const qreal s = box.width();
    QPainterPath shape;
    const QRectF body(box.left() + 0.06 * s, box.top() + 0.10 * s, 0.88 * s, 0.66 * s);
    shape.addRoundedRect(body, 0.16 * s, 0.16 * s);
    QPainterPath tail;
    tail.moveTo(body.left() + 0.18 * s, body.bottom() - 0.02 * s);
    tail.lineTo(body.left() + 0.12 * s, box.top() + 0.94 * s);
    tail.lineTo(body.left() + 0.42 * s, body.bottom() - 0.02 * s);
    tail.closeSubpath();
    shape = shape.united(tail);
    p.setPen(Qt::NoPen);
    p.setBrush(bubble);
    p.drawPath(shape);

    const qreal bar = 0.10 * s;
    const qreal left = body.left() + 0.17 * s;
    const qreal lengths[] = {0.54, 0.42, 0.30};
    for (int i = 0; i < 3; ++i) {
        const QRectF r(left, body.top() + 0.13 * s + i * 0.15 * s, lengths[i] * s, bar);
        p.setBrush(i == 0 ? GOLD : bars);
        p.drawRoundedRect(r, bar / 2, bar / 2);
    }
}

QImage canvas(int w, int h, QImage::Format format = QImage::Format_ARGB32_Premultiplied) {
    QImage image(w, h, format);
    image.fill(Qt::transparent);
    return image;
}

QImage logo() {
    QImage image = canvas(76, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw_mark(p, QRectF(6, 0, 64, 64), NAVY, WHITE);
    return image;
}

QImage wordmark() {
    QImage image = canvas(225, 40);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(100);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 14);
    QPainterPath text;
    text.addText(0, 0, font, QStringLiteral("ELMAVOR"));
    // Fitted into the left part of the strip, leaving room for the gold dot.
    const QRectF bounds = text.boundingRect();
    const qreal scale = std::min(200.0 / bounds.width(), 30.0 / bounds.height());
    QTransform fit;
    fit.translate(1, 5);
    fit.scale(scale, scale);
    fit.translate(-bounds.left(), -bounds.top());
    p.setPen(Qt::NoPen);
    p.setBrush(NAVY);
    p.drawPath(fit.map(text));
    p.setBrush(GOLD);
    const qreal right = 1 + bounds.width() * scale;
    p.drawEllipse(QRectF(right + 7, 5 + bounds.height() * scale - 8, 8, 8));
    return image;
}

// The navy square with the white mark, opaque everywhere.
QImage square(int size, bool rounded) {
    QImage image = canvas(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(DEEP);
    if (rounded) {
        p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.2, size * 0.2);
    } else {
        p.drawRect(QRectF(0, 0, size, size));
    }
    const qreal inset = size * 0.16;
    draw_mark(p, QRectF(inset, inset, size - 2 * inset, size - 2 * inset), WHITE, DEEP);
    return image;
}

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void put16(QByteArray& out, int value) {
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
}

void put32(QByteArray& out, qint64 value) {
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// An ICO container whose images are stored as PNG, as Windows Vista and later read them.
QByteArray ico(const std::vector<int>& sizes) {
    std::vector<QByteArray> images;
    for (int size : sizes)
        images.push_back(png(square(size, true)));
    QByteArray out;
    put16(out, 0);  // reserved
    put16(out, 1);  // icon
    put16(out, int(sizes.size()));
    qint64 offset = 6 + 16 * qint64(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));  // 0 means 256
        out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
        out.append(char(0));  // no palette
        out.append(char(0));  // reserved
        put16(out, 1);        // colour planes
        put16(out, 32);       // bits per pixel
        put32(out, images[i].size());
        put32(out, offset);
        offset += images[i].size();
    }
    for (const auto& image : images)
        out.append(image);
    return out;
}

bool write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: elmavor-make-assets <assets folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const bool ok = write(folder + "/logo.png", png(logo())) &&
                    write(folder + "/wordmark.png", png(wordmark())) &&
                    write(folder + "/icon-white.png",
                          png(square(256, false).convertToFormat(QImage::Format_RGB888))) &&
                    write(folder + "/elmavor.ico", ico({16, 24, 32, 48, 64, 128, 256}));
    if (!ok) {
        std::fprintf(stderr, "elmavor-make-assets: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
