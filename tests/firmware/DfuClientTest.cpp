// The Secure DFU client's state machine on a scripted stack: the requests and pieces it sends,
// every wait ending at its limit, a link lost within an object, a checksum that does not match,
// an answer that never comes, and the steps started one by one.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "SimDfu.h"
#include "fakes/TestEnv.h"
#include "firmware/SL47xx.DFU.Secure.h"

using namespace std::chrono_literals;
using testenv::WaitFor;

namespace {

const std::string kAddress = "C4:7F:51:12:34:57";

void PutLE32(platform::BleBytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The bootloader on the other side, as the test scripts it, and what reached it.
struct Peer {
  // The adapter: on, or being switched on (and never getting there).
  bool poweredOn = true, poweringOn = false;
  bool advertises = true, connects = true, listsServices = true, answersSubscribe = true, confirmsWrites = true;
  std::set<uint8_t> silentOps;          // requests left unanswered
  int corruptChecksum = -1;             // this checksum answer (counted from 0) is off by one
  int invalidLastExecutes = 0;          // executes of the image's last object first answered INVALID OBJECT
  size_t dropAfter = SIZE_MAX;          // image bytes after which the link drops
  std::string dropOn;                   // the link drops once a request so beginning was answered
  size_t droppedAt = SIZE_MAX;          // the lines of wire when it dropped
  uint32_t maxSize = 32;
  size_t imageSize = 0;

  std::vector<std::string> wire;        // "CP 01 01 ..." for requests, "P n" for pieces of n bytes
  std::vector<qint64> at;               // when each line of wire was written, in ms of clock
  QElapsedTimer clock;
  bool connected = false;
  uint8_t type = 0;
  platform::BleBytes command, data;
  int checksums = 0;
  int deepestLoop = 0;  // the deepest event loop that a report reached the client in

  std::vector<std::string> With(const std::string& APrefix) const {
    std::vector<std::string> out;
    for (const auto& l : wire)
      if (l.rfind(APrefix, 0) == 0) out.push_back(l);
    return out;
  }

  std::optional<platform::BleBytes> Answer(const platform::BleBytes& r) {
    const uint8_t op = r[0];
    if (silentOps.count(op)) return std::nullopt;
    platform::BleBytes a = {0x60, op, 1};
    const auto crcOf = [](const platform::BleBytes& b) {
      return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
    };
    switch (op) {
      case 0x01:
        type = r[1];
        if (type == 1) command.clear();
        break;
      case 0x03: {
        const platform::BleBytes& held = type == 1 ? command : data;
        PutLE32(a, static_cast<uint32_t>(held.size()));
        PutLE32(a, crcOf(held) ^ (checksums++ == corruptChecksum ? 1u : 0u));
        break;
      }
      case 0x04:
        if (type == 2 && data.size() == imageSize && invalidLastExecutes > 0) {
          --invalidLastExecutes;
          a[2] = 5;
        }
        break;
      case 0x06:
        type = 2;
        PutLE32(a, maxSize);
        PutLE32(a, static_cast<uint32_t>(data.size()));
        PutLE32(a, crcOf(data));
        break;
      default:
        a[2] = 2;
    }
    return a;
  }
};

// Our BLE stack layer with the scripted bootloader behind it; it reports a moment later, as stacks do.
class ScriptedStack : public platform::BleStack {
 public:
  explicit ScriptedStack(std::shared_ptr<Peer> APeer) : peer_(std::move(APeer)) {}

  std::string Unavailable() const override { return peer_->poweredOn ? "" : "switched off"; }
  bool PowerOn() override { return peer_->poweredOn; }
  bool PoweringOn() const override { return peer_->poweringOn; }
  void StartScan(int, const std::string&) override {
    Log("Scan");
    scanning_ = true;
    if (peer_->advertises) Later([this] {
        if (OnDeviceFound) OnDeviceFound({kAddress, "DfuTarg", -40});
      });
  }
  void StopScan() override { scanning_ = false; }
  bool Scanning() const override { return scanning_; }
  std::vector<platform::BleDevice> Devices() const override { return {}; }
  void Connect(const std::string& AAddress) override {
    Log("Connect " + AAddress);
    if (peer_->connects) Later([this] {
        peer_->connected = true;
        if (OnConnected) OnConnected();
      });
  }
  void Disconnect() override {
    Log("Disconnect");
    if (peer_->connected) Drop();
  }
  bool Connected() const override { return peer_->connected; }
  platform::BleDevice Device() const override { return {kAddress, "DfuTarg", -40}; }
  void DiscoverServices() override {
    Log("DiscoverServices");
    if (peer_->listsServices) Later([this] {
        if (OnServicesDiscovered) OnServicesDiscovered({dfu::kService});
      });
  }
  bool HasCharacteristic(const std::string& AService, const std::string& AChar) const override {
    return peer_->connected && AService == dfu::kService && (AChar == dfu::kControlPoint || AChar == dfu::kPacket);
  }
  void Read(const std::string&, const std::string&) override {}
  void Write(const std::string&, const std::string& AChar, const platform::BleBytes& AValue,
             platform::BleWrite) override {
    if (AChar == dfu::kPacket) {
      Log("P " + std::to_string(AValue.size()));
      if (!peer_->connected) return;
      platform::BleBytes& held = peer_->type == 1 ? peer_->command : peer_->data;
      held.insert(held.end(), AValue.begin(), AValue.end());
      Later([this] {
        if (OnWritten) OnWritten(dfu::kService, dfu::kPacket, true);
      });
      if (peer_->type == 2 && peer_->data.size() >= peer_->dropAfter) Drop();
      return;
    }
    const std::string line = "CP " + testenv::ToHex(AValue);
    Log(line);
    if (!peer_->connected) return;
    if (peer_->confirmsWrites) Later([this] {
        if (OnWritten) OnWritten(dfu::kService, dfu::kControlPoint, true);
      });
    if (const auto answer = peer_->Answer(AValue)) Later([this, a = *answer] {
        if (OnValue) OnValue(dfu::kService, dfu::kControlPoint, a, true, true);
      });
    if (!peer_->dropOn.empty() && line.rfind(peer_->dropOn, 0) == 0) Drop();
  }
  void Subscribe(const std::string&, const std::string& AChar, bool AOn) override {
    Log("Subscribe");
    if (peer_->answersSubscribe) Later([this, AChar, AOn] {
        if (OnSubscribed) OnSubscribed(dfu::kService, AChar, AOn, true);
      });
  }
  int Mtu() const override { return 23; }

 private:
  void Log(const std::string& ALine) {
    peer_->wire.push_back(ALine);
    peer_->at.push_back(peer_->clock.elapsed());
  }
  void Drop() {
    peer_->dropAfter = SIZE_MAX;
    peer_->dropOn.clear();
    peer_->droppedAt = peer_->wire.size();
    peer_->connected = false;
    Later([this] {
      if (OnDisconnected) OnDisconnected("gone");
    });
  }
  void Later(std::function<void()> AReport) {
    QMetaObject::invokeMethod(
        &context_,
        [this, AReport = std::move(AReport)] {
          peer_->deepestLoop = std::max(peer_->deepestLoop, QThread::currentThread()->loopLevel());
          AReport();
        },
        Qt::QueuedConnection);
  }

  std::shared_ptr<Peer> peer_;
  bool scanning_ = false;
  QObject context_;  // reports still on their way go with the stack
};

class DfuClient : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testenv::MakeTempDir("sealora-dfu-client");
    image = sim::MakeImage(70, 5);  // objects of 32, 32 and 6 bytes
    NewPeer();
    package = dir / "firmware.zip";
    testenv::WriteBytes(package, sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "2.0"), image));
    MakeClient();
  }
  void TearDown() override {
    client.reset();
    std::filesystem::remove_all(dir);
  }
  // A bootloader that has nothing yet, and the client's record of a run cleared.
  void NewPeer() {
    peer = std::make_shared<Peer>();
    peer->imageSize = image.size();
    peer->clock.start();
    finished = 0;
    states.clear();
    progress.clear();
  }
  void MakeClient() {
    client = std::make_unique<TSecureDFU>(std::make_unique<ScriptedStack>(peer));
    // Short limits, each its own, so that a wait that ends tells which limit it was.
    client->Limits = {40, 50, 60, 70, 80, 90, 20};
    client->OnStateChanged = [this](TSecureDFU*, TDFUState s, const std::string& m) {
      states.push_back(s);
      message = m;
    };
    client->OnProgress = [this](TSecureDFU*, uint32_t c, uint32_t t, double) {
      progress.push_back(std::to_string(c) + "/" + std::to_string(t));
    };
    client->OnFinished = [this](TSecureDFU*, bool ok, std::exception_ptr e) {
      ++finished;
      done = ok;
      error.clear();
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const ERemoteDfuException& x) {
        error = std::string(x.what()) + " #" + std::to_string(x.ErrorCode);
      } catch (const std::exception& x) {
        error = x.what();
      }
    };
    ASSERT_TRUE(client->LoadZipFile(package.string()));
  }
  // Runs what was started to its end.
  void Finish() { ASSERT_TRUE(WaitFor([&] { return finished > 0; }, 10s)) << "the step ended"; }
  bool Install() {
    if (!client->Start(kAddress, false)) return false;
    Finish();
    return done;
  }

  std::filesystem::path dir, package;
  sim::Bytes image;
  std::shared_ptr<Peer> peer;
  std::unique_ptr<TSecureDFU> client;
  std::vector<TDFUState> states;
  std::string message, error;
  std::vector<std::string> progress;
  int finished = 0;
  bool done = false;
};

}  // namespace

