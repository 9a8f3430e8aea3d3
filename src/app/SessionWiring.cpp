/*
 * Builds a device session from transport factories keyed by connector. USB and Bluetooth factories
 * are added only when the wiring asks for them, and the cloud one always is. The session services
 * are then attached. OpenStores creates the settings and then the local store through their
 * accessors.
 */
#include "app/SessionWiring.h"

#include "app/SessionServices.h"
#include "cloud/SL47xx.Data.Phys.Cloud.h"
#include "links/SL47xx.Data.Phys.BLE.h"
#include "links/SL47xx.Data.Phys.FTDI.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"

std::unique_ptr<TSL47xxDeviceData> MakeSession(const TSessionWiring& AWiring, TSessionLinks* ALinks) {
  TTransportFactories factories;
  if (AWiring.Usb) {
    // AWiring is copied into the factory, while ALinks is kept as a pointer and written each time
    // a transport is made, so it must stay valid as long as the session may make transports.
    factories[CONN_FTDI] = [AWiring, ALinks](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
      auto t = std::make_shared<TSL47xxDataPhysFTDI>(owner, name, AWiring.Ports ? AWiring.Ports() : nullptr);
      if (AWiring.UsbDiscoveryDelayMs >= 0) t->SetDiscoveryDelay(AWiring.UsbDiscoveryDelayMs);
      t->OnTrace = AWiring.UsbTrace;
      if (ALinks) ALinks->Usb = t.get();
      return t;
    };
  }
  if (AWiring.Ble) {
    factories[CONN_BLE] = [AWiring, ALinks](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
      auto t = std::make_shared<TSL47xxDataPhysBLE>(
          owner, name, AWiring.BleStack ? AWiring.BleStack() : platform::CreateSystemBleStack());
      if (ALinks) ALinks->Ble = t.get();
      return t;
    };
  }
  factories[CONN_CLOUD] = [](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
    return std::make_shared<TSL47xxDataPhysCloud>(owner, name);
  };
  auto session = std::make_unique<TSL47xxDeviceData>(std::move(factories));
  AttachSessionServices(*session);
  return session;
}

void OpenStores() {
  // Both are called only so they are created, the settings before the local store.
  Configuration();
  dmDb();
}
