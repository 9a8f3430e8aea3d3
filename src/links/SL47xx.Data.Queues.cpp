/*
 * Runs two paced worker threads. The send worker wakes once per Interval, takes a reference to the
 * head task under the list lock, and hands a copy of its bytes to the handler with no lock held.
 * It removes that task afterwards only when AutoDelete is on. The receive worker takes the chunks
 * up to the first end mark, or else all bytes beyond MinimumLength, and runs the handler and the
 * end callback on the main thread through the gate, waiting for them. Settings and lists have
 * separate mutexes, never held together.
 */
#include "links/SL47xx.Data.Queues.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

// Throwing here, before Add or AddFirst takes the list lock, leaves the queue untouched, so every
// queued task holds at least one byte.
TSendTask::TSendTask(TBytesBlock AData) : FData(std::move(AData)) {
  if (FData.empty()) throw std::invalid_argument("Empty task data buffer");
}

// ---- send queue

TSendQueue::TSendQueue() = default;

TSendQueue::~TSendQueue() {
  {
    // FStop is set under CSParam, the lock the worker's wait predicate reads it under, so the
    // notify below cannot be missed. The join then makes sure the handler has returned before any
    // member is destroyed.
    std::lock_guard lock(CSParam);
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TSendQueue::Start(TOnGetNextTask AOnGetNextTask) {
  FOnGetNextTask = std::move(AOnGetNextTask);
  // The worker reads Interval, the pause flag and AutoDelete afresh on each tick, so changing them
  // after Start takes effect from the next tick.
  FThread = std::thread(&TSendQueue::Execute, this);
}

void TSendQueue::Execute() {
  for (;;) {
    {
      std::unique_lock lock(CSParam);
      // The interval is the only pacing; a stop request cuts the sleep short.
      if (FWake.wait_for(lock, std::chrono::milliseconds(FInterval), [this] { return FStop; })) return;
      if (FPause) continue;
    }
    std::shared_ptr<TSendTask> head;
    {
      std::lock_guard lock(CSList);
      if (FList.empty()) continue;
      head = FList.front();
    }
    // Called without a lock held. A task cleared meanwhile is still held
    // here, so no new task can take its address and be deleted in its place.
    try {
      if (FOnGetNextTask) FOnGetNextTask(TBytesBlock(head->Data()));
    } catch (...) {
      return;  // the send loop ends; the owner sees nothing more leave
    }
    // Deleting by address removes this very task even when AddFirst put another in front
    // meanwhile, and does nothing if it was removed already. Without AutoDelete the same head goes
    // out on every tick.
    if (AutoDelete()) Delete(head.get());
  }
}

TSendTask* TSendQueue::Add(const TBytesBlock& AData) {
  auto task = std::make_shared<TSendTask>(AData);
  std::lock_guard lock(CSList);
  FList.push_back(std::move(task));
  return FList.back().get();
}

TSendTask* TSendQueue::AddFirst(const TBytesBlock& AData) {
  auto task = std::make_shared<TSendTask>(AData);
  std::lock_guard lock(CSList);
  FList.push_front(std::move(task));
  return FList.front().get();
}

void TSendQueue::Delete(const TSendTask* ATask) {
  std::lock_guard lock(CSList);
  const auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& t) { return t.get() == ATask; });
  if (it != FList.end()) FList.erase(it);
}

void TSendQueue::Delete(int AIndex) {
  std::lock_guard lock(CSList);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FList.size()) throw std::out_of_range("Argument out of range");
  FList.erase(FList.begin() + AIndex);
}

void TSendQueue::Clear() {
  std::lock_guard lock(CSList);
  FList.clear();
}

int TSendQueue::Count() const {
  std::lock_guard lock(CSList);
  return static_cast<int>(FList.size());
}

bool TSendQueue::Contains(const TBytesBlock& AData) const {
  std::lock_guard lock(CSList);
  return std::any_of(FList.begin(), FList.end(), [&](const auto& t) { return t->Data() == AData; });
}

int TSendQueue::Count(const std::function<bool(const TBytesBlock&)>& AWhich) const {
  std::lock_guard lock(CSList);
  return static_cast<int>(std::count_if(FList.begin(), FList.end(), [&](const auto& t) { return AWhich(t->Data()); }));
}

bool TSendQueue::PauseSend() const {
  std::lock_guard lock(CSParam);
  return FPause;
}
void TSendQueue::SetPauseSend(bool Value) {
  std::lock_guard lock(CSParam);
  FPause = Value;
}
uint32_t TSendQueue::Interval() const {
  std::lock_guard lock(CSParam);
  return FInterval;
}
void TSendQueue::SetInterval(uint32_t Value) {
  std::lock_guard lock(CSParam);
  FInterval = Value;
}
bool TSendQueue::AutoDelete() const {
  std::lock_guard lock(CSParam);
  return FAutoDelete;
}
void TSendQueue::SetAutoDelete(bool Value) {
  std::lock_guard lock(CSParam);
  FAutoDelete = Value;
}