TEST_F(DfuClient, TheWireCarriesTheRequestsAndPiecesInOrder) {
  ASSERT_TRUE(Install()) << error;
  EXPECT_EQ(finished, 1);
  std::vector<std::string> expected = {"Scan", "Connect " + kAddress, "DiscoverServices", "Subscribe"};
  const sim::Bytes init = sim::MakeInitPacket(image, "2.0");
  expected.push_back("CP " + testenv::ToHex(dfu::CreateRequest(1, static_cast<uint32_t>(init.size()))));
  for (size_t at = 0; at < init.size(); at += 20) expected.push_back("P " + std::to_string(std::min<size_t>(20, init.size() - at)));
  for (const char* line : {"CP 03", "CP 04", "CP 06 02"}) expected.push_back(line);
  for (const uint32_t object : {32u, 32u, 6u}) {
    expected.push_back("CP " + testenv::ToHex(dfu::CreateRequest(2, object)));
    for (uint32_t at = 0; at < object; at += 20) expected.push_back("P " + std::to_string(std::min(20u, object - at)));
    expected.push_back("CP 03");
    expected.push_back("CP 04");
  }
  EXPECT_EQ(peer->wire, expected);
  EXPECT_TRUE(peer->command == init);
  EXPECT_TRUE(peer->data == image);
  EXPECT_EQ(states, (std::vector<TDFUState>{dfuConnecting, dfuConnected, dfuSendingInitPacket, dfuSendingFirmware,
                                            dfuDone}));
  EXPECT_EQ(message, "Restarting Sealora device...");
  EXPECT_EQ(progress, (std::vector<std::string>{"0/5", "1/5", "2/5", "3/5", "4/5", "5/5"}));
  // The test lets events be processed without a loop of its own; so does the client.
  EXPECT_EQ(peer->deepestLoop, 0) << "the client waited in an event loop of its own";
}

