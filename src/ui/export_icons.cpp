// Writes the program's icon for the desktop's icon theme: export_icons OUTDIR NAME writes
// OUTDIR/hicolor/scalable/apps/NAME.svg and OUTDIR/hicolor/SxS/apps/NAME.png for the usual sizes.
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdio>

#include "ui/app_icon.h"

// Writes the SVG first and then one PNG per size, creating each folder before its file. The first
// failure ends the run with code 1 and leaves the files written so far.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTDIR NAME\n", argv[0]);
    return 64;
  }
  const QString root = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/hicolor");
  const QString name = QString::fromLocal8Bit(argv[2]);
  auto fail = [](const QString& path) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return 1;
  };
  const QString scalable = root + QStringLiteral("/scalable/apps");
  QFile svg(scalable + "/" + name + ".svg");
  // The steps run left to right and stop at the first that fails. The flush is part of the check
  // because QFile buffers, so a full disk may show only there.
  if (!QDir().mkpath(scalable) || !svg.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      svg.write(zd::app_icon_svg()) < 0 || !svg.flush())
    return fail(svg.fileName());
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    // Both %1 marks take the one argument: 48 gives "48x48".
    const QString folder = root + QStringLiteral("/%1x%1/apps").arg(size);
    const QString file = folder + "/" + name + ".png";
    if (!QDir().mkpath(folder) || !zd::app_icon_image(size).save(file, "PNG")) return fail(file);
  }
  return 0;
}
