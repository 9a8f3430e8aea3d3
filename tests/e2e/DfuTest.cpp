// The Secure DFU client on the simulated air against the virtual bootloader, and the whole
// update of a virtual sensor: version check, download, update mode, bootloader, install.
#include <gtest/gtest.h>

#include <QTimer>

#include "SimBle.h"
#include "SimDfu.h"
#include "UpdateServer.h"
#include "VirtualSensor.h"
#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "firmware/SL47xx.DFU.Secure.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "links/SL47xx.Data.Phys.BLE.h"
#include "model/SL47xx.Data.h"

using namespace std::chrono_literals;
using testenv::WaitFor;

namespace {

// Address the simulated bootloader advertises. Install uses it as its default key, and the
// whole-update test expects BootloaderAddress to derive it from the sensor's address.
const std::string kBootloader = "C4:7F:51:12:34:57";

// Each test gets a new simulated air with a bootloader on it, plus a firmware package written into
// the fixture's directory; image keeps the bytes the bootloader must end up holding.
class DfuTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    world = sim::SimBleWorld::Create();
    // Scans on the simulated air end after 300 ms, so finding the bootloader by address or by name
    // is quick.
    world->SetScanTime(300ms);
    bootloader = std::make_unique<sim::DfuBootloader>(world, kBootloader);
    // The default package is 120 KiB, so the transfer spans many objects of 4096 bytes.
    UsePackage(120 * 1024);
  }
  void TearDown() override {
    // The bootloader is destroyed before the fixture's own teardown runs.
    bootloader.reset();
    ConfigFixture::TearDown();
  }
  // Rebuilds image at the given size and writes a zip holding an init packet for version "2.0" and
  // that image; tests that call it again after SetUp replace the default package.
  void UsePackage(size_t size) {
    image = sim::MakeImage(size, 9);
    package = dir / "firmware.zip";
    testenv::WriteBytes(package, sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "2.0"), image));
  }
  struct Outcome {
    bool done = false;
    // Stays dfuDisconnected if the client never reports a state.
    TDFUState state = dfuDisconnected;
    std::string message;  // the last state message, or the error
    // Every progress value in the order reported, including the first report at 0 %.
    std::vector<double> percents;
  };
  // One run of the update screen's steps; AStep may interfere during the transfer.
  Outcome Install(const std::string& key = kBootloader, bool byName = false,
                  const std::function<void(TSecureDFU&)>& AStep = {}) {
    // Every callback captures this frame by reference, and the client object lives only for this
    // call, so nothing outlives the outcome it fills.
    Outcome out;
    TSecureDFU dfu(world->MakeStack());
    dfu.OnStateChanged = [&](TSecureDFU*, TDFUState s, const std::string& m) {
      out.state = s;
      out.message = m;
    };
    dfu.OnProgress = [&](TSecureDFU* d, uint32_t, uint32_t, double p) {
      out.percents.push_back(p);
      // AStep runs inside the progress callback, so a test can arm a fault at an exact progress
      // step.
      if (AStep) AStep(*d);
    };
    // Kept apart from out.done: done is the ok flag, while finished only says that OnFinished
    // arrived.
    bool finished = false;
    std::exception_ptr error;
    dfu.OnFinished = [&](TSecureDFU*, bool ok, std::exception_ptr e) {
      finished = true;
      out.done = ok;
      error = e;
    };
    try {
      // If loading the zip or starting fails, nothing is waited for and the outcome keeps done
      // false with whatever state and message were reported.
      if (dfu.LoadZipFile(package.string()) && dfu.Start(key, byName)) {
        EXPECT_TRUE(WaitFor([&] { return finished; }, 60s)) << "every step ends within its bound";
      }
      // Rethrowing the reported error routes its text through the catches below, so it replaces
      // the last state message.
      if (error) std::rethrow_exception(error);
    } catch (const ERemoteDfuException& e) {
      // Bootloader-side errors carry a code, giving messages such as "Creating Command Object
      // failed #4".
      out.message = std::string(e.what()) + " #" + std::to_string(e.ErrorCode);
    } catch (const std::exception& e) {
      out.message = e.what();
    }
    return out;
  }

  std::shared_ptr<sim::SimBleWorld> world;
  std::unique_ptr<sim::DfuBootloader> bootloader;
  sim::Bytes image;
  std::filesystem::path package;
};

}  // namespace

