// The window with the real session, transports, POSIX ports and simulated
// Bluetooth stack, talking to virtual sensors on both links.
#include <QAbstractButton>
#include <QApplication>
#include <QLineSeries>
#include <QMessageBox>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTimer>
#include <mutex>
#include <thread>

#include "SimBle.h"
#include "SimDfu.h"
#include "UpdateServer.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "VirtualSensor.h"
#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "MemoryComPort.h"
#include "links/SL47xx.Data.Phys.BLE.h"
#include "app/SessionWiring.h"
#include "storage/dDb.h"
#include "ui/uMain.h"
#include "DialogAnswerer.h"
#include "Named.h"
#include <QTest>

namespace {

// The USB sensor runs on an in-memory line, and the Bluetooth sensor lives in a simulated world.
// The window builds its session from wiring that hands out both.
class WindowEndToEnd : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    sim::SensorConfig usbConfig;
    usbConfig.model = "SL4710";
    // With model SL4710 and user part Bench, the sensor names itself "SL4710_Bench", which the
    // reconnect check below expects.
    usbConfig.userPart = "Bench";
    usb = std::make_unique<sim::VirtualSensor>(usbConfig);
    usb->StartInMemory();
    world = sim::SimBleWorld::Create();
    // A scan lasts 300 ms, so the Bluetooth row shows up quickly.
    world->SetScanTime(std::chrono::milliseconds(300));
    ble = std::make_unique<sim::VirtualSensor>();  // an SL4720
    ble->AttachBle(world);
    TSessionWiring wiring;
    // Each stack the session asks for is made from the same world, so it sees the attached SL4720.
    wiring.BleStack = [this] { return world->MakeStack(); };
    // The sensor's in-memory line alone: this machine's own ports stay out of the list.
    // Listed while plugged in, as an adapter is.
    wiring.Ports = [this] {
      auto ports = std::make_unique<sim::TMemoryComPorts>(std::vector{usb->Wire()});
      ports->SetListPluggedOnly(true);
      return ports;
    };
    // With no discovery delay, a plugged-in line is listed as soon as the ports are read.
    wiring.UsbDiscoveryDelayMs = 0;
    // The wiring is copied into the factory, but its hooks capture this. The fixture must
    // therefore outlive the window.
    window = std::make_unique<TfrmMain>([wiring] { return MakeSession(wiring); });
    window->show();
  }
  void TearDown() override {
    // The window goes first: its session still uses the sensors and the world through the wiring's
    // hooks.
    window.reset();
    usb.reset();
    ble.reset();
    ConfigFixture::TearDown();
  }

  // The row of a link's first device: 1 Bluetooth, 2 USB.
  QListWidgetItem* DeviceRow(int ALink) const {
    // A row matches when its UserRole holds the link number, and rows whose UserRole + 2 flag is
    // set are skipped.
    for (int i = 0; i < Child<QListWidget>("lvConnecting")->count(); ++i) {
      QListWidgetItem* row = Child<QListWidget>("lvConnecting")->item(i);
      if (row->data(Qt::UserRole).toInt() == ALink && !row->data(Qt::UserRole + 2).toBool()) return row;
    }
    return nullptr;
  }

  void ConnectByClick(int ALink) {
    // Both rows are awaited before clicking, so the click lands on a listed row whatever the order
    // in which the links report.
    ASSERT_TRUE(testenv::WaitFor([&] { return DeviceRow(1) && DeviceRow(2); }, std::chrono::seconds(20)))
        << "both links list their sensor";
    // The click goes to the row's centre on the viewport, as a user's would, so the list's own
    // click handling makes the connection.
    const QRect at = Child<QListWidget>("lvConnecting")->visualItemRect(DeviceRow(ALink));
    QTest::mouseClick(Child<QListWidget>("lvConnecting")->viewport(), Qt::LeftButton, {}, at.center());
    ASSERT_TRUE(testenv::WaitFor([&] { return window->tcMain->currentWidget() == window->tabWorking; },
                                 std::chrono::seconds(20)));
  }

  std::unique_ptr<sim::VirtualSensor> usb, ble;
  std::shared_ptr<sim::SimBleWorld> world;
  // A widget (or timer) of a screen, by its object name.
  template <class T = QWidget>
  T* Child(const char* AName) const {
    return Named<T>(window.get(), AName);
  }

  std::unique_ptr<TfrmMain> window;
};

