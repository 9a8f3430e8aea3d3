// The virtual sensor over USB, the session with the cloud switched on, the
// cloud transport and its REST sender, and the test cloud server, together.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CloudServer.h"
#include "cloud/CloudOutbox.h"
#include "cloud/SL47xx.Data.Phys.Cloud.h"
#include "fakes/SensorRig.h"
#include "support/uGlobals.h"

using namespace std::chrono_literals;
using testenv::WaitFor;

namespace {

class CloudUploadTest : public SensorRig {
 protected:
  void TearDown() override {
    session.reset();  // the cloud link goes before the server
    UseCloudOutbox(nullptr);
    server.reset();
    unsetenv("SEALORA_CA_FILE");
    SensorRig::TearDown();
  }
  // Switches the cloud on for the address and starts the sensor.
  void Start(const std::string& address, bool monitoring = true, sim::SensorConfig config = {}) {
    Configuration().SetUseCloud(true);
    Configuration().SetCloudAddress(address);
    Configuration().SetUseCloudMonitoring(monitoring);
    StartSensor(config);
    session->OnCloudSend = [this](TSL47xxDeviceData*) { ++sent; };
  }
  std::string StartServer(sim::CloudServerOptions options = {}) {
    server = std::make_unique<sim::CloudServer>(options);
    return server->Start();
  }
  // Every element of every /records body.
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> all;
    for (const auto& r : server->Requests("/records")) {
      const auto doc = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_FALSE(doc.is_discarded()) << r.body;
      if (doc.is_array())
        for (const auto& e : doc) all.push_back(e);
      else
        all.push_back(doc);
    }
    return all;
  }
  // Waits with the event loop running: the session lives on this thread.
  bool Got(const std::string& path, size_t n, std::chrono::milliseconds bound) {
    return WaitFor([&] { return server->Count(path) >= n; }, bound);
  }
  size_t PressureRecords() {
    size_t n = 0;
    for (const auto& r : Records()) n += r.contains("Pressure") ? 1 : 0;
    return n;
  }

  std::unique_ptr<sim::CloudServer> server;
  int sent = 0;
};

}  // namespace

TEST_F(CloudUploadTest, LogsInThenUploadsPressureInArraysWithTheBearerToken) {
  const std::string address = StartServer();
  server->SetToken("tok-42");
  Start(address + "/");
  size_t beforeCloud = 0;
  session->OnReceivedPressure = [&](TSL47xxDeviceData* s, const std::string&, TDateTime, int32_t p) {
    pressures.push_back(p);
    if (!s->Connectors().contains(CONN_CLOUD)) ++beforeCloud;
  };
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(Got("/login", 1, 10s)) << server->Count("/info") << " server checks";
  const auto all = server->Requests();
  EXPECT_EQ(all[0].path, "/info") << "the server is checked first";
  const auto login = server->Requests("/login")[0];
  EXPECT_EQ(login.body, "{\"DeviceType\":\"SL4720\",\"DeviceUID\":\"A1B2C3D4\",\"PhoneUID\":\"" + TGlobals::GetPhoneID() +
                            "\"}");
  EXPECT_EQ(login.Header("Authorization"), "");
  ASSERT_TRUE(WaitFor([&] { return PressureRecords() >= 40; }, 15s)) << PressureRecords() << " of " << pressures.size();
  const auto records = server->Requests("/records");
  for (const auto& r : records) EXPECT_EQ(r.Header("Authorization"), "Bearer tok-42");
  size_t arrays = 0, biggest = 0;
  for (const auto& r : records) {
    const auto doc = nlohmann::json::parse(r.body);
    if (doc.is_array()) {
      ++arrays;
      biggest = std::max(biggest, doc.size());
    }
  }
  EXPECT_GE(biggest, 10u) << "many samples travel in one request";
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(session->CloudConnected());

  // None lost while the server is up: once the sensor is gone, every sample seen since the cloud
  // link exists (it needs the sensor's serial number) arrives.
  sensor->Unplug();
  ASSERT_TRUE(WaitFor([this] { return disconnected == 1; }, 5s)) << disconnected;
  const size_t seen = pressures.size() - beforeCloud;
  ASSERT_TRUE(WaitFor([&] { return PressureRecords() == seen; }, 10s))
      << PressureRecords() << " of " << seen << " samples, in " << server->Count("/records") << " requests, "
      << sent << " of them answered; " << beforeCloud << " samples before the cloud link";
  const auto first = Records().front();
  EXPECT_TRUE(first.contains("Time"));
}

