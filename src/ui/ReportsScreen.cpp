// The reports page: check results and alerts recorded in this run and those
// read out of the sensor, filtered by wearer and date, exported as text.
#include <QCalendarWidget>
#include <QEvent>
#include <QFileDialog>
#include <algorithm>
#include <QSignalBlocker>
#include <QFormLayout>
#include <QMouseEvent>
#include <QScrollBar>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include <QPointer>

#include "platform/TextFile.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "support/Norv.Strings.h"
#include "support/uGlobals.h"
#include "ui/AlertsScreen.h"
#include "ui/Norv.Phone.h"
#include "ui/ReportsScreen.h"
#include "ui/Screen.h"
#include "ui/UiGlobals.h"
#include "ui/dIcons.h"

namespace {

// Roles of a row of lvReports.
constexpr int kTag = Qt::UserRole;             // 1 sensor, 2 this run
// The row's icon index: 1 for a passed check and 0 for a failed one, otherwise an alert's own
// index; BuildReportText turns it back into the result column.
constexpr int kImage = Qt::UserRole + 1;       // index in ilSealora, -1 none
constexpr int kNameTag = Qt::UserRole + 2;     // the wearer behind an alert row
constexpr int kUserName = Qt::UserRole + 3;    // the row's name text
constexpr int kDateTime = Qt::UserRole + 4;    // the row's date text
// Whether a sensor record failed its CRC; rows from this run are never damaged.
constexpr int kDamaged = Qt::UserRole + 5;

QString T(const std::string& AText) { return QString::fromStdString(TranslateText(AText)); }

// Codes in this range are treated as check results; FillReports makes any other code an alert row.
bool IsCheckCode(uint8_t ACode) { return ACode >= 0x11 && ACode <= 0x13; }

}  // namespace

// Matches a sensor record against the filter. The name is a case-insensitive substring, so a
// filter of "ann" passes "ANNA". Both date bounds are inclusive, since a record is dropped only
// when it is strictly before DateFrom or strictly after DateTo. An empty name or an unused bound
// lets every record through.
bool HistoryMatchesFilter(const THistoryRecord& ARecord, const TReportFilter& AFilter) {
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (!AFilter.UserName.empty() && lower(ARecord.UserName).find(lower(AFilter.UserName)) == std::string::npos)
    return false;
  if (AFilter.UseDateFrom && ARecord.DateTime < AFilter.DateFrom) return false;
  if (AFilter.UseDateTo && AFilter.DateTo < ARecord.DateTime) return false;
  return true;
}

