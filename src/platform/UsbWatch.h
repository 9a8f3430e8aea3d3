#pragma once
// Serial ports coming and going (a USB adapter plugged in or pulled out) as
// the system reports them: a udev monitor on the tty subsystem, read on the
// main thread when its socket turns readable. Where there is no udev, or its
// monitor cannot be made (another system, a container without the netlink
// socket), nothing is reported and the callers go on searching on their own.
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform {

struct TtyChange {
  enum class Kind { Added, Removed };
  Kind kind = Kind::Added;
  std::string devnode;  // "/dev/ttyUSB0"; a simulated line's own name
};

class UsbWatch {
 public:
  using Listener = std::function<void(const TtyChange&)>;

  // The process's watch. Subscribe, Live and the listeners belong to the main thread.
  static UsbWatch& Instance();

  // The listener hears every change until the returned token goes. The first
  // listener starts the system's monitor.
  [[nodiscard]] std::shared_ptr<void> Subscribe(Listener AListener);
  // True while the system's monitor runs: changes arrive as they happen.
  bool Live() const;
  // Why there is no monitor (empty while it runs or before the first listener).
  const std::string& Unavailable() const;
  // A change of a simulated line, reported like the system's; from any thread.
  void Raise(TtyChange AChange);

  UsbWatch(const UsbWatch&) = delete;
  UsbWatch& operator=(const UsbWatch&) = delete;

 private:
  UsbWatch();
  ~UsbWatch();
  void StartMonitor();
  void Notify(const TtyChange& AChange);

  struct Monitor;
  std::unique_ptr<Monitor> FMonitor;
  std::string FUnavailable;
  // Shared with the tokens, which may outlive a listener's owner but not the process.
  struct Listeners {
    int next = 0;
    std::map<int, Listener> byId;
  };
  std::shared_ptr<Listeners> FListeners;
};

}  // namespace platform
