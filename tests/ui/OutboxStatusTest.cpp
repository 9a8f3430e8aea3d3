// The cloud outbox on the cloud settings sub-page, driven with clicks and keys on the real window:
// what waits, what the server did last, the limits, and the settings reaching the outbox at once.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <fstream>
#include <sstream>

#include "CloudServer.h"
#include "WindowFixture.h"
#include "app/CloudForwarder.h"
#include "cloud/CloudOutbox.h"
#include "storage/uConfiguration.h"

namespace {

const std::string kLogin = R"({"Serial":"S100","Type":"SL4710"})";

QString ShownMessage(QWidget* AWindow) {
  for (QMessageBox* box : AWindow->findChildren<QMessageBox*>("MsgWindow"))
    if (box->isVisible()) return box->text();
  return {};
}

int MessagesShown(QWidget* AWindow) {
  int n = 0;
  for (QMessageBox* box : AWindow->findChildren<QMessageBox*>("MsgWindow")) n += box->isVisible() ? 1 : 0;
  return n;
}

void CloseMessages(QWidget* AWindow) {
  for (QMessageBox* box : AWindow->findChildren<QMessageBox*>("MsgWindow")) box->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::string FileText(const std::filesystem::path& APath) {
  std::ifstream in(APath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

QString When(const history::TMoment& AMoment) {
  return QString::fromStdString(Configuration().FormatDateTime(AMoment.Local, false));
}

}  // namespace

// The window with the program's outbox in the settings' temporary folder and a cloud server of its own.
// The cloud is off at the start, as the settings file of a new station has it: records wait.
class OutboxStatusTest : public WindowTest {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    address = server.Start();
    Configuration().SetUseDefaultCloudBaseAddress(false);
    Configuration().SetCloudAddress(address);
    OpenOutbox(dir / "history.db");
    rig = std::make_unique<FakeRig>();
    window = std::make_unique<TTestWindow>([this] { return std::move(rig->session); });
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
  void TearDown() override {
    CloseMessages(window.get());
    window.reset();
    rig.reset();
    UseCloudOutbox(nullptr);
    server.Stop();
    WindowTest::TearDown();
  }

  // As the program opens it, with short waits so that a test need not sit out a back-off.
  void OpenOutbox(const std::filesystem::path& AFile) {
    TCloudOutbox::TOptions options;
    options.File = AFile;
    options.BaseAddress = Configuration().UseCloud() ? address : std::string();
    options.Gather = std::chrono::milliseconds(20);
    options.FirstRetry = std::chrono::milliseconds(200);
    options.MaxRetry = std::chrono::milliseconds(400);
    options.TimeoutMs = 5000;
    UseCloudOutbox(nullptr);
    UseCloudOutbox(std::make_unique<TCloudOutbox>(std::move(options)));
  }
  // Records as the cloud link hands them over; AKept: whether the disk is to take them.
  void AddRecords(int ACount, size_t ABodyBytes = 0, bool AKept = true) {
    for (int i = 0; i < ACount; ++i) {
      const std::string body = R"({"Kind":"Event","N":)" + std::to_string(i) + R"(,"Pad":")" +
                               std::string(ABodyBytes, 'x') + "\"}";
      EXPECT_EQ(CloudOutbox()->Add(kLogin, "/records", rmPOST, body, false), AKept) << i;
    }
  }

  // The cloud sub-page, reached as the user does: the toolbar, then its menu row.
  void OpenPage() {
    if (Page() != window->tabWorking) Connect("SL4710_Bench");
    QTest::mouseClick(window->btnSettings, Qt::LeftButton);
    Click(Child<QPushButton>("rowSettings3"));
    ASSERT_EQ(Child<TTabControl>("tcDevAppSettings")->currentWidget(), Child<QWidget>("tabDevAppSettings_Cloud"));
  }
  QString State() const { return Child<QLabel>("lblSettingsOutboxState")->text(); }
  // Whether the page comes to show every one of the lines (each a line's start) within the bound.
  bool Shows(const QStringList& ALines, int AMs = 10000) const {
    return Eventually(
        [&] {
          const QStringList shown = State().split('\n');
          for (const QString& want : ALines)
            if (std::none_of(shown.begin(), shown.end(), [&](const QString& l) { return l.startsWith(want); }))
              return false;
          return true;
        },
        AMs);
  }

  sim::CloudServer server;
  std::string address;
};

TEST_F(OutboxStatusTest, WaitingRecordsAreShownAndLeaveOnceTheCloudIsSwitchedOn) {
  OpenPage();
  EXPECT_TRUE(Shows({"The cloud is off: records wait and nothing is sent.", "Records waiting: 0 (0 B)",
                     "Oldest waiting: none", "Last success: never"}))
      << State().toStdString();
  EXPECT_FALSE(Child<QPushButton>("btnSettingsOutboxSendNow")->isEnabled()) << "no server to send to";

  AddRecords(3, 1000);
  const TCloudOutbox::TStatus waiting = CloudOutbox()->Status();
  ASSERT_EQ(waiting.Waiting, 3);
  ASSERT_TRUE(waiting.Oldest);
  EXPECT_TRUE(Shows({"Records waiting: 3 (", "Oldest waiting: " + When(*waiting.Oldest)})) << State().toStdString();
  EXPECT_TRUE(State().contains(" KB)")) << State().toStdString();

  // "Use Cloud" on: the outbox sends to the stored address at once, without a restart.
  Click(Child<TSwitch>("swSettingsCloudUse"));
  ASSERT_TRUE(Configuration().UseCloud());
  EXPECT_EQ(CloudOutbox()->Status().Server, address);
  ASSERT_TRUE(Shows({"Records waiting: 0"})) << State().toStdString();
  const TCloudOutbox::TStatus sent = CloudOutbox()->Status();
  ASSERT_TRUE(sent.LastSuccess);
  EXPECT_TRUE(Shows({"Last success: " + When(*sent.LastSuccess)})) << State().toStdString();
  EXPECT_TRUE(State().contains("Oldest waiting: none")) << State().toStdString();
  EXPECT_FALSE(State().contains("The cloud is off")) << State().toStdString();
  EXPECT_TRUE(Child<QPushButton>("btnSettingsOutboxSendNow")->isEnabled());
  std::string bodies;
  for (const sim::ReceivedRequest& r : server.Requests("/records")) bodies += r.body;
  for (int i = 0; i < 3; ++i) EXPECT_NE(bodies.find(R"("N":)" + std::to_string(i)), std::string::npos) << i;
}

TEST_F(OutboxStatusTest, TheCloudSettingsReachTheOutboxAtOnce) {
  sim::CloudServer other;
  const std::string otherAddress = other.Start();
  Configuration().SetUseCloud(true);
  OpenPage();
  // The address typed into the page is where the outbox sends from now on.
  Type("edtSettingsCloudAddress", QString::fromStdString(otherAddress));
  EXPECT_EQ(Configuration().CloudAddress(), otherAddress);
  EXPECT_EQ(CloudOutbox()->Status().Server, otherAddress);
  AddRecords(1);
  EXPECT_TRUE(Eventually([&] { return other.Count("/records") >= 1; }, 10000));
  EXPECT_EQ(server.Count("/records"), 0u);

  // The default address instead of the typed one, and back.
  Click(Child<TSwitch>("swSettingsCloudUseDef"));
  EXPECT_NE(CloudOutbox()->Status().Server, otherAddress);
  EXPECT_EQ(CloudOutbox()->Status().Server, TGlobals::GetCloudBaseAddress(false));
  Click(Child<TSwitch>("swSettingsCloudUseDef"));
  EXPECT_EQ(CloudOutbox()->Status().Server, otherAddress);
  // "Use Cloud" off: the records wait, nothing is sent.
  Click(Child<TSwitch>("swSettingsCloudUse"));
  EXPECT_FALSE(Configuration().UseCloud());
  EXPECT_EQ(CloudOutbox()->Status().Server, "");
  EXPECT_TRUE(Shows({"The cloud is off: records wait and nothing is sent."})) << State().toStdString();
  CloseMessages(window.get());
}

TEST_F(OutboxStatusTest, AProxyTypedIntoThePageIsTheOutboxsWayOut) {
  // A proxy on a port that refuses: with it the server cannot be reached, without it it can.
  uint16_t closedPort = 0;
  {
    sim::CloudServer gone;
    closedPort = static_cast<uint16_t>(std::stoi(gone.Start().substr(gone.Start().rfind(':') + 1)));
  }
  Configuration().SetUseCloud(true);
  OpenOutbox(dir / "history.db");
  OpenPage();
  Child<TSwitch>("swSettingsProxyUse")->setFocus();
  QTest::keyClick(Child<TSwitch>("swSettingsProxyUse"), Qt::Key_Space);
  ASSERT_TRUE(Configuration().UseProxy());
  Type("edtSettingsProxyAddress", "127.0.0.1");
  QLineEdit* port = Child<QComboBox>("edtSettingsProxyPort")->lineEdit();
  Click(port);
  QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(port, QString::number(closedPort));
  QTest::keyClick(port, Qt::Key_Return);
  ASSERT_EQ(Configuration().ProxyPort(), closedPort);
  AddRecords(1);
  EXPECT_TRUE(Shows({"Last error: ", "The cloud server does not answer."}))
      << State().toStdString();
  EXPECT_EQ(server.Count("/records"), 0u);

  // The proxy off: the outbox goes straight to the server at once.
  Child<TSwitch>("swSettingsProxyUse")->setFocus();
  QTest::keyClick(Child<TSwitch>("swSettingsProxyUse"), Qt::Key_Space);
  ASSERT_FALSE(Configuration().UseProxy());
  EXPECT_TRUE(Shows({"Records waiting: 0"})) << State().toStdString();
  EXPECT_EQ(server.Count("/records"), 1u);
}

TEST_F(OutboxStatusTest, AServerThatFailsIsShownInWordsUntilSendNowGetsTheRecordsThrough) {
  server.SetRecordsStatus(500);
  Configuration().SetUseCloud(true);
  Configuration().SetUseUSDateFormat(true);  // the times as the user reads dates
  OpenOutbox(dir / "history.db");
  OpenPage();
  AddRecords(2);
  const QString words = "The cloud server failed. (HTTP 500)";
  ASSERT_TRUE(Shows({"Last error: ", words, "Records waiting: 2 ("})) << State().toStdString();
  const TCloudOutbox::TStatus failed = CloudOutbox()->Status();
  ASSERT_TRUE(failed.LastErrorAt);
  EXPECT_TRUE(State().contains("Last error: " + When(*failed.LastErrorAt) + "\n" + words)) << State().toStdString();
  EXPECT_TRUE(State().contains("Last success: never")) << State().toStdString();

  // The server takes them again; "Send now" does not wait for the next try.
  server.SetRecordsStatus(200);
  Child<QPushButton>("btnSettingsOutboxSendNow")->setFocus();
  QTest::keyClick(Child<QPushButton>("btnSettingsOutboxSendNow"), Qt::Key_Space);
  ASSERT_TRUE(Shows({"Records waiting: 0"})) << State().toStdString();
  EXPECT_TRUE(Eventually([this] { return !State().contains("Last error"); })) << State().toStdString();
  EXPECT_FALSE(State().contains("Last success: never")) << State().toStdString();
}

TEST_F(OutboxStatusTest, TheLimitsAreTypedIntoTheSettingsFileAndRefusedOutsideTheirRange) {
  OpenPage();
  EXPECT_EQ(Child<QLineEdit>("edtSettingsOutboxMaxMB")->text(), "500");
  EXPECT_EQ(Child<QLineEdit>("edtSettingsOutboxMaxDays")->text(), "30");
  Type("edtSettingsOutboxMaxMB", "750");
  Type("edtSettingsOutboxMaxDays", "90");
  EXPECT_EQ(Configuration().OutboxMaxMB(), 750);
  EXPECT_EQ(Configuration().OutboxMaxDays(), 90);
  const std::string file = FileText(dir / "Settings.cfg");
  EXPECT_NE(file.find("OutboxMaxMB=750"), std::string::npos) << file;
  EXPECT_NE(file.find("OutboxMaxDays=90"), std::string::npos) << file;
  EXPECT_TRUE(ShownMessage(window.get()).isEmpty());

  const struct {
    const char* edit;
    QString text;
    const char* message;
    QString kept;
  } refused[] = {
      {"edtSettingsOutboxMaxMB", "0", "The outbox limit must be a whole number from 1 to 1000000 MB.", "750"},
      {"edtSettingsOutboxMaxMB", "1000001", "The outbox limit must be a whole number from 1 to 1000000 MB.", "750"},
      {"edtSettingsOutboxMaxMB", "12.5", "The outbox limit must be a whole number from 1 to 1000000 MB.", "750"},
      {"edtSettingsOutboxMaxMB", "-3", "The outbox limit must be a whole number from 1 to 1000000 MB.", "750"},
      {"edtSettingsOutboxMaxMB", " ", "The outbox limit must be a whole number from 1 to 1000000 MB.", "750"},
      {"edtSettingsOutboxMaxDays", "0", "The outbox limit must be a whole number from 1 to 36500 days.", "90"},
      {"edtSettingsOutboxMaxDays", "36501", "The outbox limit must be a whole number from 1 to 36500 days.", "90"},
      {"edtSettingsOutboxMaxDays", "a year", "The outbox limit must be a whole number from 1 to 36500 days.", "90"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.edit + std::string(" ") + r.text.toStdString());
    Type(r.edit, r.text);
    EXPECT_EQ(ShownMessage(window.get()), r.message);
    EXPECT_EQ(Child<QLineEdit>(r.edit)->text(), r.kept);
    CloseMessages(window.get());
  }
  EXPECT_EQ(Configuration().OutboxMaxMB(), 750);
  EXPECT_EQ(Configuration().OutboxMaxDays(), 90);

  // The ends of the ranges are taken; the defaults leave the file.
  Type("edtSettingsOutboxMaxMB", "1000000");
  Type("edtSettingsOutboxMaxDays", "36500");
  EXPECT_EQ(Configuration().OutboxMaxMB(), 1000000);
  EXPECT_EQ(Configuration().OutboxMaxDays(), 36500);
  Type("edtSettingsOutboxMaxMB", "500");
  Type("edtSettingsOutboxMaxDays", "30");
  EXPECT_EQ(FileText(dir / "Settings.cfg").find("Outbox"), std::string::npos) << FileText(dir / "Settings.cfg");

  // Limits written into the file are what the page shows when it is entered again.
  Configuration().SetOutboxMaxMB(42);
  Configuration().SetOutboxMaxDays(7);
  UseConfigurationFile(dir / "Settings.cfg");
  Click(Child<TTabControl>("tcDevAppSettings")->currentWidget()->findChild<QPushButton*>("rowSettings1000"));
  Click(Child<QPushButton>("rowSettings3"));
  EXPECT_EQ(Child<QLineEdit>("edtSettingsOutboxMaxMB")->text(), "42");
  EXPECT_EQ(Child<QLineEdit>("edtSettingsOutboxMaxDays")->text(), "7");
}

TEST_F(OutboxStatusTest, ASmallerLimitReachesTheOutboxAndItsDropsAreShown) {
  AddRecords(3, 400 * 1024);  // 1.2 MB, the cloud off
  OpenPage();
  ASSERT_TRUE(Shows({"Records waiting: 3 ("})) << State().toStdString();
  EXPECT_TRUE(State().contains(" MB)")) << State().toStdString();
  EXPECT_FALSE(State().contains("Dropped")) << State().toStdString();
  Type("edtSettingsOutboxMaxMB", "1");
  ASSERT_TRUE(Shows({"Records waiting: 2", "Dropped for the limits: 1", "Last dropped: "})) << State().toStdString();
  const TCloudOutbox::TStatus s = CloudOutbox()->Status();
  ASSERT_TRUE(s.LastDrop);
  EXPECT_TRUE(State().contains("Last dropped: " + When(*s.LastDrop))) << State().toStdString();
}

TEST_F(OutboxStatusTest, ADiskThatRefusesTheRecordsIsToldOnceAndShownWhileItLasts) {
  // A folder where the history file should be: the outbox cannot keep its records there.
  std::filesystem::create_directories(dir / "taken");
  OpenOutbox(dir / "taken");
  ASSERT_FALSE(CloudOutbox()->Status().StoreError.empty());
  ASSERT_TRUE(Eventually([this] { return MessagesShown(window.get()) == 1; }));
  const QString told = ShownMessage(window.get());
  EXPECT_TRUE(told.startsWith("The records for the cloud cannot be kept on the disk:\n")) << told.toStdString();
  EXPECT_TRUE(told.contains(QString::fromStdString(CloudOutbox()->Status().StoreError))) << told.toStdString();
  CloseMessages(window.get());

  // The sensor goes on; the records wait in memory, and the page says so, without another message.
  OpenPage();
  AddRecords(4, 0, false);
  EXPECT_TRUE(Shows({"Records waiting: 4", "The disk does not keep the records:", "Held in memory: 4"}))
      << State().toStdString();
  AddRecords(2, 0, false);
  EXPECT_TRUE(Shows({"Held in memory: 6"})) << State().toStdString();
  EXPECT_EQ(MessagesShown(window.get()), 0) << ShownMessage(window.get()).toStdString();

  // The disk takes them again (another file): the episode is over; one more is told again.
  OpenOutbox(dir / "history.db");
  EXPECT_TRUE(Shows({"Records waiting: 0"})) << State().toStdString();
  EXPECT_FALSE(State().contains("The disk")) << State().toStdString();
  EXPECT_EQ(MessagesShown(window.get()), 0);
  OpenOutbox(dir / "taken");
  EXPECT_TRUE(Eventually([this] { return MessagesShown(window.get()) == 1; }));
}

TEST_F(OutboxStatusTest, WithoutAnOutboxThePageSaysNothingIsSentAndFollowsOneOpenedLater) {
  UseCloudOutbox(nullptr);
  OpenPage();
  EXPECT_TRUE(Shows({"Nothing is sent to the cloud in this run."})) << State().toStdString();
  EXPECT_FALSE(Child<QPushButton>("btnSettingsOutboxSendNow")->isEnabled());
  Type("edtSettingsOutboxMaxMB", "10");  // stored all the same
  EXPECT_EQ(Configuration().OutboxMaxMB(), 10);

  OpenOutbox(dir / "history.db");
  AddRecords(2);
  EXPECT_TRUE(Shows({"Records waiting: 2"})) << State().toStdString();
  // Replaced by another: the page follows the new one.
  OpenOutbox(dir / "history.db");
  AddRecords(1);
  EXPECT_TRUE(Shows({"Records waiting: 3"})) << State().toStdString();
}

TEST_F(OutboxStatusTest, ChangesAreShownAtMostFourTimesASecond) {
  OpenPage();
  auto* label = Child<QLabel>("lblSettingsOutboxState");
  ASSERT_TRUE(Shows({"Records waiting: 0"}));
  const QString before = State();
  AddRecords(50);
  // Fifty changes arrived at once: none of them redrew the page yet; one refresh follows them all.
  EXPECT_EQ(State(), before);
  EXPECT_TRUE(Child<QTimer>("tmrSettingsOutbox")->isActive());
  EXPECT_EQ(Child<QTimer>("tmrSettingsOutbox")->interval(), 250);
  EXPECT_TRUE(Shows({"Records waiting: 50"})) << label->text().toStdString();
  EXPECT_EQ(State().count('\n'), before.count('\n')) << "the rows below stay where they are";
}

TEST_F(OutboxStatusTest, TheKeyboardReachesTheOutboxAndEveryStopIsNamed) {
  Configuration().SetUseCloud(true);
  OpenOutbox(dir / "history.db");
  OpenPage();
  Child<TSwitch>("swSettingsCloudMonitoring")->setFocus();
  const std::vector<QString> order = {"lblSettingsOutboxState", "btnSettingsOutboxSendNow", "edtSettingsOutboxMaxMB",
                                      "edtSettingsOutboxMaxDays"};
  ExpectTabOrder(order);
  // What a screen reader reads at the state is the state itself.
  EXPECT_TRUE(Shows({"Records waiting: 0"}));
  EXPECT_EQ(Child<QLabel>("lblSettingsOutboxState")->accessibleDescription(), State());
}

TEST_F(OutboxStatusTest, TheOutboxSpeaksGerman) {
  Configuration().SetLanguage("Deutsch");
  window->ApplyLanguage();
  OpenPage();
  EXPECT_EQ(Child<QLabel>("hdrSettingsOutbox")->text(), "Cloud-Postausgang:");
  EXPECT_EQ(Child<QLabel>("lbledtSettingsOutboxMaxMB")->text(), "Postausgang höchstens (MB):");
  EXPECT_EQ(Child<QLabel>("lbledtSettingsOutboxMaxDays")->text(), "Postausgang höchstens (Tage):");
  EXPECT_EQ(Child<QLineEdit>("edtSettingsOutboxMaxMB")->accessibleName(), "Postausgang höchstens (MB)");
  EXPECT_EQ(Child<QPushButton>("btnSettingsOutboxSendNow")->text(), "Jetzt senden");
  EXPECT_EQ(Child<QLabel>("lblSettingsOutboxState")->accessibleName(), "Zustand des Cloud-Postausgangs");
  EXPECT_TRUE(Shows({"Die Cloud ist aus: Die Datensätze warten, nichts wird gesendet.", "Wartende Datensätze: 0",
                     "Ältester wartender: keiner", "Zuletzt gesendet: nie"}))
      << State().toStdString();
  Type("edtSettingsOutboxMaxDays", "0");
  EXPECT_EQ(ShownMessage(window.get()), "Die Grenze des Postausgangs muss eine ganze Zahl von 1 bis 36500 Tagen sein.");
  CloseMessages(window.get());
  // The failure in words of the user's language, not the English of the status kept on disk.
  server.SetRecordsStatus(500);
  Configuration().SetUseCloud(true);
  ApplyCloudSettings();
  AddRecords(1);
  EXPECT_TRUE(Shows({"Letzter Fehler:", "Der Cloud-Server meldet einen Fehler. (HTTP 500)"})) << State().toStdString();
  Configuration().SetLanguage("English");
  window->ApplyLanguage();
}
