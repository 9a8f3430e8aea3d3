// The window's shell, connection screen, dashboard and users panel, driven
// with clicks, keys and drags on the real widgets.
#include <QAbstractButton>
#include <QComboBox>
#include <QLineSeries>

#include "WindowFixture.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"

namespace {

int Count(const CallLog& ALog, const std::string& ALine) {
  int n = 0;
  for (const auto& l : ALog.lines) n += l == ALine;
  return n;
}

QStringList Rows(const QListWidget* AList) {
  QStringList rows;
  for (int i = 0; i < AList->count(); ++i) rows << AList->item(i)->text();
  return rows;
}

}  // namespace

TEST_F(WindowTest, StartsOnTheConnectionScreenAndSearchesAgainAfterShow) {
  EXPECT_EQ(window->windowTitle(), "SL47xx");
  EXPECT_EQ(window->size(), QSize(309, 548));
  EXPECT_EQ(Page(), window->tabConnecting);
  EXPECT_EQ(window->tcWorking->currentWidget(), window->tabSettings);  // activated at show, before any slide
  EXPECT_EQ(window->tabDashboard->LedState(), ledPurple);
  EXPECT_TRUE(window->tabDashboard->LedBlinking());
  EXPECT_EQ(Child<QLabel>("lblLedText")->text(), "Waiting Sealora");
  EXPECT_EQ(Child<QPushButton>("lblUsers")->text(), "CHOOSE USER");
  EXPECT_EQ(window->lblDateTime->text(), "---");
  // FormShow's entry searched once on each link; the after-show step, 200 ms later, once more.
  EXPECT_EQ(Count(*rig->log, "FTDI Discover"), 1);
  EXPECT_EQ(Count(*rig->log, "BLE Discover"), 1);
  ASSERT_TRUE(Eventually([&] { return Count(*rig->log, "FTDI Discover") == 2; }, 2000));
  EXPECT_EQ(Count(*rig->log, "BLE Discover"), 2);
  EXPECT_EQ(Page(), window->tabConnecting);
}

TEST_F(WindowTest, ConnectingAndDisconnectingChangeTheScreen) {
  Connect();
  EXPECT_EQ(Page(), window->tabWorking);
  EXPECT_EQ(WorkingPage(), window->tabDashboard);
  EXPECT_TRUE(Child<QListWidget>("lvConnecting")->count() == 0);
  Usb().SimDisconnected();
  EXPECT_EQ(Page(), window->tabConnecting);
  // Back on the connection screen the search runs again, on both links.
  EXPECT_GE(Count(*rig->log, "FTDI Discover"), 1);
  EXPECT_GE(Count(*rig->log, "BLE Discover"), 1);
  // The header logo disconnects.
  Connect();
  QTest::mouseClick(window->imgLogo, Qt::LeftButton);
  EXPECT_EQ(Page(), window->tabConnecting);
  EXPECT_EQ(window->lblDateTime->text(), "---");
}

