// Each screen on its own: built with the session alone, outside the window, it shows what
// the session's events carry and leaves the rest of the window to the hooks it is given.
#include <gtest/gtest.h>

#include <QLineSeries>
#include <QListWidget>

#include "Named.h"
#include "fakes/ConfigFixture.h"
#include "fakes/FakeTransport.h"
#include "support/uGlobals.h"
#include "ui/AlertsScreen.h"
#include "ui/DashboardScreen.h"
#include "ui/TabControl.h"

// Each test builds a fresh rig and tab control on top of the configuration fixture. TearDown
// undoes this in reverse order.
class ScreenAloneTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    rig = std::make_unique<FakeRig>();
    // The screens under test are added to this control, so a screen that switches pages here is
    // visible through currentWidget().
    tabs = std::make_unique<TTabControl>();
    tabs->addWidget(new QWidget(tabs.get()));  // the page shown before a screen asks for its own
  }
  void TearDown() override {
    // The screens were built from *rig->session, so the control that owns them is destroyed while
    // the session still exists.
    tabs.reset();
    rig.reset();
    ConfigFixture::TearDown();
  }
  // The sensor on USB reports in under the name.
  void Sensor(const std::string& AName) {
    // The link is marked connected before the name arrives, so the name comes in as ordinary data
    // from a connected sensor.
    rig->ftdi->SimConnected();
    rig->ftdi->SimData(cmdDeviceName, TGlobals::String_ToData(AName));
  }

  std::unique_ptr<FakeRig> rig;
  std::unique_ptr<TTabControl> tabs;
};

TEST_F(ScreenAloneTest, TheDashboardDrawsTheAverageOfThreeSamplesAndIgnoresTheCloud) {
  auto* dashboard = new TDashboardScreen(*rig->session, TLook::Generic, tabs.get());
  tabs->addWidget(dashboard);
  const TDateTime at = TDateTime::FromSeconds(1700000000);
  // Three readings make one point at their mean: (300 + 600 + 900) / 3 = 600.
  for (int32_t p : {300, 600, 900}) dashboard->SessionPressure(CONN_FTDI, at, p);
  ASSERT_EQ(dashboard->Curve()->count(), 1);
  EXPECT_DOUBLE_EQ(dashboard->Curve()->at(0).y(), 600.0);
  dashboard->SessionPressure(CONN_CLOUD, at, 5000);
  EXPECT_EQ(dashboard->Curve()->count(), 1) << "the cloud's copy of a reading is no new point";

  dashboard->SessionAlert(CONN_FTDI, at, atLEDGreen, {});
  EXPECT_EQ(dashboard->LedState(), ledGreen);
  EXPECT_EQ(dashboard->LedText(), "Sealora PASS");
  // Clearing removes the drawn points and puts the LED text back to its waiting wording.
  dashboard->ClearDashboard();
  EXPECT_EQ(dashboard->Curve()->count(), 0);
  EXPECT_EQ(dashboard->LedText(), "Waiting Sealora");
}

// The screen reads the model from the sensor's name. An SL4710 gets no alarm list (Alerts() is
// null), while an SL4720 gets one.
TEST_F(ScreenAloneTest, TheAlertPageListsAnSL4720sAlarmsAndSaysWhenTheLastIsGone) {
  auto* alerts = new TAlertsScreen(*rig->session, tabs.get());
  tabs->addWidget(alerts);
  int allDone = 0;
  alerts->OnAllDone = [&allDone] { ++allDone; };
  const TDateTime at = TDateTime::FromSeconds(1700000000);
  auto* rows = Named<QListWidget>(alerts, "lvAlerts");
  ASSERT_NE(rows, nullptr);

  Sensor("SL4710_Bench");
  // The screen is not subscribed to the session here, so the name notice is delivered by hand
  // after the name has arrived.
  alerts->SessionData(CONN_FTDI, cmdDeviceName);
  alerts->SessionAlert(CONN_FTDI, at, static_cast<TAlertType>(0x22), TBytes(9, 0));
  EXPECT_EQ(alerts->Alerts(), nullptr) << "an SL4710 raises no alarms";
  EXPECT_EQ(rows->count(), 0);

  Sensor("SL4720_Bench");
  alerts->SessionData(CONN_FTDI, cmdDeviceName);
  ASSERT_NE(alerts->Alerts(), nullptr);
  alerts->SessionAlert(CONN_CLOUD, at, static_cast<TAlertType>(0x22), TBytes(9, 0));
  EXPECT_EQ(rows->count(), 0) << "the cloud's copy of an alarm is no alarm of the sensor";
  alerts->SessionAlert(CONN_FTDI, at, atLEDRed, {});
  EXPECT_EQ(rows->count(), 0) << "an LED code is the dashboard's";
  // Only after the cloud copy and the LED code have been refused does a sensor alarm add exactly
  // one row.
  alerts->SessionAlert(CONN_FTDI, at, static_cast<TAlertType>(0x22), TBytes(9, 0));
  ASSERT_EQ(rows->count(), 1);
  EXPECT_EQ(tabs->currentWidget(), alerts) << "an alarm shows its page";

  // Removing the only alert empties the list and runs OnAllDone exactly once.
  alerts->RemoveAlert(alerts->Alerts()->Item(0));
  EXPECT_EQ(rows->count(), 0);
  EXPECT_EQ(allDone, 1);
}