// Each wait ends at its own limit with the old outcome: a false result for the bootloader not
// found or not reached, an error naming what did not come otherwise.
TEST_F(DfuClient, EveryWaitEndsAtItsLimit) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> fault;
    std::string error;   // empty: a false result without an error
    TDFUState state;
    std::string lastLine;  // where it stopped
  };
  const std::string writeFailed = "Can't write to characteristic " + dfu::kControlPoint;
  const std::vector<Case> cases = {
      {"adapter off", [](Peer& p) { p.poweredOn = false; }, "", dfuConnecting, ""},
      {"adapter never comes on", [](Peer& p) { p.poweredOn = false, p.poweringOn = true; }, "", dfuConnecting, ""},
      {"no bootloader advertising", [](Peer& p) { p.advertises = false; }, "", dfuConnecting, "Scan"},
      {"connection never made", [](Peer& p) { p.connects = false; }, "", dfuConnecting, "Disconnect"},
      {"services never listed", [](Peer& p) { p.listsServices = false; }, "", dfuConnecting, "Disconnect"},
      {"subscription never confirmed", [](Peer& p) { p.answersSubscribe = false; }, "Can't subscribe characteristic",
       dfuConnecting, "Subscribe"},
      {"request never confirmed", [](Peer& p) { p.confirmsWrites = false; }, writeFailed, dfuSendingInitPacket,
       "CP 01 01"},
      {"create never answered", [](Peer& p) { p.silentOps = {0x01}; }, "Read data error", dfuSendingInitPacket,
       "CP 01 01"},
      {"checksum never answered", [](Peer& p) { p.silentOps = {0x03}; }, "Read data error", dfuSendingInitPacket,
       "CP 03"},
      {"execute never answered", [](Peer& p) { p.silentOps = {0x04}; }, "Read data error", dfuSendingInitPacket,
       "CP 04"},
      {"select never answered", [](Peer& p) { p.silentOps = {0x06}; }, "Read data error", dfuSendingFirmware,
       "CP 06 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPeer();
    c.fault(*peer);
    MakeClient();
    EXPECT_FALSE(Install());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(client->State(), c.state);
    const std::string last = peer->wire.empty() ? "" : peer->wire.back();
    EXPECT_EQ(last.substr(0, c.lastLine.size()), c.lastLine) << last;
    // A Connect that failed keeps its client from another.
    if (c.state == dfuConnecting) {
      EXPECT_FALSE(client->Connect(kAddress, false));
    }
  }
}

