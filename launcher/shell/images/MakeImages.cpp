// Draws the launcher's window images into a folder at build time: the title
// buttons in their three states, the product logo and the program icon.

#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

// A new QImage holds uninitialised pixels, so the fill is what leaves everything the painter does
// not touch transparent.
QImage Blank(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// Both shapes are centred on x 12.5, the middle of the 25-pixel image: the cross runs from 8 to 17
// and the dash from 7 to 18, and the round caps add one pixel at each end.
QImage Button(bool cross, const QColor& color) {
  QImage image = Blank(25, 25);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
  if (cross) {
    painter.drawLine(QPointF(8, 8), QPointF(17, 17));
    painter.drawLine(QPointF(17, 8), QPointF(8, 17));
  } else {
    painter.drawLine(QPointF(7, 16), QPointF(18, 16));
  }
  return image;
}

// A ring with a tail, the product's mark.
void Mark(QPainter& painter, const QRectF& box, const QColor& color) {
  // The stroke follows the box: 52 wide gives a pen of about 7.4, 34 wide about 4.9. Half a stroke
  // lies outside the ellipse's outline, so insetting the ring by a whole pen keeps it within the
  // box.
  const qreal pen = box.width() / 7;
  painter.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  const QRectF ring = box.adjusted(pen, pen, -pen, -pen);
  painter.drawEllipse(ring);
  // The tail starts inside the ring and ends 0.3 pen past the corner of its bounding square. The
  // round cap adds 0.5 pen, so the tail reaches 0.8 pen out and stays within the inset.
  painter.drawLine(ring.center() + QPointF(ring.width() * 0.18, ring.height() * 0.18),
                   ring.bottomRight() + QPointF(pen * 0.3, pen * 0.3));
}

QImage Logo() {
  QImage image = Blank(260, 64);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor green("#5a736d");
  Mark(painter, QRectF(4, 6, 52, 52), green);
  // Three bars stand for the name beside the mark.
  painter.setPen(Qt::NoPen);
  // Mark leaves the painter without a brush; with no pen either, the bars would not show unless
  // one is set here.
  painter.setBrush(green);
  painter.drawRoundedRect(QRectF(70, 14, 170, 12), 6, 6);
  painter.setBrush(QColor("#9bb0aa"));
  painter.drawRoundedRect(QRectF(70, 32, 120, 8), 4, 4);
  painter.drawRoundedRect(QRectF(70, 46, 80, 8), 4, 4);
  return image;
}

QImage Icon() {
  QImage image = Blank(48, 48);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor("#2f3b38"));
  painter.drawRoundedRect(QRectF(0, 0, 48, 48), 10, 10);
  // A box of 34 at 7 leaves 7 pixels free on each side of the 48-pixel icon.
  Mark(painter, QRectF(7, 7, 34, 34), QColor("#d7e4e0"));
  return image;
}

bool Save(const QString& folder, const char* name, const QImage& image, const char* format) {
  QImageWriter writer(folder + "/" + name, format);
  if (writer.write(image)) return true;
  std::fprintf(stderr, "cannot write %s: %s\n", name, qPrintable(writer.errorString()));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  QGuiApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QColor normal("#9a9a9a"), over("#ffffff"), down("#6d6d6d");
  // The chain stops at the first image that cannot be written, which Save has then named on
  // stderr; the images before it stay in the folder.
  bool ok = Save(folder, "Min-icon.png", Button(false, normal), "png") &&
            Save(folder, "Min-icon-over.png", Button(false, over), "png") &&
            Save(folder, "Min-icon-down.png", Button(false, down), "png") &&
            Save(folder, "X-icon.png", Button(true, normal), "png") &&
            Save(folder, "X-icon-over.png", Button(true, over), "png") &&
            Save(folder, "X-icon-down.png", Button(true, down), "png") &&
            Save(folder, "client_logo.png", Logo(), "png") && Save(folder, "client.ico", Icon(), "ico");
  return ok ? 0 : 1;
}
