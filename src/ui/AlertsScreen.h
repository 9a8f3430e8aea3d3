#pragma once
// The alert page: an SL4720's alarms, each counting down until the user
// cancels it or it is executed; the page is framed in blinking red and the
// toolbar is locked until the list is empty.
#include <QFrame>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "model/SL47xx.Data.h"
#include "support/SL47xx.AlertList.h"
#include "ui/Panel.h"
#include "ui/Screen.h"

class TAlertsScreen : public QWidget {
 public:
  TAlertsScreen(TSL47xxDeviceData& ASession, QWidget* AParent);
  ~TAlertsScreen() override;

  // The last alert is gone: the shell shows the dashboard again.
  std::function<void()> OnAllDone;

  // ---- session events
  void SessionAlert(const std::string& AConnector, TDateTime ADateTime, TAlertType AAlert, const TBytes& AData);
  void SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes& AData);
  void SessionData(const std::string& AConnector, TCmdID ADataType);

  void EnterAlerts();
  void StopBlinking();
  void ForgetAlertList();
  void AlarmArrived(TDateTime ADateTime, TAlertType AAlert, const TBytes& AData);
  QListWidgetItem* FindAlertRow(TAlertType ACode) const;
  void RemoveAlert(TAlertItem* AItem);
  TAlertList* Alerts() const { return AlertList.get(); }

 private:
  void CreateAlertList();
  void FreeAlertList();
  void AlertChanged(TAlertItem* AItem);

  TSL47xxDeviceData& DevData;
  QFrame* rectAlert = nullptr;
  TPanel* pnlAlertList = nullptr;
  QListWidget* lvAlerts = nullptr;
  TPanel* pnlAlertCmd = nullptr;
  QTimer* tmrRedAlert = nullptr;
  std::unique_ptr<TAlertList> AlertList;
  TSubscription FEvents;  // last: it goes first, before the widgets it feeds
};

// The image of an alert code in ilSealora's order, -1 for none.
int AlertIconIndex(uint8_t ACode);
// The countdown, the counter and the state of an open alert, in three lines.
std::string AlertDetailText(const TAlertItem& AItem);
