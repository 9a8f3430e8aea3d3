// Renders the application icon (SVG) into the PNG sizes of the freedesktop icon theme:
// OUTDIR/NxN/apps/NAME.png for each size, with a transparent background.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  // At least one SIZE must follow the three fixed arguments; exit code 2 marks bad arguments, 1 a
  // read or write failure.
  if (argc < 5) {
    std::fprintf(stderr, "usage: icon-pngs IN.svg OUTDIR NAME SIZE...\n");
    return 2;
  }
  // Set before QGuiApplication is built so Qt runs on the offscreen platform without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "icon-pngs: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString outDir = QString::fromLocal8Bit(argv[2]);
  const QString name = QString::fromLocal8Bit(argv[3]);
  // Sizes are handled in order, and the first bad size or failed write stops the run, leaving
  // earlier PNGs in place.
  for (int i = 4; i < argc; ++i) {
    bool number = false;
    const int size = QString::fromLocal8Bit(argv[i]).toInt(&number);
    if (!number || size < 1 || size > 1024) {
      std::fprintf(stderr, "icon-pngs: not a size: %s\n", argv[i]);
      return 2;
    }
    // The size fills both %2 placeholders, so OUTDIR out and size 48 give out/48x48/apps.
    const QString dir = QString("%1/%2x%2/apps").arg(outDir).arg(size);
    const QString file = QString("%1/%2.png").arg(dir, name);
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // With no target rectangle, the SVG is scaled to fill the whole square image.
    svg.render(&painter);
    painter.end();
    if (!QDir().mkpath(dir) || !image.save(file, "PNG")) {
      std::fprintf(stderr, "icon-pngs: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
