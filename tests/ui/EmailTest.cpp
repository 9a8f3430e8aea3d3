// E-mail through a real local SMTP server (Debian's python3-aiosmtpd) that
// requires STARTTLS and a login, with a certificate from a throw-away authority.
#include <QMessageBox>
#include <QProcess>

#include <QDir>

#include "TestCertificates.h"
#include "WindowFixture.h"
#include "app/HistoryService.h"
#include "storage/uConfiguration.h"
#include "ui/Norv.Phone.h"

namespace {

// The Base64 form of a string's bytes, used to look for an attachment's encoded content inside a
// received message.
std::string Base64(const std::string& AText) {
  return QByteArray::fromStdString(AText).toBase64().toStdString();
}

// Each test starts its own SMTP server process and reads the port it listens on from the server's
// first output line. Each test stops the server again on tear-down.
class EmailTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    const sim::TestCertificates certs = sim::MakeTestCertificates(dir, "Sealora mail test");
    // The test authority's file is exported through the environment, replacing any earlier value,
    // before the server starts.
    setenv("SEALORA_CA_FILE", certs.caFile.c_str(), 1);
    outbox = dir / "outbox";
    std::filesystem::create_directories(outbox);
    // The server gets the certificate, the key, the one account it accepts (user and password),
    // and the folder where it writes what it receives.
    server.start("/usr/bin/python3", {SEALORA_SMTP_SERVER, QString::fromStdString(certs.certFile),
                                      QString::fromStdString(certs.keyFile), "officer@example.org", "s3cret",
                                      QString::fromStdString(outbox.string())});
    ASSERT_TRUE(server.waitForStarted()) << "Debian's python3 is needed";
    // Waits up to 15 s for the first output line. If none arrives, the server's error output is
    // shown.
    ASSERT_TRUE(testenv::WaitFor([&] { return server.canReadLine(); }, std::chrono::seconds(15)))
        << "python3-aiosmtpd is needed: " << server.readAllStandardError().toStdString();
    // `toInt` gives 0 for a line that is not a number, so the next assertion catches a bad first
    // line.
    port = static_cast<uint16_t>(server.readLine().trimmed().toInt());
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    // The server's standard input is closed first. It then gets 10 s to end before it is killed.
    server.closeWriteChannel();
    if (!server.waitForFinished(10000)) server.kill();
    // The variable is removed so that later tests do not see this test's authority.
    unsetenv("SEALORA_CA_FILE");
    WindowTest::TearDown();
  }

  struct Outcome {
    bool done = false, sent = false;
    std::string error;
  };
  // The recipients, subject and tab-separated body are fixed. The recipients use a display name
  // and a semicolon, and the subject has a non-ASCII letter. Waits up to 30 s for the callback. If
  // it never runs, `done` and `sent` both stay false.
  Outcome Send(const std::string& APassword, const std::string& AAttachment) {
    Outcome o;
    TPhone::SendEmail("Safety Office <office@example.org>; lead@example.org", "Reports für heute",
                      "\"User Name\"\t\"Start Time\"\t\"Test Result\"\r\nAnn\t12-12-2026 10:00:00\tPASS",
                      {"127.0.0.1", port, "officer@example.org", APassword}, AAttachment, "text/csv",
                      [&o](bool ASent, const std::string& AError) {
                        o.done = true;
                        o.sent = ASent;
                        o.error = AError;
                      });
    EXPECT_TRUE(testenv::WaitFor([&] { return o.done; }, std::chrono::seconds(30)));
    return o;
  }

  QProcess server;
  uint16_t port = 0;
  std::filesystem::path outbox;
};

}  // namespace