TEST_F(WindowTest, DeviceSectionsFollowEachLinkOnItsOwn) {
  Ble().SimDiscovered({{"C4:7F:51:12:34:56", "SL4720_Site3"}});
  Usb().SimDiscovered({{"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"/dev/ttyUSB1", "/dev/ttyUSB1"}});
  EXPECT_EQ(Rows(Child<QListWidget>("lvConnecting")),
            QStringList({"Bluetooth Devices:", "SL4720_Site3", "USB Devices:", "/dev/ttyUSB0", "/dev/ttyUSB1"}));
  // Each result searches its link again.
  EXPECT_EQ(rig->log->lines.back(), "FTDI Discover");

  // A link's header goes with its last device; the other link is untouched.
  Ble().SimDiscovered({});
  EXPECT_EQ(Rows(Child<QListWidget>("lvConnecting")), QStringList({"USB Devices:", "/dev/ttyUSB0", "/dev/ttyUSB1"}));
  Usb().SimDiscovered({{"/dev/ttyUSB1", "/dev/ttyUSB1"}});
  EXPECT_EQ(Rows(Child<QListWidget>("lvConnecting")), QStringList({"USB Devices:", "/dev/ttyUSB1"}));

  // A clicked row is connected at its link's next result, not before; a Bluetooth result does not count.
  Ble().SimDiscovered({{"C4:7F:51:12:34:56", "SL4720_Site3"}});
  const QListWidgetItem* usb1 = Child<QListWidget>("lvConnecting")->findItems("/dev/ttyUSB1", Qt::MatchExactly).front();
  const QRect at = Child<QListWidget>("lvConnecting")->visualItemRect(usb1);
  rig->log->Clear();
  QTest::mouseClick(Child<QListWidget>("lvConnecting")->viewport(), Qt::LeftButton, {}, at.center());
  EXPECT_TRUE(rig->log->With("FTDI Connect").empty());
  EXPECT_EQ(window->tabConnecting->WaitingText(), "Connecting to /dev/ttyUSB1 device\n");
  // The USB link reads its list at once: it is asked for that next result now, the other link not.
  EXPECT_EQ(rig->log->With("FTDI Discover"), std::vector<std::string>{"FTDI Discover"});
  EXPECT_TRUE(rig->log->With("BLE Discover").empty());
  Ble().SimDiscovered({{"C4:7F:51:12:34:56", "SL4720_Site3"}});
  EXPECT_TRUE(rig->log->With("FTDI Connect").empty());
  Usb().SimDiscovered({{"/dev/ttyUSB1", "/dev/ttyUSB1"}});
  EXPECT_EQ(rig->log->With("FTDI Connect"), std::vector<std::string>{"FTDI Connect /dev/ttyUSB1"});

  // While a sensor is connected, results change nothing.
  Usb().SimConnected();
  const QStringList before = Rows(Child<QListWidget>("lvConnecting"));
  rig->log->Clear();
  Ble().SimDiscovered({{"C4:7F:51:00:00:01", "SL4720_Other"}});
  EXPECT_EQ(Rows(Child<QListWidget>("lvConnecting")), before);
  EXPECT_TRUE(rig->log->With("BLE Discover").empty());
}

TEST_F(WindowTest, MovingTheSelectionChoosesNoSensorEnterSpaceOrAClickDo) {
  QListWidget* list = Child<QListWidget>("lvConnecting");
  const TDevicesDict ble{{"C4:7F:51:12:34:56", "SL4720_Site3"}};
  const TDevicesDict usb{{"/dev/ttyUSB0", "/dev/ttyUSB0"}};
  const QStringList rows{"Bluetooth Devices:", "SL4720_Site3", "USB Devices:", "/dev/ttyUSB0"};
  const auto clickRow = [&](const QString& AText) {
    const QRect at = list->visualItemRect(list->findItems(AText, Qt::MatchExactly).front());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at.center());
  };
  const auto bothLinksReport = [&] {
    Ble().SimDiscovered(ble);
    Usb().SimDiscovered(usb);
  };
  const auto connects = [&] { return rig->log->With("BLE Connect").size() + rig->log->With("FTDI Connect").size(); };
  struct Way {
    const char* what;
    std::function<void()> choose;
  };
  const Way ways[] = {{"Enter", [&] { QTest::keyClick(list, Qt::Key_Return); }},
                      {"Space", [&] { QTest::keyClick(list, Qt::Key_Space); }},
                      {"a click", [&] { clickRow("/dev/ttyUSB0"); }}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    bothLinksReport();
    ASSERT_EQ(Rows(list), rows);
    rig->log->Clear();
    // A click on a link's header starts nothing, then or at the next results.
    clickRow("Bluetooth Devices:");
    EXPECT_EQ(window->tabConnecting->WaitingText(), "Waiting for Orvantis device\n");
    bothLinksReport();
    EXPECT_EQ(connects(), 0u);
    // Down the list with the arrow keys, past the Bluetooth sensor to the USB one: every row passed
    // stays unchosen while both links report between the keys.
    list->setFocus();
    ASSERT_TRUE(Eventually([&] { return list->hasFocus(); }, 2000));
    for (int i = 0; i < rows.size() && list->currentItem() != list->item(3); ++i) {
      QTest::keyClick(list, Qt::Key_Down);
      bothLinksReport();
      EXPECT_EQ(connects(), 0u) << "at " << list->currentItem()->text().toStdString();
      EXPECT_EQ(Rows(list), rows);
    }
    ASSERT_EQ(list->currentItem(), list->item(3));
    EXPECT_EQ(window->tabConnecting->WaitingText(), "Waiting for Orvantis device\n");
    // The choice: connected at its own link's next result only.
    way.choose();
    EXPECT_EQ(window->tabConnecting->WaitingText(), "Connecting to /dev/ttyUSB0 device\n");
    Ble().SimDiscovered(ble);
    EXPECT_EQ(connects(), 0u);
    Usb().SimDiscovered(usb);
    EXPECT_EQ(rig->log->With("FTDI Connect"), std::vector<std::string>{"FTDI Connect /dev/ttyUSB0"});
    EXPECT_EQ(connects(), 1u);
    // The sensor connects and is lost again: its choice goes with it.
    Usb().SimConnected();
    ASSERT_EQ(Page(), window->tabWorking);
    Usb().SimDisconnected();
    ASSERT_EQ(Page(), window->tabConnecting);
    rig->log->Clear();
  }
}

TEST_F(WindowTest, ANewConnectionShowsNothingOfTheSensorBefore) {
  QListWidget* list = Child<QListWidget>("lvConnecting");
  // The user chooses the sensor with a click; it reports in at its link's next result.
  const auto connectByClick = [&](const std::string& AKey, const std::string& AName, const std::string& ALink) {
    FakeTransport& link = ALink == CONN_BLE ? Ble() : Usb();
    link.SimDiscovered({{AKey, AName}});
    // A USB row names its port on a second line.
    const auto found = list->findItems(QString::fromStdString(AName), Qt::MatchStartsWith);
    ASSERT_EQ(found.size(), 1);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(found.front()).center());
    link.SimDiscovered({{AKey, AName}});
    ASSERT_EQ(rig->log->With(ALink + " Connect"), std::vector<std::string>{ALink + " Connect " + AKey});
    Connect(AName, ALink);
    ASSERT_EQ(WorkingPage(), window->tabDashboard);
  };
  const auto colour = [&] { return window->tabDashboard->Curve()->pen().color().rgba(); };
  const auto pressure = [&](FakeTransport& ALink, uint32_t AValue) {
    ALink.SimData(cmdPressure, TGlobals::UInt32_ToData(AValue));
  };
  // A fresh dashboard: no curve, the tile waiting for the sensor's own LED, no readings.
  const auto expectFresh = [&] {
    EXPECT_EQ(window->tabDashboard->Curve()->count(), 0);
    EXPECT_EQ(colour(), 0xFF000000u);
    EXPECT_FALSE(Child<QTimer>("tmrBreathingColorOff")->isActive());
    EXPECT_EQ(window->tabDashboard->LedState(), ledPurple);
    EXPECT_TRUE(window->tabDashboard->LedBlinking());
    EXPECT_EQ(Child<QLabel>("lblLedText")->text(), "Waiting Sealora");
    EXPECT_EQ(Child<QLabel>("lblSensorTemperature")->text(), "---");
    EXPECT_EQ(Child<QLabel>("lblSensorHumidity")->text(), "---");
  };

  connectByClick("/dev/ttyUSB0", "SL4710_Bench", CONN_FTDI);
  for (uint32_t v : {30u, 60u, 90u, 120u}) pressure(Usb(), v);
  Alert(0x11);
  Alert(0x12);
  Alert(0x55);
  Usb().SimData(cmdTempHumid, {0x00, 0xE6, 0x29});
  ASSERT_EQ(window->tabDashboard->Curve()->count(), 2);
  ASSERT_EQ(Child<QLabel>("lblLedText")->text(), "Sealora PASS");

  // The user switches sensors: the header logo lets the first one go.
  QTest::mouseClick(window->imgLogo, Qt::LeftButton);
  ASSERT_EQ(Page(), window->tabConnecting);
  connectByClick("C4:7F:51:12:34:56", "SL4720_Site3", CONN_BLE);
  {
    SCOPED_TRACE("the SL4720 after the SL4710");
    expectFresh();
  }
  // Its curve starts from its own samples: the first two draw nothing.
  pressure(Ble(), 300);
  pressure(Ble(), 600);
  EXPECT_EQ(window->tabDashboard->Curve()->count(), 0);
  pressure(Ble(), 900);
  ASSERT_EQ(window->tabDashboard->Curve()->count(), 1);
  EXPECT_DOUBLE_EQ(window->tabDashboard->Curve()->at(0).y(), 600.0);
  Alert(0x11, {}, CONN_BLE);
  Alert(0x13, {}, CONN_BLE);
  Alert(0x51, {}, CONN_BLE);
  ASSERT_EQ(Child<QLabel>("lblLedText")->text(), "Sealora FAIL");

  // And back to the SL4710.
  QTest::mouseClick(window->imgLogo, Qt::LeftButton);
  ASSERT_EQ(Page(), window->tabConnecting);
  connectByClick("/dev/ttyUSB0", "SL4710_Bench", CONN_FTDI);
  {
    SCOPED_TRACE("the SL4710 again");
    expectFresh();
  }
  // The sensor's own LED code is shown as it comes.
  Alert(0x55);
  EXPECT_EQ(Child<QLabel>("lblLedText")->text(), "Sealora PASS");
}

TEST_F(WindowTest, TheWaitingTextGrowsItsDotsAndStartsOver) {
  window->tabConnecting->WaitingTextStart("Waiting for Orvantis device\n");
  const QString base = "Waiting for Orvantis device\n";
  QStringList seen;
  for (int i = 0; i < 6; ++i) {
    window->tabConnecting->WaitingTick();
    seen << Child<QLabel>("lblConnectingWaiting")->text().mid(base.size());
  }
  // One more dot a tick, up to five, then from one again.
  EXPECT_EQ(seen, QStringList({".", "..", "...", "....", ".....", "."}));
  // A new text shows at the next tick, with the dots going on.
  window->tabConnecting->WaitingTextStart("Connecting to X device\n");
  EXPECT_TRUE(Child<QLabel>("lblConnectingWaiting")->text().startsWith(base));
  window->tabConnecting->WaitingTick();
  EXPECT_EQ(Child<QLabel>("lblConnectingWaiting")->text(), "Connecting to X device\n..");
  // Leaving the screen stops it and clears the text.
  Connect();
  EXPECT_TRUE(Child<QLabel>("lblConnectingWaiting")->text().isEmpty());
}

TEST_F(WindowTest, PressureIsAveragedOverThreeSamplesAndScrollsAfter200Points) {
  Connect();
  const QLineSeries* series = window->tabDashboard->Curve();
  Usb().SimData(cmdPressure, TGlobals::UInt32_ToData(30));
  Usb().SimData(cmdPressure, TGlobals::UInt32_ToData(60));
  EXPECT_EQ(series->count(), 0);  // samples 1 and 2 only fill the buffer
  Usb().SimData(cmdPressure, TGlobals::UInt32_ToData(90));
  ASSERT_EQ(series->count(), 1);
  EXPECT_DOUBLE_EQ(series->at(0).y(), 60.0);
  Usb().SimData(cmdPressure, TGlobals::UInt32_ToData(120));
  EXPECT_DOUBLE_EQ(series->at(1).y(), 90.0);  // (60 + 90 + 120) / 3
  for (int v = 0; v < 198; ++v) Usb().SimData(cmdPressure, TGlobals::UInt32_ToData(static_cast<uint32_t>(1000 + v)));
  ASSERT_EQ(series->count(), 200);
  const double second = series->at(1).y();
  Usb().SimData(cmdPressure, TGlobals::UInt32_ToData(5000));
  ASSERT_EQ(series->count(), 200);  // the 201st point scrolls
  EXPECT_DOUBLE_EQ(series->at(0).y(), second);
  EXPECT_DOUBLE_EQ(series->at(199).x(), 199.0);
  EXPECT_NEAR(series->at(199).y(), (1196 + 1197 + 5000) / 3.0, 1e-9);
}

TEST_F(WindowTest, ACheckColoursTheCurveAndTheColourFadesAfterFiveSeconds) {
  Connect();
  const auto colour = [&] { return window->tabDashboard->Curve()->pen().color().rgba(); };
  Alert(0x11);
  EXPECT_EQ(colour(), 0xFFB803FEu);
  Alert(0x12);
  EXPECT_EQ(colour(), 0xFF7CF42Eu);
  EXPECT_EQ(Child<QTimer>("tmrBreathingColorOff")->interval(), 5000);
  EXPECT_TRUE(Child<QTimer>("tmrBreathingColorOff")->isActive());
  Child<QTimer>("tmrBreathingColorOff")->start(20);  // the five seconds, shortened
  ASSERT_TRUE(Eventually([&] { return colour() == TGlobals::ColorChart(); }));
  Alert(0x11);
  Alert(0x13);
  EXPECT_EQ(colour(), 0xFFF13535u);
  // The check is recorded with its result.
  std::vector<TReportResult> results;
  dmDb().GetReports({}, &results);
  ASSERT_EQ(results.size(), 2u);
}

TEST_F(WindowTest, EveryLedCodeSetsTheTile) {
  Connect();
  struct Case {
    uint8_t code;
    TLedState state;
    bool blink;
    const char* text;
  };
  const Case cases[] = {
      {0x50, ledOff, false, ""},          {0x51, ledRed, false, "Sealora FAIL"},
      {0x52, ledRed, true, "Sealora FAIL"}, {0x53, ledYellow, false, "Sealora"},
      {0x54, ledYellow, true, "Waiting Sealora"}, {0x55, ledGreen, false, "Sealora PASS"},
      {0x56, ledGreen, true, "Sealora PASS"}, {0x57, ledPurple, false, "Sealora"},
      {0x58, ledPurple, true, "Waiting Sealora"}, {0x59, ledBlue, false, ""},
      {0x5A, ledBlue, true, ""},          {0x14, ledPurple, true, "Over Breathing"},
      {0x15, ledRed, true, "Double Breathe"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Alert(c.code);
    EXPECT_EQ(window->tabDashboard->LedState(), c.state);
    EXPECT_EQ(window->tabDashboard->LedBlinking(), c.blink);
    EXPECT_EQ(Child<QLabel>("lblLedText")->text(), c.text);
    EXPECT_EQ(Child<QTimer>("tmrLedBlink")->isActive(), c.blink);
    if (c.blink) {
      EXPECT_EQ(Child<QTimer>("tmrLedBlink")->interval(), 500);
    } else {
      EXPECT_TRUE(Child<QFrame>("rectLedColor")->isVisible());
    }
    EXPECT_TRUE(Child<QFrame>("rectLedColor")->styleSheet().contains(
        Argb(LedStateColor(c.state, 0)).name(QColor::HexArgb), Qt::CaseInsensitive));
  }
  // The same colour with another text or blinking is shown; an exact repeat changes nothing.
  Alert(0x55);
  Alert(0x56);
  EXPECT_TRUE(window->tabDashboard->LedBlinking());
  Alert(0x56);
  EXPECT_TRUE(Child<QTimer>("tmrLedBlink")->isActive());
  // A blinking tile really blinks.
  const bool visible = Child<QFrame>("rectLedColor")->isVisible();
  ASSERT_TRUE(Eventually([&] { return Child<QFrame>("rectLedColor")->isVisible() != visible; }, 2000));
  // Unknown codes change nothing.
  Alert(0x42);
  EXPECT_EQ(window->tabDashboard->LedState(), ledGreen);
}

TEST_F(WindowTest, PollingAsksEverythingFirstThenKeepsItsCadence) {
  const auto asked = [&](const char* AItem) { return Count(*rig->log, std::string("FTDI Read ") + AItem); };
  Connect();
  window->tmrNotify->stop();  // ticks driven by hand
  window->NotifyTick();
  EXPECT_EQ(asked("08"), 1);  // battery
  EXPECT_EQ(asked("11"), 1);  // temperature and humidity
  EXPECT_EQ(asked("12"), 0);  // motion: an SL4720's only
  for (int i = 0; i < 60; ++i) window->NotifyTick();
  EXPECT_EQ(asked("08"), 2);  // once a minute
  EXPECT_EQ(asked("11"), 7);  // every ten seconds
  // Readings land in their tiles.
  Usb().SimData(cmdTempHumid, {0x00, 0xE6, 0x29});
  EXPECT_NE(Child<QLabel>("lblSensorTemperature")->text(), "---");
  EXPECT_NE(Child<QLabel>("lblSensorHumidity")->text(), "---");
  EXPECT_FALSE(Child<QWidget>("lblSensorDirectionTile")->isVisible());

  // An SL4720 is asked for its motion every two seconds; its direction tile stays hidden all the same.
  Usb().SimDisconnected();
  Connect("SL4720_Site3");
  window->tmrNotify->stop();
  window->NotifyTick();
  EXPECT_EQ(asked("12"), 1);
  window->NotifyTick();
  window->NotifyTick();
  EXPECT_EQ(asked("12"), 2);
  EXPECT_FALSE(Child<QWidget>("lblSensorDirectionTile")->isVisibleTo(window.get()));
  EXPECT_FALSE(Child<QWidget>("lblSensorStepsTile")->isVisibleTo(window.get()));
  EXPECT_TRUE(Child<QWidget>("lblSensorTemperatureTile")->isVisible());
  EXPECT_TRUE(Child<QWidget>("lblSensorHumidityTile")->isVisible());
}

TEST_F(WindowTest, WearersAreListedSortedAddedAndChosen) {
  dmDb().AddUser("zoe");
  dmDb().AddUser("Adam");
  dmDb().AddUser("mia");
  Connect();
  QTest::mouseClick(Child<QPushButton>("lblUsers"), Qt::LeftButton);
  EXPECT_TRUE(Child<QListWidget>("lstUserSel")->isVisible());
  EXPECT_EQ(Rows(Child<QListWidget>("lstUserSel")), QStringList({"Add User", "Adam", "mia", "zoe", "Cancel..."}));
  EXPECT_GT(Child<TPanel>("pnlUser")->height(), 70);

  // "Cancel..." keeps the choice and collapses the list.
  window->tabDashboard->Users()->lstUserSelItemClick(Child<QListWidget>("lstUserSel")->item(4));
  EXPECT_EQ(Child<TPanel>("pnlUser")->height(), 70);
  EXPECT_EQ(Child<QPushButton>("lblUsers")->text(), "CHOOSE USER");

  // Adding from the keyboard: the new wearer is stored and chosen at once.
  QTest::mouseClick(Child<QPushButton>("lblUsers"), Qt::LeftButton);
  window->tabDashboard->Users()->lstUserSelItemClick(Child<QListWidget>("lstUserSel")->item(0));
  EXPECT_EQ(Child<TTabControl>("tcUserSel")->currentWidget(), Child<QWidget>("tabUserSelAdd"));
  EXPECT_TRUE(Child<QLineEdit>("edtUserAdd")->hasFocus());
  QTest::keyClicks(Child<QLineEdit>("edtUserAdd"), "Bea Longer Name");
  EXPECT_EQ(Child<QLineEdit>("edtUserAdd")->text(), "Bea Longer");  // ten characters at most
  QTest::keyClick(Child<QLineEdit>("edtUserAdd"), Qt::Key_Return);
  EXPECT_EQ(Child<TTabControl>("tcUserSel")->currentWidget(), Child<QWidget>("tabUserSel"));
  EXPECT_EQ(Child<QPushButton>("lblUsers")->text(), "Bea Longer");
  EXPECT_EQ(window->tabDashboard->Users()->SelectedUserName(), "Bea Longer");
  EXPECT_NE(window->tabDashboard->Users()->SelectedUserID(), 0);
  QTest::mouseClick(Child<QPushButton>("lblUsers"), Qt::LeftButton);
  EXPECT_EQ(Rows(Child<QListWidget>("lstUserSel")).mid(1, 4), QStringList({"Adam", "Bea Longer", "mia", "zoe"}));
  window->tabDashboard->Users()->lstUserSelItemClick(Child<QListWidget>("lstUserSel")->item(3));
  EXPECT_EQ(Child<QPushButton>("lblUsers")->text(), "mia");

  // An empty name clears the choice.
  QTest::mouseClick(Child<QPushButton>("lblUsers"), Qt::LeftButton);
  window->tabDashboard->Users()->lstUserSelItemClick(Child<QListWidget>("lstUserSel")->item(0));
  QTest::keyClick(Child<QLineEdit>("edtUserAdd"), Qt::Key_Return);
  EXPECT_EQ(Child<QPushButton>("lblUsers")->text(), "CHOOSE USER");
  EXPECT_EQ(window->tabDashboard->Users()->SelectedUserID(), 0);

  // A passed check on an SL4710 resets the choice for the next wearer.
  QTest::mouseClick(Child<QPushButton>("lblUsers"), Qt::LeftButton);
  window->tabDashboard->Users()->lstUserSelItemClick(Child<QListWidget>("lstUserSel")->item(1));
  EXPECT_EQ(Child<QPushButton>("lblUsers")->text(), "Adam");
  Alert(0x11);
  Alert(0x12);
  EXPECT_EQ(Child<QPushButton>("lblUsers")->text(), "CHOOSE USER");
  EXPECT_TRUE(Child<TPanel>("pnlUser")->isVisible());

  // An SL4720 has no users panel: its wearer is a setting.
  Usb().SimDisconnected();
  Connect("SL4720_Site3");
  EXPECT_FALSE(Child<TPanel>("pnlUser")->isVisible());
}

TEST_F(WindowTest, InfoButtonsShowTheirHelpAndReturnByThemselves) {
  Connect();
  TPanel* led = Child<TPanel>("pnlLed");
  QTest::mouseClick(led->InfoButton, Qt::LeftButton);
  EXPECT_EQ(led->Tabs->currentWidget(), led->InfoPage);
  EXPECT_EQ(led->HelpLabel->text(), "Perform test and await result. ");
  ASSERT_NE(led->Tabs->ReturnTimer, nullptr);
  EXPECT_EQ(led->Tabs->ReturnTimer->interval(), 3000);
  led->Tabs->ReturnTimer->start(20);  // the three seconds, shortened
  ASSERT_TRUE(Eventually([&] { return led->Tabs->currentWidget() == led->MainPage; }));
  // A second click returns at once and drops the timer.
  QTest::mouseClick(Child<TPanel>("pnlResult")->InfoButton, Qt::LeftButton);
  EXPECT_EQ(Child<TPanel>("pnlResult")->Tabs->currentWidget(), Child<TPanel>("pnlResult")->InfoPage);
  QTest::mouseClick(Child<TPanel>("pnlResult")->InfoButton, Qt::LeftButton);
  EXPECT_EQ(Child<TPanel>("pnlResult")->Tabs->currentWidget(), Child<TPanel>("pnlResult")->MainPage);
  EXPECT_EQ(Child<TPanel>("pnlResult")->Tabs->ReturnTimer, nullptr);
}

TEST_F(WindowTest, ToolbarButtonsAndDragsMoveBetweenPages) {
  Connect();
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  EXPECT_EQ(WorkingPage(), window->tabReport);
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  EXPECT_EQ(WorkingPage(), window->tabSettings);
  // On the toolbar a drag to the left goes to the previous page, to the right to the next.
  QWidget* bar = window->tlbWorking;
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(250, 20));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(120, 24));
  EXPECT_EQ(WorkingPage(), window->tabReport);
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(60, 20));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(200, 20));
  EXPECT_EQ(WorkingPage(), window->tabSettings);
  // A short drag is a click, not a swipe.
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(150, 20));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(110, 20));
  EXPECT_EQ(WorkingPage(), window->tabSettings);
  // The keyboard alone: Tab reaches the toolbar's buttons and Space presses them.
  window->btnDashboard->setFocus();
  QTest::keyClick(window->btnDashboard, Qt::Key_Space);
  EXPECT_EQ(WorkingPage(), window->tabDashboard);
}

