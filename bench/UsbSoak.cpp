// A measured run of the session on the USB transport against the virtual
// sensor: every 10 s it prints the send queue's length and the resident
// memory; at the end the latency from the sensor writing a pressure answer to
// OnReceivedPressure (median, 99th percentile, worst).
//   usb_soak [minutes]   (default 10)
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>

#include "platform/MainThread.h"
#include "VirtualSensor.h"
#include "links/Norv.Posix.ComPort.h"
#include "links/SL47xx.Data.Phys.FTDI.h"
#include "model/SL47xx.Data.h"
#include "storage/uConfiguration.h"

namespace {

// Reads /proc/self/statm, whose second field is the resident size in pages, and scales it to KiB:
// with 4096-byte pages each page counts 4 KiB. If the file cannot be read, both fields stay 0 and
// 0 is returned.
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
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  // The process id makes the directory unique to this run, so runs side by side never share a
  // configuration file; it is removed again at the end.
  const std::string scratch = "/tmp/sealora-soak-" + std::to_string(getpid());
  std::filesystem::create_directories(scratch);
  UseConfigurationFile(scratch + "/Settings.cfg");

  sim::SensorConfig config;
  config.pressureSequence = true;
  config.recordLimit = 1000;  // the sensor's own record of frames must not show up as growth
  sim::VirtualSensor sensor(config);
  const std::string port = sensor.Start();
  setenv("SEALORA_SERIAL_PORTS", port.c_str(), 1);

  TSL47xxDataPhysFTDI* usb = nullptr;
  TTransportFactories factories;
  // The factory keeps a raw pointer to the transport it builds so the probes below can read
  // PendingFrames; that pointer stays valid only while the returned shared pointer is held.
  factories[CONN_FTDI] = [&](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
    auto t = std::make_shared<TSL47xxDataPhysFTDI>(owner, name, std::make_unique<TPosixComPortDevices>(scratch));
    t->SetDiscoveryDelay(0);
    usb = t.get();
    return t;
  };
  TSL47xxDeviceData session(factories);

  // Maps each pressure value the sensor wrote to the moment it was written, filled lazily from the
  // sensor's stamps.
  std::map<int32_t, sim::Clock::time_point> written;
  std::vector<double> latencyMs;
  // The reservation assumes about 25 answers a second: 10 minutes gives 15000 entries.
  latencyMs.reserve(static_cast<size_t>(minutes * 60 * 25));  // the record itself must not read as growth
  size_t samples = 0;
  session.OnReceivedPressure = [&](TSL47xxDeviceData*, const std::string&, TDateTime, int32_t value) {
    const auto now = sim::Clock::now();
    ++samples;
    // Stamps are drained from the sensor only when the received value is not yet known, so one
    // drain usually serves many answers.
    if (written.find(value) == written.end())
      for (const auto& s : sensor.TakePressureStamps()) written[s.value] = s.written;
    if (const auto it = written.find(value); it != written.end()) {
      latencyMs.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      // Erases the matched stamp and every stamp with a smaller value, which includes stamps of
      // answers that never arrived, so the map cannot grow without bound.
      written.erase(written.begin(), std::next(it));
    }
  };
  bool discovered = false;
  session.OnDevicesDiscovered = [&](TSL47xxDeviceData*, const std::string&, const TDevicesDict&) { discovered = true; };
  session.DiscoverDevices(CONN_FTDI);
  while (!discovered) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  session.Connect(CONN_FTDI, port);
  if (!session.IsUSBConnected()) {
    std::fprintf(stderr, "no connection\n");
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  std::printf("%8s %8s %10s %12s\n", "seconds", "queue", "rss_kib", "samples");
  int maxQueue = 0;
  QTimer queueProbe;
  // Sampled every 20 ms to catch the largest queue between reports; usb must have been set by the
  // factory by now, otherwise it is null.
  queueProbe.callOnTimeout([&] { maxQueue = std::max(maxQueue, usb->PendingFrames()); });
  queueProbe.start(20);
  QTimer report;
  report.callOnTimeout([&] {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%8.0f %8d %10ld %12zu\n", s, usb->PendingFrames(), ResidentKiB(), samples);
    std::fflush(stdout);
  });
  report.start(10000);
  // Ends the event loop after the given time: 10 minutes is 600000 ms.
  QTimer::singleShot(static_cast<int>(minutes * 60000), &app, &QCoreApplication::quit);
  app.exec();

  std::sort(latencyMs.begin(), latencyMs.end());
  // Takes the element at p times (n minus 1), truncated: with 101 samples, 0.99 picks index 99 and
  // 0.5 picks index 50. With no samples it returns 0.
  const auto pct = [&](double p) {
    return latencyMs.empty() ? 0.0 : latencyMs[static_cast<size_t>(p * static_cast<double>(latencyMs.size() - 1))];
  };
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("samples %zu in %.0f s (%.1f/s), largest queue seen %d frames\n", samples, secs,
              static_cast<double>(samples) / secs, maxQueue);
  std::printf("latency ms: median %.1f, p99 %.1f, worst %.1f (%zu matched)\n", pct(0.5), pct(0.99),
              latencyMs.empty() ? 0.0 : latencyMs.back(), latencyMs.size());
  session.Disconnect();
  std::filesystem::remove_all(scratch);
  return 0;
}
