#pragma once
// The program's icon, described once: the tray draws it, and the build exports it as SVG and PNGs for the
// desktop's icon theme, so the two never drift apart.
#include <QByteArray>
#include <QImage>

namespace zd {

// The icon drawn at size x size pixels (64 is the tray picture; other sizes scale the same shapes).
QImage app_icon_image(int size);
// The same shapes as an SVG document on a 64 x 64 canvas.
QByteArray app_icon_svg();

}  // namespace zd
