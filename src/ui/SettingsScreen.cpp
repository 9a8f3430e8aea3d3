// The settings page: a menu of sub-pages for the sensor's settings, the
// tutorial, the cloud, e-mail and proxy, the application and the history; and
// the device information panel. Every change is stored at once; there is no
// save button. Only the history waits for "Apply" to be opened anew with it.
#include <QFormLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSysInfo>
#include <QVBoxLayout>
#include <cmath>
#include <iterator>

#include "app/CloudForwarder.h"
#include "app/HistoryService.h"
#include "platform/Background.h"
#include "platform/MainThread.h"
#include "platform/SmtpClient.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "support/Norv.Strings.h"
#include "support/uGlobals.h"
#include "ui/Screen.h"
#include "ui/SettingsScreen.h"
#include "ui/UiGlobals.h"
#include "ui/dIcons.h"

namespace {

// A sub-page: a column of rows inside a scroll area.
QVBoxLayout* SubPage(TTabControl* ATabs, QWidget*& APage, const char* AName) {
  // Builds the page, a scroll area and an inner widget holding the rows, names the last two after
  // the page with "Scroll" and "Rows", adds the page to ATabs and returns the rows' layout for the
  // caller to fill.
  APage = new QWidget(ATabs);
  APage->setObjectName(AName);
  auto* outer = new QVBoxLayout(APage);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(APage);
  scroll->setObjectName(QString(AName) + "Scroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);  // no stop of its own: it scrolls to the row that takes the focus
  NameScrollBars(scroll);
  auto* inner = new QWidget(scroll);
  inner->setObjectName(QString(AName) + "Rows");
  auto* rows = new QVBoxLayout(inner);
  rows->setContentsMargins(6, 2, 6, 2);
  rows->setSpacing(0);
  scroll->setWidget(inner);
  outer->addWidget(scroll);
  ATabs->addWidget(APage);
  return rows;
}

// A row with a label and an editor; the editor is named by the label.
QWidget* EditorRow(QVBoxLayout* ARows, const char* ALabel, QWidget* AEditor, QWidget* AExtra = nullptr) {
  // Rows live in the inner widget of their sub-page and share the 33 px height of headers and menu
  // buttons, so every line of a page is the same height.
  auto* row = new QWidget(ARows->parentWidget());
  row->setProperty("styleClass", "SettingsRow");
  row->setFixedHeight(33);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(2, 0, 2, 0);
  // The editor must have its object name before this call: the label's name is built from it, e.g.
  // lbledtSettingsDevName.
  auto* label = new QLabel(ALabel, row);
  label->setObjectName("lbl" + AEditor->objectName());  // a name of its own keeps its translation apart
  label->setBuddy(AEditor);
  line->addWidget(label, 1);
  AEditor->setParent(row);
  // The accessible name is the label without colons: "Device Name:" becomes "Device Name".
  QString name = QString(ALabel).remove(':');
  AEditor->setAccessibleName(name);
  // A switch keeps its own width; other editors take two parts of the row to the label's one.
  line->addWidget(AEditor, AEditor->inherits("TSwitch") ? 0 : 2, Qt::AlignRight);
  if (AExtra) line->addWidget(AExtra);
  ARows->addWidget(row);
  return row;
}

QLabel* Header(QVBoxLayout* ARows, const char* AName, const char* AText) {
  auto* label = new QLabel(AText, ARows->parentWidget());
  label->setObjectName(AName);
  label->setProperty("styleClass", "SettingsHeader");
  label->setFixedHeight(33);
  ARows->addWidget(label);
  return label;
}

// An editable list of usual ports: a port not in the list can be typed, and EditLeave checks it.
QComboBox* PortEdit(const char* AName, std::initializer_list<int> AChoices) {
  auto* box = new QComboBox();
  box->setObjectName(AName);
  box->setEditable(true);
  for (int c : AChoices) box->addItem(QString::number(c));
  return box;
}

// The threshold in the user's regional format, two decimals, e.g. "45,50" under a decimal comma.
QString ThresholdText(float AThreshold) {
  // Group separators are left out, so the edit shows a single separator: 1234.5 under a decimal
  // comma gives "1234,50", not "1.234,50".
  QLocale regional;
  regional.setNumberOptions(regional.numberOptions() | QLocale::OmitGroupSeparator);
  return regional.toString(static_cast<double>(AThreshold), 'f', 2);
}

// A threshold typed with a point or a comma as its decimal separator, whatever the region's is; false
// when the text is not a number.
bool ParseThreshold(const QString& AText, double& AValue) {
  // A comma becomes a point and the C locale reads it: "45,5" and "45.5" both give 45.5.
  QString plain = AText.trimmed();
  plain.replace(',', '.');
  // Text with more than one separator, e.g. "1,234.5" turned into "1.234.5", skips the C locale
  // and is read from the original text in the region's format.
  bool ok = plain.count('.') <= 1;
  if (ok) AValue = QLocale::c().toDouble(plain, &ok);
  if (!ok) AValue = QLocale().toDouble(AText, &ok);  // the region's own digits
  // isfinite also refuses infinities and NaN that a locale may read as numbers.
  return ok && std::isfinite(AValue);
}

}  // namespace

// Configuration setters may throw; the message is shown in a box and the exception goes no
// further, so a refused setting never leaves a slot or event filter as an exception.
void TSettingsScreen::Store(const std::function<void()>& ASet) {
  try {
    ASet();
  } catch (const std::exception& e) {
    MsgWindow(e.what());
  }
}

// The box opens over this screen's top-level window; AReturnTo is handed on for an edit that
// should get the focus back afterwards.
void TSettingsScreen::MsgWindow(const std::string& AMessage, QWidget* AReturnTo) {
  ::MsgWindow(window(), AMessage, AReturnTo);
}

TSettingsScreen::TSettingsScreen(TSL47xxDeviceData& ASession, QWidget* AParent) : QWidget(AParent), DevData(ASession) {
  // Subscribed first; this screen's Session... methods hear the session's events through FEvents.
  FEvents = SubscribeScreen(DevData, this);
  setObjectName("tabSettings");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(4);
  pnlSettings = new TPanel({"pnlSettings", "Device & App Settings", "tcSettings", "tabSettingsMain",
                            "tabSettingsInfo", "btnSettingsInfo",
                            "Change Device settings. Cloud connection settings and device tutorials."},
                           this);
  auto* settingsBox = new QVBoxLayout(pnlSettings->MainPage);
  settingsBox->setContentsMargins(0, 0, 0, 0);
  tcDevAppSettings = new TTabControl(pnlSettings->MainPage);
  tcDevAppSettings->setObjectName("tcDevAppSettings");
  settingsBox->addWidget(tcDevAppSettings);

  std::vector<QPushButton*> rows;
  // Each menu button carries its tag as a property and hands it to SettingsMenuClick when clicked;
  // tag 1000 is the Back button and gets the back style.
  const auto menu = [&](QVBoxLayout* ARows, const char* AText, int ATag, bool AMore = true) {
    auto* b = new QPushButton(AText, ARows->parentWidget());
    b->setObjectName(QString("rowSettings%1").arg(ATag));
    b->setProperty("styleClass", ATag == 1000 ? "SettingsBack" : "SettingsMenu");
    b->setProperty("tag", ATag);
    b->setFlat(true);
    b->setFixedHeight(33);
    if (AMore) {
      b->setIcon(dmIcons().Named("chevron_right"));
      b->setLayoutDirection(Qt::RightToLeft);  // the "more" accessory sits on the right
    }
    connect(b, &QPushButton::clicked, this, [this, ATag] { SettingsMenuClick(ATag); });
    ARows->addWidget(b);
    rows.push_back(b);
    return b;
  };

  // The main menu's tags 1 to 6 open the sub-pages that SettingsMenuClick switches to for them.
  QVBoxLayout* main = SubPage(tcDevAppSettings, tabDevAppSettings_Main, "tabDevAppSettings_Main");
  menu(main, "Device Settings...", 1);
  menu(main, "Information...", 2);
  menu(main, "Cloud Settings...", 3);
  // Kept so that EnterSettings can hide it.
  rowAlertsSettings = menu(main, "Alerts Settings...", 4);
  menu(main, "Application Settings...", 5);
  menu(main, "History Settings...", 6);
  main->addStretch(1);

  // Device
  QVBoxLayout* dev = SubPage(tcDevAppSettings, tabDevAppSettings_Dev, "tabDevAppSettings_Dev");
  menu(dev, "Back...", 1000, false);
  edtSettingsDevName = new QLineEdit();
  edtSettingsDevName->setObjectName("edtSettingsDevName");
  edtSettingsDevName->setMaxLength(9);
  // Tag 200: EditLeave sends the name to the sensor; tag 201 below is the threshold, which
  // eventFilter hands on even when unchanged.
  edtSettingsDevName->setProperty("tag", 200);
  EditorRow(dev, "Device Name:", edtSettingsDevName);
  edtDevAppSettings_AlgSensitivity = new QLineEdit();
  edtDevAppSettings_AlgSensitivity->setObjectName("edtDevAppSettings_AlgSensitivity");
  edtDevAppSettings_AlgSensitivity->setProperty("tag", 201);
  edtDevAppSettings_AlgSensitivity->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  auto* unit = new QLabel("[mbar]");
  unit->setObjectName("lblAlgSensitivityUnit");
  EditorRow(dev, "SL Activation pt.:", edtDevAppSettings_AlgSensitivity, unit);
  dev->addSpacing(12);
  menu(dev, "Update device firmware...", 302);
  dev->addStretch(1);

  // Information
  QVBoxLayout* info = SubPage(tcDevAppSettings, tabDevAppSettings_Info, "tabDevAppSettings_Info");
  menu(info, "Back...", 1000, false);
  menu(info, "Show Tutorial...", 300);
  info->addStretch(1);

  // Cloud, e-mail and proxy
  QVBoxLayout* cloud = SubPage(tcDevAppSettings, tabDevAppSettings_Cloud, "tabDevAppSettings_Cloud");
  menu(cloud, "Back...", 1000, false);
  Header(cloud, "hdrSettingsCloud", "Cloud Settings:");
  // A switch reports every toggle to SwitchChange with its tag; loading a page blocks its signals,
  // so only the user's toggles get there.
  const auto sw = [this](const char* AName, int ATag) {
    auto* s = new TSwitch(QString(), nullptr);
    s->setObjectName(AName);
    s->setProperty("tag", ATag);
    connect(s, &TSwitch::toggled, this, [this, ATag](bool AOn) { SwitchChange(ATag, AOn); });
    return s;
  };
  // An edit's tag is read by eventFilter, which calls EditLeave with it when the edit is left with
  // changed text.
  const auto edit = [](const char* AName, int ATag, bool APassword = false) {
    auto* e = new QLineEdit();
    e->setObjectName(AName);
    e->setProperty("tag", ATag);
    if (APassword) e->setEchoMode(QLineEdit::Password);
    return e;
  };
  // Tags group the settings: 100s the cloud, 110 SMTP, 120 e-mail, 130 proxy, 140 outbox, 200s the
  // sensor, 500 the application, 600s the history; SwitchChange and EditLeave switch on them.
  swSettingsCloudUse = sw("swSettingsCloudUse", 100);
  EditorRow(cloud, "Use Cloud:", swSettingsCloudUse);
  swSettingsCloudUseDef = sw("swSettingsCloudUseDef", 101);
  QWidget* useDefRow = EditorRow(cloud, "Use Default Settings:", swSettingsCloudUseDef);
  edtSettingsCloudAddress = edit("edtSettingsCloudAddress", 102);
  edtSettingsCloudAddress->setInputMethodHints(Qt::ImhUrlCharactersOnly);
  // The two address icons sit side by side and both start hidden: CheckCloudAddress shows one of
  // them once it has a verdict.
  auto* icons = new QWidget();
  auto* iconRow = new QHBoxLayout(icons);
  iconRow->setContentsMargins(0, 0, 0, 0);
  iconRow->setSpacing(0);
  imgCloudAddressOk = new QLabel(icons);
  imgCloudAddressOk->setObjectName("imgCloudAddressOk");
  imgCloudAddressOk->setPixmap(dmIcons().Sealora(1).pixmap(20, 20));
  imgCloudAddressOk->setAccessibleName("Cloud address correct");
  imgCloudAddressError = new QLabel(icons);
  imgCloudAddressError->setObjectName("imgCloudAddressError");
  imgCloudAddressError->setPixmap(dmIcons().Sealora(0).pixmap(20, 20));
  imgCloudAddressError->setAccessibleName("Cloud address wrong");
  iconRow->addWidget(imgCloudAddressOk);
  iconRow->addWidget(imgCloudAddressError);
  imgCloudAddressOk->hide();
  imgCloudAddressError->hide();
  EditorRow(cloud, "Cloud Address:", edtSettingsCloudAddress, icons);
  swSettingsCloudSendLocation = sw("swSettingsCloudSendLocation", 104);
  QWidget* locationRow = EditorRow(cloud, "Send Location to Cloud:", swSettingsCloudSendLocation);
  swSettingsCloudMonitoring = sw("swSettingsCloudMonitoring", 103);
  QWidget* monitoringRow = EditorRow(cloud, "Monitoring", swSettingsCloudMonitoring);
  // The outbox: what waits for the server, what went wrong last, and how much it may keep.
  Header(cloud, "hdrSettingsOutbox", "Cloud Outbox:");
  lblSettingsOutboxState = new QLabel(cloud->parentWidget());
  lblSettingsOutboxState->setObjectName("lblSettingsOutboxState");
  lblSettingsOutboxState->setWordWrap(true);
  lblSettingsOutboxState->setMinimumHeight(33);
  lblSettingsOutboxState->setContentsMargins(2, 4, 2, 4);
  // A stop of the keyboard: a screen reader user reads the state there (its description).
  lblSettingsOutboxState->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  lblSettingsOutboxState->setFocusPolicy(Qt::StrongFocus);
  lblSettingsOutboxState->setAccessibleName("Cloud outbox state");
  cloud->addWidget(lblSettingsOutboxState);
  btnSettingsOutboxSendNow = new QPushButton("Send now", cloud->parentWidget());
  btnSettingsOutboxSendNow->setObjectName("btnSettingsOutboxSendNow");
  btnSettingsOutboxSendNow->setAccessibleName("Send now");
  btnSettingsOutboxSendNow->setFixedHeight(33);
  // The state is shown again right after Send now, without waiting for the outbox's next event.
  connect(btnSettingsOutboxSendNow, &QPushButton::clicked, this, [this] {
    if (TCloudOutbox* outbox = CloudOutbox()) outbox->SendNow();
    ShowOutboxState();
  });
  cloud->addWidget(btnSettingsOutboxSendNow);
  edtSettingsOutboxMaxMB = edit("edtSettingsOutboxMaxMB", 140);
  edtSettingsOutboxMaxMB->setInputMethodHints(Qt::ImhDigitsOnly);
  EditorRow(cloud, "Outbox limit (MB):", edtSettingsOutboxMaxMB);
  edtSettingsOutboxMaxDays = edit("edtSettingsOutboxMaxDays", 141);
  edtSettingsOutboxMaxDays->setInputMethodHints(Qt::ImhDigitsOnly);
  EditorRow(cloud, "Outbox limit (days):", edtSettingsOutboxMaxDays);
  std::vector<QWidget*> groups;
  // A server's group: its header, the switch that uses it, address, port, user and password.
  const auto server = [&](const char* AName, const char* AHeader, const char* AUse, int ATag,
                          std::initializer_list<int> APorts, TSwitch*& AUseSwitch, QLineEdit*& AAddress,
                          QComboBox*& APort, QLineEdit*& AUser, QLineEdit*& APass) {
    // ATag is the use switch; address, port, user and password take the next four: SMTP 110 to
    // 114, proxy 130 to 134, as EditLeave expects.
    const QString name(AName);
    groups.push_back(Header(cloud, ("hdrSettings" + name).toLatin1().constData(), AHeader));
    AUseSwitch = sw(("swSettings" + name + "Use").toLatin1().constData(), ATag);
    groups.push_back(EditorRow(cloud, AUse, AUseSwitch));
    AAddress = edit(("edtSettings" + name + "Address").toLatin1().constData(), ATag + 1);
    groups.push_back(EditorRow(cloud, "Address:", AAddress));
    APort = PortEdit(("edtSettings" + name + "Port").toLatin1().constData(), APorts);
    APort->setProperty("tag", ATag + 2);
    groups.push_back(EditorRow(cloud, "Port:", APort));
    AUser = edit(("edtSettings" + name + "User").toLatin1().constData(), ATag + 3);
    groups.push_back(EditorRow(cloud, "User Name:", AUser));
    APass = edit(("edtSettings" + name + "Pass").toLatin1().constData(), ATag + 4, true);
    groups.push_back(EditorRow(cloud, "Password:", APass));
  };
  server("SMTP", "SMTP Settings:", "Use SMTP:", 110, {25, 465, 587, 2525}, swSettingsSMTPUse, edtSettingsSMTPAddress,
         edtSettingsSMTPPort, edtSettingsSMTPUser, edtSettingsSMTPPass);
  groups.push_back(Header(cloud, "hdrSettingsEmail", "Email Settings:"));
  edtSettingsEmailTo = edit("edtSettingsEmailTo", 120);
  groups.push_back(EditorRow(cloud, "Email To:", edtSettingsEmailTo));
  edtSettingsEmailSubject = edit("edtSettingsEmailSubject", 121);
  groups.push_back(EditorRow(cloud, "Default Subject:", edtSettingsEmailSubject));
  server("Proxy", "Proxy Settings:", "Use Proxy:", 130, {80, 1080, 8080}, swSettingsProxyUse, edtSettingsProxyAddress,
         edtSettingsProxyPort, edtSettingsProxyUser, edtSettingsProxyPass);
  cloud->addStretch(1);
  // Entering the cloud page hides all of these, then shows the optional ones again: the
  // default-address and location rows stay hidden, while monitoring and the SMTP, e-mail and proxy
  // groups are shown.
  HiddenCloudRows = {useDefRow, locationRow, monitoringRow};
  HiddenCloudRows.insert(HiddenCloudRows.end(), groups.begin(), groups.end());
  // Offered again: without them e-mail cannot be set up and a company proxy not passed.
  OptionalCloudRows = {monitoringRow};
  OptionalCloudRows.insert(OptionalCloudRows.end(), groups.begin(), groups.end());

  // Alerts (unreachable: its menu row stays hidden)
  QVBoxLayout* alerts = SubPage(tcDevAppSettings, tabDevAppSettings_Alerts, "tabDevAppSettings_Alerts");
  menu(alerts, "Back...", 1000, false);
  alerts->addStretch(1);

  // Application
  QVBoxLayout* app = SubPage(tcDevAppSettings, tabDevAppSettings_App, "tabDevAppSettings_App");
  menu(app, "Back...", 1000, false);
  edtSettingsAppUserName = edit("edtSettingsAppUserName", 500);
  edtSettingsAppUserName->setMaxLength(10);
  rowSettingsAppUserName = EditorRow(app, "User Name:", edtSettingsAppUserName);
  cbSettingsAppLang = new QComboBox();
  cbSettingsAppLang->setObjectName("cbSettingsAppLang");
  EditorRow(app, "Language:", cbSettingsAppLang);
  app->addStretch(1);
  // activated is only sent for the user's choice, so refilling the list when the page is entered
  // stores nothing.
  connect(cbSettingsAppLang, &QComboBox::activated, this, [this](int) { LanguageChosen(); });

  // History: this station's name, how long checks are kept, and the server the stations share.
  QVBoxLayout* hist = SubPage(tcDevAppSettings, tabDevAppSettings_History, "tabDevAppSettings_History");
  menu(hist, "Back...", 1000, false);
  edtSettingsStationName = edit("edtSettingsStationName", 600);
  edtSettingsStationName->setPlaceholderText(QSysInfo::machineHostName());  // the name used while none is set
  EditorRow(hist, "Station name:", edtSettingsStationName);
  cbSettingsHistoryKeep = new QComboBox();
  cbSettingsHistoryKeep->setObjectName("cbSettingsHistoryKeep");
  EditorRow(hist, "Keep checks:", cbSettingsHistoryKeep);
  // Each choice carries its days as data, 0 for "Always", and the chosen one is stored at once.
  connect(cbSettingsHistoryKeep, &QComboBox::activated, this, [this](int AIndex) {
    const int days = cbSettingsHistoryKeep->itemData(AIndex).toInt();
    Store([days] { Configuration().SetHistoryRetentionDays(days); });
  });
  swSettingsHistoryServer = sw("swSettingsHistoryServer", 610);
  EditorRow(hist, "Shared server:", swSettingsHistoryServer);
  edtSettingsHistoryHost = edit("edtSettingsHistoryHost", 611);
  edtSettingsHistoryHost->setInputMethodHints(Qt::ImhUrlCharactersOnly);
  EditorRow(hist, "Address:", edtSettingsHistoryHost);
  edtSettingsHistoryPort = edit("edtSettingsHistoryPort", 612);
  edtSettingsHistoryPort->setInputMethodHints(Qt::ImhDigitsOnly);
  EditorRow(hist, "Port:", edtSettingsHistoryPort);
  edtSettingsHistoryDatabase = edit("edtSettingsHistoryDatabase", 613);
  EditorRow(hist, "Database:", edtSettingsHistoryDatabase);
  edtSettingsHistoryUser = edit("edtSettingsHistoryUser", 614);
  EditorRow(hist, "User:", edtSettingsHistoryUser);
  edtSettingsHistoryPassword = edit("edtSettingsHistoryPassword", 615, true);
  EditorRow(hist, "Password:", edtSettingsHistoryPassword);
  swSettingsHistoryTls = sw("swSettingsHistoryTls", 616);
  EditorRow(hist, "TLS:", swSettingsHistoryTls);
  swSettingsHistoryTls->setAccessibleName("TLS encryption");  // the bare acronym reads the same in every language
  lblSettingsHistoryState = new QLabel(hist->parentWidget());
  lblSettingsHistoryState->setObjectName("lblSettingsHistoryState");
  lblSettingsHistoryState->setWordWrap(true);
  lblSettingsHistoryState->setMinimumHeight(33);
  lblSettingsHistoryState->setContentsMargins(2, 4, 2, 4);
  lblSettingsHistoryState->setTextInteractionFlags(Qt::TextSelectableByMouse);  // a server's message to pass on
  hist->addWidget(lblSettingsHistoryState);
  btnSettingsHistoryApply = new QPushButton("Apply", hist->parentWidget());
  btnSettingsHistoryApply->setObjectName("btnSettingsHistoryApply");
  btnSettingsHistoryApply->setAccessibleName("Apply");
  btnSettingsHistoryApply->setFixedHeight(33);
  connect(btnSettingsHistoryApply, &QPushButton::clicked, this, [this] { ApplyHistory(); });
  hist->addWidget(btnSettingsHistoryApply);
  hist->addStretch(1);
  // Refreshes the server state every second while the history page is up: LoadHistoryPage starts
  // it, and leaving or hiding the page stops it.
  tmrSettingsHistory = new QTimer(this);
  tmrSettingsHistory->setObjectName("tmrSettingsHistory");
  tmrSettingsHistory->setInterval(1000);
  connect(tmrSettingsHistory, &QTimer::timeout, this, [this] { ShowHistoryState(); });
  // The page's Hide event reaches eventFilter, which stops the refresh when another page of the
  // window takes over.
  tabDevAppSettings_History->installEventFilter(this);
  tmrSettingsHistoryApply = new QTimer(this);
  tmrSettingsHistoryApply->setObjectName("tmrSettingsHistoryApply");
  tmrSettingsHistoryApply->setSingleShot(true);
  // Waits between tries of ApplyHistory while a connection is being attempted: 600 tries of 100 ms
  // make the minute after which it applies anyway.
  tmrSettingsHistoryApply->setInterval(100);
  connect(tmrSettingsHistoryApply, &QTimer::timeout, this, [this] { ApplyHistory(); });

  tmrSettingsOutbox = new QTimer(this);
  tmrSettingsOutbox->setObjectName("tmrSettingsOutbox");
  tmrSettingsOutbox->setSingleShot(true);
  // Single-shot, started by outbox events and by the watch: however many events come, the state is
  // redrawn at most once each 250 ms.
  tmrSettingsOutbox->setInterval(250);
  connect(tmrSettingsOutbox, &QTimer::timeout, this, [this] { ShowOutboxState(); });
  tmrSettingsOutboxWatch = new QTimer(this);
  tmrSettingsOutboxWatch->setObjectName("tmrSettingsOutboxWatch");
  tmrSettingsOutboxWatch->setInterval(1000);
  connect(tmrSettingsOutboxWatch, &QTimer::timeout, this, [this] {
    // Not every change of the state is an event (a read of the disk that fails): it is read again
    // each second, through the same pace as the events.
    const TCloudOutbox* outbox = CloudOutbox();
    // A different outbox, or the watched one gone with its marker expired, is subscribed anew;
    // otherwise a refresh is queued unless one is already pending.
    if (outbox != FOutboxWatched || (outbox && FOutboxAlive.expired()))
      WatchOutbox();
    else if (!tmrSettingsOutbox->isActive())
      tmrSettingsOutbox->start();
  });
  // The watch runs for the screen's whole life, and WatchOutbox takes up the outbox in use now.
  tmrSettingsOutboxWatch->start();
  WatchOutbox();

  // Each switch of sub-page loads that page's values.
  tcDevAppSettings->OnChange = [this](TTabControl*) { TcDevAppSettingsChange(); };

  // Every edit ends on leaving it; Enter leaves it.
  for (QWidget* e : std::initializer_list<QWidget*>{
           edtSettingsDevName, edtDevAppSettings_AlgSensitivity, edtSettingsCloudAddress, edtSettingsSMTPAddress,
           edtSettingsSMTPPort, edtSettingsSMTPUser, edtSettingsSMTPPass, edtSettingsEmailTo, edtSettingsEmailSubject,
           edtSettingsProxyAddress, edtSettingsProxyPort, edtSettingsProxyUser, edtSettingsProxyPass,
           edtSettingsAppUserName, edtSettingsStationName, edtSettingsHistoryHost, edtSettingsHistoryPort,
           edtSettingsHistoryDatabase, edtSettingsHistoryUser, edtSettingsHistoryPassword, edtSettingsOutboxMaxMB,
           edtSettingsOutboxMaxDays}) {
    // Each editor's focus is watched by eventFilter; Enter clears the focus, and the focus-out
    // that follows counts as leaving, just like Tab or a click.
    e->installEventFilter(this);
    if (auto* line = qobject_cast<QLineEdit*>(e))
      connect(line, &QLineEdit::returnPressed, line, [line] { line->clearFocus(); });
    // A combo box keeps the focus for its line edit.
    if (auto* box = qobject_cast<QComboBox*>(e)) {
      // A typed port is not added to the list as a new entry.
      box->setInsertPolicy(QComboBox::NoInsert);
      connect(box->lineEdit(), &QLineEdit::returnPressed, box, [box] { box->clearFocus(); });
    }
  }
  column->addWidget(pnlSettings, 1);

  pnlInfo = new TPanel({"pnlInfo", "Device Information", "tcInfo", "tabInfoMain", "tabInfoInfo", "btnInfoInfo",
                        "Information about the Sealora Device."},
                       this);
  // Six value rows of 22 px (a 20 px label and 2 px spacing) plus 24 and 8: 164 px.
  pnlInfo->setFixedHeight(24 + 6 * 22 + 8);
  auto* grid = new QFormLayout(pnlInfo->MainPage);
  grid->setContentsMargins(8, 4, 8, 4);
  grid->setVerticalSpacing(2);
  const auto value = [&](const char* ALabel, const char* AName) {
    auto* v = new QLabel(pnlInfo->MainPage);
    v->setObjectName(AName);
    v->setFixedHeight(20);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* l = new QLabel(ALabel, pnlInfo->MainPage);
    l->setObjectName(QString("lbl") + AName);
    // The label's buddy is its value; the label is named "lbl" plus the value's name.
    l->setBuddy(v);
    grid->addRow(l, v);
    return v;
  };
  litmDevInfo_Type = value("Device Type:", "litmDevInfo_Type");
  litmDevInfo_Serial = value("Serial Number:", "litmDevInfo_Serial");
  litmDevInfo_MAC = value("MAC Address:", "litmDevInfo_MAC");
  litmDevInfo_FirmwareRev = value("Firmware Rev:", "litmDevInfo_FirmwareRev");
  litmDevInfo_HardwareRev = value("Hardware Rev:", "litmDevInfo_HardwareRev");
  litmDevInfo_SoftwareRev = value("Software Rev:", "litmDevInfo_SoftwareRev");
  column->addWidget(pnlInfo);
  // Values read from the sensor and text the user typed are kept out of translation.
  ExcludeSettingsFromTranslation();
  // Both panels start on their main page.
  for (TPanel* p : {pnlInfo, pnlSettings}) p->Tabs->Activate(p->MainPage);
}

void TSettingsScreen::AddFirmwarePage(QWidget* APage) {
  // The firmware page is built elsewhere and joins the sub-pages here; tag 302 and
  // TcDevAppSettingsChange compare against it.
  tabDevAppSettings_FirmwareUpdate = APage;
  tcDevAppSettings->addWidget(APage);
}

void TSettingsScreen::ShowMainMenu() { tcDevAppSettings->SwitchTo(tabDevAppSettings_Main); }

// The list is read when the application page is entered, filling the language box.
void TSettingsScreen::SetLanguages(std::vector<std::string> ALanguages) { Languages = std::move(ALanguages); }

std::string TSettingsScreen::DeviceTypeShown() const { return litmDevInfo_Type->text().toStdString(); }

std::string TSettingsScreen::FirmwareRevShown() const { return litmDevInfo_FirmwareRev->text().toStdString(); }

bool TSettingsScreen::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // Another page of the window took over: the state is read again when the sub-page is entered again.
  if (AWatched == tabDevAppSettings_History && AEvent->type() == QEvent::Hide) tmrSettingsHistory->stop();
  // Tags 100 and above mark the settings' editors; the menu buttons carry tags too but are neither
  // line edits nor combo boxes, so they are left out.
  if (AWatched->property("tag").toInt() >= 100 &&
      (qobject_cast<QLineEdit*>(AWatched) || qobject_cast<QComboBox*>(AWatched))) {
    // The settings' edits apply their text when they are left, and only if it changed meanwhile:
    // passing through an edit (Tab, a click) sends and asks nothing. The text at entry is kept
    // until the edit is really left, so that an interruption does not count as a new entry.
    // The threshold is always handed on: the session compares it with the sensor's own value,
    // which may have changed under an edit that still shows the old one.
    auto* edit = qobject_cast<QLineEdit*>(AWatched);
    auto* box = qobject_cast<QComboBox*>(AWatched);
    const int tag = AWatched->property("tag").toInt();
    const QString text = edit ? edit->text() : box->currentText();
    // e.g. the edit is entered showing 8080; another program takes the window, which is no leave;
    // when the focus comes back, FocusIn finds the entry text still set and keeps it; on Tab with
    // 8080 still there nothing is sent, while with 8081 EditLeave gets it.
    if (AEvent->type() == QEvent::FocusIn && !AWatched->property("textAtEntry").isValid()) {
      AWatched->setProperty("textAtEntry", text);
    } else if (LeavesEdit(AEvent)) {
      const QVariant atEntry = AWatched->property("textAtEntry");
      // Cleared before EditLeave runs, so after a message box it opens hands the focus back, the
      // next FocusIn records a fresh entry text.
      AWatched->setProperty("textAtEntry", QVariant());
      // A missing entry text, left without one being recorded, counts as a change.
      if (tag == 201 || !atEntry.isValid() || atEntry.toString() != text) EditLeave(tag, text);
    }
  }
  // The event is never taken: the editors still get every focus event.
  return QWidget::eventFilter(AWatched, AEvent);
}

