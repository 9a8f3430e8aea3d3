/*
 * Draws check history as A4 PDF pages with QPrinter and QPainter at 300 device pixels per inch,
 * with every length given in millimetres through Mm. WriteCheckPdf puts one check on one page:
 * title, result badge, two columns of facts and the pressure chart. WritePeriodPdf lays a list of
 * checks out as a table with totals, over as many pages as its rows need. Both go through TPdf:
 * made first, drawn on through P, then closed by Finish, which checks the file before passing its
 * bytes to history::WriteExportFile. Each failure throws std::runtime_error naming the target
 * file.
 */
#include "print/HistoryPdf.h"

#include <QColor>
#include <QDateTime>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <QPrinter>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/HistoryExport.h"
#include "base/Norv.Strings.h"
#include "support/Norv.Lang.h"

namespace print {

namespace {

// Device pixels per inch: fine enough for hairlines, and every length below is in millimetres.
constexpr int kDpi = 300;
// E.g. Mm(25.4) is 300 pixels, and Mm(1) is about 11.8.
double Mm(double AMm) { return AMm * kDpi / 25.4; }

const QColor kInk(0x21, 0x21, 0x21);
const QColor kMuted(0x61, 0x6B, 0x73);
const QColor kRule(0xC9, 0xCF, 0xD4);
const QColor kShade(0xF1, 0xF4, 0xF6);
const QColor kAccent(0x0B, 0x4F, 0x6C);
const QColor kPass(0x2E, 0x7D, 0x32);
const QColor kFail(0xC6, 0x28, 0x28);
const QColor kCurve(0x15, 0x65, 0xC0);
const QColor kThreshold(0xE6, 0x51, 0x00);

QString T(const char* AEnglish) { return QString::fromStdString(TranslateText(AEnglish)); }
// Text from a sensor or a store on one line: a line break in a name must not push the page apart.
QString Data(const std::string& AText) { return QString::fromStdString(strs::SingleLine(AText)); }
// A non-finite value prints as a dash. With no decimals, a small negative such as -0.3 would print
// as -0 and is shown as 0 instead.
QString Num(double AValue, int ADecimals) {
  if (!std::isfinite(AValue)) return QStringLiteral("–");
  QString s = QString::number(AValue, 'f', ADecimals);
  return s == QLatin1String("-0") ? QStringLiteral("0") : s;
}
// Up to ADecimals decimals, without trailing zeros.
QString Short(double AValue, int ADecimals) {
  // E.g. Short(12.50, 2) gives 12.5 and Short(3.00, 2) gives 3. Short(-0.001, 2) goes from -0.00
  // to -0. and then -0, and ends as 0.
  QString s = Num(AValue, ADecimals);
  if (s.contains('.')) {
    while (s.endsWith('0')) s.chop(1);
    if (s.endsWith('.')) s.chop(1);
  }
  return s == QLatin1String("-0") ? QStringLiteral("0") : s;
}

QString Offset(int32_t ASeconds) {
  // The magnitude is taken in 64 bits, so negating the smallest int32_t cannot overflow. E.g.
  // -16200 s gives UTC-04:30.
  const int64_t abs = ASeconds < 0 ? -int64_t{ASeconds} : int64_t{ASeconds};
  return QStringLiteral("UTC%1%2:%3")
      .arg(ASeconds < 0 ? '-' : '+')
      .arg(abs / 3600, 2, 10, QLatin1Char('0'))
      .arg(abs % 3600 / 60, 2, 10, QLatin1Char('0'));
}
QString MomentText(const history::TMoment& AMoment) {
  return QString::fromStdString(AMoment.Local.Format("yyyy-mm-dd hh:nn:ss")) + ' ' + Offset(AMoment.OffsetSeconds);
}
QString DayText(TDateTime AAt) {
  // A time exactly at midnight, as a whole-day bound, shows as a date only.
  const bool midnight = AAt.DateOnly() == AAt;
  return QString::fromStdString(AAt.Format(midnight ? "yyyy-mm-dd" : "yyyy-mm-dd hh:nn"));
}

QString ResultText(bool APassed) { return APassed ? T("PASS") : T("FAIL"); }

QFont Font(double APoints, bool ABold = false) {
  // The sans-serif style hint lets the font system pick a similar face where DejaVu Sans is
  // missing.
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setStyleHint(QFont::SansSerif);
  f.setPointSizeF(APoints);
  f.setBold(ABold);
  // Without shaping there are no ligatures: "fi" stays two letters that a reader can search for.
  f.setStyleStrategy(QFont::PreferNoShaping);
  return f;
}

// Text in a box, cut with an ellipsis when it does not fit.
void Text(QPainter& APainter, const QRectF& ABox, const QString& AText, int AFlags = Qt::AlignLeft | Qt::AlignVCenter) {
  // The box width is truncated to whole pixels for the elision.
  const QString shown = APainter.fontMetrics().elidedText(AText, Qt::ElideRight, static_cast<int>(ABox.width()));
  APainter.drawText(ABox, AFlags | Qt::TextSingleLine, shown);
}

// A step of 1, 2 or 5 times a power of ten that cuts ARange into at most AMost parts.
double NiceStep(double ARange, int AMost) {
  // ARange must be above zero, as its log10 is taken; each caller passes a positive range. E.g.
  // ARange 37 with AMost 8 gives raw 4.625, magnitude 1, norm rounded up to 5, step 5. ARange 0.9
  // gives raw 0.1125, magnitude 0.1, step 0.2.
  const double raw = ARange / AMost;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double norm = raw / magnitude;
  return (norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 5 ? 5 : 10) * magnitude;
}
int Decimals(double AStep) {
  // The decimals needed to show one step: 0.2 needs 1 and 0.05 needs 2, at most six. The small
  // epsilon keeps 0.1, whose -log10 is about 1, from rounding up to 2.
  return AStep >= 1 ? 0 : std::min(6, static_cast<int>(std::ceil(-std::log10(AStep) - 1e-9)));
}

// A threshold far beyond anything a sensor measures (a damaged row) would flatten the curve to a
// line: it is named on the page but not drawn.
bool Drawn(double AThreshold) { return std::isfinite(AThreshold) && std::abs(AThreshold) < 1e6; }

// The pressure scale of a curve: it holds the samples, the threshold and zero, on whole steps.
struct TScale {
  double Low = 0, High = 1, Step = 1;
};
TScale PressureScale(const std::vector<int32_t>& ACurve, double AThreshold, int ATicks) {
  // Both bounds start at zero, so the scale always holds it. Samples are in hundredths and are
  // divided by 100.
  double low = 0, high = 0;
  for (const int32_t v : ACurve) {
    low = std::min(low, v / 100.0);
    high = std::max(high, v / 100.0);
  }
  if (Drawn(AThreshold)) {
    low = std::min(low, AThreshold);
    high = std::max(high, AThreshold);
  }
  // A flat curve at zero with no drawable threshold would give a zero range. One hectopascal is
  // taken instead, so NiceStep and the divisions by High - Low stay finite.
  if (high - low < 1e-6) high = low + 1;
  TScale s;
  s.Step = NiceStep(high - low, ATicks);
  // The bounds move out to whole steps; the epsilons keep a bound already on a step from moving
  // one step further. E.g. samples from -3.5 to -0.2 hPa at 8 ticks give step 0.5, Low -3.5 and
  // High 0.
  s.Low = std::floor(low / s.Step + 1e-9) * s.Step;
  s.High = std::ceil(high / s.Step - 1e-9) * s.Step;
  return s;
}

// The curve in ABox: one point a sample while they fit, else the lowest and highest of each
// column, so that a long curve keeps its peaks and stays a small file.
QPolygonF CurveLine(const std::vector<int32_t>& ACurve, const QRectF& ABox, const TScale& AScale) {
  QPolygonF line;
  const size_t n = ACurve.size();
  if (n == 0) return line;
  const auto y = [&](double hPa) {
    return ABox.bottom() - (hPa - AScale.Low) / (AScale.High - AScale.Low) * ABox.height();
  };
  // Points are placed by sample index, so each keeps its place in time. A single sample sits at
  // the left edge.
  const auto x = [&](double index) { return n == 1 ? ABox.left() : ABox.left() + index / (n - 1) * ABox.width(); };
  // There is one column per device pixel of the box width.
  const size_t columns = std::max<size_t>(1, static_cast<size_t>(ABox.width()));
  if (n <= 2 * columns) {
    line.reserve(static_cast<qsizetype>(n));
    for (size_t i = 0; i < n; ++i) line << QPointF(x(static_cast<double>(i)), y(ACurve[i] / 100.0));
    return line;
  }
  line.reserve(static_cast<qsizetype>(2 * columns));
  for (size_t c = 0; c < columns; ++c) {
    // Each column takes its share of the samples, at least one. E.g. 100000 samples over 1500
    // columns give 66 or 67 each, so the line has at most 3000 points.
    const size_t from = c * n / columns, to = std::max(from + 1, (c + 1) * n / columns);
    size_t lo = from, hi = from;
    for (size_t i = from; i < to; ++i) {
      if (ACurve[i] < ACurve[lo]) lo = i;
      if (ACurve[i] > ACurve[hi]) hi = i;
    }
    // The lowest and highest go in index order, so the line never runs backwards within a column.
    const size_t first = std::min(lo, hi), second = std::max(lo, hi);
    line << QPointF(x(static_cast<double>(first)), y(ACurve[first] / 100.0));
    if (second != first) line << QPointF(x(static_cast<double>(second)), y(ACurve[second] / 100.0));
  }
  return line;
}

// How long the curve lasts, in seconds: from its rate, else spread over the check; none without either.
std::optional<double> CurveSeconds(const history::TCheck& ACheck) {
  const size_t n = ACheck.Curve.size();
  if (n == 0) return std::nullopt;
  // A rate so small that the curve would last for ever is no rate.
  if (std::isfinite(ACheck.RateHz) && ACheck.RateHz > 0 && std::isfinite((n - 1) / ACheck.RateHz))
    return (n - 1) / ACheck.RateHz;
  const std::optional<int64_t> ms = history::CheckDurationMsecs(ACheck);
  // The check's duration is used only with two samples or more, as one sample spans no time.
  if (n > 1 && ms && *ms > 0) return static_cast<double>(*ms) / 1000.0;
  return std::nullopt;
}

// One PDF, drawn into a temporary folder, then put in place as an export file.
class TPdf {
 public:
  TPdf(const std::filesystem::path& AFile, const QString& ATitle) : FFile(AFile) {
    // A failure here throws before the painter is begun, and the destructor then finds it
    // inactive.
    if (!FDir.isValid()) Fail("no temporary folder");
    FPrinter.setOutputFormat(QPrinter::PdfFormat);
    FPrinter.setOutputFileName(FDir.filePath(QStringLiteral("page.pdf")));
    FPrinter.setResolution(kDpi);
    FPrinter.setPageLayout(
        QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
    // With zero margins and the full page, drawing coordinates start at the paper's corner.
    FPrinter.setFullPage(true);
    FPrinter.setDocName(ATitle);
    FPrinter.setCreator(QStringLiteral("Sealora"));
    if (!FPainter.begin(&FPrinter)) Fail("the printer did not start");
    FPainter.setRenderHint(QPainter::Antialiasing);
    // The page in device pixels at 300 dpi, about 2480 by 3508 for A4.
    FPage = FPrinter.pageLayout().fullRectPixels(kDpi);
  }
  ~TPdf() {
    // When drawing throws before Finish, the painter is ended here.
    if (FPainter.isActive()) FPainter.end();
  }

  QPainter& P() { return FPainter; }
  QRectF Page() const { return FPage; }
  void NewPage() {
    if (!FPrinter.newPage()) Fail("no new page");
  }

  // Must be the last call. Ending the painter writes the file, which is read back whole and
  // checked before the target is written, so a cut PDF never replaces an export.
  void Finish() {
    if (!FPainter.end()) Fail("the PDF could not be finished");
    QFile made(FPrinter.outputFileName());
    if (!made.open(QIODevice::ReadOnly)) Fail("the PDF could not be read back");
    const QByteArray bytes = made.readAll();
    // The printer reports no write errors: a temporary folder that ran full shows as a cut file.
    if (!bytes.startsWith("%PDF") || !bytes.trimmed().endsWith("%%EOF")) Fail("the PDF was cut short");
    history::WriteExportFile(FFile, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  }

 private:
  [[noreturn]] void Fail(const char* AWhy) const {
    throw std::runtime_error("Can't write file " + FFile.string() + " (" + AWhy + ")");
  }

  std::filesystem::path FFile;
  // Declared before the printer and painter, so the folder exists while they write and is removed
  // only after both are destroyed.
  QTemporaryDir FDir;
  QPrinter FPrinter{QPrinter::HighResolution};
  QPainter FPainter;
  QRect FPage;
};

// Page furniture, shared by both documents.
constexpr double kSide = 18, kTop = 16, kFootHeight = 16;

void Foot(QPainter& APainter, const QRectF& APage, const QString& ARight) {
  // The foot takes the bottom 16 mm: a rule, the centred notice, then one small line with the
  // printing time at the left and ARight at the right.
  const double y = APage.bottom() - Mm(kFootHeight);
  APainter.setPen(QPen(kRule, Mm(0.25)));
  APainter.drawLine(QPointF(Mm(kSide), y), QPointF(APage.right() - Mm(kSide), y));
  const QRectF line(Mm(kSide), y + Mm(2), APage.width() - 2 * Mm(kSide), Mm(6));
  APainter.setPen(kInk);
  APainter.setFont(Font(10, true));
  Text(APainter, line, T("A seal check is not a fit test."), Qt::AlignHCenter | Qt::AlignVCenter);
  APainter.setPen(kMuted);
  APainter.setFont(Font(7.5));
  const QRectF small(line.left(), line.bottom(), line.width(), Mm(4.5));
  Text(APainter, small, T("Printed") + ' ' + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
  if (!ARight.isEmpty()) Text(APainter, small, ARight, Qt::AlignRight | Qt::AlignVCenter);
}

// The title and, at its right, the result as a coloured badge; returns the bottom of the title.
double Title(QPainter& APainter, const QRectF& APage, const QString& ATitle, const QString& ASubtitle) {
  const QRectF title(Mm(kSide), Mm(kTop), APage.width() - 2 * Mm(kSide), Mm(10));
  APainter.setPen(kAccent);
  APainter.setFont(Font(20, true));
  Text(APainter, title, ATitle);
  APainter.setPen(kMuted);
  APainter.setFont(Font(10));
  const QRectF sub(title.left(), title.bottom() + Mm(1), title.width(), Mm(6));
  Text(APainter, sub, ASubtitle);
  // Returns the y of the accent rule, 3 mm below the subtitle; callers place their content from
  // it.
  const double rule = sub.bottom() + Mm(3);
  APainter.setPen(QPen(kAccent, Mm(0.6)));
  APainter.drawLine(QPointF(title.left(), rule), QPointF(title.right(), rule));
  return rule;
}

void Badge(QPainter& APainter, const QRectF& ARightTop, bool APassed, double APoints) {
  APainter.setFont(Font(APoints, true));
  const QString text = ResultText(APassed);
  // The padding grows with the point size. At 16 pt the badge is 9.6 mm wider and 3.2 mm taller
  // than its text, and its right edge meets that of ARightTop.
  const double w = APainter.fontMetrics().horizontalAdvance(text) + Mm(APoints * 0.6);
  const double h = APainter.fontMetrics().height() + Mm(APoints * 0.2);
  const QRectF box(ARightTop.right() - w, ARightTop.top(), w, h);
  APainter.setPen(Qt::NoPen);
  APainter.setBrush(APassed ? kPass : kFail);
  APainter.drawRoundedRect(box, h * 0.2, h * 0.2);
  APainter.setBrush(Qt::NoBrush);
  APainter.setPen(Qt::white);
  APainter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text);
}

// Label and value rows in a column; returns the bottom.
struct TFact {
  QString Label, Value;
  QColor Colour = kInk;
};

double Facts(QPainter& APainter, const QRectF& ABox, const QString& AHeading, const std::vector<TFact>& ARows) {
  double y = ABox.top();
  APainter.setPen(kAccent);
  APainter.setFont(Font(11, true));
  Text(APainter, QRectF(ABox.left(), y, ABox.width(), Mm(6)), AHeading);
  // Rows begin 7.5 mm under the heading and take 6.2 mm each, so seven rows end 50.9 mm below the
  // top.
  y += Mm(7.5);
  const double labelWidth = Mm(25), rowHeight = Mm(6.2);
  for (const TFact& fact : ARows) {
    APainter.setPen(kMuted);
    APainter.setFont(Font(8.5));
    Text(APainter, QRectF(ABox.left(), y, labelWidth, rowHeight), fact.Label);
    APainter.setPen(fact.Colour);
    // A value in any colour but ink, such as the result, is set bold.
    APainter.setFont(Font(9.5, fact.Colour != kInk));
    Text(APainter, QRectF(ABox.left() + labelWidth, y, ABox.width() - labelWidth, rowHeight), fact.Value);
    y += rowHeight;
    APainter.setPen(QPen(kShade, Mm(0.2)));
    APainter.drawLine(QPointF(ABox.left(), y), QPointF(ABox.right(), y));
  }
  return y;
}

// The pressure curve with its axes, grid and threshold.
void Chart(QPainter& APainter, const QRectF& ABox, const history::TCheck& ACheck) {
  APainter.setFont(Font(8));
  const QFontMetricsF fm = APainter.fontMetrics();
  // The plot leaves 16 mm on the left for the pressure labels and 12 mm below it for the time
  // ticks and the axis title.
  const QRectF plot(ABox.left() + Mm(16), ABox.top() + Mm(4), ABox.width() - Mm(20), ABox.height() - Mm(16));
  const TScale scale = PressureScale(ACheck.Curve, ACheck.Threshold, 8);
  const auto y = [&](double hPa) {
    return plot.bottom() - (hPa - scale.Low) / (scale.High - scale.Low) * plot.height();
  };

  // Pressure: grid lines and their values.
  const int decimals = Decimals(scale.Step);
  // Counted steps, not sums: a scale far from zero never loses its last line to rounding.
  for (int i = 0; i <= 20; ++i) {
    // At most 21 lines are drawn. The loop stops only past High plus half a step, which tolerates
    // rounding in Low + i * Step.
    const double v = scale.Low + i * scale.Step;
    if (v > scale.High + scale.Step / 2) break;
    // The line within half a step of zero is the zero line. It is drawn darker and labelled
    // exactly 0, so a sum such as -1e-17 does not print as -0.00.
    APainter.setPen(QPen(std::abs(v) < scale.Step / 2 ? kRule.darker(130) : kShade, Mm(0.2)));
    APainter.drawLine(QPointF(plot.left(), y(v)), QPointF(plot.right(), y(v)));
    APainter.setPen(kMuted);
    APainter.drawText(QRectF(ABox.left(), y(v) - fm.height() / 2, Mm(14.5), fm.height()),
                      Qt::AlignRight | Qt::AlignVCenter, Num(std::abs(v) < scale.Step / 2 ? 0 : v, decimals));
  }
  // Time: ticks under the plot.
  const std::optional<double> seconds = CurveSeconds(ACheck);
  // Without a duration the axis counts samples, e.g. 200 samples span 199, with a span of at least
  // 1.
  const double span = seconds ? *seconds : std::max<double>(1, static_cast<double>(ACheck.Curve.size()) - 1);
  const double step = NiceStep(span > 0 ? span : 1, 10);
  for (int i = 0; i <= 20; ++i) {
    const double t = i * step;
    if (t > span + step * 1e-6) break;
    // A span of zero, as for one sample with a rate, puts the only tick at the left edge.
    const double x = plot.left() + (span > 0 ? t / span : 0) * plot.width();
    APainter.setPen(QPen(kShade, Mm(0.2)));
    APainter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    APainter.setPen(QPen(kRule.darker(130), Mm(0.2)));
    APainter.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + Mm(1.2)));
    APainter.setPen(kMuted);
    APainter.drawText(QRectF(x - Mm(8), plot.bottom() + Mm(1.5), Mm(16), fm.height()), Qt::AlignCenter,
                      Num(t, Decimals(step)));
  }
  // Axis titles.
  APainter.setFont(Font(8.5, true));
  APainter.setPen(kInk);
  APainter.drawText(QRectF(plot.left(), plot.bottom() + Mm(6.5), plot.width(), Mm(5)), Qt::AlignCenter,
                    seconds ? T("Time (s)") : T("Sample"));
  APainter.save();
  APainter.translate(ABox.left() + Mm(1), plot.center().y());
  APainter.rotate(-90);
  APainter.drawText(QRectF(-plot.height() / 2, -Mm(1), plot.height(), Mm(5)), Qt::AlignCenter, T("Pressure (hPa)"));
  APainter.restore();
  // The frame.
  APainter.setPen(QPen(kRule.darker(130), Mm(0.3)));
  APainter.drawRect(plot);

