#pragma once
// The real window on a session of recording fakes (see fakes/FakeTransport.h):
// what the window asks of the session lands in the rig's log, and the test
// plays the sensor's side through the fakes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QTest>
#include <memory>
#include <vector>

#include "Named.h"
#include "fakes/ConfigFixture.h"
#include "fakes/FakeTransport.h"
#include "fakes/TestEnv.h"
#include "support/uGlobals.h"
#include "ui/uMain.h"

// Opens the protected parts of the shell to the tests; the screens' handlers are reached
// through the screens (window->tabSettings->SettingsMenuClick(...)).
class TTestWindow : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;
  using TfrmMain::AfterShow;
  using TfrmMain::NotifyTick;
};

class WindowTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    rig = std::make_unique<FakeRig>();
    window = std::make_unique<TTestWindow>([this] { return std::move(rig->session); });
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    otherProgram.reset();
    window.reset();
    rig.reset();
    ConfigFixture::TearDown();
  }

  // The sensor on a link reports in; its name follows as the sensor sends it.
  void Connect(const std::string& AName = "SL4710_Bench", const std::string& AKey = CONN_FTDI) {
    FakeTransport& link = AKey == CONN_BLE ? *rig->ble : *rig->ftdi;
    link.SimConnected();
    link.SimData(cmdDeviceName, TGlobals::String_ToData(AName));
    rig->log->Clear();
  }
  FakeTransport& Usb() { return *rig->ftdi; }
  FakeTransport& Ble() { return *rig->ble; }

  // An alert as the sensor sends it: the code, then its payload.
  void Alert(uint8_t ACode, TBytes APayload = {}, const std::string& AKey = CONN_FTDI) {
    APayload.insert(APayload.begin(), ACode);
    (AKey == CONN_BLE ? Ble() : Usb()).SimData(cmdAlert, APayload);
  }

  QWidget* Find(const char* AName) const { return window->findChild<QWidget*>(AName); }
  // A widget (or timer) of a screen, by its object name.
  template <class T = QWidget>
  T* Child(const char* AName) const {
    return Named<T>(window.get(), AName);
  }
  QWidget* Page() const { return window->tcMain->currentWidget(); }

  // A click on a control of a settings sub-page, scrolled into view first as the user would.
  void Click(QWidget* AControl) {
    for (QWidget* p = AControl->parentWidget(); p; p = p->parentWidget())
      if (auto* scroll = qobject_cast<QScrollArea*>(p)) {
        scroll->ensureWidgetVisible(AControl);
        break;
      }
    QTest::mouseClick(AControl, Qt::LeftButton);
  }
  // Tab from the focused control reaches these controls in this order, each with a name for a screen reader.
  void ExpectTabOrder(const std::vector<QString>& AOrder) {
    for (const QString& next : AOrder) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* w = QApplication::focusWidget();
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->objectName().toStdString(), next.toStdString());
      EXPECT_FALSE(w->accessibleName().trimmed().isEmpty()) << next.toStdString();
    }
  }
  // Clicks into the edit, replaces its text by typing, and ends it with Enter.
  void Type(const char* AEdit, const QString& AText) {
    auto* edit = Child<QLineEdit>(AEdit);
    ASSERT_TRUE(edit->isEnabled()) << AEdit;
    Click(edit);
    ASSERT_TRUE(edit->hasFocus()) << AEdit;
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, AText);
    QTest::keyClick(edit, Qt::Key_Return);
  }
  QWidget* WorkingPage() const { return window->tcWorking->currentWidget(); }

  // What takes the activation from the window while the user types, and gives it back.
  struct Interruption {
    const char* what;
    std::function<void()> begin, end;
  };
  std::vector<Interruption> Interruptions() {
    return {{"another program's window",
             [this] {
               otherProgram = std::make_unique<QWidget>();
               otherProgram->setWindowTitle("Another program");
               otherProgram->show();
               otherProgram->activateWindow();
               ASSERT_TRUE(QTest::qWaitForWindowActive(otherProgram.get()));
             },
             [this] {
               otherProgram.reset();
               window->activateWindow();
               ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
             }},
            {"a message box of ours",
             [this] {
               window->MsgWindow("The cloud server cannot be reached.");
               auto* box = window->findChild<QMessageBox*>("MsgWindow");
               ASSERT_NE(box, nullptr);
               ASSERT_TRUE(QTest::qWaitForWindowActive(box));
             },
             [this] {
               for (QMessageBox* box : window->findChildren<QMessageBox*>("MsgWindow"))
                 if (box->isVisible()) box->button(QMessageBox::Ok)->click();
               QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
               ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
             }}};
  }

  std::unique_ptr<FakeRig> rig;
  std::unique_ptr<TTestWindow> window;
  std::unique_ptr<QWidget> otherProgram;
};

// Waits with a bound for the condition, running the event loop.
inline bool Eventually(const std::function<bool()>& ACondition, int AMs = 5000) {
  return testenv::WaitFor(ACondition, std::chrono::milliseconds(AMs));
}
