/*
 * Sets up the demo's simulated hardware: an update server answered inside the process, a USB
 * sensor on an in-memory serial port and a Bluetooth sensor in a simulated radio world. TDemo
 * builds both sensors in its constructor. Stack() and Ports() give the application a way into that
 * world and to the USB sensor's port. In automatic mode, StartAlarms makes the Bluetooth sensor
 * raise an alarm on a timer.
 */
#include "Demo.h"

#include <atomic>
#include <map>

#include "MemoryComPort.h"
#include "SimBle.h"
#include "SimDfu.h"
#include "VirtualSensor.h"
#include "platform/HttpClient.h"

namespace sim {

DemoUpdates::DemoUpdates() {
  // Each instance gets its own host name (updates0, updates1, and so on), so every live instance
  // serves under a different address.
  static std::atomic<int> made{0};
  address_ = "https://updates" + std::to_string(made++) + ".sim.invalid";
  std::map<std::string, std::string> files;  // by path
  // One 150 KiB image is packaged three times as version 1.5, once per model.
  const Bytes image = MakeImage(150 * 1024);
  for (const char* model : {"SL4710", "SL4711", "SL4720"}) {
    const Bytes package = MakeFirmwarePackage(MakeInitPacket(image, "1.5", model), image);
    files["/fw/" + std::string(model) + "-1.5.zip"] = std::string(package.begin(), package.end());
  }
  // The version file gives, for each brand, the version and a package URL on this same server; the
  // JQ_SL4711 section has no TXT lines.
  files["/static/slver.txt"] = "[JQ_SL4720]\nVersion=1.5\nUrl=" + address_ +
                               "/fw/SL4720-1.5.zip\nTXT1=Faster checks\nTXT2=Longer battery life\n[JQ_SL4710]\n"
                               "Version=1.5\nUrl=" + address_ + "/fw/SL4710-1.5.zip\nTXT1=Faster checks\n"
                               "[JQ_SL4711]\nVersion=1.5\nUrl=" + address_ + "/fw/SL4711-1.5.zip\n";
  // The handler owns what it serves, unchanging, so a request on another thread may outlive this.
  const auto served = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
  platform::ServeInProcess(address_, [address = address_, served](const platform::HttpRequest& request) {
    platform::HttpResponse answer;
    // The lookup is exact on the text after the base address, so a query string or any other path
    // misses and gets 404.
    const auto file = served->find(request.url.substr(address.size()));
    if (request.method != "GET" || file == served->end()) {
      answer.status = 404;
      return answer;
    }
    answer.status = 200;
    answer.body = file->second;
    return answer;
  });
}

DemoUpdates::~DemoUpdates() { platform::ServeInProcess(address_, nullptr); }

}  // namespace sim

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
  // The USB sensor runs in memory and is reached through Ports(); the Bluetooth sensor is attached
  // to FWorld, which Stack() exposes.
  FUsb->StartInMemory();

  sim::SensorConfig ble;
  ble.model = "SL4720";
  ble.userPart = "Site3";
  ble.storedReports = 20;
  ble.checkEverySeconds = AAutomatic ? 30 : 0;
  FBle = std::make_unique<sim::VirtualSensor>(ble);
  FBle->AttachBle(FWorld);
}

TDemo::~TDemo() = default;

platform::BleStackPtr TDemo::Stack() { return FWorld->MakeStack(); }

std::unique_ptr<TComPortDevices> TDemo::Ports() {
  return std::make_unique<sim::TMemoryComPorts>(std::vector{FUsb->Wire()}, "/sys/class/tty");
}

void TDemo::StartAlarms(int AAlarmEverySeconds) {
  // Does nothing in manual mode or with a period of zero or less; e.g. 20 seconds gives a 20000 ms
  // timer.
  if (!FAutomatic || AAlarmEverySeconds <= 0) return;
  FAlarms.setInterval(AAlarmEverySeconds * 1000);
  // FAlarms is the connection's context object, so Qt removes the connection when the timer is
  // destroyed along with the demo.
  QObject::connect(&FAlarms, &QTimer::timeout, &FAlarms, [this] { FBle->RaiseAlarm(0x22, 3.4, 2.5); });
  FAlarms.start();
}