// Gives the curve pen's ARGB value, which the tests compare with fixed colours.
uint32_t Pen(const TfrmMain& AWindow) { return AWindow.tabDashboard->Curve()->pen().color().rgba(); }

}  // namespace

TEST_F(WindowEndToEnd, UsbSensorDrawsAChecksColoursAndComesBackWhenPulled) {
  ConnectByClick(2);
  EXPECT_TRUE(window->Session()->IsUSBConnected());
  // More than 20 points shows that readings are arriving and being drawn, not just one stray
  // sample.
  ASSERT_TRUE(testenv::WaitFor([&] { return window->tabDashboard->Curve()->count() > 20; }));
  EXPECT_TRUE(testenv::WaitFor([&] { return Child<QLabel>("litmDevInfo_Type")->text() == "SL4710"; }));
  usb->PlayCheck(true, std::chrono::milliseconds(600));
  // The two colours are awaited one after the other, so the pen must pass through the first colour
  // before reaching the second.
  EXPECT_TRUE(testenv::WaitFor([&] { return Pen(*window) == 0xFFB803FEu; }));
  EXPECT_TRUE(testenv::WaitFor([&] { return Pen(*window) == 0xFF7CF42Eu; }));
  usb->Unplug();
  // Pulling the sensor must bring the window back to the connecting page within 10 s.
  ASSERT_TRUE(testenv::WaitFor([&] { return window->tcMain->currentWidget() == window->tabConnecting; },
                               std::chrono::seconds(10)));
  // The search goes on on both links: the pulled sensor's row is gone, the other link's comes.
  EXPECT_TRUE(testenv::WaitFor([&] { return DeviceRow(1) && !DeviceRow(2); }, std::chrono::seconds(10)));
  // Plugged back in, it is listed by the name it told, its port below, and connects again.
  usb->StartInMemory();
  ASSERT_TRUE(testenv::WaitFor([&] { return DeviceRow(2) != nullptr; }, std::chrono::seconds(5)));
  // The row text is the told name, a line break, then the port name, for example "SL4710_Bench\n"
  // followed by the port's name.
  EXPECT_EQ(DeviceRow(2)->text(), "SL4710_Bench\n" + QString::fromStdString(usb->Wire()->Name()));
  EXPECT_EQ(DeviceRow(2)->data(Qt::AccessibleDescriptionRole).toString(), QString::fromStdString(usb->Wire()->Name()));
  ConnectByClick(2);
  EXPECT_TRUE(window->Session()->IsUSBConnected());
}

TEST_F(WindowEndToEnd, BluetoothSensorDrawsAChecksColoursAndComesBackWhenItGoes) {
  ConnectByClick(1);
  EXPECT_TRUE(window->Session()->IsBLEConnected());
  ASSERT_TRUE(testenv::WaitFor([&] { return window->tabDashboard->Curve()->count() > 20; }));
  EXPECT_FALSE(Child<TPanel>("pnlUser")->isVisible());  // an SL4720 keeps its wearer as a setting
  ble->PlayCheck(false, std::chrono::milliseconds(600), true);
  EXPECT_TRUE(testenv::WaitFor([&] { return Pen(*window) == 0xFFF13535u; }));
  EXPECT_TRUE(testenv::WaitFor([&] { return window->tabDashboard->LedText() == "Sealora FAIL"; }));
  // The peripheral drops the link from its side, not the window, and the window must still return
  // to the connecting page.
  ble->BlePeripheral()->DropConnection();
  EXPECT_TRUE(testenv::WaitFor([&] { return window->tcMain->currentWidget() == window->tabConnecting; },
                               std::chrono::seconds(10)));
}

