#pragma once
// A small Bluetooth Low Energy link over our BLE stack layer: scans for
// devices whose names contain one of a set of texts, connects one device,
// finds its services, reads and writes characteristics one at a time through
// a task list, subscribes to notifications and reports everything through
// events. It knows nothing of the sensor protocol.
// Threads: everything runs on the main thread. The stack's objects live there,
// so the task list is driven by a main-thread timer rather than a thread of its
// own; the order, the 100 ms pacing and the time-out of 10 passes are those of
// a task thread all the same.
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/SL47xx.Data.Types.h"
#include "platform/BleStack.h"

enum TBlueState { bsUndefined, bsNoBluetooth, bsDisconnected, bsDiscovering, bsConnecting, bsConnected };
enum TIOType { ioRead, ioSend };

class TBlueIOTask {
 public:
  static std::unique_ptr<TBlueIOTask> CreateRead(std::string AServiceUUID, std::string ACharacteristicUUID);
  static std::unique_ptr<TBlueIOTask> CreateSend(std::string AServiceUUID, std::string ACharacteristicUUID,
                                                 TBytes AData);
  const std::string& ServiceUUID() const { return FServiceUUID; }
  const std::string& CharacteristicUUID() const { return FCharacteristicUUID; }
  TIOType IOType() const { return FIOType; }
  const TBytes& Data() const { return FData; }
  bool Processing = false;

 private:
  TBlueIOTask(std::string AService, std::string ACharacteristic, TIOType AType, TBytes AData)
      : FCharacteristicUUID(std::move(ACharacteristic)),
        FServiceUUID(std::move(AService)),
        FIOType(AType),
        FData(std::move(AData)) {}
  std::string FCharacteristicUUID;
  std::string FServiceUUID;
  TIOType FIOType;
  TBytes FData;
};

// The task list: one GATT operation at a time, a new one at most every
// 100 ms, and one that nobody confirms dropped after 10 further passes.
class TBlueIOThread {
 public:
  TBlueIOThread();
  ~TBlueIOThread();
  TBlueIOThread(const TBlueIOThread&) = delete;
  TBlueIOThread& operator=(const TBlueIOThread&) = delete;

  void Start();
  void Add(std::unique_ptr<TBlueIOTask> ATask);
  // At the head, or second when the head is being processed.
  void AddFirst(std::unique_ptr<TBlueIOTask> ATask);
  void Clear();
  int Count() const { return static_cast<int>(FList.size()); }
  bool IsEmpty() const { return FList.empty(); }
  // Completes the head task when it is being processed and matches; true when
  // nothing was in progress or the head matched. A failed operation confirms too.
  bool Confirm(const std::string& AServiceUUID, const std::string& ACharacteristicUUID, TIOType AIOType,
               bool AConfirmOk);
  bool TryConfirm(const std::string& AServiceUUID, const std::string& ACharacteristicUUID, TIOType AIOType,
                  bool AConfirmOk) {
    return Confirm(AServiceUUID, ACharacteristicUUID, AIOType, AConfirmOk);
  }
  // One pass of the loop, as the timer runs it every 100 ms.
  void Pass();

  std::function<void(const std::string& AServiceUUID, const std::string& ACharacteristicUUID)> OnExecuteRead;
  std::function<void(const std::string& AServiceUUID, const std::string& ACharacteristicUUID,
                     const TBytes& ASendData)>
      OnExecuteWrite;
  std::function<void(const std::string& AServiceUUID, const std::string& ACharacteristicUUID, TIOType AIOType)>
      OnTaskCancelled;

 private:
  std::deque<std::unique_ptr<TBlueIOTask>> FList;
  bool FEndCurrentTask = false;
  int FPasses = 0;
  QTimer FTimer;
};