void TSettingsScreen::ExcludeSettingsFromTranslation() {
  for (QWidget* w : std::initializer_list<QWidget*>{
           litmDevInfo_Type, litmDevInfo_Serial, litmDevInfo_MAC, litmDevInfo_FirmwareRev, litmDevInfo_HardwareRev,
           litmDevInfo_SoftwareRev, edtSettingsDevName, edtDevAppSettings_AlgSensitivity, edtSettingsCloudAddress,
           edtSettingsSMTPAddress, edtSettingsSMTPPort, edtSettingsSMTPUser, edtSettingsSMTPPass, edtSettingsEmailTo,
           edtSettingsEmailSubject, edtSettingsProxyAddress, edtSettingsProxyPort, edtSettingsProxyUser,
           edtSettingsProxyPass, edtSettingsAppUserName, cbSettingsAppLang, edtSettingsStationName,
           edtSettingsHistoryHost, edtSettingsHistoryPort, edtSettingsHistoryDatabase, edtSettingsHistoryUser,
           edtSettingsHistoryPassword, lblSettingsHistoryState, lblSettingsOutboxState, edtSettingsOutboxMaxMB,
           edtSettingsOutboxMaxDays})
    TLang::ExcludeFromTranslation(w);
}

void TSettingsScreen::SoftwareRevShown(const std::string& AVersion) {
  litmDevInfo_SoftwareRev->setText(QString::fromStdString(AVersion));
}