// ---- receive buffer

TReceiveBuffer::TReceiveBuffer() = default;

// Stop joins the worker, so it is gone before the handler or the lists are destroyed.
TReceiveBuffer::~TReceiveBuffer() { Stop(); }

void TReceiveBuffer::Start(TOnNextReceived AOnNextReceived) {
  FOnNextReceived = std::move(AOnNextReceived);
  FThread = std::thread(&TReceiveBuffer::Execute, this);
}

void TReceiveBuffer::Stop() {
  FGate.Close();  // a delivery waiting for the main thread is dropped
  {
    std::lock_guard lock(CSParams);
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TReceiveBuffer::Execute() {
  for (;;) {
    {
      std::unique_lock lock(CSParams);
      if (FWake.wait_for(lock, std::chrono::milliseconds(FInterval), [this] { return FStop; })) return;
      if (FPauseInform) continue;
    }
    TBytesBlock joined;
    std::function<void()> after;
    // False when there is no end mark and no more than MinimumLength bytes; those bytes stay for a
    // later tick.
    if (!TakeNext(joined, after)) continue;
    // An end mark with no chunks before it runs only its callback. When RunAndWait returns false,
    // as after Stop closes the gate, the worker ends.
    if (!FGate.RunAndWait([this, &joined, &after] {
          if (!joined.empty() && FOnNextReceived) FOnNextReceived(joined);
          if (after) after();
        }))
      return;
  }
}

void TReceiveBuffer::Add(const TBytesBlock& AData) {
  std::lock_guard lock(FListLock);
  FList.push_back(AData);
}

void TReceiveBuffer::AddEnd(std::function<void()> AAfter) {
  std::lock_guard lock(FListLock);
  // The mark records how many chunks are queued now, so it falls after exactly those chunks; later
  // Adds count toward the next delivery.
  FEnds.emplace_back(FList.size(), std::move(AAfter));
}

void TReceiveBuffer::Clear() {
  std::lock_guard lock(FListLock);
  FList.clear();
  // Marks are kept but reset to zero chunks, so their callbacks still run, each with nothing
  // delivered before it.
  for (auto& end : FEnds) end.first = 0;
}

bool TReceiveBuffer::TakeNext(TBytesBlock& Buffer, std::function<void()>& After) {
  {
    std::lock_guard lock(FListLock);
    if (!FEnds.empty()) {
      // Joins the first n chunks, removes them and shifts every later mark down by n. Example:
      // marks at 2 and 5 over 6 chunks; this call delivers chunks 0 and 1, leaving 4 chunks and
      // one mark at 3.
      const size_t n = FEnds.front().first;
      After = std::move(FEnds.front().second);
      FEnds.pop_front();
      Buffer.clear();
      for (size_t i = 0; i < n; ++i) Buffer.insert(Buffer.end(), FList[i].begin(), FList[i].end());
      FList.erase(FList.begin(), FList.begin() + static_cast<std::ptrdiff_t>(n));
      for (auto& end : FEnds) end.first -= n;
      return true;
    }
  }
  return GetBytes(Buffer);
}

int TReceiveBuffer::Count() const {
  std::lock_guard lock(FListLock);
  size_t total = 0;
  for (const auto& chunk : FList) total += chunk.size();
  return static_cast<int>(total);
}

bool TReceiveBuffer::GetBytes(TBytesBlock& Buffer) { return Take(Buffer, MinimumLength()); }


bool TReceiveBuffer::Take(TBytesBlock& Buffer, int minimum) {
  std::lock_guard lock(FListLock);
  Buffer.clear();
  size_t total = 0;
  for (const auto& chunk : FList) total += chunk.size();
  // Example: with MinimumLength 4, four collected bytes stay and five are delivered.
  if (static_cast<long long>(total) <= minimum) return false;
  Buffer.reserve(total);
  for (const auto& chunk : FList) Buffer.insert(Buffer.end(), chunk.begin(), chunk.end());
  FList.clear();
  // Every chunk is taken, so any pending marks now count none before them.
  for (auto& end : FEnds) end.first = 0;
  return true;
}

bool TReceiveBuffer::PauseInform() const {
  std::lock_guard lock(CSParams);
  return FPauseInform;
}
void TReceiveBuffer::SetPauseInform(bool Value) {
  std::lock_guard lock(CSParams);
  FPauseInform = Value;
}
uint32_t TReceiveBuffer::Interval() const {
  std::lock_guard lock(CSParams);
  return FInterval;
}
void TReceiveBuffer::SetInterval(uint32_t Value) {
  std::lock_guard lock(CSParams);
  FInterval = Value;
}
int TReceiveBuffer::MinimumLength() const {
  std::lock_guard lock(CSParams);
  return FMinimunLength;
}
void TReceiveBuffer::SetMinimumLength(int Value) {
  std::lock_guard lock(CSParams);
  FMinimunLength = Value;
}
