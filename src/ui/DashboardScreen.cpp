// The dashboard: the LED tile, the live pressure curve with the course of each
// Sealora check, and the sensor readings; the users panel is a class of its own.
#include <QEvent>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QValueAxis>
#include <QVBoxLayout>

#include "storage/dDb.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "support/uGlobals.h"
#include "ui/DashboardScreen.h"
#include "ui/UiGlobals.h"
#include "ui/UsersPanel.h"
#include "ui/dIcons.h"

namespace {

// Builds the dashboard: a users panel, an LED tile whose colour, blinking and text follow the
// sensor's LED alerts, a scrolling pressure chart, and the temperature and humidity tiles. Session
// events come in through the subscription taken first in the constructor, and each handler ignores
// the cloud connector. A pressure sample passes through FMean, then AddChartPoint, which holds at
// most kChartPoints (200) points and rescales the Y axis, then DescribeChart, which gives screen
// readers the newest pressure and the LED text. SetLed skips repeats of the tile's state, and
// ClearDashboard resets chart, averaging, LED and readings before another sensor is shown.
constexpr int kChartPoints = 200;
// The least height the result block, header and chart, keeps while the wearer list is open.
constexpr int kChartMin = 130;

// Builds one tile, an icon above a value label that starts at "---", and adds it to ARow. The tile
// widget is handed back through ATile and named AName plus "Tile", while the returned value label
// carries AName itself.
QLabel* Tile(QWidget* AParent, QHBoxLayout* ARow, const char* AIcon, const char* AName, QWidget*& ATile) {
  ATile = new QWidget(AParent);
  ATile->setObjectName(QString(AName) + "Tile");
  auto* column = new QVBoxLayout(ATile);
  column->setContentsMargins(0, 2, 0, 2);
  column->setSpacing(1);
  auto* icon = new QLabel(ATile);
  icon->setPixmap(dmIcons().Named(AIcon).pixmap(22, 22));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  auto* value = new QLabel("---", ATile);
  value->setObjectName(AName);
  value->setAlignment(Qt::AlignCenter);
  value->setProperty("styleClass", "SensorValue");
  column->addWidget(value);
  ARow->addWidget(ATile);
  return value;
}

}  // namespace

