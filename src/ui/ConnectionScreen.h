#pragma once
// The connection screen: discovery on both local links, the devices found
// grouped by link, the choice of a sensor, and the safety notice.
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QTimer>
#include <functional>
#include <string>

#include "model/SL47xx.Data.h"
#include "ui/Screen.h"

class TConnectionScreen : public QWidget {
 public:
  TConnectionScreen(TSL47xxDeviceData& ASession, TLook ALook, QWidget* AParent);

  // On entry, before anything is searched: what the screens show of the sensor before goes.
  std::function<void()> OnForgetDevice;
  // On entry: true when a downloaded firmware waits to be installed and its page was shown instead.
  std::function<bool()> OnFirmwareWaiting;

  // ---- session events
  void SessionDevicesDiscovered(const std::string& AConnector, const TDevicesDict& ADevices);

  void EnterConnecting();
  void LeaveConnecting();  // the working screen took over: the search ends
  void ApplyLanguage();
  void SetWaitingTextColour(const QString& AColour);
  void WaitingTextStart(const std::string& AWaitingText);
  void TextWaitingStop();
  void WaitingTick();
  void lvConnectingItemClick(QListWidgetItem* AItem);
  const std::string& WaitingText() const { return FWaitingText; }
  bool ContinueDiscoverDevices() const { return FContinueDiscoverDevices; }

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  void UpdateDeviceSection(int ASection, const TDevicesDict& ADevices);
  QListWidgetItem* ChosenDeviceRow(int ASection) const;

  TSL47xxDeviceData& DevData;
  TLook FLook;
  QFrame* rectConnectingBackground = nullptr;
  QLabel* imgConnecting = nullptr;
  QLabel* lblConnectingWaiting = nullptr;
  QFrame* rectConnecting = nullptr;
  QLabel* lblConnecting = nullptr;
  QListWidget* lvConnecting = nullptr;
  QFrame* rectWarning = nullptr;
  QLabel* lblWarning1 = nullptr;
  QLabel* lblWarning2 = nullptr;
  QTimer* FTmrTextAnimation = nullptr;
  std::string FWaitingText;
  bool FContinueDiscoverDevices = false;
  TSubscription FEvents;  // last: it goes first, before the widgets it feeds
};
