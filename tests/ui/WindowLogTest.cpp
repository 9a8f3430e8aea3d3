// What the window tells the user, and its connections, reach the log.
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

#include "SensorRecords.h"
#include "WindowFixture.h"
#include "platform/Log.h"

namespace {

// Starts the log only after the base setup has built and shown the window, writing into the
// fixture's state folder with no echo to stderr.
class WindowLogTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    platform::StartLog({.Dir = dir / "state", .EchoToStderr = false});
  }
  void TearDown() override {
    // The log stops before the base teardown resets the window, the rig and the configuration.
    platform::StopLog();
    WindowTest::TearDown();
  }
  // Reads the whole file on each call, so a wait can poll it.
  std::string LogText() const { return testenv::ReadText(dir / "state" / "sealora.log"); }
};

}  // namespace

TEST_F(WindowLogTest, AnErrorTheWindowShowsAndTheConnectionReachTheLog) {
  Connect("SL4710_Bench");
  Report(Usb(), 0x12, "Ann", false, 3600);
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  // The export cannot be written: a folder stands where the file should go.
  const std::filesystem::path folder = dir / "export";
  // A directory now occupies the path week.csv, so the export cannot be written.
  std::filesystem::create_directories(folder / "week.csv");
  QString shown;
  QTimer answer;
  answer.setInterval(20);
  // The click below blocks inside modal dialogs, so this 20 ms timer answers them: it fills the
  // file dialog's name and presses Enter, then records and accepts the message box and stops
  // itself.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      name->setText(QString::fromStdString((folder / "week").string()));
      QTest::keyClick(name, Qt::Key_Return);
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      answer.stop();
      shown = box->text();
      box->accept();
    }
  });
  answer.start();
  QTest::mouseClick(Child<QToolButton>("imgReportsJobSave"), Qt::LeftButton);
  ASSERT_TRUE(shown.startsWith("The reports could not be saved.")) << shown.toStdString();
  Usb().SimDisconnected();
  const std::string log = LogText();
  EXPECT_NE(log.find("INFO window: connected to "), std::string::npos) << log;
  // The shown text ends in a newline, which the log writes as the four characters \x0A.
  EXPECT_NE(log.find("WARNING window: shown: The reports could not be saved.\\x0A"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO window: disconnected from "), std::string::npos) << log;
  // A message without a warning is logged as what it is.
  window->MsgWindow("The checks were saved to: somewhere");
  EXPECT_TRUE(testenv::WaitFor([&] { return LogText().find("INFO window: shown: The checks were saved to: somewhere") !=
                                            std::string::npos; }))
      << LogText();
  // Closes the info box that MsgWindow left open.
  for (QMessageBox* box : window->findChildren<QMessageBox*>("MsgWindow")) box->close();
}