// The layout runs top to bottom: users panel, LED panel, result chart and sensors panel. Only the
// result panel gets stretch 1, so it alone takes the spare height.
TDashboardScreen::TDashboardScreen(TSL47xxDeviceData& ASession, TLook ALook, QWidget* AParent)
    : QWidget(AParent), DevData(ASession) {
  FEvents = SubscribeScreen(DevData, this);
  setObjectName("tabDashboard");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(4);
  pnlUser = new TUsersPanel(DevData, ALook, this);
  // The users panel asks this screen for its open height, so the value always follows the current
  // sizes of the panels below it.
  pnlUser->OpenHeight = [this] { return UsersOpenHeight(); };
  column->addWidget(pnlUser);

  pnlLed = new TPanel({"pnlLed", " ", "tcLed", "tabLedMain", "tabLedInfo", "btnLedInfo",
                       "Perform test and await result. "},
                      this);
  pnlLed->setFixedHeight(82);
  auto* led = new QGridLayout(pnlLed->MainPage);
  led->setContentsMargins(0, 0, 0, 0);
  rectLedColor = new QFrame(pnlLed->MainPage);
  rectLedColor->setObjectName("rectLedColor");
  rectLedColor->setStyleSheet("background-color: #008BCE;");
  // The colour rectangle and the text share cell 0,0, so the text lies over the colour, and
  // blinking hides only the rectangle while the text stays.
  led->addWidget(rectLedColor, 0, 0);
  lblLedText = new QLabel(pnlLed->MainPage);
  lblLedText->setObjectName("lblLedText");
  lblLedText->setAlignment(Qt::AlignCenter);
  lblLedText->setProperty("styleClass", "LedText");
  // A long text breaks between words and keeps clear of the tile's edges.
  lblLedText->setWordWrap(true);
  lblLedText->setContentsMargins(10, 0, 10, 0);
  led->addWidget(lblLedText, 0, 0);
  // Mouse releases on the colour rectangle, the LED page and the chart are handled in eventFilter
  // to close the wearer list or return to the user choice.
  rectLedColor->installEventFilter(this);
  pnlLed->MainPage->installEventFilter(this);
  column->addWidget(pnlLed);
  tmrLedBlink = new QTimer(this);
  tmrLedBlink->setObjectName("tmrLedBlink");
  // Each tick flips the rectangle's visibility, so one hidden-and-shown cycle takes about 666 ms.
  tmrLedBlink->setInterval(333);
  connect(tmrLedBlink, &QTimer::timeout, this, [this] { rectLedColor->setVisible(!rectLedColor->isVisible()); });

  pnlResult = new TPanel({"pnlResult", "Result", "tcResult", "tabResultMain", "tabResultInfo", "btnResultInfo",
                          "Graph shows the result of the Sealora."},
                         this);
  pnlResult->AddExtraPage("tabResultSettings", "btnResultSettings", dmIcons().Panels(1), false, "Breathing Settings");
  auto* chartBox = new QGridLayout(pnlResult->MainPage);
  chartBox->setContentsMargins(0, 0, 0, 0);
  auto* chart = new QChart();
  chart->legend()->hide();
  chart->setBackgroundBrush(Argb(0xFFDFDFDF));
  chart->setBackgroundRoundness(0);
  chart->setMargins(QMargins(0, 5, 2, 5));
  chart->layout()->setContentsMargins(0, 0, 0, 0);
  chart->setAnimationOptions(QChart::NoAnimation);
  serResult = new QLineSeries(chart);
  serResult->setObjectName("serResult");
  QPen pen(Qt::black);
  pen.setWidth(3);
  serResult->setPen(pen);
  chart->addSeries(serResult);
  auto* x = new QValueAxis(chart);
  // The fixed range 0 to 199 matches the X values AddChartPoint gives, so the curve reaches the
  // right edge only once 200 points are in.
  x->setRange(0, kChartPoints - 1);
  x->setVisible(false);
  auto* y = new QValueAxis(chart);
  y->setLabelsColor(QColor(0x30, 0x30, 0x30));  // white would vanish on the light grey chart
  y->setLabelFormat("%d");
  y->setTruncateLabels(false);  // a low chart would otherwise show "..." for every figure
  y->setLineVisible(false);
  y->setGridLineVisible(false);
  y->setMinorGridLineVisible(false);
  y->setTickCount(5);
  QFont small = y->labelsFont();
  small.setPointSize(7);
  y->setLabelsFont(small);
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);
  serResult->attachAxis(x);
  serResult->attachAxis(y);
  chResult = new QChartView(chart, pnlResult->MainPage);
  chResult->setFocusPolicy(Qt::ClickFocus);  // Enter in the name edit moves the focus here
  chResult->setObjectName("chResult");
  chResult->setAccessibleName("Result");
  chResult->setRenderHint(QPainter::Antialiasing);
  chResult->setFrameShape(QFrame::NoFrame);
  chResult->viewport()->installEventFilter(this);
  chartBox->addWidget(chResult, 0, 0);
  lblSealoraDebug = new QLabel("Debug", pnlResult->MainPage);
  lblSealoraDebug->setObjectName("lblSealoraDebug");
  chartBox->addWidget(lblSealoraDebug, 0, 0, Qt::AlignTop | Qt::AlignLeft);
  lblLocation = new QLabel(pnlResult->MainPage);
  lblLocation->setObjectName("lblLocation");
  lblLocation->hide();
  chartBox->addWidget(lblLocation, 0, 0, Qt::AlignBottom | Qt::AlignLeft);
  column->addWidget(pnlResult, 1);
  tmrBreathingColorOff = new QTimer(this);
  tmrBreathingColorOff->setObjectName("tmrBreathingColorOff");
  tmrBreathingColorOff->setSingleShot(true);
  // After a pass or fail colour the pen returns to the chart colour 5 s later, unless a new check
  // start stops the timer first.
  tmrBreathingColorOff->setInterval(5000);
  connect(tmrBreathingColorOff, &QTimer::timeout, this, [this] { SetSeriesColor(TGlobals::ColorChart()); });

  pnlSensors = new TPanel({"pnlSensors", "Sensors", "tcSensors", "tabSensorsMain", "tabSensorsInfo", "btnSensorsInfo",
                           "Additional Sensors."},
                          this);
  pnlSensors->setFixedHeight(80);
  auto* tiles = new QHBoxLayout(pnlSensors->MainPage);
  tiles->setContentsMargins(0, 0, 0, 0);
  tiles->setSpacing(0);
  lblSensorTemperature = Tile(pnlSensors->MainPage, tiles, "sensor_temperature", "lblSensorTemperature", SensorTiles[0]);
  lblSensorHumidity = Tile(pnlSensors->MainPage, tiles, "sensor_humidity", "lblSensorHumidity", SensorTiles[1]);
  lblSensorDirection = Tile(pnlSensors->MainPage, tiles, "sensor_direction", "lblSensorDirection", SensorTiles[2]);
  lblSensorSteps = Tile(pnlSensors->MainPage, tiles, "sensor_steps", "lblSensorSteps", SensorTiles[3]);
  // Hidden tiles take no width, and SizeSensorTiles counts only the tiles that are visible.
  SensorTiles[2]->hide();  // direction and steps exist, hidden: steps have no source
  SensorTiles[3]->hide();
  rectSensorDistance = new QWidget(pnlSensors->MainPage);
  rectSensorDistance->setObjectName("rectSensorDistance");
  tiles->addWidget(rectSensorDistance);
  column->addWidget(pnlSensors);
  pnlUser->FocusAfterAdd = chResult;
  lblSealoraDebug->hide();
  // Device values are never translated.
  for (QWidget* w : std::initializer_list<QWidget*>{lblSensorTemperature, lblSensorHumidity, lblSensorDirection,
                                                    lblSensorSteps, lblLedText, lblLocation})
    TLang::ExcludeFromTranslation(w);
  // Each panel opens on its main page, not on an info or settings page.
  for (TPanel* p : {pnlLed, pnlResult}) p->Tabs->Activate(p->MainPage);
}

