#include "links/Norv.Posix.ComPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

constexpr size_t kBlock = 4096;

speed_t SpeedOf(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B115200;
  }
}

bool DeviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE || err == EBADF; }

}  // namespace

namespace {

// The USB device above a tty's device folder: the first folder upwards with an idVendor.
TComPortDevice::TAdapter UsbAdapterOf(const std::filesystem::path& ADevice) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path at = fs::canonical(ADevice, ec);
  if (ec) return {};
  // tty device, usb-serial port, interface, USB device: a few levels at most.
  for (int up = 0; up < 4 && at.has_relative_path(); ++up, at = at.parent_path()) {
    if (!fs::exists(at / "idVendor", ec)) continue;
    return {SysfsText(at / "product"), SysfsText(at / "serial")};
  }
  return {};
}

}  // namespace

std::string SysfsText(const std::filesystem::path& AFile) {
  std::ifstream in(AFile);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::vector<TSerialPortInfo> ListSerialPortInfo(const std::filesystem::path& ASysClassTty, bool AFtdiOnly,
                                                std::string_view AExtraPorts) {
  namespace fs = std::filesystem;
  std::vector<TSerialPortInfo> ports;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ASysClassTty, ec)) {
    const fs::path device = entry.path() / "device";
    if (!fs::exists(device, ec)) continue;  // virtual consoles and pseudo-terminals have none
    if (AFtdiOnly) {
      const fs::path driver = fs::read_symlink(device / "driver", ec);
      if (ec || driver.filename() != "ftdi_sio") continue;
    }
    ports.push_back({"/dev/" + entry.path().filename().string(), UsbAdapterOf(device)});
  }
  std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  const auto listed = [&ports](const std::string& path) {
    return std::any_of(ports.begin(), ports.end(), [&](const auto& p) { return p.Path == path; });
  };
  size_t pos = 0;
  while (pos <= AExtraPorts.size()) {
    size_t end = AExtraPorts.find(':', pos);
    if (end == std::string_view::npos) end = AExtraPorts.size();
    const std::string path(AExtraPorts.substr(pos, end - pos));
    if (!path.empty() && !listed(path)) ports.push_back({path, {}});
    pos = end + 1;
  }
  return ports;
}

std::vector<std::string> ListSerialPorts(const std::filesystem::path& ASysClassTty, bool AFtdiOnly,
                                         std::string_view AExtraPorts) {
  std::vector<std::string> paths;
  for (auto& port : ListSerialPortInfo(ASysClassTty, AFtdiOnly, AExtraPorts)) paths.push_back(std::move(port.Path));
  return paths;
}

std::unique_ptr<TComPortDevices> TComPortDevices::CreateNew() { return std::make_unique<TPosixComPortDevices>(); }

void TPosixComPortDevices::Refresh() {
  ClearItems();
  const char* extra = std::getenv("SEALORA_SERIAL_PORTS");
  for (auto& port : ListSerialPortInfo(FSysClassTty, ShowFTDIDevicesOnly(), extra ? extra : ""))
    GetItemByIndex(AddDevice(port.Path))->SetAdapter(std::move(port.Adapter));
}

int TPosixComPortDevices::AddDevice(const std::string& AName) {
  auto port = std::make_shared<TPosixComPortDevice>(AName);
  const int index = Append(port);
  port->SetBaudrate(DefaultBaudrate);
  return index;
}

TPosixComPortDevice::~TPosixComPortDevice() {
  OnDisconnected = nullptr;
  Close();
}

void TPosixComPortDevice::Open() {
  if (status() == psConnected) return;
  SetStatus(psConnecting);
  const int fd = ::open(Name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int openError = errno;
  int wake[2] = {-1, -1};
  const auto fail = [&](const std::string& AWhy) {
    {
      std::lock_guard lock(FIoMutex);
      FHandle = -1;
    }
    for (const int w : wake)
      if (w >= 0) ::close(w);
    if (fd >= 0) ::close(fd);
    SetStatus(psDisconnected);
    throw std::runtime_error("Can't open port " + Name() + ": " + AWhy);
  };
  // Why, in words a user can act on.
  const auto busy = "it is in use by another program";
  if (fd < 0) {
    if (openError == ENOENT || openError == ENODEV || openError == ENXIO)
      fail("it does not exist (was the adapter unplugged?)");
    if (openError == EACCES || openError == EPERM)
      fail("permission denied; install the program's udev rule (it gives the logged-in user the port) or add "
           "yourself to the dialout group (sudo usermod -aG dialout $USER, then log in again)");
    if (openError == EBUSY) fail(busy);
    fail(std::strerror(openError));
  }
  if (!isatty(fd)) fail("it is not a serial port");
  // Exclusive: other programs of ours are kept out by the lock, others by TIOCEXCL.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) fail(busy);
  ::ioctl(fd, TIOCEXCL);
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) fail(std::strerror(errno));
  {
    std::lock_guard lock(FIoMutex);
    FHandle = fd;
  }
  try {
    ApplySettings();
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // Linux raises DTR and RTS on open; some adapters wire them to the sensor's reset.
  // A pseudo-terminal has no modem lines and refuses this, which is fine.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIC, &lines);
  ::tcflush(fd, TCIOFLUSH);
  auto gate = std::make_shared<platform::MainThreadGate>();
  {
    std::lock_guard lock(FIoMutex);
    FGate = gate;
    FWake[0] = wake[0];
    FWake[1] = wake[1];
  }
  FOpen = true;
  SetStatus(psConnected);
  FReadThread = std::thread(&TPosixComPortDevice::ReadLoop, this, fd, wake[0], gate);
}

void TPosixComPortDevice::ApplySettings() {
  termios tio{};
  if (::tcgetattr(FHandle, &tio) != 0) throw std::runtime_error("tcgetattr");
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, SpeedOf(Baudrate()));
  ::cfsetospeed(&tio, SpeedOf(Baudrate()));
  tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(FHandle, TCSANOW, &tio) != 0) throw std::runtime_error("tcsetattr");
}

