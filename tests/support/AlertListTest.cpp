#include <gtest/gtest.h>

#include "support/SL47xx.AlertList.h"

namespace {

struct Seen {
  std::vector<TAlertItem*> changed;
  std::vector<TAlertType> executed;
};

void Watch(TAlertList& list, Seen& seen) {
  list.OnAlertChanged = [&](TAlertItem* item) { seen.changed.push_back(item); };
  list.OnAlertExecuted = [&](TAlertItem* item) { seen.executed.push_back(item->AlertType()); };
}

}  // namespace

TEST(AlertList, CountsDownCountsRepeatsAndRestartsAfterExecution) {
  TAlertList list;
  Seen seen;
  Watch(list, seen);
  list.Add(atStopBreathing, 12.5, 10);
  ASSERT_EQ(list.Count(), 1);
  TAlertItem* item = list.Get(atStopBreathing);
  EXPECT_EQ(seen.changed, std::vector<TAlertItem*>{item});
  EXPECT_EQ(item->Timeout(), 30u);
  EXPECT_EQ(item->TimeLeft(), 30u);
  EXPECT_EQ(item->Priority(), 7u);
  EXPECT_EQ(item->Counter(), 1u);
  EXPECT_EQ(item->State(), asWaiting);
  EXPECT_TRUE(list.TimerActive());

  for (int i = 0; i < 5; ++i) list.Tick();
  list.Add(atStopBreathing, 99, 99);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(item->Counter(), 2u);
  EXPECT_EQ(item->TimeLeft(), 25u);
  EXPECT_DOUBLE_EQ(item->Value(), 12.5);
  EXPECT_DOUBLE_EQ(item->Reference(), 10);

  for (int i = 0; i < 25; ++i) list.Tick();
  EXPECT_EQ(seen.executed, std::vector<TAlertType>{atStopBreathing});
  EXPECT_EQ(item->State(), asExecuted);
  list.Tick();
  EXPECT_EQ(seen.executed.size(), 1u) << "executed once";
  list.Add(atStopBreathing, 1, 1);
  EXPECT_EQ(item->TimeLeft(), 30u);
  EXPECT_EQ(item->Counter(), 3u);
  EXPECT_EQ(seen.changed.back(), item);
}

TEST(AlertList, PrioritiesByCode) {
  const std::pair<uint8_t, uint32_t> table[] = {{0x20, 7}, {0x21, 6}, {0x31, 6}, {0x22, 5}, {0x23, 4}, {0x33, 4},
                                                {0x24, 3}, {0x27, 3}, {0x30, 1}, {0x40, 1}, {0x2A, 1}};
  for (const auto& [code, priority] : table) EXPECT_EQ(TAlertList::PriorityOf(code), priority) << int(code);
  TAlertList list;
  list.Add(static_cast<TAlertType>(0x40), 0, 0);
  EXPECT_EQ(list.Get(static_cast<TAlertType>(0x40))->Timeout(), 30u);
  EXPECT_EQ(list.Get(atImpact), nullptr);
}

TEST(AlertList, HandlerMayDeleteEntriesWhileTheTickWalks) {
  TAlertList list;
  Seen seen;
  Watch(list, seen);
  list.Add(atStopBreathing, 0, 0);
  list.Tick();
  list.Add(atImpact, 0, 0);
  list.Add(atFallProtection, 0, 0);
  // The first executes on the 30th tick and its handler deletes it and the next one.
  list.OnAlertExecuted = [&](TAlertItem* item) {
    seen.executed.push_back(item->AlertType());
    list.Delete(item);
    list.Delete(list.Get(atImpact));
  };
  for (int i = 0; i < 29; ++i) list.Tick();
  EXPECT_EQ(seen.executed, std::vector<TAlertType>{atStopBreathing});
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Item(0)->AlertType(), atFallProtection);
  EXPECT_EQ(list.Item(0)->TimeLeft(), 1u);
  list.Tick();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(seen.changed.back(), nullptr);

  // A tick on an empty list stops the timer and says nothing.
  const size_t changes = seen.changed.size();
  list.Tick();
  EXPECT_FALSE(list.TimerActive());
  EXPECT_EQ(seen.changed.size(), changes);
  TAlertItem stranger(atImpact, 30, 5, 0, 0);
  list.Delete(&stranger);
}