// A lost link ends the step at once, whatever it waits for: within an object, in the pause before
// the first object's data, and while an answer is awaited (limits far away show it is not theirs).
TEST_F(DfuClient, ALostLinkEndsTheStepAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> fault;
    TDFUState state;
    size_t piecesAfter;  // written after the link was gone
  };
  const std::vector<Case> cases = {
      {"within the second object", [](Peer& p) { p.dropAfter = 41; }, dfuSendingFirmware, 1},
      {"before the first object's data", [](Peer& p) { p.dropOn = "CP 01 02"; }, dfuSendingFirmware, 0},
      {"awaiting a checksum", [](Peer& p) { p.dropOn = "CP 03", p.silentOps = {0x03}; }, dfuSendingInitPacket, 0},
      {"awaiting an execute", [](Peer& p) { p.dropOn = "CP 04", p.silentOps = {0x04}; }, dfuSendingInitPacket, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPeer();
    c.fault(*peer);
    MakeClient();
    client->Limits = {};
    client->Limits.AnswerMs = client->Limits.SlowAnswerMs = 60000;
    if (!peer->dropOn.empty()) client->Limits.SettleMs = 60000;
    EXPECT_FALSE(Install());
    EXPECT_EQ(error, "The connection to the bootloader was lost");
    EXPECT_EQ(states.back(), c.state);
    ASSERT_NE(peer->droppedAt, SIZE_MAX);
    const std::vector<std::string> after(peer->wire.begin() + static_cast<std::ptrdiff_t>(peer->droppedAt),
                                         peer->wire.end());
    EXPECT_EQ(static_cast<size_t>(std::count_if(after.begin(), after.end(),
                                                [](const std::string& l) { return l.rfind("P ", 0) == 0; })),
              c.piecesAfter);
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const std::string& l) { return l.rfind("CP", 0) == 0; }))
        << "nothing is asked of a bootloader that is gone";
  }
}