TEST_F(CloudUploadTest, CheckRecordsAndStoredReportsAsTheServerReadsThem) {
  Configuration().SetDefaultUserName("Ann");
  sim::SensorConfig config;
  config.storedReports = 3;
  Start(StartServer(), /*monitoring=*/false, config);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(Got("/login", 1, 10s));
  sensor->PlayCheck(true, 200ms);
  ASSERT_TRUE(WaitFor([this] { return alerts.size() >= 2; }, 5s));
  ASSERT_TRUE(Got("/records", 2, 10s));
  const auto bodies = server->Requests("/records");
  const TBytes& start = alerts[0].data;
  const TBytes& result = alerts[1].data;
  const auto time = [](const TBytes& p) { return TGlobals::FormatCloudDate(TGlobals::DecodeDateTime(p, 1)); };
  EXPECT_EQ(bodies[0].body, "{\"Time\": \"" + time(start) + "\",\"Name\": \"Ann\",\"Event\": \"SEALORA START\"}");
  EXPECT_EQ(bodies[1].body, "{\"Time\": \"" + time(result) +
                                "\",\"Name\": \"Ann\",\"Event\": \"Sealora Passed\",\r\n\"AlertType\": \"0x12\",\r\n"
                                "\"LowestPoint\": 12.5,\r\n\"StartPoint\": 45.5,\r\n\"CheckEndPoint\": 8.25,\r\n"
                                "\"FailPoint\": 0,\r\n\"Samples\": 150\r\n}");
  EXPECT_EQ(PressureRecords(), 0u) << "monitoring is off";

  session->FillHistoryRecords(-1, 4);  // three stored, and the check just played
  ASSERT_TRUE(WaitFor([this] { return answers[cmdHistoryRecord] == 4; }, 10s));
  ASSERT_TRUE(WaitFor([&] {
    size_t n = 0;
    for (const auto& r : Records()) n += r.contains("CRCCorrect") ? 1 : 0;
    return n == 4;
  }, 10s));
  for (const auto& r : Records()) {
    if (r.contains("CRCCorrect")) {
      EXPECT_TRUE(r.contains("Time"));
    }
  }
}

TEST_F(CloudUploadTest, ALoginWithoutTokenStopsUploads) {
  const std::string address = StartServer();
  server->SetToken("");
  Start(address);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(Got("/login", 1, 10s));
  ASSERT_TRUE(WaitFor([this] { return pressures.size() >= 60; }, 10s));
  // Whatever was queued before the answer may still leave; nothing after it does.
  const size_t after = server->Count("/records");
  ASSERT_TRUE(WaitFor([this] { return pressures.size() >= 100; }, 10s));
  EXPECT_LE(server->Count("/records"), after + 1);
  EXPECT_FALSE(session->CloudConnected());
}

TEST_F(CloudUploadTest, AServerThatFailsNeverHoldsUpTheSensor) {
  struct Case {
    const char* name;
    std::function<void(sim::CloudServer&)> fault;
  };
  const std::vector<Case> cases = {
      {"down", nullptr},
      {"slow", [](sim::CloudServer& s) { s.SetDelay(3000ms); }},
      {"answers 500", [](sim::CloudServer& s) { s.SetRecordsStatus(500); }},
      {"closes connections", [](sim::CloudServer& s) { s.SetCloseConnections(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address = StartServer();
    if (c.fault) c.fault(*server);
    if (!c.fault) server->Stop();  // nothing listens there now
    Start(address);
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(WaitFor([this] { return pressures.size() >= 30; }, 10s));
    // The slow server has not even answered the check yet: the session never waited on it.
    if (std::string(c.name) == "slow") {
      EXPECT_EQ(server->Count("/login"), 0u);
    }
    if (!c.fault) {
      // The next connection tries again, and finds the server back.
      server = std::make_unique<sim::CloudServer>(sim::CloudServerOptions{false, std::stoi(address.substr(address.rfind(':') + 1))});
      ASSERT_EQ(server->Start(), address);
      session->Disconnect();
      ASSERT_TRUE(Connect());
      ASSERT_TRUE(Got("/login", 1, 10s));
    }
    TearDown();
    SetUp();
  }
}

TEST_F(CloudUploadTest, HttpsNeedsTheTestAuthority) {
  const std::string address = StartServer({true, 0});
  ASSERT_EQ(address.rfind("https://", 0), 0u);
  Start(address);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return pressures.size() >= 20; }, 10s));
  EXPECT_EQ(server->Count("/login"), 0u) << "an unknown authority is refused";
  EXPECT_EQ(server->Count("/records"), 0u) << "and gets no record: they wait for a server the station trusts";

  setenv("SEALORA_CA_FILE", server->CaFile().c_str(), 1);
  session->Disconnect();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(Got("/login", 1, 10s));
  ASSERT_TRUE(WaitFor([this] { return server->Count("/records") > 0; }, 10s));
}

