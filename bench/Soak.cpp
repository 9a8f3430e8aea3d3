// A measured run of the session against the virtual sensor, over USB (a
// pseudo-terminal) or Bluetooth (the simulated air): every 10 s it prints the
// link's queue length and the resident memory; at the end the latency from the
// sensor sending a pressure sample (writing the answer to the line, or handing
// the notification to the stack) to OnReceivedPressure: median, 99th percentile, worst.
//   soak [usb|ble] [minutes]   (default usb, 10)
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>

#include "platform/MainThread.h"
#include "SimBle.h"
#include "MemoryComPort.h"
#include "VirtualSensor.h"
#include "links/SL47xx.Data.Phys.BLE.h"
#include "links/SL47xx.Data.Phys.FTDI.h"
#include "model/SL47xx.Data.h"
#include "storage/uConfiguration.h"

namespace {

// Takes the second field of /proc/self/statm, the resident pages, times the page size in KiB. With
// 4096-byte pages that is 4 KiB a page. If the file cannot be read, resident stays 0.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  platform::InitMainThread();
  // Any first argument but "ble" means USB. The minutes go through atof, so 0.5 runs thirty
  // seconds.
  const bool ble = argc > 1 && std::string(argv[1]) == "ble";
  const double minutes = argc > 2 ? std::atof(argv[2]) : 10.0;
  const std::string scratch = "/tmp/sealora-soak-" + std::to_string(getpid());
  std::filesystem::create_directories(scratch);
  UseConfigurationFile(scratch + "/Settings.cfg");

  sim::SensorConfig config;
  config.pressureSequence = true;
  config.recordLimit = 1000;  // the sensor's own record of frames must not show up as growth
  sim::VirtualSensor sensor(config);
  const auto world = sim::SimBleWorld::Create();
  world->SetScanTime(std::chrono::milliseconds(200));
  std::string key;
  // The key is the peripheral's address over Bluetooth, or what sensor.Start returns over USB.
  // Both the port list and Connect use it.
  if (ble) {
    sensor.AttachBle(world);
    key = sensor.BlePeripheral()->Address();
  } else {
    key = sensor.Start();
  }

  // The factories fill these when the session makes its transport. The queue lambda dereferences
  // one of them, so it may only run after the connection.
  TSL47xxDataPhysFTDI* usb = nullptr;
  TSL47xxDataPhysBLE* bt = nullptr;
  TTransportFactories factories;
  factories[CONN_FTDI] = [&](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
    // The POSIX port layer on the sensor's pseudo-terminal, and none of this machine's ports.
    auto ports = std::make_unique<sim::TMemoryComPorts>(std::vector<std::shared_ptr<sim::MemoryWire>>{}, scratch,
                                                        std::vector{key});
    auto t = std::make_shared<TSL47xxDataPhysFTDI>(owner, name, std::move(ports));
    t->SetDiscoveryDelay(0);
    usb = t.get();
    return t;
  };
  factories[CONN_BLE] = [&](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
    auto t = std::make_shared<TSL47xxDataPhysBLE>(owner, name, world->MakeStack());
    bt = t.get();
    return t;
  };
  TSL47xxDeviceData session(factories);
  const std::string link = ble ? CONN_BLE : CONN_FTDI;
  const auto queue = [&] { return ble ? bt->Link().PendingTasks() : usb->PendingFrames(); };