TEST_F(DfuClient, AWrongChecksumEndsInWrongCRC) {
  struct Case {
    int checksum;  // which checksum answer is off
    std::string message;
    size_t objectsSent;
  };
  const std::vector<Case> cases = {
      {0, "Mismatch CRC Error in Send Init Package", 0},
      {2, "Mismatch CRC Error in Send Firmware Package", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    NewPeer();
    peer->corruptChecksum = c.checksum;
    MakeClient();
    EXPECT_FALSE(Install());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(error, "") << "a mismatch is a state, not an error";
    EXPECT_EQ(states.back(), dfuWrongCRC);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(peer->With("CP 01 02").size(), c.objectsSent);
    EXPECT_EQ(peer->wire.back(), "CP 03") << "nothing is executed after a mismatch";
  }
}

// The last object taken only at the second Execute is executed once more; a second refusal ends it.
TEST_F(DfuClient, TheLastObjectIsExecutedOnceMore) {
  peer->invalidLastExecutes = 1;
  ASSERT_TRUE(Install()) << error;
  EXPECT_EQ(peer->With("CP 04").size(), 1u + 3u + 1u);
  NewPeer();
  peer->invalidLastExecutes = 2;
  MakeClient();
  EXPECT_FALSE(Install());
  EXPECT_EQ(error, "Executing object failed #5");
}

TEST_F(DfuClient, TheBootloaderSettlesBeforeTheFirstObjectsDataOnly) {
  client->Limits.SettleMs = 300;
  ASSERT_TRUE(Install()) << error;
  // The pause runs from the first data object's create to its first piece.
  std::vector<size_t> creates;
  for (size_t i = 0; i < peer->wire.size(); ++i)
    if (peer->wire[i].rfind("CP 01 02", 0) == 0) creates.push_back(i);
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_GE(peer->at[creates[0] + 1] - peer->at[creates[0]], 300 * 9 / 10) << "a coarse timer may be 5% early";
}

// The steps one by one: each starts only after the one before succeeded, one at a time, and
// reports its own end.
TEST_F(DfuClient, StepsStartInTurnAndOneAtATime) {
  EXPECT_FALSE(client->SendInitPacket()) << "not connected";
  EXPECT_FALSE(client->SendFirmware());
  ASSERT_TRUE(client->Connect(kAddress, false));
  EXPECT_FALSE(client->Connect(kAddress, false)) << "a Connect while one runs";
  EXPECT_FALSE(client->SendInitPacket()) << "while connecting";
  Finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(client->State(), dfuConnected);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_FALSE(client->SendFirmware()) << "before the init packet";
  finished = 0;
  ASSERT_TRUE(client->SendInitPacket());
  EXPECT_FALSE(client->SendFirmware()) << "while the init packet is sent";
  EXPECT_FALSE(client->LoadZipFile(package.string())) << "the package stays while it is sent";
  Finish();
  ASSERT_TRUE(done);
  EXPECT_TRUE(peer->With("CP 06").empty()) << "the init packet alone";
  finished = 0;
  ASSERT_TRUE(client->SendFirmware());
  Finish();
  ASSERT_TRUE(done) << error;
  EXPECT_TRUE(peer->data == image);
  EXPECT_EQ(client->State(), dfuDone);
}

// The receiver may free the client when it ends; freeing it while a step runs leaves no report
// behind and closes the connection.
TEST_F(DfuClient, TheClientMayBeFreedAtItsEndAndMidStep) {
  client->OnFinished = [this](TSecureDFU*, bool ok, std::exception_ptr) {
    done = ok;
    ++finished;
    client.reset();
  };
  ASSERT_TRUE(client->Start(kAddress, false));
  ASSERT_TRUE(WaitFor([&] { return finished > 0; }));
  EXPECT_TRUE(done);
  EXPECT_EQ(client, nullptr);

  NewPeer();
  peer->silentOps = {0x03};
  MakeClient();
  ASSERT_TRUE(client->Start(kAddress, false));
  ASSERT_TRUE(WaitFor([&] { return !peer->With("CP 03").empty(); }));
  client.reset();
  EXPECT_FALSE(peer->connected);
  EXPECT_EQ(peer->wire.back(), "Disconnect");
  EXPECT_EQ(finished, 0);
}
