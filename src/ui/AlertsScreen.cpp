// The alert page: an SL4720's alarms, each counting down until the user
// cancels it or it is executed; the page is framed in blinking red and the
// toolbar is locked until the list is empty.
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/HistoryService.h"
#include "storage/dDb.h"
#include "support/Norv.Lang.h"
#include "support/uGlobals.h"
#include "ui/Accessibility.h"
#include "ui/AlertsScreen.h"
#include "ui/UiGlobals.h"
#include "ui/dIcons.h"

namespace {

// Each row stores its alert code as an int under this role; AlertChanged reads it back to find the
// list entry for a row.
constexpr int kTag = Qt::UserRole;  // the alert code of a row

// Shows an alert's countdown in its row; a screen reader reads the row as the alert, its
// countdown, counter and state.
void ShowAlertDetail(QWidget* ACell, const TAlertItem& AItem) {
  const QString detail = QString::fromStdString(AlertDetailText(AItem));
  // This relies on the labels named "detail" and "text" that AlertChanged creates in each cell.
  ACell->findChild<QLabel*>("detail")->setText(detail);
  const QString title = ACell->findChild<QLabel*>("text")->text();
  // The detail's CRLF breaks become ", " for the reader, for example "title, Timeout: 12/30,
  // Counter: 2, Waiting for user cancel...".
  KeepAccessibleName(ACell, title + ", " + QString(detail).replace("\r\n", ", "));
}

}  // namespace

int AlertIconIndex(uint8_t ACode) {
  // The result is an icon index for dmIcons().Sealora; -1 means no icon, and the row's icon label
  // is then left empty.
  if (ACode == 0x22) return 3;
  if (ACode == 0x23) return 2;
  if (ACode == 0x00 || ACode == 0x14 || ACode == 0x15 || ACode == 0x20 || ACode == 0x21 ||
      (ACode >= 0x24 && ACode <= 0x27) || (ACode >= 0x30 && ACode <= 0x33))
    return 4;
  return -1;
}

std::string AlertDetailText(const TAlertItem& AItem) {
  // For example, TimeLeft 12, Timeout 30 and Counter 1 give "Timeout: 12/30\r\nCounter:
  // 1\r\nWaiting for user cancel...".
  std::string text = "Timeout: " + std::to_string(AItem.TimeLeft()) + "/" + std::to_string(AItem.Timeout()) +
                     "\r\nCounter: " + std::to_string(AItem.Counter()) + "\r\n";
  switch (AItem.State()) {
    case asWaiting: text += "Waiting for user cancel..."; break;
    case asExecuting: text += "Executing..."; break;
    case asExecuted: text += "Done."; break;
  }
  return text;
}

TAlertsScreen::TAlertsScreen(TSL47xxDeviceData& ASession, QWidget* AParent) : QWidget(AParent), DevData(ASession) {
  FEvents = SubscribeScreen(DevData, this);
  setObjectName("tabAlert");
  tmrRedAlert = new QTimer(this);
  tmrRedAlert->setObjectName("tmrRedAlert");
  // The lambda below toggles the border once every 500 ms.
  tmrRedAlert->setInterval(500);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  rectAlert = new QFrame(this);
  rectAlert->setObjectName("rectAlert");
  // The border starts red, before the timer ever fires.
  rectAlert->setStyleSheet("#rectAlert { border: 4px solid #FF0000; }");
  outer->addWidget(rectAlert);
  auto* column = new QVBoxLayout(rectAlert);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(4);

  pnlAlertList = new TPanel({"pnlAlertList", "Alerts List", "tcAlertList", "tabAlertListMain", "tabAlertListInfo",
                             "btnAlertListInfo", "Alerts List"},
                            rectAlert);
  auto* list = new QVBoxLayout(pnlAlertList->MainPage);
  list->setContentsMargins(0, 0, 0, 0);
  lvAlerts = new QListWidget(pnlAlertList->MainPage);
  lvAlerts->setObjectName("lvAlerts");
  lvAlerts->setAccessibleName("Alerts List");
  lvAlerts->setSelectionMode(QAbstractItemView::NoSelection);
  lvAlerts->setFocusPolicy(Qt::NoFocus);  // the rows' cancel buttons take the focus
  // This is called before any row exists, so the list's accessible interface is replaced by the
  // row-walking one from the start.
  ExposeRowWidgets(lvAlerts);
  list->addWidget(lvAlerts);
  column->addWidget(pnlAlertList, 1);

  pnlAlertCmd = new TPanel({"pnlAlertCmd", "Alerts Commands", "tcAlertCmd", "tabAlertCmdMain", "tabAlertCmdInfo",
                            "btnAlertCmdInfo", "Alerts List"},
                           rectAlert);
  pnlAlertCmd->setFixedHeight(90);
  column->addWidget(pnlAlertCmd);

  connect(tmrRedAlert, &QTimer::timeout, this, [this] {
    // The "red" property is unset at first and reads false. The first tick therefore paints red
    // again and stores true, the second paints black, and so on, so the property always matches
    // the colour last painted.
    const bool red = rectAlert->property("red").toBool();
    rectAlert->setProperty("red", !red);
    rectAlert->setStyleSheet(QString("#rectAlert { border: 4px solid %1; }").arg(red ? "#000000" : "#FF0000"));
  });
}

