/*
 * Draws a blue rounded square, a white field and a blue arrow, once as pixels and once as SVG
 * text. Both outputs take their geometry and colours from the same constants, so a change there
 * reaches both. Painting order matters in each: later shapes cover earlier ones.
 */
#include "ui/app_icon.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRectF>
#include <QString>

namespace zd {

namespace {

// Shapes on a 64 x 64 pixel grid, given by pixel indices with both corner pixels included. As areas, a
// rectangle's pixels 17..47 cover 17.0 to 48.0, and a polygon's vertex pixel (32, 22) has its centre at
// (32.5, 22.5).
constexpr int GRID = 64;
const QColor BLUE(23, 105, 224, 255);
const QColor WHITE(255, 255, 255, 255);

struct Box {
  int left, top, right, bottom;
  // The + 1 counts the last pixel: 17..47 gives a width of 31, not 30.
  QRectF area() const { return QRectF(left, top, right - left + 1, bottom - top + 1); }
};
constexpr Box SQUARE{5, 7, 59, 57};
constexpr double CORNER_RADIUS = 13;
constexpr Box FIELD{17, 20, 47, 45};
constexpr int ARROW[][2] = {{32, 22}, {43, 33}, {36, 33}, {36, 42}, {28, 42}, {28, 33}, {21, 33}};

QPolygonF arrow_area() {
  QPolygonF polygon;
  for (const auto& point : ARROW) polygon << QPointF(point[0] + 0.5, point[1] + 0.5);
  return polygon;
}

// HexRgb drops the alpha channel, so a translucent colour would come out opaque in the SVG.
QString svg_color(const QColor& color) { return color.name(QColor::HexRgb); }

QString number(double value) { return QString::number(value, 'g', 6); }

}  // namespace

QImage app_icon_image(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  // A new QImage has undefined pixels; this makes everything outside the rounded square
  // transparent.
  image.fill(QColor(0, 0, 0, 0));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The default pen would add an outline around each shape.
  painter.setPen(Qt::NoPen);
  // From here on coordinates are grid units; size 32 halves them.
  painter.scale(double(size) / GRID, double(size) / GRID);
  painter.setBrush(BLUE);
  painter.drawRoundedRect(SQUARE.area(), CORNER_RADIUS, CORNER_RADIUS);
  painter.setBrush(WHITE);
  painter.drawRect(FIELD.area());
  painter.setBrush(BLUE);
  painter.drawPolygon(arrow_area());
  return image;
}

QByteArray app_icon_svg() {
  const QRectF square = SQUARE.area();
  const QRectF field = FIELD.area();
  QString points;
  for (const QPointF& point : arrow_area())
    points += (points.isEmpty() ? QString() : QStringLiteral(" ")) + number(point.x()) + "," + number(point.y());
  // Each arg call fills the lowest placeholders left: %1 first, then nine values for %2 to %10,
  // then %11 to %13.
  const QString svg =
      QStringLiteral(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" viewBox=\"0 0 %1 %1\">\n"
          "  <rect x=\"%2\" y=\"%3\" width=\"%4\" height=\"%5\" rx=\"%6\" ry=\"%6\" fill=\"%7\"/>\n"
          "  <rect x=\"%8\" y=\"%9\" width=\"%10\" height=\"%11\" fill=\"%12\"/>\n"
          "  <polygon points=\"%13\" fill=\"%7\"/>\n"
          "</svg>\n")
          .arg(GRID)
          .arg(number(square.x()), number(square.y()), number(square.width()), number(square.height()),
               number(CORNER_RADIUS), svg_color(BLUE), number(field.x()), number(field.y()), number(field.width()))
          .arg(number(field.height()), svg_color(WHITE), points);
  return svg.toUtf8();
}

}  // namespace zd