TReportsScreen::TReportsScreen(TSL47xxDeviceData& ASession, QWidget* AParent) : QWidget(AParent), DevData(ASession) {
  FEvents = SubscribeScreen(DevData, this);
  setObjectName("tabReport");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(4);
  pnlReports = new TPanel({"pnlReports", "Reports", "tcReports", "tabReportsMain", "tabReportsInfo",
                           "btnReportsInfo", "List of results and filter results."},
                          this);
  // The filter page becomes the panel's third page, and its header button is shown from the start.
  QWidget* filter = pnlReports->AddExtraPage("tabReportsFilter", "btnReportsFilter", dmIcons().Panels(2), true,
                                             "Report Filters");
  auto* main = new QGridLayout(pnlReports->MainPage);
  main->setContentsMargins(0, 0, 0, 0);
  lvReports = new QListWidget(pnlReports->MainPage);
  lvReports->setObjectName("lvReports");
  lvReports->setAccessibleName("Reports");
  lvReports->setIconSize(QSize(50, 20));
  lvReports->setUniformItemSizes(true);
  lvReports->setSelectionMode(QAbstractItemView::NoSelection);
  // Rows missing from the list must not look like records missing from the sensor.
  lblReportFilterActive = new QLabel(pnlReports->MainPage);
  lblReportFilterActive->setObjectName("lblReportFilterActive");
  lblReportFilterActive->setWordWrap(true);
  lblReportFilterActive->hide();
  TLang::ExcludeFromTranslation(lblReportFilterActive);  // holds the wearer's name and dates
  // The filter summary takes row 0, above the list in row 1; it stays hidden while no filter is
  // active.
  main->addWidget(lblReportFilterActive, 0, 0);
  main->addWidget(lvReports, 1, 0);
  // The viewport gets the mouse events and the list itself gets the key events, so both are
  // watched; eventFilter tells them apart.
  lvReports->viewport()->installEventFilter(this);  // pull to refresh
  lvReports->installEventFilter(this);              // F5 refreshes
  aniReports = BusyBar(pnlReports->MainPage, "aniReports", "Reading reports");
  // The busy bar shares the list's grid cell and is drawn over its top edge rather than pushing
  // the rows down.
  main->addWidget(aniReports, 1, 0, Qt::AlignTop);

  auto* form = new QFormLayout(filter);
  form->setContentsMargins(8, 6, 8, 6);
  auto* heading = new QLabel("Report Filters:", filter);
  heading->setObjectName("lblReportFilters");
  heading->setProperty("styleClass", "SettingsHeader");
  form->addRow(heading);
  edtReportFilterUserName = new QComboBox(filter);
  edtReportFilterUserName->setObjectName("edtReportFilterUserName");
  edtReportFilterUserName->setEditable(true);
  edtReportFilterUserName->setAccessibleName("User Name");
  // Each label is the buddy of its field, so its mnemonic and a screen reader lead to that field.
  const auto label = [filter](const char* AName, const char* AText, QWidget* ABuddy) {
    auto* l = new QLabel(AText, filter);
    l->setObjectName(AName);
    l->setBuddy(ABuddy);
    return l;
  };
  form->addRow(label("lblReportFilterUserName", "User Name", edtReportFilterUserName), edtReportFilterUserName);
  edtReportFilterDateFrom = DateEdit(filter, "edtReportFilterDateFrom", "Date From");
  form->addRow(label("lblReportFilterDateFrom", "Date From", edtReportFilterDateFrom), edtReportFilterDateFrom);
  edtReportFilterDateTo = DateEdit(filter, "edtReportFilterDateTo", "Date To");
  MakeFriendlyCalendar(edtReportFilterDateFrom, false);
  MakeFriendlyCalendar(edtReportFilterDateTo, true);
  form->addRow(label("lblReportFilterDateTo", "Date To", edtReportFilterDateTo), edtReportFilterDateTo);
  auto* buttons = new QHBoxLayout();
  btnReportFilterClear = new QPushButton("Clear Filter", filter);
  btnReportFilterClear->setObjectName("btnReportFilterClear");
  btnReportFilterOk = new QPushButton("Apply Filter", filter);
  btnReportFilterOk->setObjectName("btnReportFilterOk");
  btnReportFilterOk->setDefault(true);
  buttons->addWidget(btnReportFilterClear);
  buttons->addWidget(btnReportFilterOk);
  form->addRow(buttons);
  // These fields hold names and dates the user entered, which a language switch must leave as they
  // are.
  for (QWidget* w : std::initializer_list<QWidget*>{edtReportFilterUserName, edtReportFilterDateFrom, edtReportFilterDateTo})
    TLang::ExcludeFromTranslation(w);
  connect(btnReportFilterClear, &QPushButton::clicked, this, [this] { ClearReportFilter(); });
  // Applying refills the list from the fields, then goes back to the main page so the result can
  // be seen.
  connect(btnReportFilterOk, &QPushButton::clicked, this, [this] {
    FillReports();
    pnlReports->Tabs->SwitchTo(pnlReports->MainPage);
  });
  // Each time the filter page becomes active, the wearer choices are reloaded from the database.
  // clear() also empties an editable combo's text, so the typed text is saved first and put back
  // afterwards.
  pnlReports->Tabs->OnChange = [this, filter](TTabControl* ATabs) {
    if (ATabs->ActiveTab() != filter) return;
    std::vector<std::string> users;
    dmDb().GetUsers(&users);
    const QString typed = edtReportFilterUserName->currentText();
    edtReportFilterUserName->clear();
    for (const auto& u : users) edtReportFilterUserName->addItem(QString::fromStdString(u));
    edtReportFilterUserName->setCurrentText(typed);
  };
  column->addWidget(pnlReports, 1);

  pnlReportsJob = new TPanel({"pnlReportsJob", "Reports", "tcReportsJob", "tabReportsJobMain", "tabReportsJobInfo",
                              "btnReportsJobInfo", "Send reports."},
                             this);
  pnlReportsJob->setFixedHeight(80);
  auto* jobs = new QHBoxLayout(pnlReportsJob->MainPage);
  jobs->setContentsMargins(4, 0, 4, 0);
  // Every job button is an auto-raised tool button whose text also serves as its accessible name
  // and tool tip; the buttons are added left to right in call order.
  const auto job = [&](const char* AName, const QIcon& AIcon, const char* AText) {
    auto* b = new QToolButton(pnlReportsJob->MainPage);
    b->setObjectName(AName);
    b->setIcon(AIcon);
    b->setIconSize(QSize(30, 30));
    b->setText(AText);
    b->setAccessibleName(AText);
    b->setToolTip(AText);
    b->setAutoRaise(true);
    jobs->addWidget(b);
    return b;
  };
  imgReportsJobSave = job("imgReportsJobSave", dmIcons().Icons(1), "Save");
  imgReportsJobEmail = job("imgReportsJobEmail", dmIcons().Icons(2), "E-mail");
  imgReportsJobShare = job("imgReportsJobShare", dmIcons().Icons(3), "Share");
  imgReportsJobHistory = job("imgReportsJobHistory", dmIcons().Named("icon_history"), "History");
  imgReportsJobEmail->hide();  // offered once e-mail is set up
  imgReportsJobShare->hide();  // a desktop has no share sheet
  connect(imgReportsJobSave, &QToolButton::clicked, this, [this] { SaveReports(); });
  connect(imgReportsJobEmail, &QToolButton::clicked, this, [this] { EmailReports(); });
  // The history page belongs to the owner: with no OnShowHistory set, the button does nothing.
  connect(imgReportsJobHistory, &QToolButton::clicked, this, [this] {
    if (OnShowHistory) OnShowHistory();
  });
  column->addWidget(pnlReportsJob);
  pnlReports->Tabs->Activate(pnlReports->MainPage);
}

