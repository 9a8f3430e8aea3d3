#pragma once
// The device session's events and the hub that delivers them. Listeners are
// called on the main thread, in the order they subscribed; a listener may
// subscribe or unsubscribe (itself or another) while an event is delivered:
// one that leaves is not called again, one that joins hears the next event.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "model/SL47xx.Data.Types.h"

// A local link opened and the start-up reads were sent; a listener that sets
// *Accepted to false makes the session close that link.
struct TSessionConnected {
  std::string Connector;
  bool* Accepted = nullptr;
};
struct TSessionDisconnected {
  std::string Connector;
};
struct TSessionDevicesDiscovered {
  std::string Connector;
  TDevicesDict Devices;
};
struct TSessionPressure {
  std::string Connector;
  TDateTime DateTime;  // arrival
  int32_t Pressure = 0;
};
struct TSessionAlert {
  std::string Connector;
  TDateTime DateTime;  // arrival
  TAlertType Alert = atUnknown;
  TBytes Data;  // the payload as received, code included
};
// A reply to a request arrived and was stored; for cmdHistoryRecord, a report was completed.
struct TSessionCmdAnswer {
  std::string Connector;
  TCmdID CmdID = cmdCommand;
  TBytes Data;
};
// An identity text arrived and was stored.
struct TSessionStaticData {
  std::string Connector;
  TCmdID DataType = cmdDeviceName;
};
// The cloud transport reported a request sent.
struct TSessionCloudSend {};
// The reports asked for have all been read (or skipped), or the read was given up
// (connect, disconnect, teardown).
struct TSessionReportsRead {};

using TSessionEvent =
    std::variant<TSessionConnected, TSessionDisconnected, TSessionDevicesDiscovered, TSessionPressure, TSessionAlert,
                 TSessionCmdAnswer, TSessionStaticData, TSessionCloudSend, TSessionReportsRead>;
using TSessionListener = std::function<void(const TSessionEvent&)>;

class TSessionEventHub;

// Unsubscribes when destroyed or reset; outliving the hub is harmless.
class TSubscription {
 public:
  TSubscription() = default;
  ~TSubscription() { Reset(); }
  TSubscription(TSubscription&& other) noexcept;
  TSubscription& operator=(TSubscription&& other) noexcept;
  TSubscription(const TSubscription&) = delete;
  TSubscription& operator=(const TSubscription&) = delete;

  void Reset();
  bool Active() const;

 private:
  friend class TSessionEventHub;
  struct TState;
  TSubscription(std::weak_ptr<TState> AState, uint64_t AId) : FState(std::move(AState)), FId(AId) {}
  std::weak_ptr<TState> FState;
  uint64_t FId = 0;
};

class TSessionEventHub {
 public:
  TSessionEventHub();
  // Listeners not yet called for an event being delivered are not called.
  ~TSessionEventHub();
  TSessionEventHub(const TSessionEventHub&) = delete;
  TSessionEventHub& operator=(const TSessionEventHub&) = delete;

  [[nodiscard]] TSubscription Subscribe(TSessionListener AListener);
  // Safe when a listener destroys the hub meanwhile: delivery then stops.
  void Publish(const TSessionEvent& AEvent) const;
  size_t ListenerCount() const;

 private:
  std::shared_ptr<TSubscription::TState> FState;
};