void TSettingsScreen::ForgetDevice() {
  // Only values that come from the sensor are cleared; the device type and the software version
  // stay as they were.
  for (QLabel* l : {litmDevInfo_Serial, litmDevInfo_MAC, litmDevInfo_FirmwareRev, litmDevInfo_HardwareRev}) l->clear();
}

void TSettingsScreen::EnterSettings() {
  // The alerts row is hidden on every entry, so the alerts sub-page can't be reached from the
  // menu; the user-name row only shows for an SL4720.
  rowAlertsSettings->hide();
  rowSettingsAppUserName->setVisible(DevData.Is4720());
  tcDevAppSettings->SwitchTo(tabDevAppSettings_Main);
}

void TSettingsScreen::SettingsMenuClick(int ATag) {
  switch (ATag) {
    case 1: tcDevAppSettings->SwitchTo(tabDevAppSettings_Dev); break;
    case 2: tcDevAppSettings->SwitchTo(tabDevAppSettings_Info); break;
    case 3: tcDevAppSettings->SwitchTo(tabDevAppSettings_Cloud); break;
    case 4: tcDevAppSettings->SwitchTo(tabDevAppSettings_Alerts); break;
    case 5: tcDevAppSettings->SwitchTo(tabDevAppSettings_App); break;
    case 6: tcDevAppSettings->SwitchTo(tabDevAppSettings_History); break;
    case 300:
      // Tag 300 leaves the page for the tutorial through the callback, when one is set.
      if (OnShowTutorial) OnShowTutorial();
      break;
    case 302: tcDevAppSettings->SwitchTo(tabDevAppSettings_FirmwareUpdate); break;
    // Back only works from the six sub-pages listed; on the main menu or the firmware page it does
    // nothing.
    case 1000: {
      QWidget* page = tcDevAppSettings->currentWidget();
      if (page == tabDevAppSettings_Cloud || page == tabDevAppSettings_Dev || page == tabDevAppSettings_Info ||
          page == tabDevAppSettings_Alerts || page == tabDevAppSettings_App || page == tabDevAppSettings_History)
        tcDevAppSettings->SwitchTo(tabDevAppSettings_Main);
      break;
    }
    default: break;
  }
}

