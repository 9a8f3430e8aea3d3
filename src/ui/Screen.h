#pragma once
// What the window's screens share: the brand's look, colours from ARGB values,
// and whether a screen is the page its tab control shows.
#include <QColor>
#include <QString>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "model/SL47xx.Data.h"

class QEvent;
class QWidget;

// The brand the window is dressed in.
enum class TLook { Generic, Orvantis };

// The colour of an ARGB value.
QColor Argb(uint32_t AValue);

// Whether the page is the one its tab control shows.
bool IsShownPage(const QWidget* APage);

// Whether a focus change leaves an edit: Enter, or the focus moving on inside this window. The window
// losing activation (another program, or a message box of ours) or a popup opening is no leave: the
// edit gets the focus back as it was, text and all.
bool LeavesEdit(const QEvent* AEvent);

// Subscribes a screen to the session's events it shows: each of its public Session... methods
// (SessionConnected, SessionDisconnected, SessionDevicesDiscovered, SessionPressure, SessionAlert,
// SessionCmdAnswer, SessionData, SessionCloudSend) hears its event, in the order screens subscribed.
template <class TScreen>
[[nodiscard]] TSubscription SubscribeScreen(TSL47xxDeviceData& ASession, TScreen* AScreen) {
  return ASession.Events().Subscribe([AScreen](const TSessionEvent& AEvent) {
    std::visit(
        [AScreen](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, TSessionConnected>) {
            if constexpr (requires { AScreen->SessionConnected(e.Connector, *e.Accepted); })
              AScreen->SessionConnected(e.Connector, *e.Accepted);
          } else if constexpr (std::is_same_v<E, TSessionDisconnected>) {
            if constexpr (requires { AScreen->SessionDisconnected(e.Connector); }) AScreen->SessionDisconnected(e.Connector);
          } else if constexpr (std::is_same_v<E, TSessionDevicesDiscovered>) {
            if constexpr (requires { AScreen->SessionDevicesDiscovered(e.Connector, e.Devices); })
              AScreen->SessionDevicesDiscovered(e.Connector, e.Devices);
          } else if constexpr (std::is_same_v<E, TSessionPressure>) {
            if constexpr (requires { AScreen->SessionPressure(e.Connector, e.DateTime, e.Pressure); })
              AScreen->SessionPressure(e.Connector, e.DateTime, e.Pressure);
          } else if constexpr (std::is_same_v<E, TSessionAlert>) {
            if constexpr (requires { AScreen->SessionAlert(e.Connector, e.DateTime, e.Alert, e.Data); })
              AScreen->SessionAlert(e.Connector, e.DateTime, e.Alert, e.Data);
          } else if constexpr (std::is_same_v<E, TSessionCmdAnswer>) {
            if constexpr (requires { AScreen->SessionCmdAnswer(e.Connector, e.CmdID, e.Data); })
              AScreen->SessionCmdAnswer(e.Connector, e.CmdID, e.Data);
          } else if constexpr (std::is_same_v<E, TSessionStaticData>) {
            if constexpr (requires { AScreen->SessionData(e.Connector, e.DataType); })
              AScreen->SessionData(e.Connector, e.DataType);
          } else if constexpr (std::is_same_v<E, TSessionCloudSend>) {
            if constexpr (requires { AScreen->SessionCloudSend(); }) AScreen->SessionCloudSend();
          }
        },
        AEvent);
  });
}