// The default 120 KiB package, run with no interference.
TEST_F(DfuTest, APackageIsInstalledByteForByte) {
  const Outcome o = Install();
  ASSERT_TRUE(o.done) << o.message;
  EXPECT_EQ(o.state, dfuDone);
  EXPECT_EQ(o.message, "Restarting Sealora device...");
  EXPECT_TRUE(bootloader->Installed());
  EXPECT_TRUE(bootloader->Image() == image) << "the image arrives byte for byte";
  ASSERT_FALSE(o.percents.empty());
  // Progress starts at 0, ends at 100 and never goes back.
  EXPECT_DOUBLE_EQ(o.percents.front(), 0.0);
  EXPECT_DOUBLE_EQ(o.percents.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(o.percents.begin(), o.percents.end()));
}

TEST_F(DfuTest, TheBootloaderIsFoundByNameToo) {
  // A small package keeps this run short; the key is then matched against the advertised name
  // instead of the address.
  UsePackage(5000);
  const Outcome o = Install("Dfu_SL4xxx", true);
  ASSERT_TRUE(o.done) << o.message;
  EXPECT_TRUE(bootloader->Image() == image);
}

// Each case arms one fault on a new bootloader and checks the state the client stops in and the
// message it leaves.
TEST_F(DfuTest, EveryFaultEndsInItsStateAndMessage) {
  struct Case {
    const char* name;
    std::function<void(sim::DfuBootloader&)> fault;
    TDFUState state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"init packet checksum wrong", [](sim::DfuBootloader& b) { b.CorruptNextChecksum(); }, dfuWrongCRC,
       "Mismatch CRC Error in Send Init Package"},
      {"object refused", [](sim::DfuBootloader& b) { b.RefuseNextCreate(4); }, dfuSendingInitPacket,
       "Creating Command Object failed #4"},
      {"extended error", [](sim::DfuBootloader& b) { b.ExtendedErrorOnNextExecute(7); }, dfuSendingInitPacket,
       "Executing object failed (extended error 0x07)"},
      {"connection lost within an object", [](sim::DfuBootloader& b) { b.DropAfterBytes(10000); },
       dfuSendingFirmware, "The connection to the bootloader was lost"},
      {"no bootloader there", [](sim::DfuBootloader& b) { b.Peripheral().SetAdvertising(false); }, dfuConnecting,
       "Connecting with Sealora device..."},
      {"request refused", [](sim::DfuBootloader& b) { b.Peripheral().RefuseNextWrites(1); }, dfuSendingInitPacket,
       "Can't write to characteristic " + dfu::kControlPoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning a new bootloader destroys the previous one, so no fault armed for an earlier case
    // carries over.
    bootloader = std::make_unique<sim::DfuBootloader>(world, kBootloader);
    c.fault(*bootloader);
    const Outcome o = Install();
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.state, c.state);
    EXPECT_EQ(o.message, c.message);
  }
  // A checksum that does not match within the image.
  bootloader = std::make_unique<sim::DfuBootloader>(world, kBootloader);
  // The mutable init-capture makes the corruption happen on the first progress report only, which
  // comes after the init packet, so the wrong checksum falls during the firmware transfer.
  const Outcome o = Install(kBootloader, false, [this, corrupted = false](TSecureDFU&) mutable {
    if (!corrupted) bootloader->CorruptNextChecksum();
    corrupted = true;
  });
  EXPECT_EQ(o.state, dfuWrongCRC);
  EXPECT_EQ(o.message, "Mismatch CRC Error in Send Firmware Package");
}

// Within an object the window and the stack get their turn: the event loop runs between pieces,
// so progress is drawn as it goes, a lost link is noticed within a few pieces and a refused
// piece is named for what it is.
TEST_F(DfuTest, EventsAreHandledWhileAnObjectIsSent) {
  UsePackage(10000);
  int turns = 0;
  // A zero-interval timer fires on each turn of the event loop, so turns counts how often the loop
  // ran.
  QTimer turn;
  turn.setInterval(0);
  QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
  turn.start();
  // seen[0] belongs to the 0 % report, which comes before any piece.
  std::vector<int> seen;  // the turns so far at each progress step
  const Outcome o = Install(kBootloader, false, [&](TSecureDFU&) { seen.push_back(turns); });
  ASSERT_TRUE(o.done) << o.message;
  // 4096 bytes in 20-byte pieces give 205 pieces, so at least 206 reports (including the 0 % one)
  // are needed before seen[205] can be read.
  ASSERT_GE(seen.size(), 206u);
  // Steps 1 to 205 are the pieces of the first object of 4096 bytes.
  EXPECT_GE(seen[205] - seen[1], 50) << "the event loop ran between the pieces of an object";
}