void TSettingsScreen::TcDevAppSettingsChange() {
  QWidget* page = tcDevAppSettings->currentWidget();
  // Every change to a page other than the firmware one tells the owner that the firmware page is
  // left, also between other sub-pages.
  if (page != tabDevAppSettings_FirmwareUpdate && OnFirmwarePage) OnFirmwarePage(false);
  // Leaving the history page stops its state refresh.
  if (page != tabDevAppSettings_History) tmrSettingsHistory->stop();
  const TConfiguration& c = Configuration();
  if (page == tabDevAppSettings_Cloud) {
    // All hidden rows go first, then the optional ones come back, as set up by the constructor's
    // two lists.
    for (QWidget* row : HiddenCloudRows) row->hide();
    for (QWidget* row : OptionalCloudRows) row->show();
    // Signals are blocked while loading, so setting a switch to its stored value neither calls
    // SwitchChange to store it again nor checks the cloud address.
    const auto load = [](TSwitch* ASwitch, bool AOn) {
      const QSignalBlocker quiet(ASwitch);
      ASwitch->setChecked(AOn);
    };
    load(swSettingsCloudUse, c.UseCloud());
    load(swSettingsCloudUseDef, c.UseDefaultCloudBaseAddress());
    // setText sends no focus events, so loading values never reaches EditLeave.
    edtSettingsCloudAddress->setText(QString::fromStdString(c.CloudAddress()));
    load(swSettingsCloudMonitoring, c.UseCloudMonitoring());
    load(swSettingsCloudSendLocation, c.CloudSendLocation());
    // The stored address is checked again to show its icon, without the data-charges warning.
    CheckCloudAddress(false);
    edtSettingsSMTPAddress->setText(QString::fromStdString(c.SMTPHost()));
    // The stored port becomes the editable combo's text, even one that is not among its choices.
    edtSettingsSMTPPort->setCurrentText(QString::number(c.SMTPPort()));
    edtSettingsSMTPUser->setText(QString::fromStdString(c.SMTPUser()));
    edtSettingsSMTPPass->setText(QString::fromStdString(c.SMTPPass()));
    edtSettingsEmailTo->setText(QString::fromStdString(c.EmailTo()));
    edtSettingsEmailSubject->setText(QString::fromStdString(c.EmailSubject()));
    load(swSettingsSMTPUse, c.UseSMTP());
    load(swSettingsProxyUse, c.UseProxy());
    edtSettingsProxyAddress->setText(QString::fromStdString(c.ProxyHost()));
    edtSettingsProxyPort->setCurrentText(QString::number(c.ProxyPort()));
    edtSettingsProxyUser->setText(QString::fromStdString(c.ProxyUser()));
    edtSettingsProxyPass->setText(QString::fromStdString(c.ProxyPass()));
    edtSettingsOutboxMaxMB->setText(QString::number(c.OutboxMaxMB()));
    edtSettingsOutboxMaxDays->setText(QString::number(c.OutboxMaxDays()));
    // Enabled states follow the stored switches, then the outbox is watched and its state shown
    // anew.
    UpdateSettingsEnabled();
    WatchOutbox();
  } else if (page == tabDevAppSettings_Dev) {
    // The name shown is the part GetRWDevNamePart gives of the sensor's name; the threshold is
    // shown in the regional format.
    edtSettingsDevName->setText(QString::fromStdString(TGlobals::GetRWDevNamePart(DevData.DeviceName())));
    edtDevAppSettings_AlgSensitivity->setText(ThresholdText(DevData.SLActivatPt()));
  } else if (page == tabDevAppSettings_App) {
    // The default user name is only loaded for an SL4720, the only sensor for which its row is
    // shown.
    if (DevData.Is4720()) edtSettingsAppUserName->setText(QString::fromStdString(c.DefaultUserName()));
    // The list is rebuilt from Languages on every entry; a stored language not in it selects the
    // first entry, and with an empty list nothing is selected.
    cbSettingsAppLang->clear();
    for (const auto& name : Languages) cbSettingsAppLang->addItem(QString::fromStdString(name));
    const int at = cbSettingsAppLang->findText(QString::fromStdString(c.Language()));
    cbSettingsAppLang->setCurrentIndex(at >= 0 ? at : 0);
    rowSettingsAppUserName->setVisible(DevData.Is4720());
  } else if (page == tabDevAppSettings_History) {
    LoadHistoryPage();
  } else if (page == tabDevAppSettings_FirmwareUpdate) {
    if (OnFirmwarePage) OnFirmwarePage(true);
  }
}

