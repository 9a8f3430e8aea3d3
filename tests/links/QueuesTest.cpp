/*
 * Tests TSendQueue and TReceiveBuffer, each of which runs a worker that ticks at the interval
 * given to SetInterval. The send queue hands one queued block per tick to the handler passed to
 * Start, and removes it afterwards only with auto-delete. The receive buffer joins the chunks
 * added to it and hands them to its handler on the main thread, holding back data shorter than its
 * minimum length. Pausing either one keeps what is queued until it is unpaused, which the tests
 * use to settle what is queued before delivery begins.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <mutex>

#include "fakes/TestEnv.h"
#include "links/SL47xx.Data.Queues.h"
#include "platform/MainThread.h"

using testenv::Hex;
using testenv::WaitFor;

namespace {

// What a send queue handed over, in order.
struct Sink {
  // The handler runs on the queue's worker thread while the test reads from the main thread, so
  // every access takes the mutex.
  std::mutex m;
  std::vector<TBytesBlock> got;
  void operator()(const TBytesBlock& b) {
    std::lock_guard lock(m);
    got.push_back(b);
  }
  size_t Size() {
    std::lock_guard lock(m);
    return got.size();
  }
  // Returns a copy made under the lock.
  std::vector<TBytesBlock> Take() {
    std::lock_guard lock(m);
    return got;
  }
};

}  // namespace

TEST(SendQueue, OrderWithAddFirstOneTaskPerTick) {
  Sink sink;
  TSendQueue q;
  q.SetInterval(5);
  q.SetAutoDelete(true);
  q.SetPauseSend(true);
  // While paused nothing is handed over, so all four tasks are in place first; AddFirst puts 0D
  // ahead of the three added before it.
  q.Add(Hex("0A"));
  q.Add(Hex("0B"));
  q.Add(Hex("0C"));
  q.AddFirst(Hex("0D"));
  q.Start([&](const TBytesBlock& b) { sink(b); });
  EXPECT_EQ(q.Count(), 4);
  EXPECT_TRUE(q.Contains(Hex("0B")));
  q.SetPauseSend(false);
  ASSERT_TRUE(WaitFor([&] { return sink.Size() == 4; }));
  EXPECT_EQ(sink.Take(), (std::vector<TBytesBlock>{Hex("0D"), Hex("0A"), Hex("0B"), Hex("0C")}));
  EXPECT_EQ(q.Count(), 0);
  // An empty block is refused, and Delete on an empty queue finds no task 0.
  EXPECT_THROW(q.Add({}), std::invalid_argument);
  EXPECT_THROW(q.Delete(0), std::out_of_range);
}

TEST(SendQueue, WithoutAutoDeleteTheHeadComesAgainUntilDeleted) {
  Sink sink;
  TSendQueue q;
  q.SetInterval(2);
  // Add returns the task it queued, and Delete takes that task later.
  TSendTask* head = q.Add(Hex("01"));
  q.Add(Hex("02"));
  q.Start([&](const TBytesBlock& b) { sink(b); });
  // Three hand-overs with two tasks queued can happen only if the head is sent again.
  ASSERT_TRUE(WaitFor([&] { return sink.Size() >= 3; }));
  q.Delete(head);
  ASSERT_TRUE(WaitFor([&] {
    const auto got = sink.Take();
    return got.back() == Hex("02");
  }));
  // Only the two queued blocks were ever sent.
  for (const auto& b : sink.Take()) EXPECT_TRUE(b == Hex("01") || b == Hex("02"));
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
}

TEST(ReceiveBuffer, JoinsChunksAndKeepsShortOnesForLater) {
  TReceiveBuffer r;
  r.SetMinimumLength(4);
  TBytesBlock out;
  r.Add(Hex("01 02 03"));
  // Three bytes are under the minimum of four, so GetBytes gives nothing but keeps them.
  EXPECT_FALSE(r.GetBytes(out));
  EXPECT_EQ(r.Count(), 3) << "no received byte is dropped";
  r.Add(Hex("04 05"));
  ASSERT_TRUE(r.GetBytes(out));
  EXPECT_EQ(out, Hex("01 02 03 04 05"));
  EXPECT_EQ(r.Count(), 0);
  r.SetMinimumLength(0);
  // With nothing buffered, GetBytes gives nothing even at a minimum of zero.
  EXPECT_FALSE(r.GetBytes(out));
}

TEST(ReceiveBuffer, DeliversJoinedBlocksOnTheMainThreadInOrder) {
  TReceiveBuffer r;
  r.SetInterval(5);
  std::vector<TBytesBlock> got;
  bool onMain = true;
  r.Start([&](const TBytesBlock& b) {
    onMain = onMain && platform::IsMainThread();
    got.push_back(b);
  });
  r.SetPauseInform(true);
  // Bytes added from another thread while informing is paused are joined into one block once it
  // resumes.
  std::thread producer([&] {
    r.Add(Hex("01 02"));
    r.Add(Hex("03"));
  });
  producer.join();
  r.SetPauseInform(false);
  ASSERT_TRUE(WaitFor([&] { return !got.empty(); }));
  EXPECT_EQ(got[0], Hex("01 02 03"));
  EXPECT_TRUE(onMain);
}

TEST(ReceiveBuffer, NothingIsDeliveredAfterStop) {
  auto r = std::make_unique<TReceiveBuffer>();
  r->SetInterval(1);
  std::atomic<int> deliveries{0};
  r->Start([&](const TBytesBlock&) { ++deliveries; });
  r->Add(Hex("01"));
  // The worker may be waiting for the main thread right now; stopping must not wait for it.
  std::this_thread::yield();
  r->Stop();
  const int seen = deliveries;
  // processEvents runs any delivery still waiting in the main thread's event queue; the count must
  // stay as it was when Stop returned.
  r.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(deliveries, seen);
}

TEST(SendQueue, AHandlerThatThrowsEndsTheSendLoop) {
  Sink sink;
  TSendQueue q;
  q.SetInterval(1);
  q.SetAutoDelete(true);
  q.Add(Hex("01"));
  q.Add(Hex("02"));
  std::atomic<int> calls{0};
  q.Start([&](const TBytesBlock& b) {
    ++calls;
    sink(b);
    throw std::runtime_error("write failed");
  });
  // The first call throws, so the loop ends after it.
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
  q.Add(Hex("03"));
  // A predicate that never holds turns WaitFor into a 50 ms wait.
  WaitFor([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 1) << "nothing is handed over after the loop ended";
  // 01 was never removed because its hand-over threw; with 02 and 03 that makes three.
  EXPECT_EQ(q.Count(), 3) << "the task that failed stays queued";
}

TEST(SendQueue, ATaskClearedDuringItsHandOverTakesNoNewTaskWithIt) {
  Sink sink;
  TSendQueue q;
  q.SetInterval(1);
  q.SetAutoDelete(true);
  q.Add(Hex("0A"));
  std::atomic<bool> first{true};
  q.Start([&](const TBytesBlock& b) {
    sink(b);
    // Another thread clears the queue and adds a new task while this one is being written;
    // the allocator would gladly give the new task the old one's address.
    if (first.exchange(false)) {
      q.Clear();
      q.Add(Hex("0B"));
    }
  });
  // 0A must not be handed over again, and 0B must not be deleted in its place when the hand-over
  // of 0A ends.
  ASSERT_TRUE(WaitFor([&] { return sink.Size() == 2; })) << "the new task still leaves";
  EXPECT_EQ(sink.Take(), (std::vector<TBytesBlock>{Hex("0A"), Hex("0B")}));
}

TEST(ReceiveBuffer, AnEndMarkComesAfterEveryByteBeforeIt) {
  TReceiveBuffer r;
  r.SetInterval(2);
  r.SetMinimumLength(4);
  std::vector<std::string> events;
  r.Start([&](const TBytesBlock& b) { events.push_back(testenv::ToHex(b)); });
  r.SetPauseInform(true);
  r.Add(Hex("01 02"));  // fewer than the minimum: delivered all the same before the mark
  // The end mark runs at delivery time, after every byte added before it and before any byte added
  // after it.
  r.AddEnd([&] { events.push_back("end"); });
  r.Add(Hex("03 04 05 06 07"));
  r.SetPauseInform(false);
  ASSERT_TRUE(WaitFor([&] { return events.size() == 3; }));
  // The bytes added after the mark come as a separate block.
  EXPECT_EQ(events, (std::vector<std::string>{"01 02", "end", "03 04 05 06 07"}));
}
