// Renders an SVG picture to a PNG of the given size, on white or, for icons, on nothing: the
// tutorial pages are drawn as SVG and read by the program as PNG files beside it, and the
// application icon is installed in the PNG sizes of the icon theme as well as in SVG.
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool transparent = argc == 6 && std::strcmp(argv[5], "transparent") == 0;
  if (argc != 5 && !transparent) {
    std::fprintf(stderr, "usage: svg2png IN.svg OUT.png WIDTH HEIGHT [transparent]\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "svg2png: cannot read %s\n", argv[1]);
    return 1;
  }
  bool wide = false, high = false;
  const int width = QString::fromLocal8Bit(argv[3]).toInt(&wide);
  const int height = QString::fromLocal8Bit(argv[4]).toInt(&high);
  if (!wide || !high || width < 1 || height < 1 || width > 4096 || height > 4096) {
    std::fprintf(stderr, "svg2png: not a size: %s %s\n", argv[3], argv[4]);
    return 2;
  }
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(transparent ? Qt::transparent : Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  svg.render(&painter);
  painter.end();
  const QString out = QString::fromLocal8Bit(argv[2]);
  if (!QDir().mkpath(QFileInfo(out).absolutePath()) || !image.save(out, "PNG")) {
    std::fprintf(stderr, "svg2png: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