TEST_F(DfuTest, ALostLinkOrARefusedPieceEndsTheTransferAtOnce) {
  // Objects of 4096 bytes start at 0, 4096 and 8192, so byte 10000 lies in the third.
  bootloader->DropAfterBytes(10000);  // within the third object
  const Outcome lost = Install();
  EXPECT_EQ(lost.message, "The connection to the bootloader was lost");
  ASSERT_FALSE(lost.percents.empty());
  // Subtracting one drops the 0 % report; 10000 bytes are 500 pieces of 20, and 4 more reports are
  // allowed for pieces still in flight when the link went.
  EXPECT_LE(lost.percents.size() - 1, 10000u / 20 + 4) << "pieces sent after the link was gone";

  // A piece the stack refuses, inside an object and as an object's last piece.
  for (const int refuseAfter : {300, 204}) {
    SCOPED_TRACE(refuseAfter);
    bootloader = std::make_unique<sim::DfuBootloader>(world, kBootloader);
    // One write is refused after the chosen step, and the test expects the error to name the
    // packet characteristic and the bootloader to stay uninstalled.
    const Outcome o = Install(kBootloader, false, [this, refuseAfter, step = 0](TSecureDFU&) mutable {
      if (step++ == refuseAfter) bootloader->Peripheral().RefuseNextWrites(1);
    });
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.state, dfuSendingFirmware);
    EXPECT_EQ(o.message, "Can't write to characteristic " + dfu::kPacket);
    EXPECT_FALSE(bootloader->Installed());
  }
}

TEST_F(DfuTest, AnInterruptedTransferCompletesWhenRunAgain) {
  // The bootloader keeps what it received across the lost link, so the second run resumes from
  // there instead of starting at zero.
  bootloader->DropAfterBytes(10000);  // within the third object of 4096 bytes
  const Outcome first = Install();
  ASSERT_FALSE(first.done);
  EXPECT_EQ(first.message, "The connection to the bootloader was lost");
  EXPECT_FALSE(bootloader->Installed());
  const Outcome second = Install();
  ASSERT_TRUE(second.done) << second.message;
  EXPECT_GT(second.percents.front(), 0.0) << "it goes on from what the bootloader holds";
  EXPECT_TRUE(bootloader->Image() == image);
}

// The user stops the transfer (Ctrl+C in sealora-cli): the client lets go of the bootloader
// without a report, and the next run goes on from what the bootloader holds.
TEST_F(DfuTest, AStoppedTransferGoesOnFromWhereItStopped) {
  {
    // The client lives in this block, so it is destroyed before the next Install starts.
    TSecureDFU dfu(world->MakeStack());
    double reached = 0;
    bool finished = false;
    dfu.OnProgress = [&](TSecureDFU*, uint32_t, uint32_t, double p) { reached = p; };
    dfu.OnFinished = [&](TSecureDFU*, bool, std::exception_ptr) { finished = true; };
    ASSERT_TRUE(dfu.LoadZipFile(package.string()));
    ASSERT_TRUE(dfu.Start(kBootloader, false));
    ASSERT_TRUE(WaitFor([&] { return reached >= 40; }, 60s));
    // A disconnect asked for by the caller must not produce an OnFinished report.
    dfu.Disconnect();
    EXPECT_FALSE(dfu.IsConnected());
    EXPECT_FALSE(finished);
  }
  EXPECT_FALSE(bootloader->Installed());
  const Outcome again = Install();
  ASSERT_TRUE(again.done) << again.message;
  ASSERT_FALSE(again.percents.empty());
  // At least 40 % had been reached before the stop, so a first report above 30 % shows the run
  // resumed from what was already sent.
  EXPECT_GT(again.percents.front(), 30.0) << "the whole image was sent again";
  EXPECT_TRUE(bootloader->Image() == image);
}

TEST_F(DfuTest, ASlowExecuteIsWaitedForAndASecondConnectRefused) {
  UsePackage(10000);
  // Each execute on the bootloader takes 3 s, which the client must wait for instead of treating
  // it as a failure.
  bootloader->SetExecuteDelay(3s);
  bool refused = false;
  const Outcome o = Install(kBootloader, false, [&](TSecureDFU& dfu) {
    // Connect is tried on each report until one returns false; if it never refused, refused would
    // stay false and the expectation below would fail.
    if (!refused) refused = !dfu.Connect(kBootloader, false);
  });
  ASSERT_TRUE(o.done) << o.message;
  EXPECT_TRUE(refused) << "a Connect while a transfer runs returns false at once";
  EXPECT_TRUE(bootloader->Image() == image);
}