  if (ACheck.Curve.empty()) {
    APainter.setPen(kMuted);
    APainter.setFont(Font(11));
    APainter.drawText(plot, Qt::AlignCenter, T("No curve recorded."));
  } else {
    APainter.save();
    // The clip reaches half a millimetre past the frame, so the round-capped pen is not cut where
    // the curve runs along an edge.
    APainter.setClipRect(plot.adjusted(-Mm(0.5), -Mm(0.5), Mm(0.5), Mm(0.5)));
    APainter.setPen(QPen(kCurve, Mm(0.45), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    APainter.drawPolyline(CurveLine(ACheck.Curve, plot, scale));
    APainter.restore();
  }
  if (Drawn(ACheck.Threshold)) {
    const double ty = y(ACheck.Threshold);
    APainter.setPen(QPen(kThreshold, Mm(0.45), Qt::DashLine));
    APainter.drawLine(QPointF(plot.left(), ty), QPointF(plot.right(), ty));
    APainter.setFont(Font(8, true));
    APainter.setPen(kThreshold);
    const QString label = T("Threshold") + ' ' + Short(ACheck.Threshold, 2) + " hPa";
    // Above the line, or below it when it runs along the top.
    const double top = ty - fm.height() - Mm(0.8) < plot.top() ? ty + Mm(0.8) : ty - fm.height() - Mm(0.8);
    APainter.drawText(QRectF(plot.left(), top, plot.width() - Mm(1.5), fm.height() + Mm(0.5)),
                      Qt::AlignRight | Qt::AlignVCenter, label);
  }
}

// The curve as a small line in a table cell, with the threshold behind it.
void Sparkline(QPainter& APainter, const QRectF& ABox, const history::TCheck& ACheck) {
  if (ACheck.Curve.empty()) {
    APainter.setPen(kMuted);
    APainter.setFont(Font(9));
    APainter.drawText(ABox, Qt::AlignCenter, QStringLiteral("–"));
    return;
  }
  // Two ticks give a coarse scale that fills the small cell; zero and the threshold stay inside it
  // as in the chart.
  const TScale scale = PressureScale(ACheck.Curve, ACheck.Threshold, 2);
  if (Drawn(ACheck.Threshold)) {
    const double ty = ABox.bottom() - (ACheck.Threshold - scale.Low) / (scale.High - scale.Low) * ABox.height();
    APainter.setPen(QPen(kThreshold, Mm(0.25), Qt::DashLine));
    APainter.drawLine(QPointF(ABox.left(), ty), QPointF(ABox.right(), ty));
  }
  // A failed check's curve is drawn in the fail colour.
  APainter.setPen(QPen(ACheck.Passed ? kCurve : kFail, Mm(0.3), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  APainter.drawPolyline(CurveLine(ACheck.Curve, ABox, scale));
}

QString SensorText(const history::TCheck& ACheck) {
  QString s = Data(ACheck.Model);
  // Model and serial are joined by a dot when both exist; either one alone stands as it is.
  if (!ACheck.Serial.empty()) s += (s.isEmpty() ? "" : " · ") + Data(ACheck.Serial);
  return s.isEmpty() ? T("N/A") : s;
}
// A text of only blanks counts as empty.
QString Or(const QString& AText) { return AText.trimmed().isEmpty() ? T("N/A") : AText; }

}  // namespace

void WriteCheckPdf(const history::TCheck& ACheck, const std::filesystem::path& AFile) {
  const QString title = T("Sealora check");
  TPdf pdf(AFile, title);
  QPainter& p = pdf.P();
  const QRectF page = pdf.Page();

  const double top =
      Title(p, page, title, Or(Data(ACheck.Station)) + QStringLiteral("  ·  ") + MomentText(ACheck.Started));
  Badge(p, QRectF(Mm(kSide), Mm(kTop), page.width() - 2 * Mm(kSide), Mm(10)), ACheck.Passed, 16);

  // On A4 each column is (210 - 36 - 10) / 2 = 82 mm wide, with a 10 mm gap.
  const double columnWidth = (page.width() - 2 * Mm(kSide) - Mm(10)) / 2;
  const QRectF left(Mm(kSide), top + Mm(6), columnWidth, Mm(60));
  const QRectF right(left.right() + Mm(10), left.top(), columnWidth, left.height());
  const std::optional<int64_t> duration = history::CheckDurationMsecs(ACheck);
  // Shows the stored sample count, with the rate added only when the rate is finite and positive.
  QString samples = QString::number(ACheck.CurveSamples);
  if (std::isfinite(ACheck.RateHz) && ACheck.RateHz > 0) samples += " (" + Short(ACheck.RateHz, 2) + " Hz)";
  const double leftBottom =
      Facts(p, left, T("Check"),
            {{T("Station"), Or(Data(ACheck.Station))},
             {T("Wearer"), Or(Data(ACheck.Wearer))},
             {T("Result"), ResultText(ACheck.Passed), ACheck.Passed ? kPass : kFail},
             {T("Started"), MomentText(ACheck.Started)},
             {T("Ended"), MomentText(ACheck.Ended)},
             {T("Duration"), duration ? Short(static_cast<double>(*duration) / 1000.0, 1) + " s" : T("N/A")},
             {T("Threshold"), std::isfinite(ACheck.Threshold) ? Short(ACheck.Threshold, 2) + " hPa" : T("N/A")}});
  const double rightBottom = Facts(p, right, T("Sensor"),
                                   {{T("Model"), Or(Data(ACheck.Model))},
                                    {T("Serial"), Or(Data(ACheck.Serial))},
                                    {T("MAC"), Or(Data(ACheck.Mac))},
                                    {T("Firmware"), Or(Data(ACheck.Firmware))},
                                    {T("Link"), Or(Data(ACheck.Link))},
                                    {T("Samples"), samples}});

  // The chart starts 10 mm under the taller column and runs down to 8 mm above the foot.
  const double chartTop = std::max(leftBottom, rightBottom) + Mm(10);
  p.setPen(kAccent);
  p.setFont(Font(11, true));
  Text(p, QRectF(Mm(kSide), chartTop, page.width() - 2 * Mm(kSide), Mm(6)), T("Pressure curve"));
  const QRectF chart(Mm(kSide), chartTop + Mm(8), page.width() - 2 * Mm(kSide),
                     page.bottom() - Mm(kFootHeight) - Mm(8) - (chartTop + Mm(8)));
  Chart(p, chart, ACheck);

  Foot(p, page, {});
  pdf.Finish();
}

void WritePeriodPdf(const std::vector<history::TCheck>& AChecks, const TPdfPeriod& APeriod,
                    const std::filesystem::path& AFile) {
  const QString title = T("Sealora checks");
  TPdf pdf(AFile, title);
  QPainter& p = pdf.P();
  const QRectF page = pdf.Page();

  const QString station = APeriod.Station.empty() ? T("All stations") : Data(APeriod.Station);
  QString period;
  if (APeriod.From && APeriod.To)
    period = DayText(*APeriod.From) + " – " + DayText(*APeriod.To);
  else if (APeriod.From)
    period = T("from") + ' ' + DayText(*APeriod.From);
  else if (APeriod.To)
    period = T("until") + ' ' + DayText(*APeriod.To);
  else
    period = T("All dates");
  const QString subtitle = T("Station") + ": " + station + QStringLiteral("  ·  ") + T("Period") + ": " + period;

  int64_t passed = 0;
  for (const auto& c : AChecks) passed += c.Passed ? 1 : 0;
  // Failed counts every check that did not pass.
  const int64_t failed = static_cast<int64_t>(AChecks.size()) - passed;

  // The table's columns, in millimetres from the left margin; the wearer takes what is left.
  const double width = page.width() - 2 * Mm(kSide);
  const double timeW = Mm(38), sensorW = Mm(34), resultW = Mm(28), curveW = Mm(32);
  // On A4 the usable width is 174 mm, which leaves the wearer 174 - 38 - 34 - 28 - 32 = 42 mm.
  const double wearerW = width - timeW - sensorW - resultW - curveW;
  const double xs[] = {Mm(kSide), Mm(kSide) + timeW, Mm(kSide) + timeW + wearerW, Mm(kSide) + timeW + wearerW + sensorW,
                       Mm(kSide) + timeW + wearerW + sensorW + resultW};
  const double ws[] = {timeW, wearerW, sensorW, resultW, curveW};
  const double headHeight = Mm(8), rowHeight = Mm(12), pad = Mm(2);
  const double tableBottom = page.bottom() - Mm(kFootHeight) - Mm(4);

  // Where the table starts on the first page (below the heading and the totals) and on the others.
  const double firstTop = Mm(kTop) + Mm(20) + Mm(24);
  const double laterTop = Mm(kTop) + Mm(12);
  const auto rowsFrom = [&](double top) {
    return std::max<int64_t>(1, static_cast<int64_t>((tableBottom - top - headHeight) / rowHeight));
  };
  // On A4 tableBottom is 277 mm. The first page holds (277 - 60 - 8) / 12 = 17 rows and each later
  // page (277 - 28 - 8) / 12 = 20, with at least one either way.
  const int64_t firstRows = rowsFrom(firstTop), laterRows = rowsFrom(laterTop);
  const int64_t count = static_cast<int64_t>(AChecks.size());
  // Ceiling division of the rows beyond the first page: 40 checks make 1 + (23 + 19) / 20 = 3
  // pages.
  const int64_t pages = 1 + (count > firstRows ? (count - firstRows + laterRows - 1) / laterRows : 0);

  const auto header = [&](double top) {
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRect(QRectF(Mm(kSide), top, width, headHeight));
    p.setBrush(Qt::NoBrush);
    p.setPen(Qt::white);
    p.setFont(Font(9, true));
    const QString names[] = {T("Time"), T("Wearer"), T("Sensor"), T("Result"), T("Curve")};
    for (int i = 0; i < 5; ++i) Text(p, QRectF(xs[i] + pad, top, ws[i] - 2 * pad, headHeight), names[i]);
    return top + headHeight;
  };

  const auto row = [&](double top, const history::TCheck& c, bool shaded) {
    if (shaded) {
      p.setPen(Qt::NoPen);
      p.setBrush(kShade);
      p.drawRect(QRectF(Mm(kSide), top, width, rowHeight));
      p.setBrush(Qt::NoBrush);
    }
    // The time on two lines: the wall clock, and under it its offset.
    p.setPen(kInk);
    p.setFont(Font(8.5));
    Text(p, QRectF(xs[0] + pad, top + Mm(1.5), ws[0] - 2 * pad, rowHeight / 2 - Mm(1)),
         QString::fromStdString(c.Started.Local.Format("yyyy-mm-dd hh:nn:ss")), Qt::AlignLeft | Qt::AlignBottom);
    p.setPen(kMuted);
    p.setFont(Font(7.5));
    Text(p, QRectF(xs[0] + pad, top + rowHeight / 2 + Mm(0.3), ws[0] - 2 * pad, rowHeight / 2 - Mm(1.5)),
         Offset(c.Started.OffsetSeconds), Qt::AlignLeft | Qt::AlignTop);
    p.setPen(kInk);
    p.setFont(Font(10));
    Text(p, QRectF(xs[1] + pad, top, ws[1] - 2 * pad, rowHeight), Or(Data(c.Wearer)));
    p.setFont(Font(9));
    Text(p, QRectF(xs[2] + pad, top, ws[2] - 2 * pad, rowHeight), SensorText(c));
    // A long word for the result (German) wraps rather than being cut.
    p.setPen(c.Passed ? kPass : kFail);
    p.setFont(Font(9, true));
    p.drawText(QRectF(xs[3] + pad, top, ws[3] - 2 * pad, rowHeight),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, ResultText(c.Passed));
    Sparkline(p, QRectF(xs[4] + pad, top + Mm(1.5), ws[4] - 2 * pad, rowHeight - Mm(3)), c);
    p.setPen(QPen(kRule, Mm(0.15)));
    p.drawLine(QPointF(Mm(kSide), top + rowHeight), QPointF(Mm(kSide) + width, top + rowHeight));
  };

  const auto pageText = [&](int64_t n) { return T("Page %1 of %2").arg(QString::number(n), QString::number(pages)); };

  // First page: heading, totals, then the table.
  double top = Title(p, page, title, subtitle);
  {
    // Three equal tiles with 4 mm gaps, each (174 - 8) / 3, about 55.3 mm on A4.
    const double tileW = (width - Mm(8)) / 3, tileH = Mm(16), tileTop = top + Mm(5);
    const struct {
      QString Label;
      int64_t Value;
      QColor Colour;
    } tiles[] = {{T("Checks"), count, kAccent}, {T("Passed"), passed, kPass}, {T("Failed"), failed, kFail}};
    for (int i = 0; i < 3; ++i) {
      const QRectF tile(Mm(kSide) + i * (tileW + Mm(4)), tileTop, tileW, tileH);
      p.setPen(Qt::NoPen);
      p.setBrush(kShade);
      p.drawRoundedRect(tile, Mm(1.5), Mm(1.5));
      p.setBrush(tiles[i].Colour);
      p.drawRect(QRectF(tile.left(), tile.top(), Mm(1.5), tile.height()));
      p.setBrush(Qt::NoBrush);
      p.setPen(tiles[i].Colour);
      p.setFont(Font(18, true));
      Text(p, QRectF(tile.left() + Mm(5), tile.top(), tileW * 0.4, tileH), QString::number(tiles[i].Value));
      p.setPen(kMuted);
      p.setFont(Font(10));
      Text(p, QRectF(tile.left() + tileW * 0.4, tile.top(), tileW * 0.6 - Mm(3), tileH), tiles[i].Label,
           Qt::AlignRight | Qt::AlignVCenter);
    }
  }
  top = header(firstTop);
  // With no checks the header still shows, and the single page is numbered 1 of 1.
  if (AChecks.empty()) {
    p.setPen(kMuted);
    p.setFont(Font(10));
    Text(p, QRectF(Mm(kSide) + pad, top, width - 2 * pad, rowHeight), T("No checks in this period."));
  }
  int64_t onPage = 0, pageNo = 1;
  for (int64_t i = 0; i < count; ++i) {
    // A page break comes only before a row that is still to be drawn, so no empty page follows the
    // last row. The foot is drawn before leaving each page, so every page carries its number.
    if (onPage == (pageNo == 1 ? firstRows : laterRows)) {
      Foot(p, page, pageText(pageNo));
      pdf.NewPage();
      ++pageNo;
      onPage = 0;
      p.setPen(kMuted);
      p.setFont(Font(9));
      // Later pages repeat the title and subtitle as one small line instead of the full heading.
      Text(p, QRectF(Mm(kSide), Mm(kTop), width, Mm(6)), title + QStringLiteral("  ·  ") + subtitle);
      top = header(laterTop);
    }
    // Shading counts the rows on the current page, so each page starts with an unshaded row.
    row(top, AChecks[static_cast<size_t>(i)], onPage % 2 == 1);
    top += rowHeight;
    ++onPage;
  }
  Foot(p, page, pageText(pageNo));
  pdf.Finish();
}

}  // namespace print
