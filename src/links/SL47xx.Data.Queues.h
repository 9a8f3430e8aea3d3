#pragma once
// Two paced workers between the USB transport and its port: a send queue that
// hands one block per tick to a writer on its own thread, and a receive buffer
// that collects chunks from any thread and delivers them, joined, to the main
// thread once per tick. Both stop and join in their destructor; after that
// nothing reaches their handlers.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/MainThread.h"

using TBytesBlock = std::vector<uint8_t>;
using TOnGetNextTask = std::function<void(const TBytesBlock& AData)>;
using TOnNextReceived = std::function<void(const TBytesBlock& AData)>;

class TSendTask {
 public:
  // Throws "Empty task data buffer" for an empty block.
  explicit TSendTask(TBytesBlock AData);
  const TBytesBlock& Data() const { return FData; }

 private:
  TBytesBlock FData;
};

class TSendQueue {
 public:
  TSendQueue();
  ~TSendQueue();
  TSendQueue(const TSendQueue&) = delete;
  TSendQueue& operator=(const TSendQueue&) = delete;

  // Set the handler and settings, then Start. The handler runs on the queue's
  // thread; an exception from it ends the send loop, and nothing is sent after.
  void Start(TOnGetNextTask AOnGetNextTask);

  TSendTask* Add(const TBytesBlock& AData);
  TSendTask* AddFirst(const TBytesBlock& AData);
  // Removes the task that is this very object, if it is still queued.
  void Delete(const TSendTask* ATask);
  // Throws std::out_of_range for a position outside the queue.
  void Delete(int AIndex);
  void Clear();
  int Count() const;
  // Whether a task with exactly these bytes is queued.
  bool Contains(const TBytesBlock& AData) const;
  // The queued tasks whose bytes AWhich accepts; a task leaves the queue only once it has been handed over.
  int Count(const std::function<bool(const TBytesBlock&)>& AWhich) const;

  bool PauseSend() const;
  void SetPauseSend(bool Value);
  uint32_t Interval() const;
  void SetInterval(uint32_t Value);
  bool AutoDelete() const;
  void SetAutoDelete(bool Value);

 private:
  void Execute();

  mutable std::mutex CSList;
  // Shared so that the task being handed over stays alive, and its address
  // unique, until the worker is done with it.
  std::deque<std::shared_ptr<TSendTask>> FList;
  mutable std::mutex CSParam;
  bool FAutoDelete = false;
  uint32_t FInterval = 50;
  bool FPause = false;
  bool FStop = false;  // under CSParam
  std::condition_variable FWake;
  TOnGetNextTask FOnGetNextTask;
  std::thread FThread;
};

class TReceiveBuffer {
 public:
  TReceiveBuffer();
  ~TReceiveBuffer();
  TReceiveBuffer(const TReceiveBuffer&) = delete;
  TReceiveBuffer& operator=(const TReceiveBuffer&) = delete;

  // The handler runs on the main thread; the worker waits until it has returned.
  void Start(TOnNextReceived AOnNextReceived);
  // Stops deliveries at once (main thread); called by owners before they go.
  void Stop();

  // Any thread.
  void Add(const TBytesBlock& AData);
  // Everything added before this call is delivered at the next tick, however
  // few bytes it is, and then AAfter runs on the main thread, in order with
  // every delivery. Used to report a closed link after its last bytes.
  void AddEnd(std::function<void()> AAfter);
  void Clear();
  // Total bytes collected.
  int Count() const;
  // The collected bytes joined, when there are more than MinimumLength of
  // them; fewer stay collected for the next tick, so no byte is ever dropped.
  bool GetBytes(TBytesBlock& Buffer);

  bool PauseInform() const;
  void SetPauseInform(bool Value);
  uint32_t Interval() const;
  void SetInterval(uint32_t Value);
  int MinimumLength() const;
  void SetMinimumLength(int Value);

 private:
  void Execute();
  bool Take(TBytesBlock& Buffer, int Minimum);
  // The bytes to deliver next and what to run after them, up to the first end mark.
  bool TakeNext(TBytesBlock& Buffer, std::function<void()>& After);

  mutable std::mutex FListLock;
  std::vector<TBytesBlock> FList;
  // End marks: the number of chunks of FList before each, and what to run after them.
  std::deque<std::pair<size_t, std::function<void()>>> FEnds;
  mutable std::mutex CSParams;
  bool FPauseInform = false;
  uint32_t FInterval = 50;
  int FMinimunLength = 0;
  bool FStop = false;  // under CSParams
  std::condition_variable FWake;
  TOnNextReceived FOnNextReceived;
  platform::MainThreadGate FGate;
  std::thread FThread;
};
