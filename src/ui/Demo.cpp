/*
 * Builds the simulated setup: a USB virtual sensor whose pseudo-terminal goes first in
 * SEALORA_SERIAL_PORTS, a Bluetooth virtual sensor attached to a simulated world, and a local
 * update server. The constructor must run before anything reads that variable. Attach then gives
 * the window the server address and, in automatic mode, starts repeated alarms.
 */
#include "ui/Demo.h"

#include <cstdlib>

#include "SimBle.h"
#include "UpdateServer.h"
#include "VirtualSensor.h"
#include "platform/HttpClient.h"
#include "ui/uMain.h"

TDemo::TDemo(bool AAutomatic) : FAutomatic(AAutomatic) {
  FWorld = sim::SimBleWorld::Create();
  FWorld->SetScanTime(std::chrono::milliseconds(1500));
  sim::SensorConfig usb;
  usb.model = "SL4710";
  usb.modelNumber = "SL4710-A";
  usb.userPart = "Bench";
  usb.serialNumber = "B7710042";
  usb.mac = {0xC4, 0x7F, 0x51, 0x10, 0x42, 0x0A};
  usb.storedReports = 12;
  usb.checkEverySeconds = AAutomatic ? 25 : 0;
  FUsb = std::make_unique<sim::VirtualSensor>(usb);
  const std::string pty = FUsb->Start();
  const char* extra = std::getenv("SEALORA_SERIAL_PORTS");
  // With a pseudo-terminal P and an existing list E, the variable becomes "P:E"; when E is unset
  // or empty it is just "P".
  const std::string ports = pty + (extra && *extra ? ":" + std::string(extra) : "");
  setenv("SEALORA_SERIAL_PORTS", ports.c_str(), 1);

  sim::SensorConfig ble;
  ble.model = "SL4720";
  ble.userPart = "Site3";
  ble.storedReports = 20;
  ble.checkEverySeconds = AAutomatic ? 30 : 0;
  FBle = std::make_unique<sim::VirtualSensor>(ble);
  FBle->AttachBle(FWorld);

  FUpdates = std::make_unique<sim::UpdateServer>();
  try {
    FUpdateAddress = FUpdates->Start();
    platform::SetExtraTrustedCa(FUpdates->CaFile());  // its throw-away authority, for this process only
    FUpdates->PutDemoOffer();
  } catch (const std::exception&) {
    FUpdateAddress.clear();  // no firmware offer in this run
  }
}

TDemo::~TDemo() = default;

platform::BleStackPtr TDemo::Stack() { return FWorld->MakeStack(); }

void TDemo::Attach(TfrmMain* AWindow, int AAlarmEverySeconds) {
  AWindow->UpdateServerAddress = FUpdateAddress;
  // Outside automatic mode, or with a zero or negative interval, no alarms run; 45 seconds makes a
  // 45000 ms timer.
  if (!FAutomatic || AAlarmEverySeconds <= 0) return;
  FAlarms.setInterval(AAlarmEverySeconds * 1000);
  QObject::connect(&FAlarms, &QTimer::timeout, &FAlarms, [this] { FBle->RaiseAlarm(0x22, 3.4, 2.5); });
  FAlarms.start();
}
