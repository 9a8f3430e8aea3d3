#pragma once
// The SL4720's alarms waiting to be executed: each code has one entry that
// counts down 30 seconds, once a second, and is executed (handed back to the
// window) unless somebody cancels it first. Main thread only.
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "model/SL47xx.Data.Types.h"

enum TAlertState : uint8_t { asWaiting, asExecuting, asExecuted };

class TAlertItem;
using TOnAlertChanged = std::function<void(TAlertItem* Sender)>;

class TAlertItem {
 public:
  TAlertItem(TAlertType AAlertType, uint32_t ATimeout, uint32_t APriority, double AValue, double AReference);
  ~TAlertItem();
  TAlertItem(const TAlertItem&) = delete;
  TAlertItem& operator=(const TAlertItem&) = delete;

  // One second of countdown; at zero the alarm is executed through OnAlert,
  // whose handler may delete this entry.
  void DecTimeLeft();
  void IncCounter() { ++FCounter; }
  // Restarts the countdown.
  void StartTime() { FTimeLeft = FTimeout; }

  TAlertType AlertType() const { return FAlertType; }
  uint32_t Timeout() const { return FTimeout; }
  uint32_t TimeLeft() const { return FTimeLeft; }
  uint32_t Priority() const { return FPriority; }
  double Value() const { return FValue; }
  double Reference() const { return FReference; }
  uint32_t Counter() const { return FCounter; }
  TAlertState State() const { return FState; }
  // False once the entry is freed.
  std::shared_ptr<const bool> AliveToken() const { return FAlive; }

  TOnAlertChanged OnAlert;

 private:
  TAlertType FAlertType;
  uint32_t FTimeLeft;
  uint32_t FTimeout;
  uint32_t FPriority;
  double FValue;
  double FReference;
  uint32_t FCounter = 1;
  TAlertState FState = asWaiting;
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

class TAlertList {
 public:
  static constexpr uint32_t Countdown = 30;
  static uint32_t PriorityOf(uint8_t ACode);

  TAlertList();
  ~TAlertList();
  TAlertList(const TAlertList&) = delete;
  TAlertList& operator=(const TAlertList&) = delete;

  // Enters an alarm, or counts a repeat on its entry.
  void Add(TAlertType AAlertType, double AValue, double AReference);
  TAlertItem* Get(TAlertType AAlertType) const;
  // Removes and frees the entry; an entry not in the list is ignored.
  void Delete(TAlertItem* AlertItem);
  int Count() const { return static_cast<int>(FList.size()); }
  TAlertItem* Item(int AIndex) const { return FList.at(static_cast<size_t>(AIndex)).get(); }

  // The timer's one-second step; public so that tests can drive it.
  void Tick();
  bool TimerActive() const { return FTimer.isActive(); }

  TOnAlertChanged OnAlertExecuted;
  TOnAlertChanged OnAlertChanged;

 private:
  std::vector<std::unique_ptr<TAlertItem>> FList;
  QTimer FTimer;
  std::recursive_mutex CSList;
};