TEST_F(WindowTest, PagesSlideWhenSlidesAreOn) {
  TTabControl::SlideMs() = 150;
  Connect();
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  EXPECT_TRUE(Eventually([&] { return WorkingPage() == window->tabReport; }));
  TTabControl::SlideMs() = 0;
}

TEST_F(WindowTest, ConnectingSlidesStraightToTheDashboard) {
  TTabControl::SlideMs() = 150;
  // The pictures a slide moves are direct children of the control that slides.
  const auto pictures = [](TTabControl* ATabs) { return ATabs->findChildren<QLabel*>(Qt::FindDirectChildrenOnly).size(); };
  ASSERT_EQ(window->tcWorking->currentWidget(), window->tabSettings);
  Connect();
  EXPECT_EQ(WorkingPage(), window->tabDashboard);
  EXPECT_EQ(pictures(window->tcMain), 1) << "the connection screen slides away";
  EXPECT_EQ(pictures(window->tcWorking), 0) << "no slide through the settings page beneath it";
  // The logo lets the sensor go: the connection screen comes back, and the working screen never over it again.
  ASSERT_TRUE(Eventually([&] { return pictures(window->tcMain) == 0; }));
  QTest::mouseClick(window->imgLogo, Qt::LeftButton);
  ASSERT_EQ(Page(), window->tabConnecting);
  EXPECT_EQ(pictures(window->tcMain), 1);
  ASSERT_TRUE(Eventually([&] { return pictures(window->tcMain) == 0; }));
  TTabControl::SlideMs() = 0;
}