// Pull to refresh: a press counts only when the list is scrolled to its top, and a release at
// least 60 pixels lower refills the list. A press at y 10 and a release at y 75 (65 down) refills;
// a press while scrolled down stores -1, and its release is ignored. F5 is consumed, while the
// mouse events go on to the list.
bool TReportsScreen::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // Pulling the reports list down from its top, or F5 on it, rebuilds it.
  if (AWatched == lvReports->viewport()) {
    if (AEvent->type() == QEvent::MouseButtonPress) {
      FReportsPressY = lvReports->verticalScrollBar()->value() == lvReports->verticalScrollBar()->minimum()
                           ? static_cast<int>(static_cast<QMouseEvent*>(AEvent)->position().y())
                           : -1;
    } else if (AEvent->type() == QEvent::MouseButtonRelease && FReportsPressY >= 0) {
      if (static_cast<QMouseEvent*>(AEvent)->position().y() - FReportsPressY >= 60) FillReports();
      FReportsPressY = -1;
    }
  } else if (AWatched == lvReports && AEvent->type() == QEvent::KeyPress &&
             static_cast<QKeyEvent*>(AEvent)->key() == Qt::Key_F5) {
    FillReports();
    return true;
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

// The e-mail button shows only when SMTP is switched on and a host is set; EmailReports checks
// UseSMTP again before sending.
void TReportsScreen::ShowMailJob() {
  imgReportsJobEmail->setVisible(Configuration().UseSMTP() && !Configuration().SMTPHost().empty());
}

// The filter is cleared before the fill, so entering the page always starts with the unfiltered
// list.
void TReportsScreen::EnterReports() {
  ShowMailJob();
  ClearReportFilter();
  FillReports();
}

void TReportsScreen::ForgetDevice() { lvReports->clear(); }

// Both dates go to their edit's minimum; FillReports uses a date bound only when IsEmptyDate does
// not call its edit empty.
void TReportsScreen::ClearReportFilter() {
  edtReportFilterUserName->setCurrentText("");
  edtReportFilterDateFrom->setDateTime(edtReportFilterDateFrom->minimumDateTime());
  edtReportFilterDateTo->setDateTime(edtReportFilterDateTo->minimumDateTime());
}

// A cloud connection reads no reports. Any other connection clears the list and runs the busy bar
// until SessionCmdAnswer hides it.
void TReportsScreen::SessionConnected(const std::string& AConnector, bool&) {
  if (AConnector == CONN_CLOUD) return;
  lvReports->clear();
  aniReports->show();
}

void TReportsScreen::FillReports() {
  // Updates stay off until both passes are done, so the list is drawn once.
  lvReports->setUpdatesEnabled(false);
  lvReports->clear();
  TReportFilter filter;
  filter.UserName = edtReportFilterUserName->currentText().toStdString();
  filter.UseDateFrom = !IsEmptyDate(edtReportFilterDateFrom);
  filter.DateFrom = FromQt(edtReportFilterDateFrom->dateTime());
  filter.UseDateTo = !IsEmptyDate(edtReportFilterDateTo);
  filter.DateTo = FromQt(edtReportFilterDateTo->dateTime());
  QStringList active;
  // Each active bound adds one part, and the parts are joined with commas after "Filtered:"; with
  // none active, the label is hidden.
  if (!filter.UserName.empty()) active << T("User Name") + " \"" + QString::fromStdString(filter.UserName) + "\"";
  if (filter.UseDateFrom)
    active << T("Date From") + " " + QString::fromStdString(Configuration().FormatDateTime(filter.DateFrom, false));
  if (filter.UseDateTo)
    active << T("Date To") + " " + QString::fromStdString(Configuration().FormatDateTime(filter.DateTo, false));
  lblReportFilterActive->setText(T("Filtered:") + " " + active.join(", "));
  lblReportFilterActive->setVisible(!active.isEmpty());

  // The rows are made in two passes: every item first, then the widgets that draw them. A row
  // inserted while rows with widgets exist makes the view lay out and place every one of those
  // widgets again, which made the page quadratic in its rows (a minute for a few thousand).
  std::vector<std::pair<QListWidgetItem*, bool>> rows;  // the item, damaged
  // Makes one item and stores everything the row shows in its data roles; addCell adds the drawing
  // widget later. For a check, the name is the wearer, or N/A when empty. For an alert, the name
  // is the alert type followed by " Alert", and the wearer moves to kNameTag.
  const auto addRow = [this, &rows](int ATag, uint8_t ACode, bool APass, bool AFail, const std::string& AUser,
                                    TDateTime AWhen, bool ADamaged) {
    int image = -1;
    QString name;
    QString nameTag;
    if (IsCheckCode(ACode)) {
      // Rows from this run pass !ResultPass as AFail, so they always get 1 or 0. A sensor record
      // with neither flag set gets no icon and no PASS or FAIL in its spoken text.
      image = APass ? 1 : AFail ? 0 : -1;
      name = AUser.empty() ? T("N/A") : QString::fromStdString(AUser);
    } else {
      image = AlertIconIndex(ACode);
      name = QString::fromStdString(AlertTypeToString(ACode) + " Alert");
      nameTag = QString::fromStdString(AUser);
    }
    const QString when = QString::fromStdString(Configuration().FormatDateTime(AWhen, false));
    auto* row = new QListWidgetItem(lvReports);
    row->setData(kTag, ATag);
    row->setData(kImage, image);
    row->setData(kNameTag, nameTag);
    row->setData(kUserName, name);
    row->setData(kDateTime, when);
    row->setData(kDamaged, ADamaged);
    row->setSizeHint(QSize(0, 32));
    if (image >= 0) row->setIcon(dmIcons().Sealora(image));
    // A screen reader reads the row as it is shown.
    row->setData(Qt::AccessibleTextRole,
                 name + ", " + when + (image == 1 ? ", PASS" : image == 0 ? ", FAIL" : "") + (ADamaged ? ", damaged" : ""));
    rows.emplace_back(row, ADamaged);
  };
  // Reads the name and date back from the item's roles, so the widget shows exactly what addRow
  // stored for the screen reader.
  const auto addCell = [this](QListWidgetItem* row, bool ADamaged) {
    const QString name = row->data(kUserName).toString();
    const QString when = row->data(kDateTime).toString();
    auto* cell = new QWidget(lvReports);
    auto* line = new QHBoxLayout(cell);
    line->setContentsMargins(34, 0, 6, 0);
    auto* nameLabel = new TElidedLabel(name, cell);
    nameLabel->setObjectName("UserName");
    auto* dateLabel = new QLabel(when, cell);
    dateLabel->setObjectName("DateTime");
    dateLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont font = nameLabel->font();
    font.setStrikeOut(ADamaged);
    nameLabel->setFont(font);
    dateLabel->setFont(font);
    // The colours of intact rows come from the window's style sheet: a sheet of a widget's own
    // costs a style of its own, which thousands of rows would pay for each.
    nameLabel->setProperty("styleClass", ADamaged ? "ReportDamaged" : "ReportName");
    // The date is always shown whole; a long name gives way.
    nameLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    dateLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    dateLabel->setProperty("styleClass", ADamaged ? "ReportDateDamaged" : "ReportDate");
    line->addWidget(nameLabel, 1);
    line->addWidget(dateLabel);
    lvReports->setItemWidget(row, cell);
  };

  // Rows of this run come first, tagged 2 and never damaged. The database query is given the
  // filter, while the sensor records below go through HistoryMatchesFilter.
  std::vector<TReportResult> results;
  dmDb().GetReports(filter, &results);
  for (const TReportResult& r : results)
    addRow(2, r.Alert, r.ResultPass, !r.ResultPass, r.UserName, r.DateTime, false);
  const bool is4710 = DevData.Is4710();
  for (const auto& record : DevData.HistoryRecords()) {
    const uint8_t code = record->AlertType();
    // On a 4710, only sensor records with a check code or with code 0x14 or 0x15 are listed; other
    // models list every record.
    if (is4710 && !IsCheckCode(code) && code != 0x14 && code != 0x15) continue;
    if (!HistoryMatchesFilter(*record, filter)) continue;
    // Sensor rows are tagged 1 and count as damaged when their CRC check failed.
    addRow(1, code, record->Pass, record->Fail, record->UserName, record->DateTime, !record->CrcOk);
  }
  // Second pass: the widgets are made only once every item exists.
  for (const auto& [row, damaged] : rows) addCell(row, damaged);
  lvReports->setUpdatesEnabled(true);
}

// Builds a tab-separated table from the rows now in the list, so it holds exactly what the current
// filter shows: a header line, then one CRLF-led line per row with name, date and result. On a
// 4710 the third column is the test result; otherwise it is the alert.
std::string TReportsScreen::BuildReportText() const {
  const bool is4710 = DevData.Is4710();
  std::string text = TranslateText("\"User Name\"") + "\t" + TranslateText("\"Start Time\"") + "\t" +
                     TranslateText(is4710 ? "\"Test Result\"" : "\"Alert\"");
  for (int i = 0; i < lvReports->count(); ++i) {
    const QListWidgetItem* row = lvReports->item(i);
    const int image = row->data(kImage).toInt();
    std::string name = row->data(kUserName).toString().toStdString();
    // On other models, an alert row (icon 2 or more) reports its wearer from kNameTag instead of
    // the alert text shown as its name.
    if (!is4710 && image >= 2) name = row->data(kNameTag).toString().toStdString();
    std::string result;
    // The result comes from the icon index alone: 0 and 1 are fail and pass, 2 and 3 the two alert
    // texts, and anything else, such as -1, is unknown.
    switch (image) {
      case 1: result = is4710 ? TranslateText("PASS") : "Sealora " + TranslateText("PASS"); break;
      case 0: result = is4710 ? TranslateText("FAIL") : "Sealora " + TranslateText("FAIL"); break;
      case 2: result = TranslateText("Fall Protection Alert"); break;
      case 3: result = TranslateText("Impact Alert"); break;
      default: result = TranslateText("<Unknown>"); break;
    }
    // The name comes from the sensor: it neither breaks the table nor runs as a formula.
    text += "\r\n" + strs::InertCell(strs::SingleLine(name)) + "\t" + row->data(kDateTime).toString().toStdString() +
            "\t" + result;
  }
  return text;
}

// With the CSV filter chosen, a name whose extension is not .csv, in any letter case, gains it:
// "a.CSV" stays, "a.txt" becomes "a.txt.csv" and "a" becomes "a.csv". ASavedAs gets the final name
// only on success, and AError gets the exception's text on failure.
bool TReportsScreen::WriteReports(std::string AFileName, bool ACsvFilter, std::string* AError,
                            std::string* ASavedAs) const {
  if (ACsvFilter) {
    const std::string ext = std::filesystem::path(AFileName).extension().string();
    std::string lower = ext;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != ".csv") AFileName += ".csv";
  }
  const std::string text = BuildReportText();
  platform::RemoveStaleTemporaries(AFileName);  // what an export killed midway left beside it
  try {
    // Whole or not at all: a full disk never leaves half a report under the chosen name.
    platform::WriteFileAtomic(AFileName, platform::Bytes(text.begin(), text.end()), false);
    if (ASavedAs) *ASavedAs = AFileName;
    return true;
  } catch (const std::exception& e) {
    if (AError) *AError = e.what();
    return false;
  }
}

