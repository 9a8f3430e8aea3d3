/*
 * Keeps one process-wide list of listeners for serial ports that appear and vanish, fed from two
 * sources. One is a udev monitor whose socket is read on the main thread; the other is Raise,
 * which posts simulated changes to the main thread. Subscribe starts the monitor whenever none
 * runs and returns a token whose deleter removes the listener. Notify then calls each listener on
 * the main thread for every change.
 */
#include "platform/UsbWatch.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <vector>

#include "platform/MainThread.h"

#ifdef SEALORA_HAVE_UDEV
#include <libudev.h>
#endif

namespace platform {

struct UsbWatch::Monitor {
#ifdef SEALORA_HAVE_UDEV
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  // Releases the udev monitor before the context it was made from.
  ~Monitor() {
    if (monitor) udev_monitor_unref(monitor);
    if (context) udev_unref(context);
  }
#endif
  // Goes with the application, whose event loop it belongs to.
  QPointer<QSocketNotifier> notifier;
};

UsbWatch::UsbWatch() : FListeners(std::make_shared<Listeners>()) {}
UsbWatch::~UsbWatch() = default;

UsbWatch& UsbWatch::Instance() {
  // Never destroyed: tokens and simulated lines may report after static destruction began.
  static UsbWatch* const watch = new UsbWatch;
  return *watch;
}

std::shared_ptr<void> UsbWatch::Subscribe(Listener AListener) {
  // Each subscription made while no monitor runs tries again, so an earlier failure is not final.
  if (!Live()) StartMonitor();
  const int id = FListeners->next++;
  FListeners->byId.emplace(id, std::move(AListener));
  std::weak_ptr<Listeners> listeners = FListeners;
  // A shared_ptr holding null still runs its deleter when its last copy goes. The weak_ptr lets
  // the deleter do nothing if the list is already gone.
  return std::shared_ptr<void>(nullptr, [listeners, id](void*) {
    if (const auto l = listeners.lock()) l->byId.erase(id);
  });
}

bool UsbWatch::Live() const { return FMonitor && FMonitor->notifier; }

const std::string& UsbWatch::Unavailable() const { return FUnavailable; }

void UsbWatch::Raise(TtyChange AChange) {
  PostToMain([this, change = std::move(AChange)] { Notify(change); });
}

void UsbWatch::Notify(const TtyChange& AChange) {
  // A listener may go, or another come, while the others hear it.
  std::vector<int> ids;
  // Ids are copied first, and each listener is copied before its call. A listener that drops its
  // own or another's token, or subscribes a new one, therefore does not disturb the walk; a
  // listener added meanwhile hears only later changes.
  for (const auto& [id, listener] : FListeners->byId) ids.push_back(id);
  for (const int id : ids) {
    const auto it = FListeners->byId.find(id);
    if (it == FListeners->byId.end()) continue;
    const Listener listener = it->second;
    listener(AChange);
  }
}

void UsbWatch::StartMonitor() {
  FMonitor.reset();
  if (!QCoreApplication::instance()) {
    FUnavailable = "no event loop";
    return;
  }
#ifdef SEALORA_HAVE_UDEV
  // On any early return below, the partly built Monitor is destroyed and FMonitor stays empty, so
  // Live reports false and FUnavailable says why.
  auto m = std::make_unique<Monitor>();
  m->context = udev_new();
  if (!m->context) {
    FUnavailable = "udev cannot be used";
    return;
  }
  // Events after udev has handled them: the device node exists and has its permissions.
  m->monitor = udev_monitor_new_from_netlink(m->context, "udev");
  if (!m->monitor || udev_monitor_filter_add_match_subsystem_devtype(m->monitor, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(m->monitor) < 0) {
    FUnavailable = "the udev monitor cannot be made";
    return;
  }
  const int fd = udev_monitor_get_fd(m->monitor);
  if (fd < 0) {
    FUnavailable = "the udev monitor cannot be made";
    return;
  }
  m->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
  udev_monitor* monitor = m->monitor;
  QObject::connect(m->notifier, &QSocketNotifier::activated, m->notifier, [this, monitor] {
    // One device per call; the notifier fires again while more wait.
    udev_device* device = udev_monitor_receive_device(monitor);
    if (!device) return;
    const char* action = udev_device_get_action(device);
    const char* node = udev_device_get_devnode(device);
    const char* name = udev_device_get_sysname(device);
    TtyChange change;
    const std::string act = action ? action : "";
    // Without a device node the path is built from the sysname, e.g. ttyUSB0 gives /dev/ttyUSB0.
    // The strings are copied before unref because they belong to the device.
    change.devnode = node ? node : (name ? std::string("/dev/") + name : std::string());
    udev_device_unref(device);
    // Only add and remove count; other actions such as change are dropped.
    if ((act != "add" && act != "remove") || change.devnode.empty()) return;
    change.kind = act == "add" ? TtyChange::Kind::Added : TtyChange::Kind::Removed;
    Notify(change);
  });
  FMonitor = std::move(m);
  FUnavailable.clear();
#else
  FUnavailable = "built without udev";
#endif
}

}  // namespace platform