TEST_F(WindowTest, TheLanguageChangesThereAndBack) {
  Connect();
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  window->tabSettings->SettingsMenuClick(5);
  QComboBox* box = Child<QComboBox>("cbSettingsAppLang");
  ASSERT_GE(box->findText("Deutsch"), 1) << "the German file beside the program is offered";
  EXPECT_EQ(box->currentText(), "English");
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Down);
  EXPECT_EQ(Configuration().Language(), "Deutsch");
  EXPECT_EQ(window->btnDashboard->text(), "Übersicht");
  EXPECT_EQ(Child<QPushButton>("lblUsers")->text(), "TRÄGER WÄHLEN");
  EXPECT_EQ(Child<QLabel>("lblLedText")->text(), "Warte auf Sealora");
  EXPECT_EQ(Child<TPanel>("pnlInfo")->Title->text(), "Geräteinformationen");
  EXPECT_TRUE(Child<QLabel>("lblWarning2")->text().startsWith("Bitte beachten"));
  // Labels of equal text in different rows keep their own translation.
  EXPECT_EQ(window->findChild<QLabel*>("lbllitmDevInfo_Serial")->text(), "Seriennummer:");
  // Rows inside scroll areas are translated too.
  EXPECT_EQ(window->findChild<QAbstractButton*>("rowSettings5")->text(), "Anwendungseinstellungen...");
  // Values are never translated.
  EXPECT_EQ(Child<QLabel>("litmDevInfo_Type")->text(), "SL4710");
  // Qt's own dialog buttons speak it too.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen");

  QTest::keyClick(box, Qt::Key_Up);
  EXPECT_EQ(Configuration().Language(), "English");
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
  EXPECT_EQ(window->btnDashboard->text(), "Dashboard");
  EXPECT_EQ(Child<QPushButton>("lblUsers")->text(), "CHOOSE USER");
  EXPECT_EQ(Child<QLabel>("lblLedText")->text(), "Waiting Sealora");
  EXPECT_EQ(window->findChild<QLabel*>("lbllitmDevInfo_Serial")->text(), "Serial Number:");
  EXPECT_EQ(window->findChild<QLabel*>("lbllitmDevInfo_MAC")->text(), "MAC Address:");
}