// Asks for a file name in the export folder, asks before overwriting, writes the list, and reports
// the result either way.
void TReportsScreen::SaveReports() {
  QFileDialog dlgSaveCSV(window(), T("Export CSV File..."), QString::fromStdString(TGlobals::GetExportDir().string()));
  dlgSaveCSV.setObjectName("dlgSaveCSV");
  dlgSaveCSV.setAcceptMode(QFileDialog::AcceptSave);
  dlgSaveCSV.setNameFilters({T("CSV Files (*.csv)"), T("All Files (*.*)")});
  dlgSaveCSV.setOption(QFileDialog::DontConfirmOverwrite, false);
  FitFileDialog(dlgSaveCSV, window());
  if (dlgSaveCSV.exec() != QDialog::Accepted || dlgSaveCSV.selectedFiles().isEmpty()) return;
  // Only the first filter, CSV Files, adds the extension; with All Files the name is used as
  // typed.
  const bool csv = dlgSaveCSV.selectedNameFilter() == dlgSaveCSV.nameFilters().value(0);
  std::string error;
  std::string savedAs;
  if (!WriteReports(dlgSaveCSV.selectedFiles().first().toStdString(), csv, &error, &savedAs))
    TMessageBox::Ask(window(), QMessageBox::Warning, T("The reports could not be saved.") + "\n" + QString::fromStdString(error));
  else
    MsgWindow(window(), TranslateText("The reports were saved to:") + " " + savedAs);  // the name may have gained ".csv"
}