TEST_F(WindowEndToEnd, TheWholeFirmwareUpdateFromTheWindow) {
  sim::UpdateServer updates;
  // Start gives the base address. TrustedCa makes the server's certificate authority trusted while
  // it is in scope.
  const std::string base = updates.Start();
  const testenv::TrustedCa trust(updates.CaFile());
  const sim::Bytes image = sim::MakeImage(40 * 1024, 7);
  updates.Put("/fw/sl4720.zip",
              sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "1.5"), image));
  // The version file names 1.5 and the package address. The sensor reports 1.4 (checked below), so
  // the window must offer 1.5 as new.
  updates.Put("/static/slver.txt", "[JQ_SL4720]\nVersion=1.5\nUrl=" + base + "/fw/sl4720.zip\nTXT1=Faster checks\n");
  window->UpdateServerAddress = base;
  // The update uses a stack from the same world, so it reaches the sensor once it is in update
  // mode.
  window->DfuStack = [this] { return world->MakeStack(); };
  std::mutex mutex;
  sim::Bytes received;
  QTimer hook;  // the bootloader exists once the sensor is in its update mode
  hook.setInterval(10);
  sim::DfuBootloader* hooked = nullptr;
  // Polled every 10 ms. Comparing with hooked wraps each new bootloader once, not on every tick.
  QObject::connect(&hook, &QTimer::timeout, [&] {
    sim::DfuBootloader* b = ble->Bootloader();
    if (!b || b == hooked) return;
    hooked = b;
    // The sensor restarts from its own handler; ours keeps a copy of the image first.
    b->OnInstalled = [&, restart = b->OnInstalled](const sim::Bytes& AInit, const sim::Bytes& AImage) {
      {
        // The mutex guards received, which the waits below read while the bootloader may still be
        // writing it.
        std::lock_guard lock(mutex);
        received = AImage;
      }
      if (restart) restart(AInit, AImage);
    };
  });
  hook.start();

  ConnectByClick(1);
  ASSERT_TRUE(testenv::WaitFor([&] { return Child<QLabel>("litmDevInfo_FirmwareRev")->text() == "1.4"; }));
  // Settings, then the rows by object name, lead to the firmware page; the Update button appears
  // once the check finds 1.5.
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  QTest::mouseClick(window->findChild<QPushButton*>("rowSettings1"), Qt::LeftButton);
  QTest::mouseClick(window->findChild<QPushButton*>("rowSettings302"), Qt::LeftButton);
  ASSERT_TRUE(testenv::WaitFor([&] { return Child<QPushButton>("btnFirmwareUpdateUpdate")->isVisible(); }, std::chrono::seconds(10)))
      << Child<QLabel>("lblFirmwareUpdateInfo1")->text().toStdString() << " / " << Child<QLabel>("litmDevInfo_Type")->text().toStdString();
  EXPECT_EQ(Child<QLabel>("lblFirmwareUpdateInfo1")->text(), "There is new firmware available: 1.5");

  // Records the texts of the message boxes that appear during the update, so both the confirmation
  // question and the success message can be checked.
  DialogAnswerer user;
  QTest::mouseClick(Child<QPushButton>("btnFirmwareUpdateUpdate"), Qt::LeftButton);
  ASSERT_TRUE(testenv::WaitFor([&] { return user.Saw("Firmware updated successfully."); }, std::chrono::seconds(60)))
      << (user.seen.empty() ? std::string("no dialog") : user.seen.back());
  EXPECT_TRUE(user.Saw("Are you sure, you want upgrade firmware in your Sealora device?"));
  EXPECT_TRUE(testenv::WaitFor([&] { return window->tcMain->currentWidget() == window->tabConnecting; }));
  // The bootloader reports the installed image from its own turn of the event loop.
  EXPECT_TRUE(testenv::WaitFor([&] {
    std::lock_guard lock(mutex);
    return !received.empty();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(received == image) << "the bootloader received " << received.size() << " of " << image.size();
  }
  // After its restart the sensor reports the installed version.
  EXPECT_TRUE(testenv::WaitFor([&] { return ble->FirmwareRev() == "1.5"; }, std::chrono::seconds(10)));
  // Removes the downloaded package, so it is not left behind for later tests.
  TUpdateInfo::DeleteLocalFirmwareFiles(".zip");
}

TEST_F(WindowEndToEnd, AFloodingBluetoothPeerNeitherFillsTheStoreNorFreezesTheWindow) {
  // The wearers before the flood, to show that none of the flooded reports' wearers are added.
  const std::vector<std::string> wearersBefore = dmDb().TableUsers();
  ConnectByClick(1);
  // The sensor holds no reports, so none are asked for; then it floods.
  ASSERT_TRUE(testenv::WaitFor([&] { return Child<QProgressBar>("aniReports")->isHidden(); }));
  ASSERT_EQ(window->Session()->NrReportsAvailable(), 0);
  sim::SimPeripheral* peer = ble->BlePeripheral();
  constexpr int kReports = 300, kAlarms = 3000;
  // The peer notifies from its own thread. Each frame's byte 3 is its total length: a 16-byte part
  // makes 4 + 16 = 20.
  std::thread flood([peer] {
    const auto frame = [](const sim::Bytes& payload) {
      sim::Bytes f(4 + payload.size());
      f[0] = 0xAA;
      f[1] = 0x21;
      f[3] = static_cast<uint8_t>(f.size());
      std::copy(payload.begin(), payload.end(), f.begin() + 4);
      return f;
    };
    const auto byte = [](int v, int shift) { return static_cast<uint8_t>(v >> shift); };
    for (int i = 0; i < kReports; ++i) {
      const sim::Bytes figures = {0, 0, 0, 0, 0, 10, 0, 20, 0, 30, 0, 0, 0, 50, 0x12, 0x01};
      // Wearer names are "Fl" plus two letters; for example i = 27 gives 'A' + 1 and 'a' + 1,
      // which is "FlBb". The part is padded to 16 bytes.
      sim::Bytes wearer = {0x40, 0, 0, 0, 'F', 'l', static_cast<uint8_t>('A' + i / 26 % 26), static_cast<uint8_t>('a' + i % 26)};
      wearer.resize(16, 0x00);
      const sim::Bytes time = {0x80, 0, 0, 0, 0, 0, byte(i, 8), byte(i, 0)};
      for (const auto& part : {figures, wearer, time}) peer->Notify(ble::kCommandChar, frame(part));
    }
    for (int i = 0; i < kAlarms; ++i) {
      // The codes cycle over 0x12 values, 0x20 to 0x31, with i in bytes 3 and 4. Every tenth alarm
      // is followed by an empty pressure notice.
      const sim::Bytes alarm = {static_cast<uint8_t>(0x20 + i % 0x12), 0, 0, byte(i, 8), byte(i, 0), 0, 0, 0, 100};
      peer->Notify(ble::kAlertChar, alarm);
      if (i % 10 == 0) peer->Notify(ble::kPressureChar, {});
    }
    // The last one, told apart by its measured value: 987654 hundredths.
    peer->Notify(ble::kAlertChar, sim::Bytes{0x33, 0x00, 0x0F, 0x12, 0x06, 0, 0, 0, 100});
  });
  const auto lastArrived = [] {
    for (const auto& r : dmDb().TableResults())
      if (r->Alert() == 0x33 && r->ValueMeasured() == 9876.54) return true;
    return false;
  };
  // The assertion waits until after join: leaving the test with the thread still joinable would
  // call std::terminate.
  const bool arrived = testenv::WaitFor(lastArrived, std::chrono::seconds(120));
  flood.join();
  ASSERT_TRUE(arrived);

  EXPECT_TRUE(window->Session()->HistoryRecords().empty()) << "reports nobody asked for are not kept";
  EXPECT_EQ(dmDb().TableUsers(), wearersBefore) << "nor are their wearers";
  dmDb().Flush();
  // The file is checked only if it exists; it must hold no "Fl" wearer names.
  if (std::filesystem::exists(dir / "users.db")) {
    EXPECT_EQ(testenv::ReadText(dir / "users.db").find("Fl"), std::string::npos);
  }
  // The store caps alarm rows: the 3000 alarms leave at least kMaxAlarmRows rows and at most a
  // quarter more.
  EXPECT_LE(dmDb().TableResults().size(), TdmDb::kMaxAlarmRows + TdmDb::kMaxAlarmRows / 4);
  EXPECT_GE(dmDb().TableResults().size(), TdmDb::kMaxAlarmRows);
  // At most 18 rows, one for each of the 0x12 codes that were flooded.
  EXPECT_LE(Child<QListWidget>("lvAlerts")->count(), 0x12) << "one row a code";

  // The user cancels the alerts, and the reports page lists what the store kept.
  while (Child<QListWidget>("lvAlerts")->count() > 0) {
    auto* cancel = Child<QListWidget>("lvAlerts")->itemWidget(Child<QListWidget>("lvAlerts")->item(0))->findChild<QPushButton*>("btnAlertCancel");
    ASSERT_NE(cancel, nullptr);
    cancel->click();
  }
  // Once the last alert is cancelled, the working page returns to the dashboard.
  ASSERT_TRUE(testenv::WaitFor([&] { return window->tcWorking->currentWidget() == window->tabDashboard; }));
  ASSERT_TRUE(testenv::WaitFor([&] { return window->btnReports->isEnabled(); }));
  // The time to fill the reports page is printed for information only; no assertion depends on it.
  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  std::printf("reports page filled with %d rows in %lld ms\n", Child<QListWidget>("lvReports")->count(),
              static_cast<long long>(clock.elapsed()));
  // The reports page lists exactly as many rows as the store kept.
  EXPECT_EQ(Child<QListWidget>("lvReports")->count(), static_cast<int>(dmDb().TableResults().size()));
}