class TBlueLE {
 public:
  // Takes the stack; AStack may not be null.
  explicit TBlueLE(platform::BleStackPtr AStack);
  ~TBlueLE();
  TBlueLE(const TBlueLE&) = delete;
  TBlueLE& operator=(const TBlueLE&) = delete;

  platform::BleStack& BLE() const { return *FBle; }
  TBlueState State() const { return FState; }
  const platform::BleDevice& Device() const { return FDevice; }
  bool HasDevice() const { return FHasDevice; }

  // Scans for 3 s for devices whose upper-case name contains one of ADeviceNames
  // (any device when it is empty). Throws "Can't turn on bluetooth communication."
  // (translated) when Bluetooth stays off. Only while disconnected.
  void DiscoverDevices(const std::vector<std::string>& ADeviceNames);
  void Connect(const platform::BleDevice& ADevice);
  // The device of that address among those the scans found; nothing when none.
  void Connect(const std::string& SerialNumber);
  void Disconnect();

  bool HasCharacteristic(const std::string& AServiceUUID, const std::string& ACharacteristicUUID) const;
  // Queued in any state.
  void Read(const std::string& AServiceUUID, const std::string& ACharacteristicUUID);
  // Queued only while connected; WriteNow goes ahead of what waits.
  void Write(const std::string& AServiceUUID, const std::string& ACharacteristicUUID, const TBytes& AData);
  void WriteNow(const std::string& AServiceUUID, const std::string& ACharacteristicUUID, const TBytes& AData);
  void Subscribe(const std::string& AServiceUUID, const std::string& ACharacteristicUUID);
  void Unsubscribe(const std::string& AServiceUUID, const std::string& ACharacteristicUUID);
  bool IsSubscribed(const std::string& ACharacteristicUUID) const;
  int PendingTasks() const { return FBlueIOThread.Count(); }
  // The task list, for tests that step it pass by pass.
  TBlueIOThread& Tasks() { return FBlueIOThread; }

  std::function<void(const platform::BleDevice& ADevice, int Rssi)> OnDeviceDiscovered;
  std::function<void(const platform::BleDevice& ADevice)> OnConnected;
  std::function<void()> OnDisconnected;
  std::function<void(const std::vector<platform::BleDevice>& ADeviceList)> OnDeviceDiscoveringEnd;
  std::function<void(const std::string& ACharacteristicUUID, TDateTime ADateTime, const TBytes& AData)> OnDataReaded;
  std::function<void(const std::string& ACharacteristicUUID, TDateTime ADateTime, const TBytes& AData)>
      OnSubscribbedDataReaded;

 private:
  bool Matches(const std::string& AName) const;
  void StackDeviceFound(const platform::BleDevice& ADevice);
  void StackScanEnded();
  void StackConnected();
  void StackServicesFound(const std::vector<std::string>& AServices);
  void StackValue(const std::string& AService, const std::string& ACharacteristic, const TBytes& AValue, bool AOk);
  void StackWritten(const std::string& AService, const std::string& ACharacteristic, bool AOk);
  void StackDisconnected();
  // Ends a connection that never became usable.
  void GiveUp();
  void StartRead(const std::string& AService, const std::string& ACharacteristic);
  void StartWrite(const std::string& AService, const std::string& ACharacteristic, const TBytes& AData);
  void Queue(std::unique_ptr<TBlueIOTask> ATask, bool AFirst);

  platform::BleStackPtr FBle;
  TBlueIOThread FBlueIOThread;
  std::vector<std::string> FFilter;  // upper case
  std::vector<std::pair<std::string, std::string>> FSubscriptions;  // service, characteristic
  TBlueState FState = bsUndefined;
  platform::BleDevice FDevice;
  bool FHasDevice = false;
  int FServiceAttempts = 0;
  std::unique_ptr<QTimer> FTimerDiscoverDevicesEnd;
  // A device that never shows its services is given up, as one gone out of range.
  QTimer FTimerConnect;
  // False once destruction begins: a handler of our events may destroy us.
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