  // Maps a pressure value to the time the sensor wrote it. The map is filled from the sensor's
  // stamps only when an arriving value is not yet known. After a match, every entry up to and
  // including it is erased, so stamps of samples never received are dropped and the map stays
  // small.
  std::map<int32_t, sim::Clock::time_point> written;
  std::vector<double> latencyMs;
  // At 25 a second, ten minutes reserve 15,000 entries.
  latencyMs.reserve(static_cast<size_t>(minutes * 60 * 25));  // the record itself must not read as growth
  size_t samples = 0;
  session.OnReceivedPressure = [&](TSL47xxDeviceData*, const std::string&, TDateTime, int32_t value) {
    const auto now = sim::Clock::now();
    ++samples;
    if (written.find(value) == written.end())
      for (const auto& s : sensor.TakePressureStamps()) written[s.value] = s.written;
    if (const auto it = written.find(value); it != written.end()) {
      latencyMs.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      written.erase(written.begin(), std::next(it));
    }
  };
  bool discovered = false, connected = false;
  session.OnDevicesDiscovered = [&](TSL47xxDeviceData*, const std::string&, const TDevicesDict&) { discovered = true; };
  session.OnConnected = [&](TSL47xxDeviceData*, const std::string&, bool&) { connected = true; };
  // Discovery is awaited without a limit; the connection gets 20 s, and the program exits with 1
  // without it.
  session.DiscoverDevices(link);
  while (!discovered) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  session.Connect(link, key);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!connected && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  if (!connected) {
    std::fprintf(stderr, "no connection\n");
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  std::printf("%8s %8s %10s %12s\n", "seconds", "queue", "rss_kib", "samples");
  int maxQueue = 0;
  // Command latency: a wearer's name sent now and then, timed until the sensor has it.
  std::vector<double> commandMs;
  std::optional<std::chrono::steady_clock::time_point> commandSent;
  size_t namesBefore = 0;
  int commands = 0;
  QTimer queueProbe;
  // Every millisecond this samples the queue for its maximum. It counts a command as arrived once
  // the sensor's count of received names passes the count taken when it was sent, so a command
  // time is only as fine as this timer.
  queueProbe.callOnTimeout([&] {
    maxQueue = std::max(maxQueue, queue());
    if (commandSent && sensor.ReceivedCount(cmdUserName) > namesBefore) {
      commandMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *commandSent).count());
      commandSent.reset();
    }
  });
  queueProbe.start(1);
  QTimer command;
  command.callOnTimeout([&] {
    // Only one name is in flight at a time; a tick while one waits sends nothing. Names cycle
    // through Soak1..Soak99 and Soak0.
    if (commandSent) return;
    namesBefore = sensor.ReceivedCount(cmdUserName);
    commandSent = std::chrono::steady_clock::now();
    session.SetUserName("Soak" + std::to_string(++commands % 100));
  });
  command.start(2000);
  QTimer report;
  report.callOnTimeout([&] {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%8.0f %8d %10ld %12zu\n", s, queue(), ResidentKiB(), samples);
    std::fflush(stdout);
  });
  report.start(10000);
  // The run ends after minutes × 60,000 ms, e.g. 600,000 ms for the default ten minutes.
  QTimer::singleShot(static_cast<int>(minutes * 60000), &app, &QCoreApplication::quit);
  app.exec();

  std::sort(latencyMs.begin(), latencyMs.end());
  // Takes the element at p·(n−1), rounded down: for 1000 latencies, p = 0.99 picks index 989, and
  // 0.5 picks 499.
  const auto pct = [&](double p) {
    return latencyMs.empty() ? 0.0 : latencyMs[static_cast<size_t>(p * static_cast<double>(latencyMs.size() - 1))];
  };
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: samples %zu in %.0f s (%.1f/s), largest queue seen %d\n", ble ? "ble" : "usb", samples, secs,
              static_cast<double>(samples) / secs, maxQueue);
  std::printf("latency ms: median %.1f, p99 %.1f, worst %.1f (%zu matched)\n", pct(0.5), pct(0.99),
              latencyMs.empty() ? 0.0 : latencyMs.back(), latencyMs.size());
  std::sort(commandMs.begin(), commandMs.end());
  // The median here is the element at size/2, the upper of the two middle ones for an even count.
  if (!commandMs.empty())
    std::printf("command to sensor ms: median %.1f, worst %.1f (%zu commands)\n",
                commandMs[commandMs.size() / 2], commandMs.back(), commandMs.size());
  session.Disconnect();
  std::filesystem::remove_all(scratch);
  return 0;
}
