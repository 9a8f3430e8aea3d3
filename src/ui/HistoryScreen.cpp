// The history page: the checks kept, filtered, opened with their curve, and exported.
#include "ui/HistoryScreen.h"

#include <QChart>
#include <QChartView>
#include <QGraphicsLayout>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineSeries>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/HistoryExport.h"
#include "app/HistoryService.h"
#include "print/HistoryPdf.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "support/Norv.Strings.h"
#include "support/uGlobals.h"
#include "ui/Accessibility.h"
#include "ui/Norv.Phone.h"
#include "ui/Screen.h"
#include "ui/UiGlobals.h"
#include "ui/dIcons.h"

namespace {

// Rows of lvHistory.
constexpr int kWearer = Qt::UserRole;
// Each role holds text already formatted for the row (kPassed a bool), so the delegate only draws
// and never reads the check itself.
constexpr int kWhen = Qt::UserRole + 1;
constexpr int kSensor = Qt::UserRole + 2;
constexpr int kPassed = Qt::UserRole + 3;
constexpr int kStation = Qt::UserRole + 4;

// More rows than this are not listed: a shared server may hold years of checks. Exports take all.
constexpr int64_t kListLimit = 1000;

// Rates and thresholds a sensor can have; others are damage and left out of the chart.
constexpr double kMinRateHz = 0.01;
// Outside kMinRateHz to kMaxRateHz FillCheck plots sample numbers instead of seconds.
constexpr double kMaxRateHz = 100000;
// In hPa, on either side of zero.
constexpr double kMaxThresholdHPa = 10000;

// Rejects NaN, infinity and magnitudes above 10000 hPa: 1013.25 and -50 pass, 12000 does not.
bool Plausible(double AThreshold) { return std::isfinite(AThreshold) && std::fabs(AThreshold) <= kMaxThresholdHPa; }

// The detail rows of an open check, in their order.
const char* const kDetails[] = {"Station", "Wearer", "Model",    "Serial", "MAC", "Firmware",
                                "Link",    "Threshold", "Start", "End",    "Duration", "Result"};

// Translates into the current language and returns it as a QString.
QString T(const std::string& AText) { return QString::fromStdString(TranslateText(AText)); }
QString Q(const std::string& AText) { return QString::fromStdString(AText); }

// The moment's local time, formatted by the configuration's date settings.
QString When(const history::TMoment& AMoment) { return Q(Configuration().FormatDateTime(AMoment.Local, false)); }

QString Sensor(const history::TCheck& ACheck) {
  const QString model = Q(strs::SingleLine(ACheck.Model));
  const QString serial = Q(strs::SingleLine(ACheck.Serial));
  // Trimmed so that a missing model or serial leaves no stray space: model "" and serial "B7" give
  // "B7".
  return (model + " " + serial).trimmed();
}

QString Wearer(const history::TCheck& ACheck) {
  // An empty wearer shows as the translated "N/A".
  return ACheck.Wearer.empty() ? T("N/A") : Q(strs::SingleLine(ACheck.Wearer));
}

QString Duration(const history::TCheck& ACheck) {
  const int64_t ms = ACheck.Ended.Local.Msecs() - ACheck.Started.Local.Msecs();
  if (ms < 0) return "---";  // the station's clock was set back during the check
  // Rounded to the nearest second: 59600 ms is 60 s and shows "1 min 00 s", 125400 ms shows "2 min
  // 05 s", 42499 ms shows "42 s".
  const int64_t s = (ms + 500) / 1000;
  if (s < 60) return QString("%1 s").arg(s);
  return QString("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

std::string Lower(std::string AText) {
  // The cast to unsigned char keeps bytes above 127 valid for std::tolower, which takes no
  // negative value other than EOF.
  for (char& c : AText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return AText;
}

// The name as typed, with the extension the chosen kind of file needs.
std::string WithExtension(std::string AFileName, const std::string& AExtension) {
  // The extension is compared without case: "report.CSV" stays, "report" becomes "report.csv", and
  // "report.txt" becomes "report.txt.csv".
  if (Lower(std::filesystem::path(AFileName).extension().string()) != AExtension) AFileName += AExtension;
  return AFileName;
}

// Paints a row of the list: the result's icon, the wearer and the start on the first line, the
// sensor (and station) and the result's word on the second. The word says it as the icon does,
// so that the result never rests on colour alone.
class THistoryRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Every row is 44 px high whatever its content, matching the list's uniform item sizes.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {0, 44}; }

  void paint(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override {
    // The painter's state is saved and restored, so fonts and pens set here do not carry into the
    // next row.
    APainter->save();
    const QRect r = AOption.rect;
    if (AOption.state & QStyle::State_Selected) APainter->fillRect(r, QColor(255, 255, 255, 45));  // on either look
    APainter->setPen(QColor(0x5A, 0x5A, 0x59));
    APainter->drawLine(r.bottomLeft(), r.bottomRight());
    const bool passed = AIndex.data(kPassed).toBool();
    // Icon 1 marks a passed check and 0 a failed one; 22 px, centred in the 44 px row.
    dmIcons().Sealora(passed ? 1 : 0).paint(APainter, QRect(r.left() + 6, r.top() + 11, 22, 22));
    // The text starts 36 px in, past the icon.
    const QRect text = r.adjusted(36, 3, -6, -3);
    const QRect top(text.left(), text.top(), text.width(), text.height() / 2);
    // The bottom half takes what the top leaves: a 38 px text area splits 19 and 19, a 37 px one
    // 18 and 19.
    const QRect bottom(text.left(), top.bottom() + 1, text.width(), text.height() - top.height());

    QFont small = AOption.font;
    small.setPixelSize(11);
    QFont bold = AOption.font;
    bold.setPixelSize(13);
    bold.setBold(true);
    const QString when = AIndex.data(kWhen).toString();
    APainter->setFont(small);
    // The start time is drawn right-aligned first; its width plus 4 px is taken from the wearer's
    // room, so an elided name never runs into it.
    const int whenWidth = QFontMetrics(small).horizontalAdvance(when) + 4;
    APainter->setPen(QColor(0xD3, 0xD3, 0xD3));
    APainter->drawText(top, Qt::AlignRight | Qt::AlignVCenter, when);
    APainter->setFont(bold);
    APainter->setPen(Qt::white);
    const QRect wearer = top.adjusted(0, 0, -whenWidth, 0);
    APainter->drawText(wearer, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetrics(bold).elidedText(AIndex.data(kWearer).toString(), Qt::ElideRight, wearer.width()));

    const QString result = passed ? T("PASS") : T("FAIL");
    QFont resultFont = small;
    resultFont.setBold(true);
    APainter->setFont(resultFont);
    // The result word likewise keeps its full width on the second line while the sensor text is
    // elided before it.
    const int resultWidth = QFontMetrics(resultFont).horizontalAdvance(result) + 4;
    APainter->setPen(passed ? QColor(0x9C, 0xF2, 0x6A) : QColor(0xFF, 0x9A, 0x8F));
    APainter->drawText(bottom, Qt::AlignRight | Qt::AlignVCenter, result);
    QString sensor = AIndex.data(kSensor).toString();
    const QString station = AIndex.data(kStation).toString();
    // Only rows read from a server carry a station, so local rows show no separator.
    if (!station.isEmpty()) sensor += QString::fromUtf8(" \u00B7 ") + station;
    APainter->setFont(small);
    APainter->setPen(QColor(0xE0, 0xE0, 0xE0));
    const QRect rest = bottom.adjusted(0, 0, -resultWidth, 0);
    APainter->drawText(rest, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetrics(small).elidedText(sensor, Qt::ElideRight, rest.width()));
    // A dotted frame marks the focused row for keyboard users.
    if (AOption.state & QStyle::State_HasFocus) {
      APainter->setPen(QPen(QColor(0x5C, 0xC8, 0xFF), 1, Qt::DotLine));
      APainter->drawRect(r.adjusted(1, 1, -2, -2));
    }
    APainter->restore();
  }
};

// Each job button takes an equal share of the row with stretch 1 and shows its icon above its
// text, which also serves as its accessible name and tooltip.
QToolButton* JobButton(QWidget* AParent, QHBoxLayout* ARow, const char* AName, const char* AIcon, const char* AText) {
  auto* b = new QToolButton(AParent);
  b->setObjectName(AName);
  b->setIcon(dmIcons().Named(AIcon));
  b->setIconSize(QSize(24, 24));
  b->setText(AText);
  b->setAccessibleName(AText);
  b->setToolTip(AText);
  b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  b->setProperty("styleClass", "HistoryJob");
  b->setAutoRaise(true);
  ARow->addWidget(b, 1);
  return b;
}

}  // namespace

// One line per check, used as the item's text and for screen readers: wearer, start, sensor,
// result, then the station when the rows come from a server.
QString HistoryRowText(const history::TCheck& ACheck, bool AWithStation) {
  QString text = Wearer(ACheck) + ", " + When(ACheck.Started) + ", " + Sensor(ACheck) + ", " +
                 (ACheck.Passed ? T("PASS") : T("FAIL"));
  if (AWithStation) text += ", " + Q(strs::SingleLine(ACheck.Station));
  return text;
}

// Two pages in tcHistory: the list with its filter and jobs, and an open check with its chart and
// details. The list is first filled on EnterHistory, not here.
THistoryScreen::THistoryScreen(QWidget* AParent) : QWidget(AParent) {
  setObjectName("tabHistory");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  tcHistory = new TTabControl(this);
  tcHistory->setObjectName("tcHistory");
  outer->addWidget(tcHistory);

  // ---- the list
  tabHistoryList = new QWidget(tcHistory);
  tabHistoryList->setObjectName("tabHistoryList");
  tcHistory->addWidget(tabHistoryList);
  auto* column = new QVBoxLayout(tabHistoryList);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(4);
  pnlHistory = new TPanel({"pnlHistory", "History", "tcHistoryPanel", "tabHistoryMain", "tabHistoryInfo",
                           "btnHistoryInfo", "Checks kept in the history, newest first."},
                          tabHistoryList);
  // The filter is an extra page of the history panel; showing it reloads the wearer suggestions
  // through the Tabs' OnChange below.
  QWidget* filter = pnlHistory->AddExtraPage("tabHistoryFilter", "btnHistoryFilter", dmIcons().Panels(2), true,
                                             "History Filters");
  connect(pnlHistory->InfoButton, &QToolButton::clicked, this,
          [this] { TogglePanelPage(pnlHistory->Tabs, pnlHistory->InfoPage, 3000); });
  connect(pnlHistory->ExtraButton, &QToolButton::clicked, this,
          [this] { TogglePanelPage(pnlHistory->Tabs, pnlHistory->ExtraPage, 0); });
  auto* main = new QGridLayout(pnlHistory->MainPage);
  main->setContentsMargins(0, 0, 0, 0);
  main->setSpacing(0);
  lblHistoryNotice = new QLabel(pnlHistory->MainPage);
  lblHistoryNotice->setObjectName("lblHistoryNotice");
  lblHistoryNotice->setWordWrap(true);
  lblHistoryNotice->setProperty("styleClass", "HistoryNotice");
  lblHistoryNotice->hide();
  lblHistoryFilterActive = new QLabel(pnlHistory->MainPage);
  lblHistoryFilterActive->setObjectName("lblHistoryFilterActive");
  lblHistoryFilterActive->setWordWrap(true);
  lblHistoryFilterActive->setProperty("styleClass", "HistoryFilterActive");
  lblHistoryFilterActive->hide();
  lvHistory = new QListWidget(pnlHistory->MainPage);
  lvHistory->setObjectName("lvHistory");
  lvHistory->setAccessibleName("Checks");
  lvHistory->setItemDelegate(new THistoryRowDelegate(lvHistory));
  lvHistory->setUniformItemSizes(true);
  lvHistory->setSelectionMode(QAbstractItemView::SingleSelection);
  lvHistory->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  NameScrollBars(lvHistory);
  lvHistory->installEventFilter(this);  // Enter opens, F5 refreshes
  lblHistoryEmpty = new QLabel(pnlHistory->MainPage);
  lblHistoryEmpty->setObjectName("lblHistoryEmpty");
  lblHistoryEmpty->setWordWrap(true);
  lblHistoryEmpty->setAlignment(Qt::AlignCenter);
  lblHistoryEmpty->setProperty("styleClass", "HistoryEmpty");
  lblHistoryEmpty->hide();
  // The list and the empty-list text share row 2; FillHistory shows only one of them.
  main->addWidget(lblHistoryNotice, 0, 0);
  main->addWidget(lblHistoryFilterActive, 1, 0);
  main->addWidget(lvHistory, 2, 0);
  main->addWidget(lblHistoryEmpty, 2, 0);
  main->setRowStretch(2, 1);
  for (QWidget* w : std::initializer_list<QWidget*>{lblHistoryNotice, lblHistoryFilterActive, lblHistoryEmpty})
    TLang::ExcludeFromTranslation(w);  // set in the current language as they are filled
  // Double-click, Enter in eventFilter and the Open button all open a row through OpenCheck.
  connect(lvHistory, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* AItem) { OpenCheck(lvHistory->row(AItem)); });
  // The Open button depends on a current row, so its state is checked again whenever the row
  // changes.
  connect(lvHistory, &QListWidget::currentRowChanged, this, [this] { UpdateJobs(); });

  auto* form = new QFormLayout(filter);
  form->setContentsMargins(8, 6, 8, 6);
  form->setVerticalSpacing(6);
  auto* heading = new QLabel("History Filters:", filter);
  heading->setObjectName("lblHistoryFilters");
  heading->setProperty("styleClass", "SettingsHeader");
  form->addRow(heading);
  const auto label = [filter](const char* AName, const char* AText, QWidget* ABuddy) {
    auto* l = new QLabel(AText, filter);
    l->setObjectName(AName);
    l->setBuddy(ABuddy);
    return l;
  };
  // Editable so that any name can be typed; NoInsert keeps typed names out of the suggestions,
  // which FillWearers fills from the store.
  edtHistoryFilterWearer = new QComboBox(filter);
  edtHistoryFilterWearer->setObjectName("edtHistoryFilterWearer");
  edtHistoryFilterWearer->setEditable(true);
  edtHistoryFilterWearer->setInsertPolicy(QComboBox::NoInsert);
  edtHistoryFilterWearer->setAccessibleName("Wearer");
  form->addRow(label("lblHistoryFilterWearer", "Wearer", edtHistoryFilterWearer), edtHistoryFilterWearer);
  edtHistoryFilterSensor = new QLineEdit(filter);
  edtHistoryFilterSensor->setObjectName("edtHistoryFilterSensor");
  edtHistoryFilterSensor->setAccessibleName("Sensor serial or MAC");
  edtHistoryFilterSensor->setPlaceholderText("Serial or MAC");
  form->addRow(label("lblHistoryFilterSensor", "Sensor", edtHistoryFilterSensor), edtHistoryFilterSensor);
  cbHistoryFilterResult = new QComboBox(filter);
  cbHistoryFilterResult->setObjectName("cbHistoryFilterResult");
  cbHistoryFilterResult->setAccessibleName("Result");
  // The order matters: Filter reads index 1 as passed and 2 as failed, and ApplyLanguage
  // retranslates the items by index.
  cbHistoryFilterResult->addItems({"All", "Passed", "Failed"});
  form->addRow(label("lblHistoryFilterResult", "Result", cbHistoryFilterResult), cbHistoryFilterResult);
  edtHistoryFilterDateFrom = DateEdit(filter, "edtHistoryFilterDateFrom", "Date From");
  form->addRow(label("lblHistoryFilterDateFrom", "Date From", edtHistoryFilterDateFrom), edtHistoryFilterDateFrom);
  edtHistoryFilterDateTo = DateEdit(filter, "edtHistoryFilterDateTo", "Date To");
  form->addRow(label("lblHistoryFilterDateTo", "Date To", edtHistoryFilterDateTo), edtHistoryFilterDateTo);
  MakeFriendlyCalendar(edtHistoryFilterDateFrom, false);
  MakeFriendlyCalendar(edtHistoryFilterDateTo, true);
  auto* buttons = new QHBoxLayout();
  btnHistoryFilterClear = new QPushButton("Clear Filter", filter);
  btnHistoryFilterClear->setObjectName("btnHistoryFilterClear");
  btnHistoryFilterOk = new QPushButton("Apply Filter", filter);
  btnHistoryFilterOk->setObjectName("btnHistoryFilterOk");
  btnHistoryFilterOk->setDefault(true);
  buttons->addWidget(btnHistoryFilterClear);
  buttons->addWidget(btnHistoryFilterOk);
  form->addRow(buttons);
  for (QWidget* w : std::initializer_list<QWidget*>{edtHistoryFilterWearer, edtHistoryFilterSensor, cbHistoryFilterResult,
                                                    edtHistoryFilterDateFrom, edtHistoryFilterDateTo})
    TLang::ExcludeFromTranslation(w);  // what the user typed, and items named in ApplyLanguage
  // Enter in a field applies the filter, as the default button would in a dialog.
  for (QWidget* w : std::initializer_list<QWidget*>{edtHistoryFilterWearer, edtHistoryFilterSensor}) w->installEventFilter(this);
  connect(btnHistoryFilterClear, &QPushButton::clicked, this, [this] { ClearFilter(); });
  // Apply fills the list with the filter, then returns to the list with the focus on it.
  connect(btnHistoryFilterOk, &QPushButton::clicked, this, [this] {
    FillHistory();
    pnlHistory->Tabs->SwitchTo(pnlHistory->MainPage);
    lvHistory->setFocus();
  });
  // Wearer suggestions are reloaded each time the filter page is shown, so newly recorded wearers
  // appear.
  pnlHistory->Tabs->OnChange = [this, filter](TTabControl* ATabs) {
    if (ATabs->ActiveTab() == filter) FillWearers();
  };
  column->addWidget(pnlHistory, 1);

  pnlHistoryJob = new TPanel({"pnlHistoryJob", "Checks", "tcHistoryJob", "tabHistoryJobMain", "tabHistoryJobInfo",
                              "btnHistoryJobInfo", "Open a check, or export the list."},
                             tabHistoryList);
  // A fixed height, so the list above gets all the remaining room.
  pnlHistoryJob->setFixedHeight(84);
  connect(pnlHistoryJob->InfoButton, &QToolButton::clicked, this,
          [this] { TogglePanelPage(pnlHistoryJob->Tabs, pnlHistoryJob->InfoPage, 3000); });
  auto* jobs = new QHBoxLayout(pnlHistoryJob->MainPage);
  jobs->setContentsMargins(2, 2, 2, 2);
  jobs->setSpacing(0);
  btnHistoryBack = JobButton(pnlHistoryJob->MainPage, jobs, "btnHistoryBack", "chevron_left", "Back");
  btnHistoryOpen = JobButton(pnlHistoryJob->MainPage, jobs, "btnHistoryOpen", "icon_open", "Open");
  btnHistoryCsv = JobButton(pnlHistoryJob->MainPage, jobs, "btnHistoryCsv", "icon_csv", "Export CSV");
  btnHistoryPdf = JobButton(pnlHistoryJob->MainPage, jobs, "btnHistoryPdf", "icon_pdf", "Export PDF");
  btnHistoryEmail = JobButton(pnlHistoryJob->MainPage, jobs, "btnHistoryEmail", "icon_email", "E-mail PDF");
  connect(btnHistoryBack, &QToolButton::clicked, this, [this] {
    if (OnBack) OnBack();
  });
  // currentRow is -1 with no selection; OpenCheck rejects it.
  connect(btnHistoryOpen, &QToolButton::clicked, this, [this] { OpenCheck(lvHistory->currentRow()); });
  connect(btnHistoryCsv, &QToolButton::clicked, this, [this] { SaveCsv(); });
  connect(btnHistoryPdf, &QToolButton::clicked, this, [this] { SavePdf(false); });
  connect(btnHistoryEmail, &QToolButton::clicked, this, [this] { EmailPdf(); });
  column->addWidget(pnlHistoryJob);

  // ---- an open check
  tabHistoryCheck = new QWidget(tcHistory);
  tabHistoryCheck->setObjectName("tabHistoryCheck");
  tcHistory->addWidget(tabHistoryCheck);
  auto* checkColumn = new QVBoxLayout(tabHistoryCheck);
  checkColumn->setContentsMargins(4, 4, 4, 4);
  checkColumn->setSpacing(4);
  pnlHistoryCheck = new TPanel({"pnlHistoryCheck", "Check", "tcHistoryCheck", "tabHistoryCheckMain",
                                "tabHistoryCheckInfo", "btnHistoryCheckInfo",
                                "The check's pressure curve with the threshold, and its details."},
                               tabHistoryCheck);
  TLang::ExcludeFromTranslation(pnlHistoryCheck->Title);  // names the open check
  connect(pnlHistoryCheck->InfoButton, &QToolButton::clicked, this,
          [this] { TogglePanelPage(pnlHistoryCheck->Tabs, pnlHistoryCheck->InfoPage, 3000); });
  auto* checkMain = new QVBoxLayout(pnlHistoryCheck->MainPage);
  checkMain->setContentsMargins(0, 0, 0, 0);
  checkMain->setSpacing(2);
  // The chart holds the check's curve and a dashed threshold line across it, both on the same pair
  // of axes.
  auto* chart = new QChart();
  chart->legend()->hide();
  chart->setBackgroundBrush(Argb(0xFFDFDFDF));
  chart->setBackgroundRoundness(0);
  chart->setMargins(QMargins(2, 4, 6, 2));
  chart->layout()->setContentsMargins(0, 0, 0, 0);
  chart->setAnimationOptions(QChart::NoAnimation);
  serHistoryCurve = new QLineSeries(chart);
  serHistoryCurve->setObjectName("serHistoryCurve");
  serHistoryCurve->setPen(QPen(QColor(0x00, 0x6F, 0xA8), 2));
  serHistoryThreshold = new QLineSeries(chart);
  serHistoryThreshold->setObjectName("serHistoryThreshold");
  serHistoryThreshold->setPen(QPen(QColor(0xC6, 0x28, 0x28), 1.5, Qt::DashLine));
  chart->addSeries(serHistoryCurve);
  chart->addSeries(serHistoryThreshold);
  QFont small;
  small.setPixelSize(9);
  // Makes an axis and attaches both series to it, so curve and threshold scale together.
  const auto axis = [&](Qt::Alignment AWhere, const char* AName) {
    auto* a = new QValueAxis(chart);
    a->setObjectName(AName);
    a->setLabelsColor(QColor(0x30, 0x30, 0x30));  // white would vanish on the light grey chart
    a->setTitleBrush(QColor(0x30, 0x30, 0x30));
    a->setLabelsFont(small);
    a->setTitleFont(small);
    a->setTruncateLabels(false);
    a->setGridLineColor(QColor(0xC4, 0xC4, 0xC4));
    a->setMinorGridLineVisible(false);
    a->setTickCount(5);
    chart->addAxis(a, AWhere);
    serHistoryCurve->attachAxis(a);
    serHistoryThreshold->attachAxis(a);
    return a;
  };
  // Seconds or sample numbers as whole numbers; pressure with one decimal.
  axis(Qt::AlignBottom, "axHistoryTime")->setLabelFormat("%.0f");
  axis(Qt::AlignLeft, "axHistoryPressure")->setLabelFormat("%.1f");
  chHistoryCurve = new QChartView(chart, pnlHistoryCheck->MainPage);
  chHistoryCurve->setObjectName("chHistoryCurve");
  chHistoryCurve->setAccessibleName("Pressure curve");
  chHistoryCurve->setRenderHint(QPainter::Antialiasing);
  chHistoryCurve->setFrameShape(QFrame::NoFrame);
  chHistoryCurve->setFocusPolicy(Qt::NoFocus);
  chHistoryCurve->setMinimumHeight(150);
  checkMain->addWidget(chHistoryCurve, 3);
  auto* scroll = new QScrollArea(pnlHistoryCheck->MainPage);
  scroll->setObjectName("scrHistoryCheck");
  scroll->setAccessibleName("Check details");  // it takes the focus, so that the keys scroll it
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  NameScrollBars(scroll);
  auto* details = new QWidget(scroll);
  details->setObjectName("tabHistoryCheckDetails");
  frmHistoryCheck = new QFormLayout(details);
  frmHistoryCheck->setContentsMargins(8, 2, 8, 2);
  frmHistoryCheck->setVerticalSpacing(1);
  frmHistoryCheck->setHorizontalSpacing(10);
  // One key and value row per entry of kDetails; FDetailValues keeps the value labels in the same
  // order, which FillCheck's values must follow.
  for (const char* name : kDetails) {
    auto* key = new QLabel(name, details);
    key->setObjectName(QString("lblHistoryCheck%1").arg(name));
    key->setProperty("styleClass", "HistoryKey");
    auto* value = new QLabel(details);
    value->setObjectName(QString("lblHistoryCheck%1Value").arg(name));
    value->setProperty("styleClass", "HistoryValue");
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A screen reader reads the value; its purpose is the description (a name would hide the text).
    value->setAccessibleDescription(name);
    TLang::ExcludeFromTranslation(value);
    frmHistoryCheck->addRow(key, value);
    FDetailValues.push_back(value);
  }
  scroll->setWidget(details);
  checkMain->addWidget(scroll, 4);
  checkColumn->addWidget(pnlHistoryCheck, 1);
  auto* checkButtons = new QHBoxLayout();
  checkButtons->setContentsMargins(0, 0, 0, 0);
  btnHistoryCheckBack = new QPushButton("Back", tabHistoryCheck);
  btnHistoryCheckBack->setObjectName("btnHistoryCheckBack");
  btnHistoryCheckBack->setIcon(dmIcons().Named("chevron_left"));
  btnHistoryCheckPdf = new QPushButton("Export PDF", tabHistoryCheck);
  btnHistoryCheckPdf->setObjectName("btnHistoryCheckPdf");
  btnHistoryCheckPdf->setIcon(dmIcons().Named("icon_pdf"));
  checkButtons->addWidget(btnHistoryCheckBack);
  checkButtons->addWidget(btnHistoryCheckPdf);
  checkColumn->addLayout(checkButtons);
  tabHistoryCheck->installEventFilter(this);  // Escape goes back
  connect(btnHistoryCheckBack, &QPushButton::clicked, this, [this] { ShowList(); });
  connect(btnHistoryCheckPdf, &QPushButton::clicked, this, [this] { SavePdf(true); });

  // Starts on the list with the history panel's main page; the e-mail job and the buttons get
  // their state before the first fill.
  pnlHistory->Tabs->Activate(pnlHistory->MainPage);
  tcHistory->Activate(tabHistoryList);
  ShowMailJob();
  UpdateJobs();
}

// Handles keys of the watched widgets: Enter on the list opens the current check, F5 reloads the
// list, Enter in the wearer or sensor field applies the filter. Returning true consumes the key.
bool THistoryScreen::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(AEvent)->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (AWatched == lvHistory && enter) {
      OpenCheck(lvHistory->currentRow());
      return true;
    }
    if (AWatched == lvHistory && key == Qt::Key_F5) {
      FillHistory();
      return true;
    }
    if ((AWatched == edtHistoryFilterWearer || AWatched == edtHistoryFilterSensor) && enter) {
      // click() runs the button's own handler, so filling, switching page and focus stay in one
      // place.
      btnHistoryFilterOk->click();
      return true;
    }
  }
  // Escape is caught at ShortcutOverride, the event Qt sends before it looks for shortcuts.
  if (AWatched == tabHistoryCheck && AEvent->type() == QEvent::ShortcutOverride) {
    // Escape anywhere on an open check goes back to the list.
    if (static_cast<QKeyEvent*>(AEvent)->key() == Qt::Key_Escape) {
      ShowList();
      return true;
    }
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

// Each entry returns to the list and its main page and reads the store again with whatever filter
// the user left set.
void THistoryScreen::EnterHistory() {
  ShowMailJob();
  tcHistory->Activate(tabHistoryList);
  pnlHistory->Tabs->Activate(pnlHistory->MainPage);
  FillHistory();
  lvHistory->setFocus();
}

void THistoryScreen::ShowMailJob() {
  // The e-mail job is shown only with SMTP on and a host set; checked at each entry, so changed
  // settings take effect.
  btnHistoryEmail->setVisible(Configuration().UseSMTP() && !Configuration().SMTPHost().empty());
}

void THistoryScreen::ClearFilter() {
  // Resets the fields only; the list keeps its rows until the filter is applied again.
  edtHistoryFilterWearer->setCurrentText("");
  edtHistoryFilterSensor->clear();
  cbHistoryFilterResult->setCurrentIndex(0);
  edtHistoryFilterDateFrom->setDateTime(edtHistoryFilterDateFrom->minimumDateTime());
  edtHistoryFilterDateTo->setDateTime(edtHistoryFilterDateTo->minimumDateTime());
}

void THistoryScreen::FillWearers() {
  std::vector<std::string> wearers;
  // Without an open store the suggestions are simply empty.
  if (THistoryService* h = History(); h && h->OpenError().empty()) {
    try {
      wearers = h->Wearers();
    } catch (const std::exception&) {
      // A store that fails here still lets the user type a name.
    }
  }
  // clear() also empties the edit text, so the typed text is saved and put back.
  const QString typed = edtHistoryFilterWearer->currentText();
  edtHistoryFilterWearer->clear();
  for (const auto& w : wearers) edtHistoryFilterWearer->addItem(Q(strs::SingleLine(w)));
  edtHistoryFilterWearer->setCurrentText(typed);
}

history::TFilter THistoryScreen::Filter() const {
  history::TFilter f;
  // Surrounding spaces are trimmed; an empty field sets no wearer bound.
  f.Wearer = edtHistoryFilterWearer->currentText().trimmed().toStdString();
  f.Sensor = edtHistoryFilterSensor->text().trimmed().toStdString();
  // Index 0, All, leaves Passed unset, so both results match.
  if (cbHistoryFilterResult->currentIndex() == 1) f.Passed = true;
  if (cbHistoryFilterResult->currentIndex() == 2) f.Passed = false;
  // A date field left empty sets no bound.
  if (!IsEmptyDate(edtHistoryFilterDateFrom)) f.From = FromQt(edtHistoryFilterDateFrom->dateTime());
  if (!IsEmptyDate(edtHistoryFilterDateTo)) f.To = FromQt(edtHistoryFilterDateTo->dateTime());
  return f;
}

// Rebuilds the list: a line naming the active filter, notices about the store, the rows, the
// empty-list text, then the job buttons.
void THistoryScreen::FillHistory() {
  lvHistory->clear();
  FListed.clear();
  const history::TFilter filter = Filter();
  QStringList active;
  // Each set field adds one part, as in: Filtered: Wearer "X", Passed.
  if (!filter.Wearer.empty()) active << T("Wearer") + " \"" + Q(filter.Wearer) + "\"";
  if (!filter.Sensor.empty()) active << T("Sensor") + " \"" + Q(filter.Sensor) + "\"";
  if (filter.Passed) active << (*filter.Passed ? T("Passed") : T("Failed"));
  if (filter.From) active << T("Date From") + " " + Q(Configuration().FormatDateTime(*filter.From, false));
  if (filter.To) active << T("Date To") + " " + Q(Configuration().FormatDateTime(*filter.To, false));
  lblHistoryFilterActive->setText(T("Filtered:") + " " + active.join(", "));
  lblHistoryFilterActive->setVisible(!active.isEmpty());

  QStringList notices;
  THistoryService* h = History();
  bool open = false;
  // No service, a service that failed to open, or an open one: only the last lists rows and may
  // show the empty-list text.
  if (!h) {
    const std::string file = (TGlobals::GetDataDir() / "history.db").string();
    notices << T("The history is not open:") + " " + Q(file);
  } else if (!h->OpenError().empty()) {
    notices << T("The history could not be opened:") + " " + Q(h->OpenError());
  } else {
    open = true;
    // Rows from a server carry their station, shown in each row and in HistoryRowText.
    FFromServer = h->Options().Server.has_value();
    history::TFilter limited = filter;
    // Asking for 1001 tells whether more than 1000 match without reading them all: when 1001 come
    // back, 1000 are kept and a notice says so.
    limited.Limit = kListLimit + 1;  // one more tells that there are more
    try {
      THistoryService::TList list = h->Checks(limited);
      FListed = std::move(list.Checks);
      // A non-empty notice means the server could not be reached and this station's own checks
      // were read instead.
      if (!list.Notice.empty())
        notices << T("The history server %1 cannot be reached (%2); this station's checks are shown.")
                       .arg(Q(list.Server), Q(list.Why));
    } catch (const std::exception& e) {
      // A failed read shows its reason; the list stays empty while open stays true, so the empty
      // text shows as well.
      notices << T("The history could not be read:") + " " + Q(e.what());
    }
    if (static_cast<int64_t>(FListed.size()) > kListLimit) {
      FListed.resize(static_cast<size_t>(kListLimit));
      notices << T("Only the newest 1000 checks are listed; the filter narrows them down.");
    }
  }
  lblHistoryNotice->setText(notices.join("\n"));
  lblHistoryNotice->setVisible(!notices.isEmpty());

  for (const history::TCheck& c : FListed) {
    auto* row = new QListWidgetItem(lvHistory);
    const QString text = HistoryRowText(c, FFromServer);
    row->setText(text);  // what a screen reader reads for the row
    row->setData(Qt::AccessibleTextRole, text);
    row->setData(kWearer, Wearer(c));
    row->setData(kWhen, When(c.Started));
    row->setData(kSensor, Sensor(c));
    row->setData(kPassed, c.Passed);
    row->setData(kStation, FFromServer ? Q(strs::SingleLine(c.Station)) : QString());
  }
  // The first, newest row becomes current, so Enter opens it at once.
  if (!FListed.empty()) lvHistory->setCurrentRow(0);
  // A store that is not open shows only its notice, not the empty-list text.
  const bool empty = FListed.empty() && open;
  // The text tells whether the history holds nothing or the filter excludes everything.
  lblHistoryEmpty->setText(active.isEmpty() ? T("No checks in the history yet.") : T("No checks pass the filter."));
  lblHistoryEmpty->setVisible(empty);
  lvHistory->setVisible(!FListed.empty());
  UpdateJobs();
}

void THistoryScreen::UpdateJobs() {
  const bool rows = !FListed.empty();
  btnHistoryOpen->setEnabled(rows && lvHistory->currentRow() >= 0);
  btnHistoryCsv->setEnabled(rows);
  btnHistoryPdf->setEnabled(rows);
  // Disabled while an e-mail is being sent, so only one goes out at a time.
  btnHistoryEmail->setEnabled(rows && !FEmailing);
}

// Reads the check again from the store by its Uid; a check removed meanwhile, or a read error, is
// told to the user and gives false.
bool THistoryScreen::OpenCheck(int ARow) {
  if (ARow < 0 || static_cast<size_t>(ARow) >= FListed.size()) return false;
  THistoryService* h = History();
  if (!h) return false;
  std::optional<history::TCheck> check;
  std::string error;
  try {
    check = h->Check(FListed[static_cast<size_t>(ARow)].Uid);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!check) {
    // No check and no error means the Uid is no longer found.
    MsgWindow(window(), error.empty() ? TranslateText("This check is no longer in the history.")
                                      : TranslateText("The check could not be read:") + " " + error);
    return false;
  }
  ShowCheck(*check);
  return true;
}

void THistoryScreen::ShowCheck(const history::TCheck& ACheck) {
  // Kept for the single-check PDF and for refilling in another language.
  FOpened = ACheck;
  FillCheck(ACheck);
  tcHistory->SwitchTo(tabHistoryCheck);
  // The focus goes to Back, so a keyboard user can return at once.
  btnHistoryCheckBack->setFocus();
}

void THistoryScreen::FillCheck(const history::TCheck& ACheck) {
  // Same order as kDetails, one entry per value label.
  const QString values[] = {Q(strs::SingleLine(ACheck.Station)),
                            Wearer(ACheck),
                            Q(strs::SingleLine(ACheck.Model)),
                            Q(strs::SingleLine(ACheck.Serial)),
                            Q(strs::SingleLine(ACheck.Mac)),
                            Q(strs::SingleLine(ACheck.Firmware)),
                            Q(strs::SingleLine(ACheck.Link)),
                            Plausible(ACheck.Threshold) ? QLocale().toString(ACheck.Threshold, 'f', 2) + " hPa" : QString(),
                            When(ACheck.Started),
                            When(ACheck.Ended),
                            Duration(ACheck),
                            ACheck.Passed ? T("PASS") : T("FAIL")};
  for (size_t i = 0; i < FDetailValues.size(); ++i)
    FDetailValues[i]->setText(values[i].trimmed().isEmpty() ? QStringLiteral("---") : values[i]);  // not known
  QLabel* result = FDetailValues.back();
  // The result row is styled by a property; unpolish then polish makes the style sheet read its
  // new value.
  result->setProperty("styleClass", ACheck.Passed ? "HistoryPass" : "HistoryFail");
  result->style()->unpolish(result);
  result->style()->polish(result);

  // The curve: seconds from its start at the sensor's rate (sample numbers when the rate is not
  // known), pressure in hPa (the sensor sends hundredths).
  // A rate or threshold beyond measure (a damaged row, another program's) is left out, so that
  // the curve still fills the chart.
  const bool timed = std::isfinite(ACheck.RateHz) && ACheck.RateHz >= kMinRateHz && ACheck.RateHz <= kMaxRateHz;
  // Only a finite rate between 0.01 and 100000 Hz gives seconds on the axis.
  const bool threshold = Plausible(ACheck.Threshold);
  QList<QPointF> points;
  points.reserve(static_cast<qsizetype>(ACheck.Curve.size()));
  // The range starts at the threshold so its line always lies inside it; without one it starts at
  // 0, so 0 hPa is always in view.
  double low = threshold ? ACheck.Threshold : 0.0, high = threshold ? ACheck.Threshold : 0.0;
  for (size_t i = 0; i < ACheck.Curve.size(); ++i) {
    // Hundredths of hPa to hPa: 101325 becomes 1013.25.
    const double y = ACheck.Curve[i] / 100.0;
    low = std::min(low, y);
    high = std::max(high, y);
    // At 10 Hz sample 25 sits at 2.5 s; without a usable rate it sits at 25.
    points.append(QPointF(timed ? static_cast<double>(i) / ACheck.RateHz : static_cast<double>(i), y));
  }
  serHistoryCurve->replace(points);
  // The axis ends at the last sample but spans at least one sample step: a single sample at 10 Hz
  // gives 0.1 s, an empty curve gives 1.
  const double end = points.isEmpty() ? 1.0 : std::max(points.back().x(), timed ? 1.0 / ACheck.RateHz : 1.0);
  serHistoryThreshold->replace(threshold ? QList<QPointF>{{0.0, ACheck.Threshold}, {end, ACheck.Threshold}}
                                         : QList<QPointF>{});
  // A margin of 8 % of the span, at least 0.5 hPa: from 1000 to 1050 it is 4, so the axis runs
  // from 996 to 1054 before nice numbers round it.
  const double margin = std::max(0.5, (high - low) * 0.08);
  // The constructor made exactly one horizontal and one vertical axis, so front() gives each.
  auto* x = static_cast<QValueAxis*>(chHistoryCurve->chart()->axes(Qt::Horizontal).front());
  auto* y = static_cast<QValueAxis*>(chHistoryCurve->chart()->axes(Qt::Vertical).front());
  x->setRange(0, end);
  // Under 4 s, or with sample numbers, the range stays exactly as set.
  if (timed && end >= 4) x->applyNiceNumbers();  // whole seconds under the grid lines
  x->setTitleText(timed ? T("Time (s)") : T("Sample"));
  y->setRange(std::floor(low - margin), std::ceil(high + margin));
  y->applyNiceNumbers();  // round figures at the grid lines
  y->setTitleText(T("Pressure (hPa)"));
  // Screen readers get the number of points, the threshold when plausible, and the result.
  chHistoryCurve->setAccessibleDescription(
      T("Pressure curve") + ": " + QString::number(points.size()) + " " + T("points") + ", " +
      (threshold ? T("Threshold") + " " + QLocale().toString(ACheck.Threshold, 'f', 2) + " hPa, " : QString()) +
      (ACheck.Passed ? T("PASS") : T("FAIL")));
  pnlHistoryCheck->Title->setText(T("Check") + " " + When(ACheck.Started));
}

void THistoryScreen::ShowList() {
  tcHistory->SwitchTo(tabHistoryList);
  lvHistory->setFocus();
}

void THistoryScreen::ApplyLanguage() {
  // The chosen index is saved and restored around the retranslation, so the filter keeps its
  // meaning.
  const int result = cbHistoryFilterResult->currentIndex();
  const char* results[] = {"All", "Passed", "Failed"};
  for (int i = 0; i < 3; ++i) cbHistoryFilterResult->setItemText(i, T(results[i]));
  cbHistoryFilterResult->setCurrentIndex(result);
  edtHistoryFilterSensor->setPlaceholderText(T("Serial or MAC"));
  // The check page's texts are ours to translate, the page shown stays; the list is filled
  // again at each entry.
  if (FOpened) FillCheck(*FOpened);
  // The list is refilled only while this page is shown; otherwise EnterHistory fills it later.
  if (IsShownPage(this)) FillHistory();
}

// The on-screen filter without setting the list's row limit; a store that is not open gives
// nothing, and a read error goes up to the export's catch.
std::vector<history::TCheck> THistoryScreen::AllMatching(bool AWithCurves) const {
  history::TFilter filter = Filter();
  filter.WithCurves = AWithCurves;
  THistoryService* h = History();
  if (!h || !h->OpenError().empty()) return {};
  return h->Checks(filter).Checks;
}

// Writes the matching checks as CSV with the given separator. On failure the reason goes to AError
// and false is returned; on success the final name, with ".csv" added if missing, goes to
// ASavedAs. Either pointer may be null.
bool THistoryScreen::ExportCsv(std::string AFileName, char ASeparator, std::string* AError, std::string* ASavedAs) const {
  AFileName = WithExtension(std::move(AFileName), ".csv");
  try {
    // Whole or not at all: a full disk never leaves half an export under the chosen name.
    history::WriteExportFile(AFileName, history::ChecksCsv(AllMatching(false), ASeparator));
  } catch (const std::exception& e) {
    if (AError) *AError = e.what();
    return false;
  }
  if (ASavedAs) *ASavedAs = AFileName;
  return true;
}

// Either the open check alone, or every matching check with its curve under the period they cover;
// errors, including no open check, come back through AError.
bool THistoryScreen::ExportPdf(std::string AFileName, bool ACheckAlone, std::string* AError, std::string* ASavedAs) const {
  AFileName = WithExtension(std::move(AFileName), ".pdf");
  try {
    if (ACheckAlone) {
      if (!FOpened) throw std::runtime_error(TranslateText("No check is open."));
      print::WriteCheckPdf(*FOpened, AFileName);
    } else {
      // The list's period: the filter's bounds, else from the first check listed to the last.
      const std::vector<history::TCheck> checks = AllMatching(true);
      const history::TFilter filter = Filter();
      print::TPdfPeriod period;
      THistoryService* h = History();
      // A station is named only for a local store; rows from a server carry their own stations.
      period.Station = FFromServer || !h ? std::string() : h->Options().Station;
      period.From = filter.From;
      period.To = filter.To;
      if (!checks.empty()) {
        // Checks come newest first, so the last one is the oldest and sets the start of the
        // period, and the first sets its end.
        if (!period.From) period.From = checks.back().Started.Local;
        if (!period.To) period.To = checks.front().Started.Local;
      }
      print::WritePeriodPdf(checks, period, AFileName);
    }
  } catch (const std::exception& e) {
    if (AError) *AError = e.what();
    return false;
  }
  if (ASavedAs) *ASavedAs = AFileName;
  return true;
}

namespace {

// The save dialog of the reports, fitted to the narrow window; the chosen file, or empty.
struct TSaveAnswer {
  // Empty when the dialog was cancelled.
  std::string File;
  // Index of the chosen name filter, -1 when none matched.
  int Filter = -1;
};

TSaveAnswer AskFile(QWidget* AWindow, const char* AName, const QString& ATitle, const QStringList& AFilters) {
  // Opens in the export folder.
  QFileDialog dialog(AWindow, ATitle, QString::fromStdString(TGlobals::GetExportDir().string()));
  dialog.setObjectName(AName);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilters(AFilters);
  // The dialog asks before an existing file is overwritten.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
  FitFileDialog(dialog, AWindow);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return {dialog.selectedFiles().first().toStdString(),
          static_cast<int>(AFilters.indexOf(dialog.selectedNameFilter()))};
}

}  // namespace

void THistoryScreen::SaveCsv() {
  const TSaveAnswer answer = AskFile(window(), "dlgSaveHistoryCsv", T("Export CSV File..."),
                                     {T("CSV, comma separated (*.csv)"), T("CSV, semicolon separated (*.csv)")});
  if (answer.File.empty()) return;
  std::string error, savedAs;
  // The second filter means semicolons; any other answer, -1 included, gives commas.
  if (!ExportCsv(answer.File, answer.Filter == 1 ? ';' : ',', &error, &savedAs))
    TMessageBox::Ask(window(), QMessageBox::Warning, T("The checks could not be saved.") + "\n" + Q(error));
  else
    MsgWindow(window(), TranslateText("The checks were saved to:") + " " + savedAs);
}

void THistoryScreen::SavePdf(bool ACheckAlone) {
  const TSaveAnswer answer =
      AskFile(window(), "dlgSaveHistoryPdf", T("Export PDF File..."), {T("PDF Files (*.pdf)")});
  if (answer.File.empty()) return;
  std::string error, savedAs;
  if (!ExportPdf(answer.File, ACheckAlone, &error, &savedAs))
    TMessageBox::Ask(window(), QMessageBox::Warning, T("The checks could not be saved.") + "\n" + Q(error));
  else
    MsgWindow(window(), TranslateText("The checks were saved to:") + " " + savedAs);
}

// Writes the PDF into a fresh temporary folder and sends it in the background; the folder is
// removed when sending ends, and the e-mail job stays disabled until then.
void THistoryScreen::EmailPdf() {
  const TConfiguration& c = Configuration();
  // A press while one is being sent does nothing.
  if (!c.UseSMTP() || FEmailing) return;
  // The PDF waits in a folder of its own until the message is out; its name is the attachment's.
  QTemporaryDir folder(QDir::temp().filePath("sealora-mail-XXXXXX"));
  if (!folder.isValid()) {
    MsgWindow(window(), TranslateText("The checks could not be sent:") + " " + folder.errorString().toStdString());
    return;
  }
  // The folder must outlive this function because sending ends later; the callback removes it.
  folder.setAutoRemove(false);
  const std::string dir = folder.path().toStdString();
  const std::string file = (std::filesystem::path(dir) / "sealora-checks.pdf").string();
  std::string error;
  if (!ExportPdf(file, false, &error)) {
    std::error_code ec;
    // Nothing to send: the folder goes at once.
    std::filesystem::remove_all(dir, ec);
    MsgWindow(window(), TranslateText("The checks could not be sent:") + " " + error);
    return;
  }
  FEmailing = true;
  UpdateJobs();
  // Captured by value for the message shown when the send ends.
  const std::string to = c.EmailTo();
  QPointer<THistoryScreen> self(this);
  TPhone::SendEmail(to, c.EmailSubject(), TranslateText("The checks of the history are attached as PDF."),
                    {c.SMTPHost(), c.SMTPPort(), c.SMTPUser(), c.SMTPPass()}, file, "application/pdf",
                    [self, to, dir](bool ASent, const std::string& AError) {
                      std::error_code ec;
                      // The folder is removed before the self check, so it goes even when the
                      // screen is gone.
                      std::filesystem::remove_all(dir, ec);
                      if (!self) return;
                      self->FEmailing = false;
                      self->UpdateJobs();
                      // Said either way: a silent failure would leave the user believing it went out.
                      MsgWindow(self->window(), ASent ? TranslateText("The checks were sent to:") + " " + to
                                                      : TranslateText("The checks could not be sent:") + " " + AError);
                    });
}