// Sends the list's text as the message body, without an attachment, to the configured recipients;
// the button stays disabled until the answer comes back.
void TReportsScreen::EmailReports() {
  const TConfiguration& c = Configuration();
  if (!c.UseSMTP()) return;  // the button is hidden then; a desktop has no share sheet
  const std::string to = c.EmailTo();
  imgReportsJobEmail->setEnabled(false);  // one message at a time
  // The screen may be gone when the answer arrives; the QPointer makes the callback do nothing
  // then.
  QPointer<TReportsScreen> self(this);
  TPhone::SendEmail(to, c.EmailSubject(), BuildReportText(), {c.SMTPHost(), c.SMTPPort(), c.SMTPUser(), c.SMTPPass()},
                    "", "", [self, to](bool ASent, const std::string& AError) {
                      if (!self) return;
                      self->imgReportsJobEmail->setEnabled(true);
                      // Say so either way: a silent failure would leave the user believing they went out.
                      MsgWindow(self->window(), ASent ? TranslateText("The reports were sent to:") + " " + to
                                            : TranslateText("The reports could not be sent:") + " " + AError);
                    });
}

// The sensor first answers with how many reports it holds, and an answer shorter than four bytes
// is ignored. A nonzero count starts reading the records, while zero ends the busy bar at once.
// Each record answer hides the bar and rebuilds the list only while the page is shown.
void TReportsScreen::SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes& AData) {
  if (AConnector == CONN_CLOUD) return;
  if (ACmdID == cmdReportsAvailable && AData.size() >= 4) {
    int32_t n = DevData.NrReportsAvailable();
    // Example: 40 reports are read as 16 over Bluetooth, and all 40 over USB.
    if (!DevData.IsUSBConnected() && n > 16) n = 16;  // over Bluetooth only the newest 16
    if (n != 0) {
      DevData.FillHistoryRecords(-1, n);
    } else {
      aniReports->hide();
    }
  } else if (ACmdID == cmdHistoryRecord) {
    aniReports->hide();
    if (IsShownPage(this)) FillReports();
  }
}
