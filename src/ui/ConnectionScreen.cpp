// The connection screen: discovery on both local links, the devices found
// grouped by link, the choice of a sensor, and the safety notice.
#include <QKeyEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <filesystem>

#include "storage/dDb.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "ui/ConnectionScreen.h"
#include "ui/UiGlobals.h"
#include "ui/dIcons.h"

namespace {

QString T(const std::string& AText) { return QString::fromStdString(TranslateText(AText)); }

// Roles of a row of lvConnecting.
constexpr int kTag = Qt::UserRole;            // 1 Bluetooth, 2 USB
constexpr int kTagString = Qt::UserRole + 1;  // the device key
constexpr int kIsHeader = Qt::UserRole + 2;
constexpr int kChosen = Qt::UserRole + 4;  // the row the user chose: a click, Enter or Space

// The text with each "%s" replaced by the next value, in order.
std::string Format(std::string AText, std::initializer_list<std::string> AValues) {
  size_t from = 0;
  for (const std::string& v : AValues) {
    const size_t at = AText.find("%s", from);
    if (at == std::string::npos) break;
    AText.replace(at, 2, v);
    from = at + v.size();
  }
  return AText;
}

}  // namespace

TConnectionScreen::TConnectionScreen(TSL47xxDeviceData& ASession, TLook ALook, QWidget* AParent)
    : QWidget(AParent), DevData(ASession), FLook(ALook) {
  FEvents = SubscribeScreen(DevData, this);
  setObjectName("tabConnecting");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  rectConnectingBackground = new QFrame(this);
  rectConnectingBackground->setObjectName("rectConnectingBackground");
  outer->addWidget(rectConnectingBackground);
  auto* column = new QVBoxLayout(rectConnectingBackground);
  column->setContentsMargins(10, 0, 10, 8);
  column->setSpacing(6);

  imgConnecting = new QLabel(rectConnectingBackground);
  imgConnecting->setObjectName("imgConnecting");
  imgConnecting->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  imgConnecting->setPixmap(dmIcons().Named(FLook == TLook::Orvantis ? "logo_orvantis" : "logo_sealora_large")
                               .pixmap(FLook == TLook::Orvantis ? QSize(200, 54) : QSize(112, 112)));
  imgConnecting->setAccessibleName("Sealora");
  column->addWidget(imgConnecting);

  lblConnectingWaiting = new QLabel(rectConnectingBackground);
  lblConnectingWaiting->setObjectName("lblConnectingWaiting");
  lblConnectingWaiting->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  lblConnectingWaiting->setMinimumHeight(48);
  column->addWidget(lblConnectingWaiting);

  rectConnecting = new QFrame(rectConnectingBackground);
  rectConnecting->setObjectName("rectConnecting");
  auto* list = new QVBoxLayout(rectConnecting);
  list->setContentsMargins(6, 6, 6, 6);
  lblConnecting = new QLabel(FLook == TLook::Orvantis ? "Discovered Orvantis Devices:" : "Discovered Sealora Devices:",
                             rectConnecting);
  lblConnecting->setObjectName("lblConnecting");
  list->addWidget(lblConnecting);
  lvConnecting = new QListWidget(rectConnecting);
  lvConnecting->setObjectName("lvConnecting");
  lvConnecting->setAccessibleName(lblConnecting->text());
  lvConnecting->setIconSize(QSize(20, 20));
  lvConnecting->setFocusPolicy(Qt::StrongFocus);
  lvConnecting->setWordWrap(true);  // a sensor's and its adapter's names are longer than the row
  list->addWidget(lvConnecting, 1);
  column->addWidget(rectConnecting, 1);
  connect(lvConnecting, &QListWidget::itemClicked, this, [this](QListWidgetItem* i) { lvConnectingItemClick(i); });
  connect(lvConnecting, &QListWidget::itemActivated, this, [this](QListWidgetItem* i) { lvConnectingItemClick(i); });
  lvConnecting->installEventFilter(this);  // Space chooses the current row as Enter does

  rectWarning = new QFrame(rectConnectingBackground);
  rectWarning->setObjectName("rectWarning");
  auto* warning = new QGridLayout(rectWarning);
  warning->setContentsMargins(6, 6, 6, 6);
  auto* sign = new QLabel(rectWarning);
  sign->setObjectName("imgWarning");
  sign->setPixmap(dmIcons().Named("warning_sign").pixmap(22, 22));
  sign->setAccessibleName("Warning");
  warning->addWidget(sign, 0, 0, Qt::AlignTop);
  lblWarning1 = new QLabel("This is not a Fit Test which must be carried out by a trained professional.", rectWarning);
  lblWarning1->setObjectName("lblWarning1");
  lblWarning1->setWordWrap(true);
  warning->addWidget(lblWarning1, 0, 1);
  lblWarning2 = new QLabel(rectWarning);
  lblWarning2->setObjectName("lblWarning2");
  lblWarning2->setWordWrap(true);
  warning->addWidget(lblWarning2, 1, 0, 1, 2);
  warning->setColumnStretch(1, 1);
  column->addWidget(rectWarning);
  if (FLook == TLook::Orvantis) {
    lblConnectingWaiting->clear();
    lvConnecting->setProperty("styleClass", "listviewKWVstyle");
  }
  TLang::ExcludeFromTranslation(lblConnectingWaiting);  // names a device
}