TEST_F(WindowTest, EveryTranslatableTextHasANameOfItsOwn) {
  // The translation engine keys a text by its control's name: an unnamed one would share its
  // ancestor's key and come back in another control's words.
  QStringList unnamed;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (text.trimmed().isEmpty() || !w->objectName().isEmpty()) continue;
    if (w->parentWidget() && w->parentWidget()->inherits("QMessageBox")) continue;
    unnamed << text;
  }
  EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(" | ").toStdString();
}

TEST_F(WindowTest, TheHeaderShowsTheSensorClockBatteryAndCloudGlyph) {
  Connect();
  Usb().SimData(cmdDateTime, TGlobals::EncodeDateTime(TDateTime::FromParts(2026, 3, 4, 5, 6, 7), false));
  EXPECT_TRUE(window->lblDateTime->text().contains("2026")) << window->lblDateTime->text().toStdString();
  EXPECT_TRUE(window->tmrTime->isActive());  // the clock runs on between readings
  const qint64 empty = window->imgBattery->pixmap().cacheKey();
  Usb().SimData(cmdBatteryLevel, {4});
  EXPECT_NE(window->imgBattery->pixmap().cacheKey(), empty);
  // An upload shows the cloud glyph for half a second.
  window->Session()->Events().Publish(TSessionCloudSend{});
  EXPECT_FALSE(window->imgUploadCloud->pixmap().isNull());
  EXPECT_TRUE(Eventually([&] { return window->imgUploadCloud->pixmap().isNull(); }, 2000));
}

