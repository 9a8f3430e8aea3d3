// The history's settings sub-page, driven with clicks and keys on the real window: what it writes
// to the settings, and "Apply", which opens the history anew while the window goes on.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSysInfo>
#include <QTimer>

#include "WindowFixture.h"
#include "app/HistoryService.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"

namespace {

// A TCP socket on 127.0.0.1: listening (connections are taken by the system and never answered),
// or closed again, so that the port refuses them.
class LocalPort {
 public:
  explicit LocalPort(bool AListen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0 || (AListen && ::listen(fd_, 8) != 0))
      ADD_FAILURE() << "no local socket";
    port_ = ntohs(a.sin_port);
    if (!AListen) Close();
  }
  ~LocalPort() { Close(); }
  LocalPort(const LocalPort&) = delete;
  LocalPort& operator=(const LocalPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

QString ShownMessage(QWidget* AWindow) {
  for (QMessageBox* box : AWindow->findChildren<QMessageBox*>("MsgWindow"))
    if (box->isVisible()) return box->text();
  return {};
}

void CloseMessages(QWidget* AWindow) {
  for (QMessageBox* box : AWindow->findChildren<QMessageBox*>("MsgWindow")) box->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

// The window on a history opened first, in the settings' temporary folder, as the program does.
class HistorySettingsTest : public WindowTest {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    OpenHistory(dir / "history.db");
    ASSERT_EQ(History()->OpenError(), "");
    rig = std::make_unique<FakeRig>();
    window = std::make_unique<TTestWindow>([this] { return std::move(rig->session); });
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
  void TearDown() override {
    window.reset();
    rig.reset();
    UseHistoryService(nullptr);
    WindowTest::TearDown();
  }

  // The history sub-page, reached as the user does: the toolbar, then its menu row.
  void OpenPage() {
    if (Page() != window->tabWorking) Connect("SL4710_Bench");
    QTest::mouseClick(window->btnSettings, Qt::LeftButton);
    Click(Child<QPushButton>("rowSettings6"));
    ASSERT_EQ(Child<TTabControl>("tcDevAppSettings")->currentWidget(), Child<QWidget>("tabDevAppSettings_History"));
  }
  void Apply() { Click(Child<QPushButton>("btnSettingsHistoryApply")); }
  void Toggle(const char* ASwitch) {
    Child<TSwitch>(ASwitch)->setFocus();
    QTest::keyClick(Child<TSwitch>(ASwitch), Qt::Key_Space);
  }
  QString State() const { return Child<QLabel>("lblSettingsHistoryState")->text(); }
  // A check as the sensor reports it: its start, a few samples, its end.
  void PlayCheck() {
    Alert(0x11);
    for (int i = 0; i < 5; ++i) Usb().SimData(cmdPressure, TGlobals::UInt32_ToData(static_cast<uint32_t>(-200 + i)));
    Alert(0x12);
  }
};

TEST_F(HistorySettingsTest, TheFieldsWriteTheSettingsAndTheSwitchEnablesThem) {
  OpenPage();
  EXPECT_EQ(Child<QLineEdit>("edtSettingsStationName")->placeholderText(), QSysInfo::machineHostName());
  EXPECT_EQ(Child<QLineEdit>("edtSettingsHistoryPort")->text(), "5432");
  EXPECT_EQ(Child<QLineEdit>("edtSettingsHistoryPassword")->echoMode(), QLineEdit::Password);
  const std::vector<const char*> serverFields = {"edtSettingsHistoryHost", "edtSettingsHistoryPort",
                                                 "edtSettingsHistoryDatabase", "edtSettingsHistoryUser",
                                                 "edtSettingsHistoryPassword", "swSettingsHistoryTls"};
  for (const char* name : serverFields) EXPECT_FALSE(Child<QWidget>(name)->isEnabled()) << name;

  Toggle("swSettingsHistoryServer");
  EXPECT_TRUE(Configuration().UseHistoryServer());
  for (const char* name : serverFields) EXPECT_TRUE(Child<QWidget>(name)->isEnabled()) << name;

  const struct {
    const char* edit;
    QString text;
    std::function<std::string()> stored;
  } edits[] = {
      {"edtSettingsStationName", "Gate 3", [] { return Configuration().StationName(); }},
      {"edtSettingsHistoryHost", "db.example.org", [] { return Configuration().HistoryHost(); }},
      {"edtSettingsHistoryPort", "6543", [] { return std::to_string(Configuration().HistoryPort()); }},
      {"edtSettingsHistoryDatabase", "masks", [] { return Configuration().HistoryDatabase(); }},
      {"edtSettingsHistoryUser", "station3", [] { return Configuration().HistoryUser(); }},
      {"edtSettingsHistoryPassword", "s3cret-pw", [] { return Configuration().HistoryPassword(); }},
  };
  for (const auto& e : edits) {
    Type(e.edit, e.text);
    EXPECT_EQ(e.stored(), e.text.toStdString()) << e.edit;
  }
  Toggle("swSettingsHistoryTls");
  EXPECT_TRUE(Configuration().HistoryTls());

  // Keep checks: the keyboard walks the choices, each stored as days (0: always).
  auto* keep = Child<QComboBox>("cbSettingsHistoryKeep");
  keep->setFocus();
  const std::pair<Qt::Key, int> choices[] = {{Qt::Key_Down, 30}, {Qt::Key_Down, 90}, {Qt::Key_End, 1825},
                                             {Qt::Key_Home, 0}};
  for (const auto& [key, days] : choices) {
    QTest::keyClick(keep, key);
    EXPECT_EQ(Configuration().HistoryRetentionDays(), days) << keep->currentText().toStdString();
  }

  // Off again: the server's fields rest, what they hold stays stored.
  Toggle("swSettingsHistoryServer");
  EXPECT_FALSE(Configuration().UseHistoryServer());
  for (const char* name : serverFields) EXPECT_FALSE(Child<QWidget>(name)->isEnabled()) << name;
  EXPECT_EQ(Configuration().HistoryHost(), "db.example.org");
}

TEST_F(HistorySettingsTest, APortThatIsNoneIsRefusedWithAMessage) {
  Configuration().SetUseHistoryServer(true);
  Configuration().SetHistoryPort(6543);
  OpenPage();
  for (const QString& text : {QString("54x32"), QString("0"), QString("65536"), QString("-1"), QString(" ")}) {
    Type("edtSettingsHistoryPort", text);
    EXPECT_EQ(ShownMessage(window.get()), "The port must be a whole number from 1 to 65535.") << text.toStdString();
    EXPECT_EQ(Configuration().HistoryPort(), 6543) << text.toStdString();
    EXPECT_EQ(Child<QLineEdit>("edtSettingsHistoryPort")->text(), "6543") << text.toStdString();
    CloseMessages(window.get());
  }
  Type("edtSettingsHistoryPort", "65535");
  EXPECT_EQ(Configuration().HistoryPort(), 65535);
  EXPECT_TRUE(ShownMessage(window.get()).isEmpty());
}

TEST_F(HistorySettingsTest, AStoredSpanThatIsNoChoiceIsShownAsItIs) {
  Configuration().SetHistoryRetentionDays(60);
  OpenPage();
  EXPECT_EQ(Child<QComboBox>("cbSettingsHistoryKeep")->currentText(), "60 days");
  EXPECT_EQ(Child<QComboBox>("cbSettingsHistoryKeep")->currentData().toInt(), 60);
}

TEST_F(HistorySettingsTest, ApplyWithoutAServerOpensTheLocalHistoryAgainAndTheWindowRecordsIntoIt) {
  const std::filesystem::path file = History()->Options().File;
  OpenPage();
  EXPECT_EQ(State(), "Not used");
  Type("edtSettingsStationName", "Gate 7");
  Apply();

  ASSERT_NE(History(), nullptr);
  EXPECT_EQ(History()->Options().Station, "Gate 7") << "opened with the settings now stored";
  EXPECT_EQ(History()->Options().File, file) << "the same history.db";
  EXPECT_EQ(History()->OpenError(), "");
  EXPECT_TRUE(History()->CheckWearer) << "the window's hooks are on the new service";
  EXPECT_TRUE(History()->OnWriteError);
  EXPECT_EQ(State(), "Not used");

  // The sensor's next check goes into the history now open, under the new station's name.
  PlayCheck();
  ASSERT_NE(History()->Local(), nullptr);
  const auto checks = History()->Local()->Checks({});
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Station, "Gate 7");
  EXPECT_TRUE(checks[0].Passed);
  EXPECT_EQ(checks[0].CurveSamples, 5);
}

TEST_F(HistorySettingsTest, AServerThatCannotBeReachedIsShownOfflineWhileTheWindowGoesOn) {
  const struct {
    const char* what;
    bool listening;  // takes the connection and never answers: the attempt lasts until its time-out
  } servers[] = {{"refusing", false}, {"silent", true}};
  OpenPage();
  Toggle("swSettingsHistoryServer");
  Type("edtSettingsHistoryHost", "127.0.0.1");
  for (const auto& s : servers) {
    SCOPED_TRACE(s.what);
    const LocalPort port(s.listening);
    Type("edtSettingsHistoryPort", QString::number(port.Port()));
    Apply();
    ASSERT_NE(History(), nullptr);
    if (s.listening) {
      // "Apply" came back while the server keeps the connection waiting, and the window takes keys.
      EXPECT_TRUE(State().startsWith("Connecting…")) << State().toStdString();
      Type("edtSettingsStationName", "Gate 9");
      EXPECT_EQ(Configuration().StationName(), "Gate 9");
    }
    ASSERT_TRUE(Eventually([this] { return State().startsWith("Offline: "); }, 20000)) << State().toStdString();
    EXPECT_GT(State().size(), QString("Offline: ").size()) << "the server's message follows";

    // A check meanwhile stays in history.db, and the page says that it waits.
    const int64_t waiting = History()->Pending();
    PlayCheck();
    const QString told = "\nChecks waiting: " + QString::number(waiting + 1);
    EXPECT_TRUE(Eventually([&] { return State().startsWith("Offline: ") && State().endsWith(told); }, 20000))
        << State().toStdString();
  }
}

TEST_F(HistorySettingsTest, ApplyDuringAConnectionAttemptWaitsForItsEndWithoutHoldingTheWindow) {
  const LocalPort silent(true);
  OpenPage();
  Toggle("swSettingsHistoryServer");
  Type("edtSettingsHistoryHost", "127.0.0.1");
  Type("edtSettingsHistoryPort", QString::number(silent.Port()));
  Apply();
  ASSERT_TRUE(History()->Options().Server);
  EXPECT_EQ(State(), "Connecting…");

  // Ending the service now would wait for the attempt: the new history is opened once it is over.
  Toggle("swSettingsHistoryServer");
  Apply();
  EXPECT_TRUE(History()->Options().Server) << "not yet";
  EXPECT_EQ(State(), "Connecting…");
  Type("edtSettingsStationName", "Gate 4");
  EXPECT_EQ(Configuration().StationName(), "Gate 4") << "the window takes keys meanwhile";
  ASSERT_TRUE(Eventually([] { return !History()->Options().Server; }, 20000));
  EXPECT_EQ(History()->Options().Station, "Gate 4");
  EXPECT_EQ(State(), "Not used");
  EXPECT_TRUE(History()->CheckWearer);
}

TEST_F(HistorySettingsTest, TheStateIsReadOnlyWhileThePageShows) {
  OpenPage();
  auto* refresh = Child<QTimer>("tmrSettingsHistory");
  EXPECT_TRUE(refresh->isActive());
  QTest::mouseClick(window->btnDashboard, Qt::LeftButton);
  EXPECT_FALSE(refresh->isActive()) << "another page of the window";
  OpenPage();
  EXPECT_TRUE(refresh->isActive());
  Click(Child<TTabControl>("tcDevAppSettings")->currentWidget()->findChild<QPushButton*>("rowSettings1000"));
  EXPECT_EQ(Child<TTabControl>("tcDevAppSettings")->currentWidget(), Child<QWidget>("tabDevAppSettings_Main"));
  EXPECT_FALSE(refresh->isActive()) << "back to the menu";
}

TEST_F(HistorySettingsTest, TheKeyboardWalksThePageInItsOrderAndEveryStopIsNamed) {
  Configuration().SetUseHistoryServer(true);  // every field takes the focus
  OpenPage();
  QWidget* back = Child<TTabControl>("tcDevAppSettings")->currentWidget()->findChild<QPushButton*>("rowSettings1000");
  ASSERT_NE(back, nullptr);
  back->setFocus();
  const std::vector<QString> order = {"edtSettingsStationName",     "cbSettingsHistoryKeep",   "swSettingsHistoryServer",
                                      "edtSettingsHistoryHost",     "edtSettingsHistoryPort",  "edtSettingsHistoryDatabase",
                                      "edtSettingsHistoryUser",     "edtSettingsHistoryPassword", "swSettingsHistoryTls",
                                      "btnSettingsHistoryApply"};
  ExpectTabOrder(order);
}

TEST_F(HistorySettingsTest, ThePageSpeaksGerman) {
  Configuration().SetLanguage("Deutsch");
  window->ApplyLanguage();
  OpenPage();
  EXPECT_EQ(Child<QLabel>("lbledtSettingsStationName")->text(), "Stationsname:");
  EXPECT_EQ(Child<QLabel>("lblswSettingsHistoryServer")->text(), "Gemeinsamer Server:");
  EXPECT_EQ(Child<QPushButton>("btnSettingsHistoryApply")->text(), "Übernehmen");
  EXPECT_EQ(Child<QPushButton>("btnSettingsHistoryApply")->accessibleName(), "Übernehmen");
  EXPECT_EQ(Child<TSwitch>("swSettingsHistoryTls")->accessibleName(), "TLS-Verschlüsselung");
  EXPECT_EQ(Child<QComboBox>("cbSettingsHistoryKeep")->itemText(0), "Immer");
  EXPECT_EQ(Child<QComboBox>("cbSettingsHistoryKeep")->itemText(1), "30 Tage");
  EXPECT_EQ(State(), "Nicht verwendet");
  Configuration().SetLanguage("English");
  window->ApplyLanguage();
}
