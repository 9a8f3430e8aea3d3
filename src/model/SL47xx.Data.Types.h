#pragma once
// The vocabulary of the sensor protocol: link state, data-item identifiers,
// alert codes and the callbacks every transport raises.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "base/DateTime.h"
#include "base/ItemIds.h"

// Device key (what a transport's Connect accepts) to the text shown to the user.
using TDevicesDict = std::map<std::string, std::string>;

// Callers compare ordinals: below dsConnecting may start connecting, below
// dsConnected is not yet connected.
enum TDeviceState : uint8_t {
  dsUnknown,
  dsDiscovering,
  dsDiscovered,
  dsNoNetwork,
  dsServerError,
  dsDisconnected,
  dsConnecting,
  dsConnected,
  dsReading,
  dsWritting,
};

class ISL47xxDataPhys;

using TOnSL47xxDiscoveredDevices = std::function<void(ISL47xxDataPhys* Sender, const TDevicesDict& Devices)>;
using TOnSL47xxNotify = std::function<void(ISL47xxDataPhys* Sender)>;
using TOnSL47xxDataReaded =
    std::function<void(ISL47xxDataPhys* Sender, TDateTime DateTime, TCmdID DataType, const TBytes& AData)>;
using TOnSL47xxDataWritten = std::function<void(ISL47xxDataPhys* Sender, TCmdID DataType)>;