// Worked example: screen 600 high, margins 4 and 4, LED 82, sensors 80, spacing 4 gives below = 82
// + 80 + 12 + 130 = 304 and room = 600 - 8 - 304 = 288. With a 700-high parent, half is 350, so
// 288 is returned.
int TDashboardScreen::UsersOpenHeight() const {
  // Half the working area, but never so much that the panels below would be pushed over the
  // list or the chart squeezed below a readable height.
  const QMargins m = layout()->contentsMargins();
  // Three gaps lie between the four widgets of the column.
  const int below = pnlLed->height() + pnlSensors->height() + 3 * layout()->spacing() + kChartMin;
  const int room = height() - m.top() - m.bottom() - below;
  return std::min(parentWidget()->height() / 2, room);
}

// The LED text is kept untranslated, so it can be translated again in the new language.
void TDashboardScreen::ApplyLanguage() {
  lblLedText->setText(QString::fromStdString(TranslateText(FLastLedText)));
  pnlUser->ApplyLanguage();
}

// The event is always passed on to the base filter, so the watched widgets still handle their own
// clicks.
bool TDashboardScreen::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() == QEvent::MouseButtonRelease) {
    if (AWatched == chResult->viewport() || AWatched == pnlLed->MainPage) pnlUser->ReturnToUserChoice();
    if (AWatched == rectLedColor) pnlUser->ShowUsersList(false);
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

// Spreads the width left over by the visible tiles as equal side margins. Worked example: tabs 400
// wide and two visible tiles of 100 give free = 200, so each tile gets 25 on either side.
void TDashboardScreen::SizeSensorTiles() {
  int used = 0;
  for (QWidget* tile : SensorTiles)
    if (tile->isVisibleTo(pnlSensors)) used += tile->sizeHint().width();
  // Clamped at 0, so tiles wider than the tabs get no negative margins.
  const int free = std::max(0, pnlSensors->Tabs->width() - used);
  for (QWidget* tile : SensorTiles) tile->setContentsMargins(free / 8, 0, free / 8, 0);
  rectSensorDistance->setFixedWidth(0);
}

void TDashboardScreen::ClearDashboard() {
  // The next sensor must never be shown with the curve, check result or readings of the one before.
  serResult->clear();
  FChartPressure.reset();
  FMean.Reset();
  tmrBreathingColorOff->stop();
  // Opaque black, the pen of the constructor, and not the chart colour that the timer restores.
  SetSeriesColor(0xFF000000);
  SetLed(ledPurple, true, "Waiting Sealora");
  for (QLabel* reading : {lblSensorTemperature, lblSensorHumidity, lblSensorDirection, lblSensorSteps})
    reading->setText("---");
  // Called here as well, because SetLed returns without describing when the LED already shows
  // purple, blinking, "Waiting Sealora".
  DescribeChart();
}

void TDashboardScreen::DescribeChart() {
  // The curve is a picture: its newest pressure and the check's state are told in words.
  const QString pressure = FChartPressure ? QString::number(*FChartPressure, 'f', 0) : QStringLiteral("---");
  chResult->setAccessibleDescription(QString::fromStdString(TranslateText("Pressure")) + ": " + pressure + ", " +
                                     lblLedText->text());
  // Records when the chart was last told, which SessionPressure uses to limit descriptions to one
  // a second.
  FChartTold.start();
}

void TDashboardScreen::SessionPressure(const std::string& AConnector, TDateTime /*ADateTime*/, int32_t APressure) {
  if (AConnector == CONN_CLOUD) return;
  // The curve shows the mean of the last three samples, as the local store keeps it.
  const std::optional<double> mean = FMean.Add(APressure);
  // An empty result means there is no mean yet, so nothing is drawn or told.
  if (!mean) return;
  const double avg = *mean;
  AddChartPoint(avg);
  // Taken before FChartPressure is set, so the very first value is always described at once.
  const bool first = !FChartPressure;
  FChartPressure = avg;
  // The first value is told at once, later ones once a second at most: a screen reader would
  // otherwise speak nothing but numbers.
  if (first || !FChartTold.isValid() || FChartTold.hasExpired(1000)) DescribeChart();
}

void TDashboardScreen::AddChartPoint(double AValue) {
  // The X values stay 0 to 199; once full, every Y value moves one place towards the start.
  QList<QPointF> points = serResult->points();
  if (points.size() < kChartPoints) {
    points.append(QPointF(points.size(), AValue));
  } else {
    for (qsizetype i = 0; i + 1 < points.size(); ++i) points[i].setY(points[i + 1].y());
    points.last().setY(AValue);
  }
  serResult->replace(points);
  double lo = points.front().y(), hi = lo;
  for (const QPointF& p : points) {
    lo = std::min(lo, p.y());
    hi = std::max(hi, p.y());
  }
  // The axis keeps at least 5 units of margin, or 8% of the span. Values 1000 to 1100 give pad 8
  // and range 992 to 1108, and a flat 1000 gives 995 to 1005.
  const double pad = std::max(5.0, (hi - lo) * 0.08);
  // The Y axis is the only vertical axis added in the constructor.
  auto* y = static_cast<QValueAxis*>(chResult->chart()->axes(Qt::Vertical).front());
  y->setRange(std::floor(lo - pad), std::ceil(hi + pad));
}

void TDashboardScreen::SetSeriesColor(uint32_t AArgb) {
  // Copying the current pen keeps its width of 3 and changes only the colour.
  QPen pen = serResult->pen();
  pen.setColor(Argb(AArgb));
  serResult->setPen(pen);
}

void TDashboardScreen::SessionAlert(const std::string& AConnector, TDateTime /*ADateTime*/, TAlertType AAlert,
                                    const TBytes&) {
  if (AConnector == CONN_CLOUD) return;
  switch (AAlert) {
    case atSealoraStart:
      // Stopping the timer keeps purple for the whole check, so a pending reset from the previous
      // result cannot overwrite it.
      tmrBreathingColorOff->stop();
      SetSeriesColor(0xFFB803FE);
      break;
    case atSealoraPassed:
      SetSeriesColor(0xFF7CF42E);
      tmrBreathingColorOff->start();
      if (DevData.Is4710()) pnlUser->SetChosenUser("");  // the next wearer is chosen anew
      break;
    case atSealoraFailed:
      SetSeriesColor(0xFFF13535);
      tmrBreathingColorOff->start();
      break;
    case atOverBreathing:
      SetLed(ledPurple, true, "Over Breathing");
      break;
    case atDoubleBreathe:
      SetLed(ledRed, true, "Double Breathe");
      break;
    // Each LED alert maps to a colour, a blink flag and an untranslated text for SetLed.
    case atLEDsOff: SetLed(ledOff, false, ""); break;
    case atLEDRed: SetLed(ledRed, false, "Sealora FAIL"); break;
    case atLEDRedBlinking: SetLed(ledRed, true, "Sealora FAIL"); break;
    case atLEDYellow: SetLed(ledYellow, false, "Sealora"); break;
    case atLEDYellowBlinking: SetLed(ledYellow, true, "Waiting Sealora"); break;
    case atLEDGreen: SetLed(ledGreen, false, "Sealora PASS"); break;
    case atLEDGreenBlinking: SetLed(ledGreen, true, "Sealora PASS"); break;
    case atLEDPurple: SetLed(ledPurple, false, "Sealora"); break;
    case atLEDPurpleBlinking: SetLed(ledPurple, true, "Waiting Sealora"); break;
    case atLEDBlue: SetLed(ledBlue, false, ""); break;
    case atLEDBlueBlinking: SetLed(ledBlue, true, ""); break;
    default: break;  // alarms are the alert page's
  }
}

void TDashboardScreen::SetLed(TLedState AState, bool ABlink, const std::string& AText) {
  // What the tile shows now: a repeat of it (colour, blinking and text) changes nothing.
  if (AState == LastLedState && ABlink == LastLedBlink && AText == FLastLedText) return;
  LastLedState = AState;
  LastLedBlink = ABlink;
  // The blink timer stops before the steady colour is set, so an earlier blink cannot go on
  // toggling the rectangle. When blinking, the timer is handed to SetLedState instead.
  if (!ABlink) tmrLedBlink->stop();
  FLastLedText = AText;  // kept untranslated, so that a language change translates it again
  SetLedState(AState, ABlink, QString::fromStdString(TranslateText(AText)), rectLedColor, lblLedText,
              ABlink ? tmrLedBlink : nullptr);
  // Every real change of the tile also updates what screen readers are told about the chart.
  DescribeChart();
}

void TDashboardScreen::SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes&) {
  if (AConnector == CONN_CLOUD) return;
  if (ACmdID == cmdTempHumid || ACmdID == cmdAGM) ShowReadings(ACmdID);
}

void TDashboardScreen::SessionData(const std::string& AConnector, TCmdID ADataType) {
  if (AConnector == CONN_CLOUD) return;
  if (ADataType == cmdTempHumid || ADataType == cmdAGM) ShowReadings(ADataType);
  // The users panel stays hidden while the device name is an SL4720 one.
  if (ADataType == cmdDeviceName) pnlUser->setVisible(!TGlobals::IsSL4720(DevData.DeviceName()));
}

void TDashboardScreen::ShowReadings(TCmdID AItem) {
  if (AItem == cmdTempHumid) {
    // Temperature and humidity are formatted by the configuration, not shown as raw values. An AGM
    // answer updates only the direction, from the magnetometer's X value.
    lblSensorTemperature->setText(QString::fromStdString(Configuration().GetTemperature(DevData.Temperature())));
    lblSensorHumidity->setText(QString::fromStdString(Configuration().GetHumidity(DevData.Humidity())));
  } else if (AItem == cmdAGM) {
    lblSensorDirection->setText(QString::fromStdString(TGlobals::FormatDirection(DevData.Magnetometer().X)));
  }
}
