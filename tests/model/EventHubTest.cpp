// The session's event hub: many listeners in subscription order, and listeners that come
// and go while an event is delivered; then the session's own events through it.
#include <gtest/gtest.h>

#include <utility>

#include "fakes/ConfigFixture.h"
#include "fakes/FakeTransport.h"
#include "fakes/TestEnv.h"
#include "model/SL47xx.Events.h"

using Lines = std::vector<std::string>;

namespace {

// Listeners that log their name and whatever step the test gives them.
struct Listeners {
  Lines heard;
  std::vector<TSubscription> subs;
  TSubscription& Add(TSessionEventHub& hub, std::string name, std::function<void()> step = {}) {
    subs.push_back(hub.Subscribe([this, name, step](const TSessionEvent&) {
      heard.push_back(name);
      if (step) step();
    }));
    return subs.back();
  }
};

}  // namespace

TEST(EventHubTest, ListenersHearEachEventInSubscriptionOrder) {
  TSessionEventHub hub;
  Lines heard;
  auto a = hub.Subscribe([&](const TSessionEvent&) { heard.push_back("a"); });
  auto b = hub.Subscribe([&](const TSessionEvent&) { heard.push_back("b"); });
  auto c = hub.Subscribe([&](const TSessionEvent& e) {
    heard.push_back(std::holds_alternative<TSessionPressure>(e) ? "c pressure" : "c other");
  });
  hub.Publish(TSessionPressure{CONN_FTDI, {}, 5});
  hub.Publish(TSessionCloudSend{});
  EXPECT_EQ(heard, (Lines{"a", "b", "c pressure", "a", "b", "c other"}));
  EXPECT_EQ(hub.ListenerCount(), 3u);
}

TEST(EventHubTest, SubscriptionsEndWhenDestroyedResetOrReplaced) {
  TSessionEventHub hub;
  Lines heard;
  {
    auto gone = hub.Subscribe([&](const TSessionEvent&) { heard.push_back("gone"); });
    EXPECT_TRUE(gone.Active());
  }
  auto reset = hub.Subscribe([&](const TSessionEvent&) { heard.push_back("reset"); });
  reset.Reset();
  EXPECT_FALSE(reset.Active());
  auto moved = hub.Subscribe([&](const TSessionEvent&) { heard.push_back("moved"); });
  TSubscription holder = std::move(moved);
  EXPECT_FALSE(moved.Active());
  EXPECT_TRUE(holder.Active());
  holder = hub.Subscribe([&](const TSessionEvent&) { heard.push_back("replacement"); });
  hub.Publish(TSessionCloudSend{});
  EXPECT_EQ(heard, Lines{"replacement"});
  EXPECT_EQ(hub.ListenerCount(), 1u);
}