void TPosixComPortDevice::ReadLoop(int Fd, int WakeFd, std::shared_ptr<platform::MainThreadGate> Gate) {
  for (;;) {
    pollfd fds[2] = {{Fd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const short revents = fds[0].revents;
    if (!revents) continue;
    // The port is read on the main thread; this thread waits until it has been.
    if (!Gate->RunAndWait([this, revents] { ReadAvailable(revents); })) return;
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // The main thread has closed the port or is about to; nothing more to watch.
      pollfd wake{WakeFd, POLLIN, 0};
      ::poll(&wake, 1, -1);
      return;
    }
  }
}

void TPosixComPortDevice::ReadAvailable(short Revents) {
  if (!FOpen) return;
  FRxBuffer.resize(kBlock);
  const ssize_t n = ::read(FHandle, FRxBuffer.data(), FRxBuffer.size());
  if (n > 0) {
    FRxBuffer.resize(static_cast<size_t>(n));
    if (OnComPortRead) OnComPortRead(Name(), FRxBuffer);
    if (!(Revents & (POLLHUP | POLLERR | POLLNVAL))) return;
  } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && !(Revents & (POLLHUP | POLLERR | POLLNVAL))) {
    return;
  }
  // End of file, a hang-up or an I/O error: the adapter is gone.
  Close();
}

void TPosixComPortDevice::Close() {
  if (!FOpen.exchange(false)) return;
  // Read without the lock, which a stuck writer holds: only this thread ever changes them.
  const std::shared_ptr<platform::MainThreadGate> gate = FGate;
  const int wakeWrite = FWake[1];
  if (gate) gate->Close();
  // Wakes the read thread and a writer waiting for room on the line.
  if (wakeWrite >= 0) {
    const char b = 1;
    [[maybe_unused]] const ssize_t w = ::write(wakeWrite, &b, 1);
  }
  if (FReadThread.joinable()) FReadThread.join();
  {
    std::lock_guard lock(FIoMutex);  // a woken writer lets go at once
    if (FHandle >= 0) {
      ::tcflush(FHandle, TCIOFLUSH);  // a close that waited for a stuck line to drain would hang
      ::close(FHandle);
    }
    FHandle = -1;
    for (int& fd : FWake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  SetStatus(psDisconnected);
  if (OnDisconnected) OnDisconnected(Name());
}

void TPosixComPortDevice::Send(const std::vector<uint8_t>& Data) {
  if (Data.empty() || !FOpen) return;
  for (size_t at = 0; at < Data.size(); at += kBlock) {
    switch (WriteBlock(Data.data() + at, std::min(kBlock, Data.size() - at))) {
      case WriteResult::Written:
        continue;
      case WriteResult::TimedOut:
      case WriteResult::Closing:
        return;  // the rest of this write is dropped
      case WriteResult::Gone: {
        // The device is gone: the port is closed on the main thread, which raises the notification there.
        std::shared_ptr<platform::MainThreadGate> gate;
        {
          std::lock_guard lock(FIoMutex);
          gate = FGate;
        }
        if (gate) gate->Post([this] { Close(); });
        return;
      }
    }
  }
}

TPosixComPortDevice::WriteResult TPosixComPortDevice::WriteBlock(const uint8_t* Data, size_t Size) {
  std::lock_guard lock(FIoMutex);
  if (FHandle < 0 || !FOpen) return WriteResult::Closing;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FWriteTimeoutMs.load());
  size_t done = 0;
  while (done < Size) {
    const ssize_t n = ::write(FHandle, Data + done, Size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return DeviceGone(errno) ? WriteResult::Gone : WriteResult::TimedOut;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return WriteResult::TimedOut;
    pollfd fds[2] = {{FHandle, POLLOUT, 0}, {FWake[0], POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(left.count()));
    if (fds[1].revents) return WriteResult::Closing;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return WriteResult::Gone;
  }
  return WriteResult::Written;
}
