#pragma once
// A serial line in memory between a virtual sensor's USB front and the
// application's serial port layer, so that both run in one process without a
// pseudo-terminal: the wire (MemoryWire), its port as the application sees it
// (TMemoryComPort) and a port list for TSessionWiring::Ports that offers the
// wires first, then the pseudo-terminals of virtual sensors it is given, then,
// when asked, the system's own ports (TMemoryComPorts).
// As on a real adapter, reads and the hang-up of an unplugged sensor reach the
// port on the main thread; Send may be called from a worker thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UsbFront.h"
#include "links/Norv.ComPort.h"
#include "platform/MainThread.h"

namespace sim {

class MemoryWire : public std::enable_shared_from_this<MemoryWire> {
 public:
  // A wire named "sim:usbN", numbered in the order they are made.
  static std::shared_ptr<MemoryWire> Create();
  const std::string& Name() const { return name_; }

  // The sensor's end, for UsbFront::Plug: the wire is plugged in until that line stops.
  std::unique_ptr<SensorLine> PlugIn();
  bool PluggedIn() const;

  // The application's end. Attach fails while unplugged or while another port holds the wire; what
  // the sensor wrote before it is dropped, as opening a port flushes it.
  struct Host {
    std::function<void(const Bytes&)> onRead;
    std::function<void()> onHangUp;
  };
  bool Attach(Host AHost);
  void Detach();
  void ToSensor(const Bytes& AData);

 private:
  class Line;
  explicit MemoryWire(std::string AName) : name_(std::move(AName)) {}

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t plug_ = 0;     // which plugging the current line belongs to
  bool plugged_ = false;
  std::optional<Host> host_;
  std::deque<uint8_t> toSensor_;
};

class TMemoryComPort : public TComPortDevice {
 public:
  explicit TMemoryComPort(std::shared_ptr<MemoryWire> AWire);
  ~TMemoryComPort() override;
  bool GetActive() const override { return FOpen.load(); }
  // Raises "Can't open port %s" while the sensor is unplugged.
  void Open() override;
  void Close() override;
  void Send(const std::vector<uint8_t>& Data) override;

 protected:
  void ApplySettings() override {}

 private:
  std::shared_ptr<MemoryWire> FWire;
  std::atomic<bool> FOpen{false};
  std::shared_ptr<platform::MainThreadGate> FGate;  // main thread only
};

class TMemoryComPorts : public TComPortDevices {
 public:
  // The wires, then the device paths, then the system's ports under ASystemTtys (the POSIX port
  // list's rule, SEALORA_SERIAL_PORTS included) when given.
  explicit TMemoryComPorts(std::vector<std::shared_ptr<MemoryWire>> AWires,
                           std::optional<std::filesystem::path> ASystemTtys = std::nullopt,
                           std::vector<std::string> APaths = {});
  void Refresh() override;
  int AddDevice(const std::string& AName) override;
  // Lists a wire only while its sensor is plugged in, as a real adapter comes and goes with its
  // cable (by default every wire is listed).
  void SetListPluggedOnly(bool AOn) { FPluggedOnly = AOn; }

 private:
  std::vector<std::shared_ptr<MemoryWire>> FWires;
  bool FPluggedOnly = false;
  std::optional<std::filesystem::path> FSystemTtys;
  std::vector<std::string> FPaths;
};

}  // namespace sim