void TSettingsScreen::LoadHistoryPage() {
  const TConfiguration& c = Configuration();
  edtSettingsStationName->setText(QString::fromStdString(c.StationName()));
  // The choices in the current language; a span set elsewhere (by hand, by the command line) is shown as it is.
  cbSettingsHistoryKeep->clear();
  // Rebuilt on each entry so the choices follow the current language: "Always" carries 0 days, the
  // others their number of days.
  const auto days = [](int ADays) { return QString::fromStdString(TranslateText("%1 days")).arg(ADays); };
  cbSettingsHistoryKeep->addItem(QString::fromStdString(TranslateText("Always")), 0);
  for (int d : {30, 90, 365, 730, 1825}) cbSettingsHistoryKeep->addItem(days(d), d);
  const int kept = c.HistoryRetentionDays();
  // e.g. a stored 120 days is no choice, so "120 days" is appended and selected; a stored 0
  // selects "Always".
  if (cbSettingsHistoryKeep->findData(kept) < 0) cbSettingsHistoryKeep->addItem(days(kept), kept);
  cbSettingsHistoryKeep->setCurrentIndex(cbSettingsHistoryKeep->findData(kept));
  const auto load = [](TSwitch* ASwitch, bool AOn) {
    const QSignalBlocker quiet(ASwitch);
    ASwitch->setChecked(AOn);
  };
  load(swSettingsHistoryServer, c.UseHistoryServer());
  edtSettingsHistoryHost->setText(QString::fromStdString(c.HistoryHost()));
  edtSettingsHistoryPort->setText(QString::number(c.HistoryPort()));
  edtSettingsHistoryDatabase->setText(QString::fromStdString(c.HistoryDatabase()));
  edtSettingsHistoryUser->setText(QString::fromStdString(c.HistoryUser()));
  edtSettingsHistoryPassword->setText(QString::fromStdString(c.HistoryPassword()));
  load(swSettingsHistoryTls, c.HistoryTls());
  UpdateSettingsEnabled();
  ShowHistoryState();
  // Shown at once, then every second by the timer while the page is up.
  tmrSettingsHistory->start();
}