void TConnectionScreen::ApplyLanguage() {
  std::string notice = TranslateText(
      "Please note that Sealora\u00AE, and results shown from Sealora\u00AE, are for information only and are not to be "
      "solely relied upon. Use of this device is no substitute for trained PPE handling, testing and fitting.%s%sPlease "
      "consult a trained expert if you are in any doubt. We can accept no liability as a result of your reliance on "
      "any information or data displayed by the device or software.");
  for (size_t at; (at = notice.find("%s")) != std::string::npos;) notice.replace(at, 2, "\n");
  lblWarning2->setText(QString::fromStdString(notice));
}

void TConnectionScreen::SetWaitingTextColour(const QString& AColour) {
  lblConnectingWaiting->setStyleSheet("color: " + AColour);
}

bool TConnectionScreen::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched == lvConnecting && AEvent->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(AEvent)->key() == Qt::Key_Space) {
    lvConnectingItemClick(lvConnecting->currentItem());
    return true;
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

void TConnectionScreen::EnterConnecting() {
  DevData.ConnectCloud(false);
  if (OnForgetDevice) OnForgetDevice();
  try {
    dmDb().Clear();  // recorder: what the sensor before recorded goes with it
  } catch (const std::exception& e) {
    MsgWindow(window(), e.what());  // users.db cannot be read: it is left as it is, and said so
  }
  DevData.ClearHistoryRecords();
  WaitingTextStart(Format(TranslateText("Waiting for Orvantis device%s"), {"\n"}));
  FContinueDiscoverDevices = false;  // an installation looks for the bootloader alone
  if (OnFirmwareWaiting && OnFirmwareWaiting()) return;
  // A link whose line went (a pulled cable) still counts as connected until it is closed, and a
  // connected link stops every search: it is closed first.
  for (const std::string& key : {CONN_BLE, CONN_FTDI}) {
    const auto it = DevData.Connectors().find(key);
    if (it != DevData.Connectors().end() && it->second->DeviceState() >= dsConnected && !it->second->IsConnected())
      it->second->Disconnect();
  }
  lvConnecting->clear();
  FContinueDiscoverDevices = true;
  DevData.DiscoverDevices("");
}

void TConnectionScreen::LeaveConnecting() {
  lvConnecting->clear();
  FContinueDiscoverDevices = false;
}

void TConnectionScreen::SessionDevicesDiscovered(const std::string& AConnector, const TDevicesDict& ADevices) {
  if (!FContinueDiscoverDevices || AConnector == CONN_CLOUD) return;
  for (const std::string& key : {CONN_BLE, CONN_FTDI}) {
    const auto it = DevData.Connectors().find(key);
    if (it != DevData.Connectors().end() && it->second->DeviceState() >= dsConnected) return;
  }
  const int section = AConnector == CONN_BLE ? 1 : 2;
  // Only a chosen row is connected: a selection moved with the arrow keys is no choice.
  if (const QListWidgetItem* chosen = ChosenDeviceRow(section))
    DevData.Connect(AConnector, chosen->data(kTagString).toString().toStdString());
  else
    UpdateDeviceSection(section, ADevices);
  // Connect may have run the event loop: the screen may have moved on meanwhile.
  if (FContinueDiscoverDevices) DevData.DiscoverDevices(AConnector);
}

void TConnectionScreen::UpdateDeviceSection(int ASection, const TDevicesDict& ADevices) {
  lvConnecting->setUpdatesEnabled(false);
  // A row the user moved to with the keys stays current when its device is listed again.
  QString current;
  if (const QListWidgetItem* row = lvConnecting->currentItem();
      row && row->data(kTag).toInt() == ASection && !row->data(kIsHeader).toBool())
    current = row->data(kTagString).toString();
  int header = -1;
  for (int i = lvConnecting->count() - 1; i >= 0; --i) {
    QListWidgetItem* row = lvConnecting->item(i);
    if (row->data(kTag).toInt() != ASection) continue;
    if (row->data(kIsHeader).toBool())
      header = i;
    else
      delete lvConnecting->takeItem(i);
  }
  if (!ADevices.empty()) {
    if (header < 0) {
      auto* row = new QListWidgetItem(dmIcons().Connectors(ASection),
                                      T(ASection == 1 ? "Bluetooth Devices:" : ASection == 2 ? "USB Devices:" : "Unknown"));
      row->setData(kTag, ASection);
      row->setData(kIsHeader, true);
      row->setFlags(Qt::ItemIsEnabled);  // a heading, not a choice
      QFont bold = row->font();
      bold.setBold(true);
      row->setFont(bold);
      row->setData(Qt::UserRole + 3, "header");
      lvConnecting->addItem(row);
      header = lvConnecting->count() - 1;
    }
    int at = header + 1;
    for (const auto& [key, name] : ADevices) {
      const QString shown = name.empty() ? QString("N\\A") : QString::fromStdString(name);
      const QString path = QString::fromStdString(key);
      // A port named for its adapter or sensor keeps its path in sight, on a second line.
      auto* row = new QListWidgetItem(dmIcons().Connectors(ASection),
                                      ASection == 2 && shown != path ? shown + "\n" + path : shown);
      row->setData(kTag, ASection);
      row->setData(kTagString, path);
      row->setData(kIsHeader, false);
      row->setData(Qt::AccessibleTextRole, shown);
      row->setData(Qt::AccessibleDescriptionRole, path);
      row->setToolTip(path);
      lvConnecting->insertItem(at++, row);
    }
  } else if (header >= 0) {
    delete lvConnecting->takeItem(header);
  }
  for (int i = 0; !current.isEmpty() && i < lvConnecting->count(); ++i) {
    QListWidgetItem* row = lvConnecting->item(i);
    if (row->data(kTag).toInt() == ASection && !row->data(kIsHeader).toBool() && row->data(kTagString) == current) {
      lvConnecting->setCurrentItem(row);
      break;
    }
  }
  lvConnecting->setUpdatesEnabled(true);
}

void TConnectionScreen::lvConnectingItemClick(QListWidgetItem* AItem) {
  // A header is no device to choose.
  if (!AItem || AItem->data(kIsHeader).toBool() || AItem->data(kTag).toInt() == 0) return;
  for (int i = 0; i < lvConnecting->count(); ++i) lvConnecting->item(i)->setData(kChosen, false);
  AItem->setData(kChosen, true);
  lvConnecting->setCurrentItem(AItem);
  // The connection is made at the next result of the row's link. The USB link reads its list at
  // once, so it is asked for that result now rather than at the end of its pause.
  const QString shown = AItem->data(Qt::AccessibleTextRole).isValid() ? AItem->data(Qt::AccessibleTextRole).toString()
                                                                       : AItem->text();
  WaitingTextStart(Format(TranslateText("Connecting to %s device%s"), {shown.toStdString(), "\n"}));
  if (AItem->data(kTag).toInt() == 2 && FContinueDiscoverDevices) DevData.DiscoverDevices(CONN_FTDI);
}

QListWidgetItem* TConnectionScreen::ChosenDeviceRow(int ASection) const {
  for (int i = 0; i < lvConnecting->count(); ++i) {
    QListWidgetItem* row = lvConnecting->item(i);
    if (row->data(kTag).toInt() == ASection && row->data(kChosen).toBool()) return row;
  }
  return nullptr;
}

void TConnectionScreen::WaitingTextStart(const std::string& AWaitingText) {
  if (FTmrTextAnimation) {
    FWaitingText = AWaitingText;  // shown at the next tick
    return;
  }
  FWaitingText = AWaitingText;
  lblConnectingWaiting->setText(QString::fromStdString(FWaitingText));
  FTmrTextAnimation = new QTimer(this);
  FTmrTextAnimation->setInterval(500);
  connect(FTmrTextAnimation, &QTimer::timeout, this, [this] { WaitingTick(); });
  FTmrTextAnimation->start();
}

void TConnectionScreen::WaitingTick() {
  FTmrTextAnimation->stop();
  const QString current = lblConnectingWaiting->text();
  // The dots are what follows the label's first line break: one more each tick, up to five.
  const int brk = current.indexOf('\n');
  QString dots = brk > 0 ? current.mid(brk + 1) : QString();
  dots = dots.size() < 5 ? dots + "." : ".";
  lblConnectingWaiting->setText(QString::fromStdString(FWaitingText) + dots);
  lblConnectingWaiting->repaint();
  FTmrTextAnimation->start();
}

void TConnectionScreen::TextWaitingStop() {
  if (!FTmrTextAnimation) return;
  FTmrTextAnimation->stop();
  lblConnectingWaiting->clear();
  FTmrTextAnimation->deleteLater();
  FTmrTextAnimation = nullptr;
}