TEST_F(DfuTest, TheWholeUpdateOfASensor) {
  // The fixture's bootloader goes away; here the virtual sensor supplies its own after it is put
  // into update mode.
  bootloader.reset();
  sim::UpdateServer server;
  const std::string base = server.Start();
  // The server's CA is trusted for as long as trust lives, so the HTTPS version check and download
  // can succeed.
  const testenv::TrustedCa trust(server.CaFile());
  const sim::Bytes newImage = sim::MakeImage(100 * 1024, 4);
  server.Put("/fw/new.zip",
             sim::MakeFirmwarePackage(sim::MakeInitPacket(newImage, "1.6"), newImage));
  // The section is named "JQ_" plus the device type and offers version 1.6, while the sensor
  // reports 1.4, so IsNewer must say yes.
  server.Put("/static/slver.txt", "[JQ_SL4720]\nVersion=1.6\nUrl=" + base + "/fw/new.zip\nTXT1=Better\n");
  sim::VirtualSensor sensor;
  sensor.AttachBle(world);
  TTransportFactories factories;
  // BLE sessions are created over a stack on the same simulated air as the sensor.
  factories[CONN_BLE] = [&](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
    return std::make_shared<TSL47xxDataPhysBLE>(owner, name, world->MakeStack());
  };
  TSL47xxDeviceData session(factories);
  bool found = false, connected = false, inUpdateMode = false, firmware = false;
  session.OnDevicesDiscovered = [&](TSL47xxDeviceData*, const std::string&, const TDevicesDict&) { found = true; };
  session.OnConnected = [&](TSL47xxDeviceData*, const std::string&, bool&) { connected = true; };
  // connect() waits for the firmware revision as well as the connection, so FirmwareRev is filled
  // when it returns.
  session.OnReceivedData = [&](TSL47xxDeviceData*, const std::string&, TCmdID id) { firmware |= id == cmdFirmwareRev; };
  session.OnReceivedCmdAnswer = [&](TSL47xxDeviceData*, const std::string&, TCmdID id, const TBytes&) {
    inUpdateMode |= id == cmdDFUMode;
  };
  const auto connect = [&] {
    // The flags are reset so the second connection after the update waits for fresh events.
    found = connected = firmware = false;
    session.DiscoverDevices(CONN_BLE);
    EXPECT_TRUE(WaitFor([&] { return found; }));
    session.Connect(CONN_BLE, sensor.BlePeripheral()->Address());
    return WaitFor([&] { return connected && firmware; }, 15s);
  };
  ASSERT_TRUE(connect());
  ASSERT_EQ(session.FirmwareRev(), "1.4");

  TUpdateInfo::TOffer offer;
  ASSERT_TRUE(TUpdateInfo::CheckNewFirmwareVersion(base + "/static/slver.txt", "JQ_" + session.DeviceType(), offer));
  ASSERT_TRUE(TUpdateInfo::IsNewer(session.FirmwareRev(), offer.Version, offer.SubVersion));
  std::filesystem::path downloaded;
  ASSERT_TRUE(TUpdateInfo::DownloadFirmware(offer.Path, downloaded));
  session.AskDFUMode();
  ASSERT_TRUE(WaitFor([&] { return inUpdateMode; }, 10s));
  const std::string address = TUpdateInfo::BootloaderAddress(session.DeviceAddress());
  EXPECT_EQ(address, kBootloader);
  session.Disconnect();
  // The sensor brings up its bootloader only after the session lets go.
  ASSERT_TRUE(WaitFor([&] { return sensor.Bootloader() != nullptr; }));

  package = downloaded;
  const Outcome o = Install(address);
  ASSERT_TRUE(o.done) << o.message;
  // The sensor restarts with the new firmware and can be connected again.
  ASSERT_TRUE(WaitFor([&] { return sensor.Bootloader() == nullptr; }, 10s));
  EXPECT_EQ(sensor.FirmwareRev(), "1.6");
  ASSERT_TRUE(connect());
  EXPECT_EQ(session.FirmwareRev(), "1.6");
  // Removes the downloaded package.
  TUpdateInfo::DeleteLocalFirmwareFiles(".zip");
}