TEST_F(CloudUploadTest, ACloudSwitchedOffWhileItsCheckRunsIsDroppedSafely) {
  const std::string address = StartServer();
  server->SetDelay(1000ms);
  Start(address);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return server->Count("/info") == 1; }, 10s));
  // Switched off in the settings while the check runs: when it passes, the session drops the
  // transport from inside the transport's own connected report.
  Configuration().SetUseCloud(false);
  ASSERT_TRUE(WaitFor([this] { return !session->Connectors().contains(CONN_CLOUD); }, 10s));
  const size_t seen = pressures.size();
  ASSERT_TRUE(WaitFor([&] { return pressures.size() > seen + 10; }, 10s)) << "the sensor side goes on";
}

TEST_F(CloudUploadTest, HostileServersNeverCrashOrHoldUpTheSensor) {
  const std::string nested = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    const char* name;
    std::function<void(sim::CloudServer&)> fault;
    bool loggedIn;  // whether the link gets as far as a login with a token
  };
  const std::vector<Case> cases = {
      {"nested /info", [&](sim::CloudServer& s) { s.SetInfoBody(nested); }, false},
      {"nested /login", [&](sim::CloudServer& s) { s.SetAnswerBody("/login", nested); }, false},
      {"huge /records", [](sim::CloudServer& s) { s.SetAnswerBody("/records", std::string(3 << 20, ' ') + "{}"); },
       true},
      {"endless answers", [](sim::CloudServer& s) { s.SetEndlessAnswers(true); }, false},
      {"never answers", [](sim::CloudServer& s) { s.SetDelay(3600s); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = StartServer();
    c.fault(*server);
    Start(address);
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(WaitFor([this] { return pressures.size() >= 40; }, 15s));
    if (c.loggedIn) {
      ASSERT_TRUE(WaitFor([this] { return server->Count("/records") >= 3; }, 15s)) << "uploads go on";
      EXPECT_TRUE(session->CloudConnected());
    }
    EXPECT_LT(server->EndlessBytesSent(), size_t{16} << 20);
    const size_t seen = pressures.size();
    ASSERT_TRUE(WaitFor([&] { return pressures.size() > seen + 10; }, 10s));
    TearDown();
    SetUp();
  }
}

// The program's outbox on disk, the real session and sensor: the server gone for a minute in the
// middle of a 20 Hz stream, then back on the same address.
TEST_F(CloudUploadTest, AServerAwayForAMinuteDuringTheStreamGetsEveryRecordInOrder) {
  std::string address = StartServer();
  const int cloudPort = std::stoi(address.substr(address.rfind(':') + 1));
  TCloudOutbox::TOptions options;
  options.File = dir / "history.db";
  options.BaseAddress = address;
  options.MaxRetry = 8s;  // the doubling itself is the retry delay's own test; a minute is enough here
  UseCloudOutbox(std::make_unique<TCloudOutbox>(options));
  Start(address);
  std::vector<int32_t> forCloud;  // the samples the cloud link was there for
  session->OnReceivedPressure = [&](TSL47xxDeviceData* s, const std::string&, TDateTime, int32_t p) {
    if (s->Connectors().contains(CONN_CLOUD)) forCloud.push_back(p);
  };
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([&] { return PressureRecords() >= 20; }, 15s));

  std::vector<nlohmann::json> records = Records();
  server.reset();
  const size_t atOutage = forCloud.size();
  // The outage itself: a minute of the stream with nobody to take it.
  WaitFor([] { return false; }, 60s);
  EXPECT_GE(forCloud.size(), atOutage + 1000) << "the stream went on";
  EXPECT_GE(CloudOutbox()->Status().Waiting, 1000);
  EXPECT_FALSE(CloudOutbox()->Status().LastError.empty());

  server = std::make_unique<sim::CloudServer>(sim::CloudServerOptions{false, cloudPort});
  ASSERT_EQ(server->Start(), address);
  sensor->Unplug();
  ASSERT_TRUE(WaitFor([this] { return disconnected == 1; }, 5s));
  ASSERT_TRUE(WaitFor([] { return CloudOutbox()->Status().Waiting == 0; }, 30s))
      << CloudOutbox()->Status().Waiting << " waiting: " << CloudOutbox()->Status().LastError;
  for (auto& r : Records()) records.push_back(std::move(r));
  session.reset();
  UseCloudOutbox(nullptr);

  // Every sample, in order. A batch the first server took as it went away may come twice: skip a
  // repeat of what came before.
  std::vector<int32_t> arrived;
  for (const auto& r : records)
    if (r.contains("Pressure")) arrived.push_back(r["Pressure"].get<int32_t>());
  size_t next = 0, extra = 0;
  for (int32_t v : arrived) {
    if (next < forCloud.size() && v == forCloud[next])
      ++next;
    else
      ++extra;
  }
  EXPECT_EQ(next, forCloud.size()) << "samples in order: " << next << " of " << forCloud.size();
  EXPECT_LE(extra, 1000u);
}