TAlertsScreen::~TAlertsScreen() = default;

void TAlertsScreen::EnterAlerts() { tmrRedAlert->start(); }

// Stopping leaves the border in whichever colour the last tick painted.
void TAlertsScreen::StopBlinking() { tmrRedAlert->stop(); }

void TAlertsScreen::SessionAlert(const std::string& AConnector, TDateTime ADateTime, TAlertType AAlert,
                                 const TBytes& AData) {
  // Alerts from the cloud connector, and alerts that are not alarms, are ignored here.
  if (AConnector == CONN_CLOUD || !IsAlarmAlert(AAlert)) return;
  AlarmArrived(ADateTime, AAlert, AData);
}

void TAlertsScreen::SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes&) {
  // A device name answer from a local connector is handled like arriving name data.
  if (AConnector != CONN_CLOUD && ACmdID == cmdDeviceName) SessionData(AConnector, ACmdID);
}

void TAlertsScreen::SessionData(const std::string& AConnector, TCmdID ADataType) {
  // Any other data type, or data from the cloud, leaves the list as it is.
  if (AConnector == CONN_CLOUD || ADataType != cmdDeviceName) return;
  // Only an SL4720 raises alarms.
  if (TGlobals::IsSL4720(DevData.DeviceName()))
    CreateAlertList();
  else
    FreeAlertList();
}

void TAlertsScreen::CreateAlertList() {
  // A second call keeps the existing list and its entries.
  if (AlertList) return;
  AlertList = std::make_unique<TAlertList>();
  AlertList->OnAlertChanged = [this](TAlertItem* AItem) { AlertChanged(AItem); };
  // An executed entry is removed exactly as a cancelled one is, minus the history record.
  AlertList->OnAlertExecuted = [this](TAlertItem* AItem) { RemoveAlert(AItem); };
}

void TAlertsScreen::FreeAlertList() {
  if (!AlertList) return;
  // The callbacks are cleared before the reset, so nothing the list does while it is being
  // destroyed can reach this screen.
  AlertList->OnAlertChanged = nullptr;
  AlertList->OnAlertExecuted = nullptr;
  AlertList.reset();
  // The rows are cleared after the list is gone, so no row outlives its entry.
  lvAlerts->clear();
}

void TAlertsScreen::ForgetAlertList() { FreeAlertList(); }

void TAlertsScreen::AlarmArrived(TDateTime /*ADateTime*/, TAlertType AAlert, const TBytes& AData) {
  if (!AlertList) return;  // no SL4720: its alarm codes mean nothing here
  const auto signedAt = [&AData](size_t AOffset) {
    // The four bytes at the offset are read as unsigned, reinterpreted as signed and divided by
    // 100. Bytes FF FF FF 9C give -100, which is -1.0. Data too short for an offset gives 0.0;
    // nine bytes are needed for both values.
    return AData.size() >= AOffset + 4 ? static_cast<int32_t>(TGlobals::DataTo_UInt32(AData, AOffset)) / 100.0 : 0.0;
  };
  const double value = signedAt(1);
  const double reference = signedAt(5);
  // The row lookup is taken before Add, because an existing row at this point means a repeat.
  const bool isNew = !FindAlertRow(AAlert);
  AlertList->Add(AAlert, value, reference);
  SwitchTab(this);
  // A new alarm is announced once it shows; a repeat only counts up in its row.
  if (QListWidgetItem* row = FindAlertRow(AAlert); row && isNew) RaiseAccessibleAlert(lvAlerts->itemWidget(row));
}

