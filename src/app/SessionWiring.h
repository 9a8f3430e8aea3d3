#pragma once
// Builds the device session every front end works with (the window,
// sealora-cli, the end-to-end tests): the USB transport on the serial ports,
// the Bluetooth transport on a BLE stack, and the cloud transport when the
// session asks for it; and opens the settings and the local store in the
// program's start order. Main thread.
#include <functional>
#include <memory>

#include "links/Norv.ComPort.h"
#include "model/SL47xx.Data.h"
#include "platform/BleStack.h"

class TSL47xxDataPhysFTDI;
class TSL47xxDataPhysBLE;

struct TSessionWiring {
  bool Usb = true;
  bool Ble = true;
  // The stack the Bluetooth transport talks through; the system's when empty.
  std::function<platform::BleStackPtr()> BleStack;
  // The serial ports; the system's when empty.
  std::function<std::unique_ptr<TComPortDevices>()> Ports;
  // The delay before the USB discovery reports; the transport's own when negative.
  int UsbDiscoveryDelayMs = -1;
  std::function<void(bool ASent, const TBytes& AFrame)> UsbTrace;
};

// The transports the session was made with, for front ends that look at their queues.
struct TSessionLinks {
  TSL47xxDataPhysFTDI* Usb = nullptr;
  TSL47xxDataPhysBLE* Ble = nullptr;
};

// The session with the settings as its policy, the cloud forwarder and the recorder of report wearers.
std::unique_ptr<TSL47xxDeviceData> MakeSession(const TSessionWiring& AWiring, TSessionLinks* ALinks = nullptr);

// The process-wide stores in the program's start order: the settings, then the local store.
void OpenStores();
