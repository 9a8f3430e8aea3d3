#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "fakes/TestEnv.h"
#include "links/Norv.Posix.ComPort.h"

namespace fs = std::filesystem;

namespace {

// A sysfs tty folder: ttyUSB0 on ftdi_sio, ttyACM0 on cdc_acm, ttyS0 on serial8250, tty1 with no device.
fs::path FakeSysfs() {
  const fs::path root = testenv::MakeTempDir("sealora-sysfs");
  const fs::path drivers = root / "drivers";
  for (const char* d : {"ftdi_sio", "cdc_acm", "serial8250"}) fs::create_directories(drivers / d);
  const auto tty = [&](const char* name, const char* driver) {
    const fs::path dev = root / "class" / name / "device";
    fs::create_directories(dev);
    if (driver) fs::create_directory_symlink(drivers / driver, dev / "driver");
  };
  tty("ttyUSB0", "ftdi_sio");
  tty("ttyACM0", "cdc_acm");
  tty("ttyS0", "serial8250");
  fs::create_directories(root / "class" / "tty1");
  return root;
}

}  // namespace

TEST(PortList, FtdiOnlyAllDevicesAndExtraPaths) {
  const fs::path root = FakeSysfs();
  const fs::path cls = root / "class";
  using V = std::vector<std::string>;
  EXPECT_EQ(ListSerialPorts(cls, true, ""), V{"/dev/ttyUSB0"});
  EXPECT_EQ(ListSerialPorts(cls, false, ""), (V{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));
  EXPECT_EQ(ListSerialPorts(cls, true, "/dev/pts/7::/dev/ttyUSB0:/tmp/x"), (V{"/dev/ttyUSB0", "/dev/pts/7", "/tmp/x"}));
  EXPECT_EQ(ListSerialPorts(root / "absent", true, "/dev/pts/3"), V{"/dev/pts/3"});
  fs::remove_all(root);
}

TEST(PortList, LookupsAndOpenErrors) {
  const fs::path root = FakeSysfs();
  setenv("SEALORA_SERIAL_PORTS", "/dev/Sealora-Missing:/dev/null", 1);
  TPosixComPortDevices list(root / "class");
  list.SetShowFTDIDevicesOnly(true);
  list.Refresh();
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItemByIndex(0)->Name(), "/dev/ttyUSB0");
  EXPECT_EQ(list.GetItemByIndex(1)->Baudrate(), 115200);
  EXPECT_THROW(list.GetItemByIndex(3), std::out_of_range);
  EXPECT_EQ(list.ItemByName("/DEV/sealora-missing"), list.GetItemByIndex(1));
  EXPECT_EQ(list.IndexOfName("/DEV/sealora-missing"), -1);
  EXPECT_EQ(list.IndexOfName("/dev/null"), 2);
  // Absent, and not a terminal: the refusal says why.
  const std::map<int, std::string> why = {{1, "it does not exist (was the adapter unplugged?)"},
                                          {2, "it is not a serial port"}};
  for (const auto& [i, reason] : why) {
    auto port = list.GetItemByIndex(i);
    try {
      port->SetActive(true);
      ADD_FAILURE() << "opened " << port->Name();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Can't open port " + port->Name() + ": " + reason);
    }
    EXPECT_EQ(port->status(), psDisconnected);
    EXPECT_FALSE(port->GetActive());
  }
  unsetenv("SEALORA_SERIAL_PORTS");
  fs::remove_all(root);
}

TEST(Port, CloseNeverWaitsForAWriteStuckOnTheLine) {
  // A line nobody reads: the pseudo-terminal's buffer fills and the writer must wait for room.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  TPosixComPortDevice port(ptsname(master));
  port.SetBaudrate(115200);
  port.SetWriteTimeout(60000);  // far longer than this test may take
  port.Open();
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    port.Send(std::vector<uint8_t>(4 << 20, 0x55));
    writerDone = true;
  });
  // Stuck: bytes wait at the other end and their count no longer grows.
  int last = -1;
  ASSERT_TRUE(testenv::WaitFor([&] {
    int queued = 0;
    ioctl(master, FIONREAD, &queued);
    const bool stuck = queued > 0 && queued == last;
    last = queued;
    return stuck;
  }, std::chrono::seconds(10)));
  ASSERT_FALSE(writerDone);
  const auto start = std::chrono::steady_clock::now();
  port.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "Close waited for the write";
  EXPECT_TRUE(testenv::WaitFor([&] { return writerDone.load(); }, std::chrono::seconds(10)))
      << "the writer gives up once the port closes";
  writer.join();
  EXPECT_FALSE(port.GetActive());
  close(master);
}

TEST(Port, APortAnotherProgramHoldsIsRefusedAsBusy) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string path = ptsname(master);
  TPosixComPortDevice first(path);
  first.Open();
  TPosixComPortDevice second(path);
  try {
    second.Open();
    ADD_FAILURE() << "opened twice";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Can't open port " + path + ": it is in use by another program");
  }
  first.Close();
  close(master);
}
