// The time of a firmware install over the simulated air: a 200 KB image to the virtual
// bootloader, without added latency (the client's own cost, less the bootloader's settling pause)
// and with every report of the stack delayed as a Bluetooth connection interval would.
//   dfu_install [latency_ms...]   (default: 0 and 15)
#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "SimBle.h"
#include "SimDfu.h"
#include "firmware/SL47xx.DFU.Secure.h"
#include "platform/MainThread.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  platform::InitMainThread();
  std::vector<int> latencies;
  for (int i = 1; i < argc; ++i) latencies.push_back(std::atoi(argv[i]));
  if (latencies.empty()) latencies = {0, 15};
  const size_t size = 200 * 1024;
  const sim::Bytes image = sim::MakeImage(size);
  const auto path = std::filesystem::temp_directory_path() / ("sealora-dfu-bench-" + std::to_string(getpid()) + ".zip");
  {
    const sim::Bytes zip = sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "9.9"), image);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()),
                                                static_cast<std::streamsize>(zip.size()));
  }
  for (const int latency : latencies) {
    const auto world = sim::SimBleWorld::Create();
    world->SetScanTime(std::chrono::milliseconds(100));
    world->SetLatency(std::chrono::milliseconds(latency));
    sim::DfuBootloader bootloader(world, "C4:7F:51:12:34:57");
    TSecureDFU dfu(world->MakeStack());
    auto start = std::chrono::steady_clock::now(), connected = start, end = start;
    std::clock_t cpuConnected = 0, cpuEnd = 0;  // the processor time spent, load on the machine aside
    QEventLoop loop;
    bool done = false;
    dfu.OnStateChanged = [&](TSecureDFU*, TDFUState state, const std::string&) {
      if (state != dfuConnected) return;
      connected = std::chrono::steady_clock::now();
      cpuConnected = std::clock();
    };
    dfu.OnFinished = [&](TSecureDFU*, bool ok, std::exception_ptr) {
      end = std::chrono::steady_clock::now();
      cpuEnd = std::clock();
      done = ok;
      loop.quit();
    };
    start = std::chrono::steady_clock::now();
    if (dfu.LoadZipFile(path.string()) && dfu.Start("C4:7F:51:12:34:57", false)) loop.exec();
    const double transfer = std::chrono::duration<double>(end - connected).count();
    // The bootloader's settling pause before the first object is a wait, not the client's work.
    const double own = transfer - dfu.Limits.SettleMs / 1000.0;
    std::printf(
        "latency %3d ms: %s, connect %.2f s, transfer of %zu bytes %.2f s (%.1f KB/s), of which the client's own "
        "cost %.3f s (less the %.2f s settling pause; processor time %.3f s), image %s\n",
        latency, done ? "installed" : "FAILED", std::chrono::duration<double>(connected - start).count(), size,
        transfer, size / 1024.0 / transfer, own, dfu.Limits.SettleMs / 1000.0,
        static_cast<double>(cpuEnd - cpuConnected) / CLOCKS_PER_SEC,
        bootloader.Image() == image ? "byte for byte" : "DIFFERENT");
  }
  std::filesystem::remove(path);
  return 0;
}