TEST_F(EmailTest, AMessageWithAnAttachmentArrivesAsSent) {
  const std::string csv = "\"User Name\"\t\"Start Time\"\r\nAnn\t12-12-2026 10:00:00\r\n";
  const std::filesystem::path attachment = dir / "day.csv";
  testenv::WriteBytes(attachment, platform::Bytes(csv.begin(), csv.end()));
  const Outcome o = Send("s3cret", attachment.string());
  ASSERT_TRUE(o.sent) << o.error;
  // The server numbers received messages from 1 in order of arrival.
  ASSERT_TRUE(testenv::WaitFor([&] { return std::filesystem::exists(outbox / "1.eml"); }));
  // The envelope file lists the sender, then each recipient on its own line, without the display
  // name.
  EXPECT_EQ(testenv::ReadText(outbox / "1.env"), "officer@example.org\noffice@example.org\nlead@example.org\n");
  const std::string message = testenv::ReadText(outbox / "1.eml");
  EXPECT_NE(message.find("From: officer@example.org"), std::string::npos) << message;
  EXPECT_NE(message.find("To: office@example.org, lead@example.org"), std::string::npos);
  // The subject is Q-encoded in UTF-8 as MIME requires: the ü becomes =C3=BC and spaces become
  // underscores.
  EXPECT_NE(message.find("Subject: =?UTF-8?Q?Reports_f=C3=BCr_heute?="), std::string::npos);
  EXPECT_NE(message.find("Ann\t12-12-2026 10:00:00\tPASS"), std::string::npos);
  EXPECT_NE(message.find("filename=\"day.csv\""), std::string::npos);
  EXPECT_NE(message.find("Content-Type: text/csv"), std::string::npos);
  // Only the first 60 encoded characters are looked for, which fits within one line of a MIME
  // body, so a line break cannot split the match.
  EXPECT_NE(message.find(Base64(csv).substr(0, 60)), std::string::npos);

  // A missing attachment file: the message goes without it.
  ASSERT_TRUE(Send("s3cret", (dir / "gone.csv").string()).sent);
  ASSERT_TRUE(testenv::WaitFor([&] { return std::filesystem::exists(outbox / "2.eml"); }));
  EXPECT_EQ(testenv::ReadText(outbox / "2.eml").find("filename="), std::string::npos);
}