QListWidgetItem* TAlertsScreen::FindAlertRow(TAlertType ACode) const {
  // A linear search returns the first row carrying the code, or null when there is none.
  for (int i = 0; i < lvAlerts->count(); ++i)
    if (lvAlerts->item(i)->data(kTag).toInt() == ACode) return lvAlerts->item(i);
  return nullptr;
}

void TAlertsScreen::AlertChanged(TAlertItem* AItem) {
  // A null item asks for every row's detail to be refreshed; rows whose code is no longer in the
  // list are skipped.
  if (!AItem) {
    for (int i = 0; i < lvAlerts->count(); ++i) {
      QListWidgetItem* row = lvAlerts->item(i);
      if (const TAlertItem* item = AlertList->Get(static_cast<TAlertType>(row->data(kTag).toInt())))
        ShowAlertDetail(lvAlerts->itemWidget(row), *item);
    }
    return;
  }
  // An existing row only has its detail redrawn; otherwise a new row is built below.
  if (QListWidgetItem* row = FindAlertRow(AItem->AlertType())) {
    ShowAlertDetail(lvAlerts->itemWidget(row), *AItem);
    return;
  }
  const TAlertType code = AItem->AlertType();
  auto* row = new QListWidgetItem(lvAlerts);
  row->setData(kTag, static_cast<int>(code));
  row->setSizeHint(QSize(0, 64));
  auto* cell = new QWidget(lvAlerts);
  cell->setProperty("styleClass", "AlertRow");
  // Each row is an alert to a screen reader, with its texts and its Cancel button inside.
  SetAccessibleRole(cell, QAccessible::AlertMessage);
  auto* line = new QHBoxLayout(cell);
  line->setContentsMargins(4, 2, 4, 2);
  auto* icon = new QLabel(cell);
  icon->setFixedSize(44, 44);
  if (const int index = AlertIconIndex(code); index >= 0) icon->setPixmap(dmIcons().Sealora(index).pixmap(40, 40));
  line->addWidget(icon);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  auto* title = new QLabel(QString::fromStdString(AlertTypeToString(code)), cell);
  title->setObjectName("text");
  title->setProperty("styleClass", "AlertText");
  texts->addWidget(title);
  auto* info = new QLabel(cell);
  info->setObjectName("detail");
  info->setProperty("styleClass", "AlertDetail");
  texts->addWidget(info, 1);
  line->addLayout(texts, 1);
  // The title and detail are data, so the translator must not rename them.
  for (QLabel* l : {title, info}) TLang::ExcludeFromTranslation(l);
  ShowAlertDetail(cell, *AItem);
  auto* cancel = new QPushButton("Cancel", cell);
  cancel->setObjectName("btnAlertCancel");
  cancel->setProperty("styleClass", "AlertCancel");
  TLang::Translate(cancel);  // made after the window was translated: its English text is its source
  // The alert's title fills %1 as data, so only "Cancel" is translated.
  SetTranslatedAccessibleName(cancel, "Cancel %1", title->text());
  // The lambda captures the code, not the item pointer. The entry is looked up again at click
  // time, and if it has already been executed or freed, nothing happens.
  connect(cancel, &QPushButton::clicked, this, [this, code] {
    if (!AlertList) return;
    if (TAlertItem* item = AlertList->Get(code)) {
      // The cancel is recorded only when a history service exists; the row is removed either way.
      if (THistoryService* history = History()) history->CancelAlert(code, history::TMoment::Now());
      RemoveAlert(item);
    }
  });
  line->addWidget(cancel);
  lvAlerts->setItemWidget(row, cell);
}

void TAlertsScreen::RemoveAlert(TAlertItem* AItem) {
  if (!AlertList || !AItem) return;
  // The code is read first because Delete frees AItem.
  const TAlertType code = AItem->AlertType();
  AlertList->Delete(AItem);
  // Deleting the QListWidgetItem also takes it out of the list widget, along with its cell.
  if (QListWidgetItem* row = FindAlertRow(code)) delete row;
  // OnAllDone fires each time a removal leaves the list empty.
  if (lvAlerts->count() == 0 && OnAllDone) OnAllDone();
}
