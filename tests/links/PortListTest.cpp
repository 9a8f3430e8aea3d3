/*
 * Tests the POSIX serial-port listing and port. ListSerialPorts and ListSerialPortInfo read a
 * sysfs-like tty class folder built in a temporary directory, optionally keep only ttys whose
 * device links to the ftdi_sio driver, and append extra paths given as one colon-separated string.
 * TPosixComPortDevices takes those extra paths from SEALORA_SERIAL_PORTS and turns each listed
 * path into a TPosixComPortDevice. The port tests open a pseudo-terminal, so a blocked write,
 * Close and a second open can be exercised without hardware.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "fakes/TestEnv.h"
#include "links/Norv.Posix.ComPort.h"

namespace fs = std::filesystem;

namespace {

// A sysfs tty folder: ttyUSB0 on ftdi_sio, ttyACM0 on cdc_acm, ttyS0 on serial8250, tty1 with no device.
fs::path FakeSysfs() {
  // Each tty gets class/<name>/device with a driver link into drivers/. tty1 gets no device
  // folder, so it is never listed.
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
  // With FTDI only, just the ftdi_sio tty is kept. Without it, all three ttys that have a device
  // are listed, sorted by path.
  EXPECT_EQ(ListSerialPorts(cls, true, ""), V{"/dev/ttyUSB0"});
  EXPECT_EQ(ListSerialPorts(cls, false, ""), (V{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));
  // Extra paths are split at colons. The empty entry is skipped, /dev/ttyUSB0 is already listed
  // and is not repeated, and the rest follow the listed ports in the order given.
  EXPECT_EQ(ListSerialPorts(cls, true, "/dev/pts/7::/dev/ttyUSB0:/tmp/x"), (V{"/dev/ttyUSB0", "/dev/pts/7", "/tmp/x"}));
  // A missing class folder lists no ttys but still gives the extra paths.
  EXPECT_EQ(ListSerialPorts(root / "absent", true, "/dev/pts/3"), V{"/dev/pts/3"});
  fs::remove_all(root);
}

TEST(PortList, LookupsAndOpenErrors) {
  const fs::path root = FakeSysfs();
  // The two paths of the variable follow /dev/ttyUSB0, which makes three ports.
  setenv("SEALORA_SERIAL_PORTS", "/dev/Sealora-Missing:/dev/null", 1);
  TPosixComPortDevices list(root / "class");
  list.SetShowFTDIDevicesOnly(true);
  list.Refresh();
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItemByIndex(0)->Name(), "/dev/ttyUSB0");
  // A port that was given no baud rate reports 115200.
  EXPECT_EQ(list.GetItemByIndex(1)->Baudrate(), 115200);
  EXPECT_THROW(list.GetItemByIndex(3), std::out_of_range);
  // ItemByName finds the port whatever the case of the name, while IndexOfName needs the exact
  // spelling and gives -1 here.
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
    // A failed open leaves the port disconnected and inactive.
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
  // The port opens the slave side, which ptsname names.
  TPosixComPortDevice port(ptsname(master));
  port.SetBaudrate(115200);
  port.SetWriteTimeout(60000);  // far longer than this test may take
  port.Open();
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    // 4 << 20 bytes (4 MiB) are sent in one call from a second thread, since the call is expected
    // to block.
    port.Send(std::vector<uint8_t>(4 << 20, 0x55));
    writerDone = true;
  });
  // Stuck: bytes wait at the other end and their count no longer grows.
  int last = -1;
  ASSERT_TRUE(testenv::WaitFor([&] {
    int queued = 0;
    ioctl(master, FIONREAD, &queued);
    // FIONREAD on the master gives how many bytes are waiting to be read. The write counts as
    // stuck when that number is non-zero and unchanged since the previous poll.
    const bool stuck = queued > 0 && queued == last;
    last = queued;
    return stuck;
  }, std::chrono::seconds(10)));
  // Makes sure that Close below meets a write still in progress.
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
  // The first port stays open while the second tries the same path, and is closed only after the
  // refusal.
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

namespace {

// A sysfs laid out as the kernel does: the class entry links into the device tree, where the tty
// sits under its usb-serial port, its interface and the USB device with the adapter's attributes.
struct UsbTty {
  const char* name;
  const char* driver;
  std::map<std::string, std::string> usbAttributes;  // none: the tty is on no USB device
};

// For each tty it builds devices/pci0000:00/usbN/N-1/N-1:1.0/<name>/tty/<name>, with N counting up
// from 1 so that every tty has its own USB device. The class entry links to that folder, and its
// device link (../../../<name>) resolves to the port folder that holds the driver link. The
// attributes become files in usbN/N-1, two levels above the port.
fs::path FakeDeviceTree(const std::vector<UsbTty>& ATtys) {
  const fs::path root = testenv::MakeTempDir("sealora-sysfs-usb");
  const fs::path drivers = root / "bus" / "drivers";
  fs::create_directories(root / "class" / "tty");
  int bus = 1;
  for (const UsbTty& t : ATtys) {
    fs::create_directories(drivers / t.driver);
    const fs::path usb = root / "devices" / "pci0000:00" / ("usb" + std::to_string(bus)) / (std::to_string(bus) + "-1");
    const fs::path port = usb / (std::to_string(bus) + "-1:1.0") / t.name;
    ++bus;
    const fs::path classDevice = port / "tty" / t.name;
    fs::create_directories(classDevice);
    fs::create_directory_symlink(drivers / t.driver, port / "driver");
    fs::create_directory_symlink(fs::path("../../../") / t.name, classDevice / "device");
    fs::create_directory_symlink(fs::relative(classDevice, root / "class" / "tty"), root / "class" / "tty" / t.name);
    for (const auto& [attribute, value] : t.usbAttributes) {
      std::ofstream out(usb / attribute);
      out << value << "\n";
    }
  }
  return root;
}

}  // namespace

TEST(PortList, TheUsbAdapterAboveEachTtyGivesItsProductAndSerial) {
  const fs::path root = FakeDeviceTree({
      {"ttyUSB0", "ftdi_sio", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"product", "FT232R USB UART"},
                               {"serial", "A10K3XYZ"}, {"manufacturer", "FTDI"}}},
      {"ttyUSB1", "ftdi_sio", {{"idVendor", "0403"}, {"idProduct", "6015"}, {"product", "FT230X Basic UART"}}},
      {"ttyS4", "serial8250", {}},
  });
  const fs::path cls = root / "class" / "tty";
  // Not FTDI-only: all three ttys sorted by path, then the extra path.
  const auto infos = ListSerialPortInfo(cls, false, "/dev/pts/3");
  struct Expected {
    std::string path, product, serial;
  };
  const std::vector<Expected> expected = {
      {"/dev/ttyS4", "", ""},                                   // no USB device above it
      {"/dev/ttyUSB0", "FT232R USB UART", "A10K3XYZ"},
      {"/dev/ttyUSB1", "FT230X Basic UART", ""},                // an adapter without a serial number
      {"/dev/pts/3", "", ""},                                   // a path given by the user
  };
  ASSERT_EQ(infos.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(infos[i].Path, expected[i].path);
    EXPECT_EQ(infos[i].Adapter.Product, expected[i].product);
    EXPECT_EQ(infos[i].Adapter.Serial, expected[i].serial);
  }
  // The port list hands them to its ports.
  unsetenv("SEALORA_SERIAL_PORTS");
  TPosixComPortDevices list(cls);
  list.SetShowFTDIDevicesOnly(true);
  list.Refresh();
  // FTDI-only keeps the two ftdi_sio ttys and leaves out ttyS4.
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetItemByIndex(0)->Adapter().Product, "FT232R USB UART");
  EXPECT_EQ(list.GetItemByIndex(0)->Adapter().Serial, "A10K3XYZ");
  EXPECT_EQ(list.GetItemByIndex(1)->Adapter().Product, "FT230X Basic UART");
  fs::remove_all(root);
}
