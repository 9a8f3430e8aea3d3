// Our QtBluetooth backend against BlueZ's D-Bus interface, without hardware: a mock BlueZ with
// a sensor's GATT objects on a private system bus (sensor_on_bluez.py). A program of its own,
// since Qt connects to the system bus once per process.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <QProcess>
#include <cstdlib>
#include <map>

#include "fakes/TestEnv.h"
#include "platform/BleStack.h"

using namespace std::chrono_literals;
using testenv::WaitFor;

namespace {

const std::string kAddress = "C4:7F:51:12:34:56";
const std::string kSensor = "06FF9E00-0305-2000-8181-1D7A1C6A6706";
const std::string kPressure = "06FF9E11-0305-2000-8181-1D7A1C6A6706";
const std::string kCommand = "06FF9E31-0305-2000-8181-1D7A1C6A6706";

// Whether the mock BlueZ holds a connection to the sensor now.
std::string State(QProcess& bluez) {
  // Asks the mock through its standard input and waits up to ten seconds for its one-line answer;
  // if no line comes, readLine gives an empty text and the caller's comparison fails.
  bluez.write("state\n");
  // canReadLine only sees data already buffered, so each poll also blocks up to 10 ms for more
  // before checking again.
  testenv::WaitFor([&] { return bluez.canReadLine() || (bluez.waitForReadyRead(10) && bluez.canReadLine()); },
                   std::chrono::seconds(10));
  return bluez.readLine().trimmed().toStdString();
}

}  // namespace