TEST_F(EmailTest, TheWindowSaysWhetherTheReportsWentOut) {
  TConfiguration& c = Configuration();
  c.SetUseSMTP(true);
  c.SetSMTPHost("127.0.0.1");
  c.SetSMTPPort(port);
  c.SetSMTPUser("officer@example.org");
  // A wrong password comes first, so the server refuses the login.
  c.SetSMTPPass("wrong");
  c.SetEmailTo("office@example.org");
  c.SetEmailSubject("Reports");
  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  ASSERT_TRUE(Child<QToolButton>("imgReportsJobEmail")->isVisible());
  // The text of the last message box named MsgWindow, or empty if there is none.
  const auto message = [&] {
    const auto boxes = window->findChildren<QMessageBox*>("MsgWindow");
    return boxes.isEmpty() ? std::string() : boxes.back()->text().toStdString();
  };
  // A refused login reaches the user with the server's reason; nothing is delivered.
  QTest::mouseClick(Child<QToolButton>("imgReportsJobEmail"), Qt::LeftButton);
  ASSERT_TRUE(testenv::WaitFor([&] { return !message().empty(); }, std::chrono::seconds(30)));
  // `rfind` with position 0 returning 0 checks that the text starts with the prefix.
  EXPECT_EQ(message().rfind("The reports could not be sent: ", 0), 0u) << message();
  // 535 is the SMTP reply code for failed authentication.
  EXPECT_NE(message().find("535"), std::string::npos) << message();
  EXPECT_FALSE(std::filesystem::exists(outbox / "1.eml"));
  // The boxes are closed and pending deferred deletions are run, so the next call to `message()`
  // cannot see the old box.
  for (QMessageBox* box : window->findChildren<QMessageBox*>("MsgWindow")) box->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  c.SetSMTPPass("s3cret");
  QTest::mouseClick(Child<QToolButton>("imgReportsJobEmail"), Qt::LeftButton);
  ASSERT_TRUE(testenv::WaitFor([&] { return !message().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(message(), "The reports were sent to: office@example.org");
  ASSERT_TRUE(testenv::WaitFor([&] { return std::filesystem::exists(outbox / "1.eml"); }));
  EXPECT_NE(testenv::ReadText(outbox / "1.eml").find("\"Test Result\""), std::string::npos);
}

TEST_F(EmailTest, AnAddressThatIsNotOneIsRefusedAndNothingGoesOut) {
  struct Case {
    std::string to, from, error;
  };
  // Each address carries extra text after it: an angle bracket with a parameter, a line break with
  // another command, or an escape sequence. The expected error shows control characters as \xHH,
  // so CR LF reads as \x0D\x0A.
  const Case cases[] = {
      {"office@example.org> NOTIFY=SUCCESS", "officer@example.org",
       "the recipient is not an e-mail address: office@example.org> NOTIFY=SUCCESS"},
      {"lead@example.org, office@example.org\r\nRCPT TO:<x@example.org>", "officer@example.org",
       "the recipient is not an e-mail address: office@example.org\\x0D\\x0ARCPT TO:<x@example.org>"},
      {"office@example.org", "officer@example.org>\x1B[2J",
       "the SMTP user name, the sender, is not an e-mail address: officer@example.org>\\x1B[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // `sent` starts out true, so the check shows that the callback set it to false.
    bool done = false, sent = true;
    std::string error;
    TPhone::SendEmail(c.to, "Reports", "Ann", {"127.0.0.1", port, c.from, "s3cret"}, "", "",
                      [&](bool ASent, const std::string& AError) {
                        done = true;
                        sent = ASent;
                        error = AError;
                      });
    ASSERT_TRUE(testenv::WaitFor([&] { return done; }, std::chrono::seconds(30)));
    EXPECT_FALSE(sent);
    EXPECT_EQ(error, c.error);
  }
  // No case may leave anything in the outbox.
  EXPECT_TRUE(std::filesystem::is_empty(outbox));
}

TEST_F(EmailTest, TheHistorySendsItsPeriodAsAPdfAttachment) {
  TConfiguration& c = Configuration();
  c.SetUseSMTP(true);
  c.SetSMTPHost("127.0.0.1");
  c.SetSMTPPort(port);
  c.SetSMTPUser("officer@example.org");
  c.SetSMTPPass("s3cret");
  c.SetEmailTo("office@example.org");
  c.SetEmailSubject("Checks");
  THistoryService::TOptions options;
  options.File = dir / "history.db";
  options.Station = "Bay 4";
  UseHistoryService(std::make_unique<THistoryService>(options));
  // Removes the history service when the scope ends.
  struct TCloseHistory {
    ~TCloseHistory() { UseHistoryService(nullptr); }  // also when an assertion ends the test early
  } closeHistory;
  history::TCheck check;
  check.Started = check.Ended = history::TMoment::Now();
  check.Wearer = "Ann";
  check.Model = "SL4710";
  check.Serial = "100123";
  check.Passed = true;
  ASSERT_TRUE(History()->AddCheck(check));
  // The temp folders whose names match the pattern are listed, so their set can be compared before
  // and after sending.
  const auto mailFolders = [] { return QDir::temp().entryList({"sealora-mail-*"}, QDir::Dirs); };
  const QStringList before = mailFolders();

  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  QTest::mouseClick(Child<QToolButton>("imgReportsJobHistory"), Qt::LeftButton);
  QToolButton* send = Child<QToolButton>("btnHistoryEmail");
  ASSERT_TRUE(send->isVisible()) << "offered once e-mail is set up";
  const auto message = [&] {
    const auto boxes = window->findChildren<QMessageBox*>("MsgWindow");
    return boxes.isEmpty() ? std::string() : boxes.back()->text().toStdString();
  };
  QTest::mouseClick(send, Qt::LeftButton);
  // The button is disabled while the message is in flight and enabled again once the result is
  // shown.
  EXPECT_FALSE(send->isEnabled()) << "one message at a time";
  ASSERT_TRUE(testenv::WaitFor([&] { return !message().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(message(), "The checks were sent to: office@example.org");
  EXPECT_TRUE(send->isEnabled());
  ASSERT_TRUE(testenv::WaitFor([&] { return std::filesystem::exists(outbox / "1.eml"); }));
  const std::string mail = testenv::ReadText(outbox / "1.eml");
  EXPECT_NE(mail.find("filename=\"sealora-checks.pdf\""), std::string::npos) << mail.substr(0, 2000);
  EXPECT_NE(mail.find("Content-Type: application/pdf"), std::string::npos);
  // "%PDF-" is 5 bytes. Only the first 6 Base64 characters (36 bits, at most 40) are fixed by
  // those bytes. The later characters depend on the byte that follows in the file.
  EXPECT_NE(mail.find(Base64("%PDF-").substr(0, 6)), std::string::npos);
  // The set of matching temp folders must be the same as before sending.
  EXPECT_EQ(mailFolders(), before) << "the PDF's folder goes once the message is out";
  for (QMessageBox* box : window->findChildren<QMessageBox*>("MsgWindow")) box->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
