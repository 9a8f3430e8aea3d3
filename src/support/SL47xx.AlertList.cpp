/*
 * Keeps one countdown entry per alert type and runs its handler when the countdown reaches zero.
 * Add creates or re-arms an entry and starts a one-second timer. Each Tick decrements every entry
 * under CSList. OnAlert forwards to OnAlertExecuted, and a shared alive flag lets the code notice
 * entries deleted by a handler.
 */
#include "support/SL47xx.AlertList.h"

#include <algorithm>

TAlertItem::TAlertItem(TAlertType AAlertType, uint32_t ATimeout, uint32_t APriority, double AValue,
                       double AReference)
    : FAlertType(AAlertType),
      FTimeLeft(ATimeout),
      FTimeout(ATimeout),
      FPriority(APriority),
      FValue(AValue),
      FReference(AReference) {}

TAlertItem::~TAlertItem() {
  OnAlert = nullptr;
  *FAlive = false;
}

void TAlertItem::DecTimeLeft() {
  // Zero means it was already executed or had a zero timeout; nothing happens until StartTime
  // re-arms it.
  if (FTimeLeft == 0) return;
  if (--FTimeLeft != 0 || !OnAlert) return;
  FState = asExecuting;
  const auto alive = FAlive;
  // Copied, because deleting this entry from the handler destroys OnAlert while it runs.
  const TOnAlertChanged handler = OnAlert;
  handler(this);
  if (*alive) FState = asExecuted;  // the handler may have deleted this entry
}

uint32_t TAlertList::PriorityOf(uint8_t ACode) {
  switch (ACode) {
    case atStopBreathing: return 7;
    case atBreathingTooLow:
    case atAQICO2TooHigh: return 6;
    case atImpact: return 5;
    case atFallProtection:
    case atAQIEthanolTooHigh: return 4;
    case atTemperatureTooLow:
    case atTemperatureTooHigh:
    case atHumidityTooLow:
    case atHumidityTooHigh: return 3;
    default: return 1;
  }
}

TAlertList::TAlertList() {
  // One tick per second, so Countdown counts seconds.
  FTimer.setInterval(1000);
  FTimer.callOnTimeout([this] { Tick(); });
}

TAlertList::~TAlertList() {
  FTimer.stop();
  OnAlertExecuted = nullptr;
  OnAlertChanged = nullptr;
  FList.clear();
}

void TAlertList::Add(TAlertType AAlertType, double AValue, double AReference) {
  TAlertItem* entry = nullptr;
  {
    std::lock_guard lock(CSList);
    entry = Get(AAlertType);
    if (entry) {
      entry->IncCounter();
      // A repeated alert keeps its first value and reference; only the counter grows.
      if (entry->TimeLeft() == 0) entry->StartTime();  // executed before: count down again
    } else {
      auto item = std::make_unique<TAlertItem>(AAlertType, Countdown, PriorityOf(AAlertType), AValue, AReference);
      item->OnAlert = [this](TAlertItem* sender) {
        if (OnAlertExecuted) OnAlertExecuted(sender);
      };
      entry = item.get();
      FList.push_back(std::move(item));
    }
    if (!FTimer.isActive()) FTimer.start();
  }
  // Called after the lock is released, so the handler runs without CSList held.
  if (OnAlertChanged) OnAlertChanged(entry);
}

TAlertItem* TAlertList::Get(TAlertType AAlertType) const {
  for (const auto& item : FList)
    if (item->AlertType() == AAlertType) return item.get();
  return nullptr;
}

void TAlertList::Delete(TAlertItem* AlertItem) {
  std::lock_guard lock(CSList);
  std::erase_if(FList, [&](const auto& i) { return i.get() == AlertItem; });
}

void TAlertList::Tick() {
  bool stepped = false;
  {
    std::lock_guard lock(CSList);
    if (FList.empty()) {
      // The timer stops once the list is empty, and Add starts it again.
      FTimer.stop();
      return;
    }
    // Step a copy: an execution handler may delete entries, which are then skipped.
    std::vector<std::pair<TAlertItem*, std::shared_ptr<const bool>>> entries;
    for (const auto& item : FList) entries.emplace_back(item.get(), item->AliveToken());
    for (const auto& [entry, alive] : entries) {
      if (!*alive) continue;
      entry->DecTimeLeft();
      stepped = true;
    }
  }
  if (stepped && OnAlertChanged) OnAlertChanged(nullptr);
}
