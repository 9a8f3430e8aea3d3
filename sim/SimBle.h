#pragma once
// A simulated Bluetooth LE air in the same process: virtual peripherals with
// GATT services (SimPeripheral) and client stacks that reach them through our
// BLE stack layer (MakeStack), with latency and faults on request: a
// peripheral that stops answering, drops the connection, refuses writes or
// loses notifications, and an adapter that cannot be used.
// Threads: stacks are used on the main thread and report on it, in order.
// Peripherals may notify from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/BleStack.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

struct GattCharacteristic {
  std::string uuid;
  bool canRead = false;
  bool canWrite = false;         // with response
  bool canWriteNoResponse = false;
  bool canNotify = false;
  std::function<Bytes()> onRead;                  // the value a read gets
  std::function<bool(const Bytes&)> onWrite;      // false refuses the write
  std::function<void(bool subscribed)> onSubscribe;
};

struct GattService {
  std::string uuid;
  std::vector<GattCharacteristic> characteristics;
};

class SimBleWorld;
class SimBleStack;

class SimPeripheral {
 public:
  // Appears on the air, advertising, once made.
  SimPeripheral(std::shared_ptr<SimBleWorld> AWorld, std::string AAddress, std::string AName,
                std::vector<GattService> AServices);
  ~SimPeripheral();  // leaves the air; a connection to it drops
  SimPeripheral(const SimPeripheral&) = delete;
  SimPeripheral& operator=(const SimPeripheral&) = delete;

  const std::string& Address() const { return address_; }
  std::string Name() const;
  void SetName(const std::string& AName);
  void SetAdvertising(bool AOn);
  // A notification to the connected client when it subscribed to the characteristic; any thread.
  // False when nobody got it.
  bool Notify(const std::string& ACharacteristic, const Bytes& AValue);
  bool Connected() const;
  bool Subscribed(const std::string& ACharacteristic) const;

  // Faults.
  void SetUnresponsive(bool AOn);       // reads, writes, subscriptions and service lookups go unanswered
  void DropConnection();                // as if it went out of range
  void RefuseNextWrites(int ACount);
  void LoseNextNotifications(int ACount);

 private:
  friend class SimBleWorld;
  friend class SimBleStack;
  std::shared_ptr<SimBleWorld> world_;
  const std::string address_;
  std::string name_;                // under the world's lock
  std::vector<GattService> services_;
  bool advertising_ = true;         // under the world's lock
  bool unresponsive_ = false;       // under the world's lock
  int refuseWrites_ = 0;            // under the world's lock
  int loseNotifications_ = 0;       // under the world's lock
  SimBleStack* client_ = nullptr;   // under the world's lock
  std::vector<std::string> subscribed_;  // under the world's lock
};

class SimBleWorld : public std::enable_shared_from_this<SimBleWorld> {
 public:
  static std::shared_ptr<SimBleWorld> Create() { return std::shared_ptr<SimBleWorld>(new SimBleWorld()); }

  // A client stack on this air.
  platform::BleStackPtr MakeStack();

  // Every report of every stack takes this long to arrive (0 by default).
  void SetLatency(std::chrono::milliseconds ALatency);
  // A scan ends after this long at most (the stack's own time limit otherwise).
  void SetScanTime(std::chrono::milliseconds ATime);
  // Bluetooth that cannot be used, and why; empty: usable. PowerOn fails while set.
  void SetUnavailable(const std::string& AReason);
  // The MTU stacks report; writes without response longer than it less 3 are refused.
  void SetMtu(int AMtu);

 private:
  friend class SimPeripheral;
  friend class SimBleStack;
  SimBleWorld() = default;
  SimPeripheral* FindLocked(const std::string& AAddress) const;

  mutable std::mutex mutex_;  // the air's lock: peripherals, connections, subscriptions, settings
  std::vector<SimPeripheral*> peripherals_;
  std::chrono::milliseconds latency_{0};
  std::chrono::milliseconds scanTime_{2000};
  std::string unavailable_;
  int mtu_ = 247;
};

}  // namespace sim