TEST(QtBleStack, AgainstBluezOnDBus) {
  QProcess bluez;
  // The mock runs as a child process, and the first line on its standard output announces the
  // private bus.
  bluez.start("/usr/bin/python3", {SEALORA_BLUEZ_MOCK});
  ASSERT_TRUE(bluez.waitForStarted()) << "Debian's python3 with python3-dbusmock is needed";
  ASSERT_TRUE(WaitFor([&] { return bluez.canReadLine() || (bluez.waitForReadyRead(10) && bluez.canReadLine()); }, 30s))
      << bluez.readAllStandardError().toStdString();
  const std::string ready = bluez.readLine().trimmed().toStdString();
  // rfind from position 0 matches only at the start, so this is a prefix test; substr(6) then
  // drops the six characters of "READY " and leaves the bus address.
  ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready;
  // This must be set before the stack is created, or the stack would use the machine's own system
  // bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ready.substr(6).c_str(), 1);
  // Qt asks the bus owner's program for its version to choose its BlueZ path; ours is python.
  setenv("BLUETOOTH_FORCE_DBUS_LE_VERSION", "5.66", 1);

  platform::BleStackPtr stack = platform::CreateSystemBleStack();
  // An empty Unavailable() text means the adapter can be used.
  EXPECT_EQ(stack->Unavailable(), "");
  bool scanEnded = false, up = false, gone = false;
  std::vector<std::string> services;
  std::map<std::string, std::string> strings;
  std::vector<uint32_t> pressures;
  std::vector<std::string> commandAnswers;
  std::map<std::string, bool> subscribed;
  bool written = false;
  std::vector<std::string> found;
  stack->OnDeviceFound = [&](const platform::BleDevice& d) { found.push_back(d.address + " " + d.name); };
  stack->OnScanEnded = [&](const std::vector<platform::BleDevice>&) { scanEnded = true; };
  stack->OnConnected = [&] { up = true; };
  stack->OnServicesDiscovered = [&](const std::vector<std::string>& s) { services = s; };
  // An ASSERT inside this callback only returns from the lambda; the failure is still recorded for
  // the test.
  stack->OnValue = [&](const std::string&, const std::string& c, const platform::BleBytes& v, bool n, bool ok) {
    ASSERT_TRUE(ok) << c;
    // Only a notification of exactly four bytes counts as a pressure, read big-endian: bytes 00 00
    // 01 02 give 258.
    if (c == kPressure && n && v.size() == 4)
      pressures.push_back(static_cast<uint32_t>(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3]);
    else if (c == kCommand)
      commandAnswers.push_back(testenv::ToHex(v));
    else
      strings[c] = std::string(v.begin(), v.end());
  };
  // A characteristic counts as subscribed only when it was switched on and the report says it
  // succeeded.
  stack->OnSubscribed = [&](const std::string&, const std::string& c, bool on, bool ok) { subscribed[c] = on && ok; };
  // Each write report overwrites the flag, so the flag reflects only the latest write.
  stack->OnWritten = [&](const std::string&, const std::string& c, bool ok) { written = c == kCommand && ok; };
  stack->OnDisconnected = [&](const std::string&) { gone = true; };

  // An adapter switched off is switched on again without waiting: the outcome comes as a report.
  bluez.write("power off\n");
  // The mock confirms the power change with a line of its own before the stack's view is checked.
  ASSERT_TRUE(WaitFor([&] { return bluez.canReadLine() || (bluez.waitForReadyRead(10) && bluez.canReadLine()); },
                      10s));
  ASSERT_EQ(bluez.readLine().trimmed().toStdString(), "POWERED 0");
  ASSERT_NE(stack->Unavailable(), "");
  // -1 means no report yet; the callback stores 0 or 1.
  int powered = -1;
  stack->OnPowered = [&](bool on) { powered = on; };
  // PowerOn returns false while switching on has only begun, and PoweringOn stays true until
  // OnPowered reports the outcome.
  EXPECT_FALSE(stack->PowerOn());
  EXPECT_TRUE(stack->PoweringOn());
  ASSERT_TRUE(WaitFor([&] { return powered != -1; }, 10s));
  EXPECT_EQ(powered, 1);
  EXPECT_FALSE(stack->PoweringOn());
  EXPECT_EQ(stack->Unavailable(), "");
  EXPECT_TRUE(stack->PowerOn());

  stack->StartScan(10000, kAddress);
  // The test waits for the scan's end rather than for the first device found.
  ASSERT_TRUE(WaitFor([&] { return scanEnded; }, 20s));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), kAddress + " SL4720_Demo");

  stack->Connect(kAddress);
  ASSERT_TRUE(WaitFor([&] { return up; }, 20s));
  stack->DiscoverServices();
  ASSERT_TRUE(WaitFor([&] { return !services.empty(); }, 20s));
  EXPECT_NE(std::find(services.begin(), services.end(), platform::BleUuid16(0x180A)), services.end());
  EXPECT_NE(std::find(services.begin(), services.end(), kSensor), services.end());
  EXPECT_EQ(stack->Device().name, "SL4720_Demo") << "the name comes from the device's alias";

  const std::map<uint16_t, std::string> info = {{0x2A24, "SL4720-A"}, {0x2A29, "Orvantis"}, {0x2A25, "A1B2C3D4"},
                                                {0x2A26, "1.4.2"},    {0x2A27, "H3"},       {0x2A28, "S1.0"}};
  for (const auto& [uuid, text] : info) {
    ASSERT_TRUE(stack->HasCharacteristic(platform::BleUuid16(0x180A), platform::BleUuid16(uuid)));
    stack->Read(platform::BleUuid16(0x180A), platform::BleUuid16(uuid));
  }
  // Reads may finish in any order, so the test waits for the count and then compares each text by
  // its characteristic.
  ASSERT_TRUE(WaitFor([&] { return strings.size() == info.size(); }, 20s));
  for (const auto& [uuid, text] : info) EXPECT_EQ(strings[platform::BleUuid16(uuid)], text);

  stack->Subscribe(kSensor, kCommand, true);
  stack->Subscribe(kSensor, kPressure, true);
  // Both subscriptions must be confirmed before notifications are counted.
  ASSERT_TRUE(WaitFor([&] { return subscribed[kPressure] && subscribed[kCommand]; }, 20s));
  ASSERT_TRUE(WaitFor([&] { return pressures.size() >= 200; }, 60s)) << pressures.size();
  // Each pressure must be one more than the one before: none lost, repeated or reordered.
  for (size_t i = 1; i < pressures.size(); ++i) ASSERT_EQ(pressures[i], pressures[i - 1] + 1) << i;

  stack->Write(kSensor, kCommand, {0xAA, 0x08, 0x00, 0x04}, platform::BleWrite::WithResponse);
  // The answer comes back as a notification on the command characteristic, so both the write
  // report and that answer are awaited.
  ASSERT_TRUE(WaitFor([&] { return written && !commandAnswers.empty(); }, 20s));
  EXPECT_EQ(commandAnswers.front(), "AA 08 00 05 04");

  stack->Disconnect();
  ASSERT_TRUE(WaitFor([&] { return gone; }, 20s));
  // The mock's own view confirms the link is down, not just the stack's report.
  EXPECT_EQ(State(bluez), "CONNECTED 0");

  // A stack that goes while connected closes the connection: BlueZ would keep it up for nobody.
  up = false;
  stack->Connect(kAddress);
  ASSERT_TRUE(WaitFor([&] { return up; }, 20s));
  EXPECT_EQ(State(bluez), "CONNECTED 1");
  stack.reset();
  // The mock is asked right after reset, so the stack's destructor must have closed the link
  // before returning.
  EXPECT_EQ(State(bluez), "CONNECTED 0");
  // The controller goes with the event loop's next turn, as it would in the program.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Closing its standard input is what lets the mock end; the test then expects it to exit within
  // 20 seconds.
  bluez.closeWriteChannel();
  EXPECT_TRUE(bluez.waitForFinished(20000));
}