void TSettingsScreen::ShowHistoryState() {
  // While the page is hidden the timer's ticks do nothing.
  if (!tabDevAppSettings_History->isVisible()) return;
  // Only what the service keeps in memory is read here: the mover alone talks to the server.
  const THistoryService* history = History();
  const auto state = history ? history->ServerState() : THistoryService::TServerState::None;
  std::string text;
  switch (state) {
    case THistoryService::TServerState::None: text = TranslateText("Not used"); break;
    case THistoryService::TServerState::Connecting: text = TranslateText("Connecting…"); break;
    case THistoryService::TServerState::Online: text = TranslateText("Online"); break;
    case THistoryService::TServerState::Offline: {
      const QString why = QString::fromStdString(history->ServerMessage()).simplified();
      // The server's message is put on one line: "Offline:" followed by the simplified message, or
      // "Offline" alone when there is none.
      text = why.isEmpty() ? TranslateText("Offline") : TranslateText("Offline:") + " " + why.toStdString();
      break;
    }
  }
  // e.g. online with 3 checks waiting reads "Online", then "Checks waiting: 3" on a second line.
  if (const int64_t waiting = history ? history->Pending() : 0; waiting > 0)
    text += "\n" + TranslateText("Checks waiting:") + " " + std::to_string(waiting);
  const QString shown = QString::fromStdString(text);
  // Set only on a change, since setting the text clears a selection the user made in this
  // selectable label.
  if (lblSettingsHistoryState->text() != shown) lblSettingsHistoryState->setText(shown);
}

void TSettingsScreen::ApplyHistory() {
  // The history in use goes first, and its end waits for its worker: a connection attempt under way
  // is let finish (its time-out ends it) on a timer, so that the window never waits for a server.
  // Should the attempt never end, the history is opened anew all the same after a minute.
  constexpr int kMostWaits = 600;
  const THistoryService* history = History();
  const bool connecting = history && history->ServerState() == THistoryService::TServerState::Connecting;
  // e.g. while the history is still connecting, ApplyHistory runs again every 100 ms; after 600
  // tries FApplyWaits ends the waiting and the history is applied anyway.
  if (connecting && FApplyWaits < kMostWaits) {
    ++FApplyWaits;
    tmrSettingsHistoryApply->start();
    return;
  }
  // The count starts over for the next Apply, and a retry still pending is stopped, since the
  // history is applied now.
  FApplyWaits = 0;
  tmrSettingsHistoryApply->stop();
  // The owner's callback applies the history; the state is shown again right after.
  if (OnApplyHistory) OnApplyHistory();
  ShowHistoryState();
}

void TSettingsScreen::UpdateSettingsEnabled() {
  // Read from the configuration, not from the widgets, so it holds just after a switch was stored
  // or refused.
  const TConfiguration& c = Configuration();
  for (QWidget* w : std::initializer_list<QWidget*>{swSettingsCloudUseDef, swSettingsCloudMonitoring,
                                                    swSettingsCloudSendLocation})
    w->setEnabled(c.UseCloud());
  // The address can only be typed with the cloud on and the default address off.
  edtSettingsCloudAddress->setEnabled(c.UseCloud() && !c.UseDefaultCloudBaseAddress());
  for (QWidget* w : std::initializer_list<QWidget*>{edtSettingsSMTPAddress, edtSettingsSMTPPort, edtSettingsSMTPUser,
                                                    edtSettingsSMTPPass})
    w->setEnabled(c.UseSMTP());
  for (QWidget* w : std::initializer_list<QWidget*>{edtSettingsProxyAddress, edtSettingsProxyPort,
                                                    edtSettingsProxyUser, edtSettingsProxyPass})
    w->setEnabled(c.UseProxy());
  for (QWidget* w : std::initializer_list<QWidget*>{edtSettingsHistoryHost, edtSettingsHistoryPort,
                                                    edtSettingsHistoryDatabase, edtSettingsHistoryUser,
                                                    edtSettingsHistoryPassword, swSettingsHistoryTls})
    w->setEnabled(c.UseHistoryServer());
  // The owner hears of it after every enabled state has been set.
  if (OnSettingsEnabled) OnSettingsEnabled();
}

void TSettingsScreen::CheckCloudAddress(bool AWarnWhenCorrect) {
  const TConfiguration& c = Configuration();
  // With the cloud off the session leaves the cloud, and the address icons keep what they showed.
  if (!c.UseCloud()) {
    DevData.ConnectCloud(false);
    return;
  }
  const std::string address = c.CloudAddress();
  // An empty address shows neither icon and connects nothing.
  if (address.empty()) {
    imgCloudAddressOk->hide();
    imgCloudAddressError->hide();
    return;
  }
  // Only a correct address connects the session to the cloud; AWarnWhenCorrect adds the
  // data-charges warning, which switching the cloud on asks for.
  const auto verdict = [this, AWarnWhenCorrect](bool ACorrect) {
    imgCloudAddressOk->setVisible(ACorrect);
    imgCloudAddressError->setVisible(!ACorrect);
    if (!ACorrect) return;
    DevData.ConnectCloud(true);
    if (AWarnWhenCorrect)
      MsgWindow(TranslateText("Warning - Enabling \"Use Cloud\" may incur data charges from your phone operator."));
  };
  if (address.size() <= 12) {
    verdict(false);
    return;
  }
  // The server is asked on a worker: a slow or silent server never freezes the window.
  QPointer<TSettingsScreen> self(this);
  // The proxy is read here on the main thread and passed to the worker by value.
  const platform::HttpProxy proxy = TGlobals::ConfiguredProxy();
  platform::RunInBackground([self, address, proxy, verdict] {
    const bool correct = TGlobals::IsSL47ServerCorrect(address, proxy);
    // Back on the main thread the verdict counts only if the screen still exists and the cloud is
    // still on with this same address; an answer about an address changed meanwhile is dropped.
    platform::PostToMain([self, address, correct, verdict] {
      // Only the verdict on the address still set counts.
      if (self && Configuration().UseCloud() && Configuration().CloudAddress() == address) verdict(correct);
    });
  });
}

void TSettingsScreen::SwitchChange(int ATag, bool AOn) {
  switch (ATag) {
    case 100:
      // Only a real change of Use Cloud is stored, the cloud settings applied and the address
      // checked with the warning.
      if (AOn != Configuration().UseCloud()) {
        Store([AOn] { Configuration().SetUseCloud(AOn); });
        ApplyCloudSettings();
        CheckCloudAddress(true);
      }
      break;
    case 101:
      Store([AOn] { Configuration().SetUseDefaultCloudBaseAddress(AOn); });
      ApplyCloudSettings();
      break;
    case 103: Store([AOn] { Configuration().SetUseCloudMonitoring(AOn); }); break;
    case 104: {
      // Sending the location cannot be switched on.
      Store([] { Configuration().SetCloudSendLocation(false); });
      // The switch is put back off with signals blocked, so its own toggle does not enter this
      // case again.
      const QSignalBlocker quiet(swSettingsCloudSendLocation);
      swSettingsCloudSendLocation->setChecked(false);
      break;
    }
    case 110: Store([AOn] { Configuration().SetUseSMTP(AOn); }); break;
    case 130:
      Store([AOn] { Configuration().SetUseProxy(AOn); });
      ApplyCloudSettings();
      break;
    case 204: DevData.SetDisableBLE(AOn); break;
    case 610: Store([AOn] { Configuration().SetUseHistoryServer(AOn); }); break;
    case 616: Store([AOn] { Configuration().SetHistoryTls(AOn); }); break;
    default: break;
  }
  // Every toggle, stored or not, updates the enabled states.
  UpdateSettingsEnabled();
}