TEST_F(WindowTest, TheAfterShowStepLeavesASensorConnectedMeanwhileOnItsScreen) {
  // A sensor that connects before the step (200 ms after the first show) keeps the working screen.
  Connect();
  window->AfterShow();
  EXPECT_EQ(Page(), window->tabWorking);
  EXPECT_TRUE(window->tmrNotify->isActive());
}

TEST_F(WindowTest, TheClockShowsDashesAfterADisconnectAndNoLaterTickBringsADateBack) {
  struct Case {
    const char* how;
    std::function<void()> disconnect;
  };
  const Case cases[] = {{"by the logo", [&] { QTest::mouseClick(window->imgLogo, Qt::LeftButton); }},
                        {"by the sensor", [&] { Usb().SimDisconnected(); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Connect();
    Usb().SimData(cmdDateTime, TGlobals::EncodeDateTime(TDateTime::FromParts(2026, 3, 4, 5, 6, 7), false));
    ASSERT_TRUE(window->tmrTime->isActive());
    c.disconnect();
    EXPECT_EQ(Page(), window->tabConnecting);
    EXPECT_EQ(window->lblDateTime->text(), "---");
    EXPECT_FALSE(window->tmrTime->isActive());
  }
}

TEST_F(WindowTest, AHalfTypedWearerWaitsInItsEditWhileTheWindowIsInterrupted) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  Connect();
  for (const Interruption& i : Interruptions()) {
    SCOPED_TRACE(i.what);
    QTest::mouseClick(Child<QPushButton>("lblUsers"), Qt::LeftButton);
    window->tabDashboard->Users()->lstUserSelItemClick(Child<QListWidget>("lstUserSel")->item(0));
    ASSERT_TRUE(Child<QLineEdit>("edtUserAdd")->hasFocus());
    QTest::keyClicks(Child<QLineEdit>("edtUserAdd"), "Ma");
    const std::string chosen = window->tabDashboard->Users()->SelectedUserName();
    rig->log->Clear();
    i.begin();
    // Nothing is stored, chosen or sent: the user has not finished.
    EXPECT_EQ(Child<TTabControl>("tcUserSel")->currentWidget(), Child<QWidget>("tabUserSelAdd"));
    EXPECT_EQ(Child<QLineEdit>("edtUserAdd")->text(), "Ma");
    std::vector<std::string> users;
    dmDb().GetUsers(&users);
    EXPECT_EQ(std::count(users.begin(), users.end(), "Ma"), 0);
    EXPECT_EQ(window->tabDashboard->Users()->SelectedUserName(), chosen);
    EXPECT_TRUE(rig->log->With("FTDI Write").empty());
    i.end();
    ASSERT_TRUE(Eventually([&] { return Child<QLineEdit>("edtUserAdd")->hasFocus(); }, 2000));
    QTest::keyClicks(Child<QLineEdit>("edtUserAdd"), "rk");
    QTest::keyClick(Child<QLineEdit>("edtUserAdd"), Qt::Key_Return);
    EXPECT_EQ(window->tabDashboard->Users()->SelectedUserName(), "Mark");
    users.clear();
    dmDb().GetUsers(&users);
    EXPECT_EQ(users, std::vector<std::string>{"Mark"});
  }
}
