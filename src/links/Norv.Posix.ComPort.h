#pragma once
// Serial ports on POSIX systems. Ports are listed from sysfs (the ttys whose
// driver is ftdi_sio, or every tty backed by a device) plus every path named
// in SEALORA_SERIAL_PORTS, separated by ':'. Each open port has a read thread
// that waits with poll and hands every readiness to the main thread.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "links/Norv.ComPort.h"
#include "platform/MainThread.h"

constexpr int DefaultBaudrate = 115200;

// The first line of a sysfs or procfs file, without its line end; empty when it cannot be read.
std::string SysfsText(const std::filesystem::path& AFile);

// The device paths of the serial ports under a sysfs tty folder, sorted, then
// the extra paths (':'-separated) not already listed.
std::vector<std::string> ListSerialPorts(const std::filesystem::path& ASysClassTty, bool AFtdiOnly,
                                         std::string_view AExtraPorts);

// The same list with the USB adapter of each port found in sysfs: the
// product and serial number of the USB device above the tty (none for the
// extra paths or a port on no USB device).
struct TSerialPortInfo {
  std::string Path;
  TComPortDevice::TAdapter Adapter;
};
std::vector<TSerialPortInfo> ListSerialPortInfo(const std::filesystem::path& ASysClassTty, bool AFtdiOnly,
                                                std::string_view AExtraPorts);

class TPosixComPortDevice : public TComPortDevice {
 public:
  explicit TPosixComPortDevice(std::string AName) : TComPortDevice(std::move(AName)) {}
  ~TPosixComPortDevice() override;

  bool GetActive() const override { return FOpen.load(); }
  // Opens 115200 8N1 raw, no flow control, with DTR and RTS cleared.
  void Open() override;
  // Never waits for a write stuck on the line: the writer is woken and gives up.
  void Close() override;
  // A block that cannot go out within the write time-out is dropped with the
  // rest of the call, as a stuck line's write times out.
  void Send(const std::vector<uint8_t>& Data) override;
  // 100 ms, the line's write time-out; tests lengthen it.
  void SetWriteTimeout(int AMsecs) { FWriteTimeoutMs = AMsecs; }

 protected:
  void ApplySettings() override;

 private:
  void ReadLoop(int Fd, int WakeFd, std::shared_ptr<platform::MainThreadGate> Gate);
  void ReadAvailable(short Revents);
  enum class WriteResult { Written, TimedOut, Closing, Gone };
  WriteResult WriteBlock(const uint8_t* Data, size_t Size);

  std::atomic<bool> FOpen{false};
  std::mutex FIoMutex;  // a write on a worker and a close on the main thread never overlap
  int FHandle = -1;     // written by the main thread under FIoMutex
  int FWake[2] = {-1, -1};  // readable once Close begins; written under FIoMutex
  std::atomic<int> FWriteTimeoutMs{100};
  std::thread FReadThread;
  std::shared_ptr<platform::MainThreadGate> FGate;  // replaced by Open, under FIoMutex
  std::vector<uint8_t> FRxBuffer;
};

class TPosixComPortDevices : public TComPortDevices {
 public:
  // Where the tty list is read from; tests point it at a folder of their own.
  explicit TPosixComPortDevices(std::filesystem::path ASysClassTty = "/sys/class/tty")
      : FSysClassTty(std::move(ASysClassTty)) {}
  void Refresh() override;
  int AddDevice(const std::string& AName) override;

 private:
  std::filesystem::path FSysClassTty;
};