void TSettingsScreen::EditLeave(int ATag, const QString& AText) {
  const std::string text = AText.toStdString();
  // A port that is no number from 0 to 65535 keeps the stored one: "70000" or "abc" leave the port
  // as it was, and the combo is reset to it below.
  const auto port = [&AText](uint16_t AStored) {
    bool ok = false;
    const int v = AText.toInt(&ok);
    return ok && v >= 0 && v <= 65535 ? static_cast<uint16_t>(v) : AStored;
  };
  TConfiguration& c = Configuration();
  switch (ATag) {
    case 102:
      // A new address is stored, the cloud settings applied, and the address checked again without
      // the warning.
      Store([&] { c.SetCloudAddress(text); });
      ApplyCloudSettings();
      CheckCloudAddress(false);
      break;
    case 111: Store([&] { c.SetSMTPHost(text); }); break;
    case 112: Store([&] { c.SetSMTPPort(port(c.SMTPPort())); }); break;
    case 113:
      // The SMTP user must be a single mail address, while Email To may list several; a refused
      // text is not stored.
      if (MailAddressesOrRefuse(edtSettingsSMTPUser, text, false, c.SMTPUser())) Store([&] { c.SetSMTPUser(text); });
      break;
    case 114: Store([&] { c.SetSMTPPass(text); }); break;
    case 120:
      if (MailAddressesOrRefuse(edtSettingsEmailTo, text, true, c.EmailTo())) Store([&] { c.SetEmailTo(text); });
      break;
    case 121: Store([&] { c.SetEmailSubject(text); }); break;
    case 131: Store([&] { c.SetProxyHost(text); }); break;
    case 132: Store([&] { c.SetProxyPort(port(c.ProxyPort())); }); break;
    case 133: Store([&] { c.SetProxyUser(text); }); break;
    case 134: Store([&] { c.SetProxyPass(text); }); break;
    case 140:
      // 1 to 1000000 MB and 1 to 36500 days; StoreOutboxLimit refuses any other value and shows
      // the stored one again.
      StoreOutboxLimit(edtSettingsOutboxMaxMB, AText, 1000000, [&c](int AValue) { c.SetOutboxMaxMB(AValue); },
                       [&c] { return c.OutboxMaxMB(); },
                       "The outbox limit must be a whole number from 1 to 1000000 MB.");
      break;
    case 141:
      StoreOutboxLimit(edtSettingsOutboxMaxDays, AText, 36500, [&c](int AValue) { c.SetOutboxMaxDays(AValue); },
                       [&c] { return c.OutboxMaxDays(); },
                       "The outbox limit must be a whole number from 1 to 36500 days.");
      break;
    case 200:
      // The new name goes to the sensor; the message tells the user it takes a restart of the
      // device.
      DevData.SetDeviceName(text);
      MsgWindow(TranslateText("Restart Sealora device to apply new device name."));
      break;
    case 201: {
      double v = 0;
      try {
        // Text that is no number and a value the session refuses by throwing end alike: the edit
        // shows the sensor's threshold again and the message is shown.
        if (!ParseThreshold(AText, v)) throw std::invalid_argument("not a number");
        DevData.SetSLActivatPt(static_cast<float>(v));
      } catch (const std::exception&) {
        edtDevAppSettings_AlgSensitivity->setText(ThresholdText(DevData.SLActivatPt()));
        MsgWindow(TranslateText("Wrong Threshold value. Threshold value can't be lower than 20.0 or grater than 80.0 "
                                ". Threshold value not changed."));
      }
      break;
    }
    case 600: Store([&] { c.SetStationName(text); }); break;
    case 611: Store([&] { c.SetHistoryHost(text); }); break;
    case 612: {
      // A port that is not one is refused, not replaced: the user sees what was kept.
      bool ok = false;
      // Surrounding spaces are ignored: " 5432 " is taken, while "0" and "70000" are refused with
      // the focus given back to the edit.
      const uint v = AText.trimmed().toUInt(&ok);
      if (ok && v >= 1 && v <= 65535) {
        Store([&] { c.SetHistoryPort(static_cast<uint16_t>(v)); });
      } else {
        MsgWindow(TranslateText("The port must be a whole number from 1 to 65535."), edtSettingsHistoryPort);
      }
      // Either way the edit shows the stored port, so the user sees what was kept.
      edtSettingsHistoryPort->setText(QString::number(c.HistoryPort()));
      break;
    }
    case 613: Store([&] { c.SetHistoryDatabase(text); }); break;
    case 614: Store([&] { c.SetHistoryUser(text); }); break;
    case 615: Store([&] { c.SetHistoryPassword(text); }); break;
    case 500:
      // Only with an SL4720: the name becomes the default, goes to the sensor and joins the users
      // list.
      if (DevData.Is4720()) {
        Store([&] { c.SetDefaultUserName(text); });
        DevData.SetUserName(text);
        dmDb().AddUser(text);
      }
      break;
    default: break;
  }
  // The port combos show the stored value after every leave, so a refused port is replaced by the
  // one kept.
  if (ATag == 112) edtSettingsSMTPPort->setCurrentText(QString::number(c.SMTPPort()));
  if (ATag == 132) edtSettingsProxyPort->setCurrentText(QString::number(c.ProxyPort()));
  // The outbox goes to the server and through the proxy now stored, at once.
  if (ATag >= 131 && ATag <= 134) ApplyCloudSettings();
  UpdateSettingsEnabled();
}

void TSettingsScreen::StoreOutboxLimit(QLineEdit* AEdit, const QString& AText, int AMost,
                                       const std::function<void(int)>& AStore, const std::function<int()>& AStored,
                                       const char* AMessage) {
  // A limit that is not one is refused, not replaced: the user sees what was kept.
  bool ok = false;
  // e.g. "250" for the MB limit is stored and applied; "0", "-5", "2.5" or "abc" bring the
  // message, with the focus back on the edit.
  const int v = AText.trimmed().toInt(&ok);
  if (ok && v >= 1 && v <= AMost) {
    Store([&] { AStore(v); });
    ApplyCloudSettings();
  } else {
    MsgWindow(TranslateText(AMessage), AEdit);
  }
  // The edit always shows the stored limit afterwards.
  AEdit->setText(QString::number(AStored()));
}

void TSettingsScreen::WatchOutbox() {
  // The outbox is the program's, opened and replaced outside the window: the listener is put on
  // the one in use, and a marker it holds tells when that one has gone.
  const TCloudOutbox* outbox = CloudOutbox();
  // The pointer alone can't tell a new outbox made at the address of a gone one; the expired
  // marker can.
  if (outbox != FOutboxWatched || (outbox && FOutboxAlive.expired())) {
    // The old listener is dropped before any new one is added.
    FOutboxEvents.Reset();
    FOutboxWatched = outbox;
    FOutboxAlive.reset();
    if (TCloudOutbox* o = CloudOutbox()) {
      // The marker's only owner is the listener handed to Subscribe; FOutboxAlive only watches it.
      auto alive = std::make_shared<int>(0);
      FOutboxAlive = alive;
      FOutboxEvents = o->Subscribe([this, alive](const TCloudOutbox::TEvent&) {
        // A stream of 20 samples a second changes it as often: the page follows at its own pace.
        if (!tmrSettingsOutbox->isActive()) tmrSettingsOutbox->start();
      });
    }
  }
  // The state is shown in either case, also when no outbox is in use.
  ShowOutboxState();
}