TEST(EventHubTest, ListenersMayComeAndGoDuringDelivery) {
  struct Case {
    const char* name;
    // Subscribes listeners; the steps may reach the others through the Listeners.
    std::function<void(TSessionEventHub&, Listeners&)> setup;
    Lines first, second;
  };
  const std::vector<Case> cases = {
      {"a listener leaves by itself",
       [](TSessionEventHub& hub, Listeners& l) {
         l.Add(hub, "a");
         l.Add(hub, "self", [&l] { l.subs[1].Reset(); });
         l.Add(hub, "c");
       },
       {"a", "self", "c"},
       {"a", "c"}},
      {"a listener removes a later one",
       [](TSessionEventHub& hub, Listeners& l) {
         l.Add(hub, "a", [&l] { l.subs[1].Reset(); });
         l.Add(hub, "b");
         l.Add(hub, "c");
       },
       {"a", "c"},
       {"a", "c"}},
      {"a listener removes an earlier one",
       [](TSessionEventHub& hub, Listeners& l) {
         l.Add(hub, "a");
         l.Add(hub, "b", [&l] { l.subs[0].Reset(); });
       },
       {"a", "b"},
       {"b"}},
      {"a listener adds one: it hears the next event",
       [](TSessionEventHub& hub, Listeners& l) {
         l.Add(hub, "a", [&hub, &l, added = false]() mutable {
           if (!std::exchange(added, true)) l.Add(hub, "new");
         });
         l.Add(hub, "b");
       },
       {"a", "b"},
       {"a", "b", "new"}},
      {"a listener removes everyone",
       [](TSessionEventHub& hub, Listeners& l) {
         l.Add(hub, "a", [&l] {
           for (auto& s : l.subs) s.Reset();
         });
         l.Add(hub, "b");
       },
       {"a"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSessionEventHub hub;
    Listeners l;
    c.setup(hub, l);
    hub.Publish(TSessionCloudSend{});
    EXPECT_EQ(l.heard, c.first);
    l.heard.clear();
    hub.Publish(TSessionCloudSend{});
    EXPECT_EQ(l.heard, c.second);
  }
}

TEST(EventHubTest, AListenerMayEndTheHub) {
  auto hub = std::make_unique<TSessionEventHub>();
  Lines heard;
  auto a = hub->Subscribe([&](const TSessionEvent&) {
    heard.push_back("a");
    hub.reset();
  });
  auto b = hub->Subscribe([&](const TSessionEvent&) { heard.push_back("b"); });
  hub->Publish(TSessionCloudSend{});
  EXPECT_EQ(heard, Lines{"a"}) << "nobody hears from a hub that is gone";
  EXPECT_FALSE(b.Active());
  b.Reset();  // outliving the hub is harmless
}

class SessionEventsTest : public ConfigFixture {};

TEST_F(SessionEventsTest, ListenersHearTheSessionBeforeItsOnMembers) {
  FakeRig rig;
  rig.ConnectLocal();
  Lines heard;
  auto first = rig.session->Events().Subscribe([&](const TSessionEvent& e) {
    if (const auto* p = std::get_if<TSessionPressure>(&e)) heard.push_back("first " + std::to_string(p->Pressure));
  });
  auto second = rig.session->Events().Subscribe([&](const TSessionEvent& e) {
    if (const auto* a = std::get_if<TSessionCmdAnswer>(&e)) heard.push_back("second " + testenv::ToHex({a->CmdID}));
  });
  rig.session->OnReceivedPressure = [&](TSL47xxDeviceData*, const std::string&, TDateTime, int32_t p) {
    heard.push_back("OnReceivedPressure " + std::to_string(p));
  };
  rig.session->OnReceivedCmdAnswer = [&](TSL47xxDeviceData*, const std::string&, TCmdID id, const TBytes&) {
    heard.push_back("OnReceivedCmdAnswer " + testenv::ToHex({id}));
  };
  rig.ftdi->SimData(cmdPressure, testenv::Hex("00 00 01 2C"));
  rig.ftdi->SimData(cmdBatteryLevel, testenv::Hex("04"));
  EXPECT_EQ(heard, (Lines{"first 300", "OnReceivedPressure 300", "second 08", "OnReceivedCmdAnswer 08"}));
}

TEST_F(SessionEventsTest, AListenerThatRefusesTheConnectionClosesTheLink) {
  FakeRig rig;
  auto refuse = rig.session->Events().Subscribe([](const TSessionEvent& e) {
    if (const auto* c = std::get_if<TSessionConnected>(&e)) *c->Accepted = false;
  });
  bool onConnectedSawRefusal = false;
  rig.session->OnConnected = [&](TSL47xxDeviceData*, const std::string&, bool& accepted) {
    onConnectedSawRefusal = !accepted;
  };
  rig.ftdi->SimConnected();
  EXPECT_TRUE(onConnectedSawRefusal);
  EXPECT_EQ(rig.log->With("FTDI Disconnect").size(), 1u);
  EXPECT_FALSE(rig.session->IsUSBConnected());
}

TEST_F(SessionEventsTest, TheTeardownTellsOnlyThatTheReadEnded) {
  FakeRig rig;
  rig.ConnectLocal();
  Lines heard;
  auto listener = rig.session->Events().Subscribe([&](const TSessionEvent& e) {
    heard.push_back(std::holds_alternative<TSessionReportsRead>(e)     ? "read ended"
                    : std::holds_alternative<TSessionDisconnected>(e) ? "disconnected"
                                                                      : "other");
  });
  rig.session.reset();
  EXPECT_EQ(heard, Lines{"read ended"});
}