namespace {

QString When(const std::optional<history::TMoment>& AMoment) {
  return AMoment ? QString::fromStdString(Configuration().FormatDateTime(AMoment->Local, false)) : QString();
}

// Bytes in the units of the outbox's limit, one decimal in the user's regional format.
QString Size(int64_t ABytes) {
  // Below 1024 bytes the count is exact; above, it is divided by 1024 until under 1024 or at TB:
  // 1536 gives 1.5 KB, 5242880 gives 5.0 MB, 1023 gives 1023 B.
  if (ABytes < 1024) return QString::number(ABytes) + " B";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(ABytes) / 1024;
  size_t unit = 0;
  for (; v >= 1024 && unit + 1 < std::size(units); ++unit) v /= 1024;
  return QLocale().toString(v, 'f', 1) + " " + units[unit];
}

QString Tr(const char* AText) { return QString::fromStdString(TranslateText(AText)); }

// The outbox's last failure in the user's language; after a restart only its English words are known.
QString OutboxFailureText(const TCloudOutbox::TStatus& AStatus) {
  using F = TCloudOutbox::TFailure;
  // With no failure kind known, the stored last-error text is used instead, on one line.
  const QString code = QString::number(AStatus.FailureCode);
  switch (AStatus.Failure) {
    case F::NoAnswer: {
      QString text = Tr("The cloud server does not answer.");
      if (!AStatus.FailureDetail.empty()) text += " (" + QString::fromStdString(AStatus.FailureDetail) + ")";
      return text;
    }
    // A new login is always HTTP 401; the other server failures carry their code.
    case F::NewLogin: return Tr("The cloud server asked for a new login.") + " (HTTP 401)";
    case F::ServerFailed: return Tr("The cloud server failed.") + " (HTTP " + code + ")";
    case F::Refused: return Tr("The cloud server refused the records.") + " (HTTP " + code + ")";
    case F::NotOurServer: return Tr("The cloud address is not a cloud server of this system.");
    case F::None: break;
  }
  return QString::fromStdString(AStatus.LastError).simplified();
}

}  // namespace

void TSettingsScreen::ShowOutboxState() {
  const TCloudOutbox* outbox = CloudOutbox();
  // A changed or gone outbox is first taken up by WatchOutbox, which calls this method again.
  if (outbox != FOutboxWatched || (outbox && FOutboxAlive.expired())) return WatchOutbox();
  QStringList lines;
  if (!outbox) {
    // No outbox: one line only, and the store-error notice may be given again for a later outbox.
    FOutboxStoreErrorTold = false;
    lines << Tr("Nothing is sent to the cloud in this run.");
  } else {
    const TCloudOutbox::TStatus s = outbox->Status();
    // The lines of a sound outbox stay the same while records come and go, so that the rows
    // below do not jump at every batch of a live stream.
    if (s.Server.empty()) lines << Tr("The cloud is off: records wait and nothing is sent.");
    // Counts and times change while the lines stay, e.g. "Records waiting: 12 (3.4 KB)".
    lines << Tr("Records waiting:") + " " + QString::number(s.Waiting) + " (" + Size(s.WaitingBytes) + ")";
    // Oldest waiting shows "none" while nothing waits, even if an older moment is still known.
    lines << Tr("Oldest waiting:") + " " + (s.Waiting > 0 && s.Oldest ? When(s.Oldest) : Tr("none"));
    lines << Tr("Last success:") + " " + (s.LastSuccess ? When(s.LastSuccess) : Tr("never"));
    if (!s.LastError.empty()) {
      QString error = Tr("Last error:");
      if (s.LastErrorAt) error += " " + When(s.LastErrorAt);
      // The time goes on the "Last error:" line, the failure in words on the next.
      lines << error << OutboxFailureText(s);
    }
    if (s.Dropped > 0) {
      lines << Tr("Dropped for the limits:") + " " + QString::number(s.Dropped);
      if (s.LastDrop) lines << Tr("Last dropped:") + " " + When(s.LastDrop);
    }
    if (!s.StoreError.empty()) {
      lines << Tr("The disk does not keep the records:") << QString::fromStdString(s.StoreError).simplified();
      if (s.InMemory > 0) lines << Tr("Held in memory:") + " " + QString::number(s.InMemory);
    }
    // Told once an episode: monitoring goes on, and the page shows it while it lasts.
    if (s.StoreError.empty()) {
      // A cleared store error ends the episode, so the next one is told again.
      FOutboxStoreErrorTold = false;
    } else if (!FOutboxStoreErrorTold && OnOutboxStoreError) {
      // Set before the callback runs, so a refresh it causes does not tell the same episode twice.
      FOutboxStoreErrorTold = true;
      OnOutboxStoreError(s.StoreError);
    }
  }
  const QString shown = lines.join('\n');
  // Text and accessible description change together and only when the text differs, so a selection
  // in the label survives refreshes that change nothing.
  if (lblSettingsOutboxState->text() != shown) {
    lblSettingsOutboxState->setText(shown);
    lblSettingsOutboxState->setAccessibleDescription(shown);
  }
  // Send now is offered only with an outbox that has a base address.
  btnSettingsOutboxSendNow->setEnabled(outbox && !outbox->BaseAddress().empty());
}

bool TSettingsScreen::MailAddressesOrRefuse(QLineEdit* AEdit, const std::string& AText, bool AList,
                                     const std::string& AStored) {
  // The SMTP user is the sender, Email To the recipients: both go into the mail dialogue as
  // they are, so what is not an address is refused here rather than when the reports are sent.
  const std::vector<std::string> addresses =
      AList ? platform::ParseAddressList(AText) : std::vector<std::string>{AText};
  // A list is split by ParseAddressList, while the sender is one address as typed; empty parts
  // pass, so clearing the field is stored.
  for (const std::string& a : addresses) {
    if (a.empty() || platform::IsMailAddress(a)) continue;
    // The first part that is no address puts the stored text back and stops the check.
    AEdit->setText(QString::fromStdString(AStored));
    // Enter has left the edit: it takes the focus back to be typed again.
    MsgWindow(TranslateText("This is not an e-mail address:") + " " + strs::VisibleControlChars(a), AEdit);
    return false;
  }
  return true;
}

void TSettingsScreen::LanguageChosen() {
  const std::string name =
      cbSettingsAppLang->currentIndex() >= 0 ? cbSettingsAppLang->currentText().toStdString() : TLang::DefaultLangName();
  // With no language chosen, e.g. from an empty list, the default language's name is stored.
  Store([&name] { Configuration().SetLanguage(name); });
  // The owner is told only after the choice is stored.
  if (OnLanguageChosen) OnLanguageChosen();
}

void TSettingsScreen::SessionData(const std::string& AConnector, TCmdID ADataType) {
  // Data from the cloud connector is not the sensor's and is ignored.
  if (AConnector == CONN_CLOUD) return;
  switch (ADataType) {
    // A name read as data only updates the type; the user is added only for a name that answers a
    // command.
    case cmdDeviceName: DeviceNameArrived(false); break;
    case cmdSerialNumber: litmDevInfo_Serial->setText(QString::fromStdString(DevData.SerialNumber())); break;
    case cmdFirmwareRev: litmDevInfo_FirmwareRev->setText(QString::fromStdString(DevData.FirmwareRev())); break;
    case cmdHardwareRev: litmDevInfo_HardwareRev->setText(QString::fromStdString(DevData.HardwareRev())); break;
    case cmdMACAddress: litmDevInfo_MAC->setText(QString::fromStdString(DevData.MACAddress())); break;
    default: break;
  }
}

void TSettingsScreen::DeviceNameArrived(bool AAsAnswer) {
  litmDevInfo_Type->setText(QString::fromStdString(DevData.DeviceType()));
  // recorder: an SL4720's checks are recorded under the wearer of the settings.
  if (AAsAnswer && TGlobals::IsSL4720(DevData.DeviceName())) dmDb().AddUser(Configuration().DefaultUserName());
}

void TSettingsScreen::SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes&) {
  if (AConnector == CONN_CLOUD) return;
  switch (ACmdID) {
    // A name that answers a command also adds the SL4720's default wearer to the users.
    case cmdDeviceName: DeviceNameArrived(true); break;
    case cmdMACAddress: litmDevInfo_MAC->setText(QString::fromStdString(DevData.MACAddress())); break;
    default: break;
  }
}
