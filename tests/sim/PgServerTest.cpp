// The private PostgreSQL server the store's tests and benchmarks run against.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <string>

#include "PgServer.h"

namespace {

// One connection, closed and removed with the object.
class TConnection {
 public:
  // Connects at once. Success and the error text are stored rather than thrown, so tests can check
  // a refused login. ATimeoutSeconds becomes the driver's connect_timeout.
  TConnection(const history::TServerAddress& AAddress, const std::string& APassword, int ATimeoutSeconds = 3)
      : FName(NextName()) {
    // Qt keys connections by name, so each object registers under its own name from NextName.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), FName);
    db.setHostName(QString::fromStdString(AAddress.Host));
    db.setPort(AAddress.Port);
    db.setDatabaseName(QString::fromStdString(AAddress.Database));
    db.setUserName(QString::fromStdString(AAddress.User));
    db.setPassword(QString::fromStdString(APassword));
    db.setConnectOptions(QStringLiteral("connect_timeout=%1").arg(ATimeoutSeconds));
    FOpen = db.open();
    // The error text is kept even on success; Error() is only read after a failure.
    FError = db.lastError().text().toStdString();
  }
  ~TConnection() {
    // database(FName, false) looks the connection up without reopening it. It is closed before
    // removeDatabase drops the name.
    QSqlDatabase::database(FName, false).close();
    QSqlDatabase::removeDatabase(FName);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  bool Open() const { return FOpen; }
  const std::string& Error() const { return FError; }
  bool Exec(const QString& ASql) {
    QSqlQuery q(QSqlDatabase::database(FName, false));
    const bool ok = q.exec(ASql);
    // FError changes only on failure, so it keeps the message of the most recent failed step.
    if (!ok) FError = q.lastError().text().toStdString();
    return ok;
  }
  std::optional<long long> Number(const QString& ASql) {
    QSqlQuery q(QSqlDatabase::database(FName, false));
    // A failed query, or one with no rows, gives nullopt. Otherwise the first column of the first
    // row is returned.
    if (!q.exec(ASql) || !q.next()) return std::nullopt;
    return q.value(0).toLongLong();
  }

 private:
  static QString NextName() {
    // The counter is atomic because the freeze test builds a connection on a second thread.
    static std::atomic<int> counter{0};
    return QStringLiteral("pgserver-test-%1").arg(++counter);
  }
  QString FName;
  bool FOpen = false;
  std::string FError;
};

class PgServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole suite is skipped, with the reason shown, on machines that cannot run the server.
    if (!sim::TPgServer::Available()) GTEST_SKIP() << sim::TPgServer::WhyUnavailable();
  }
};

}  // namespace

// How long a start takes is measured in bench_history.
TEST_F(PgServerTest, LetsOnlyItsUserIn) {
  sim::TPgServer server;
  server.Start();
  server.CreateDatabase("checks");

  const history::TServerAddress address = server.Address("checks");
  EXPECT_EQ(address.Host, "127.0.0.1");
  EXPECT_EQ(address.Port, server.Port());
  EXPECT_EQ(address.Database, "checks");
  EXPECT_EQ(address.User, server.User());
  EXPECT_FALSE(address.Password.empty());
  EXPECT_FALSE(address.Tls);

  TConnection ok(address, address.Password);
  ASSERT_TRUE(ok.Open()) << ok.Error() << "\n" << server.Log();
  EXPECT_EQ(ok.Number(QStringLiteral("SELECT 41 + 1")), 42);
  // Adding one character makes the password wrong while the user and database stay correct.
  TConnection wrong(address, address.Password + "x");
  EXPECT_FALSE(wrong.Open());
  EXPECT_NE(wrong.Error().find("password authentication failed"), std::string::npos) << wrong.Error();
  // Creating a database that already exists throws.
  EXPECT_THROW(server.CreateDatabase("checks"), std::runtime_error);
}

// Committed rows outlive both a fast shutdown and a killed postmaster; the server comes back on
// the same port, and a connection of before finds its server gone.
TEST_F(PgServerTest, StopAndKillKeepCommittedRowsAndThePort) {
  sim::TPgServer server;
  server.Start();
  server.CreateDatabase("keep");
  const history::TServerAddress address = server.Address("keep");
  // The port is remembered so that each restart can be checked against it.
  const uint16_t port = server.Port();
  {
    // This connection is closed at the end of the block, before the server stops.
    TConnection c(address, address.Password);
    ASSERT_TRUE(c.Open()) << c.Error();
    ASSERT_TRUE(c.Exec(QStringLiteral("CREATE TABLE t (v integer)"))) << c.Error();
    ASSERT_TRUE(c.Exec(QStringLiteral("INSERT INTO t VALUES (1)"))) << c.Error();
  }
  server.Stop();
  EXPECT_FALSE(server.Running());
  {
    TConnection c(address, address.Password);
    EXPECT_FALSE(c.Open());
  }
  server.Start();
  EXPECT_EQ(server.Port(), port);
  TConnection before(address, address.Password);
  ASSERT_TRUE(before.Open()) << before.Error();
  ASSERT_TRUE(before.Exec(QStringLiteral("INSERT INTO t VALUES (2)"))) << before.Error();

  server.Kill();
  EXPECT_FALSE(server.Running());
  // The connection from before the kill fails, so row 3 is never stored.
  EXPECT_FALSE(before.Exec(QStringLiteral("INSERT INTO t VALUES (3)")));
  server.Start();
  EXPECT_EQ(server.Port(), port);
  TConnection after(address, address.Password);
  ASSERT_TRUE(after.Open()) << after.Error() << "\n" << server.Log();
  // 1 + 2 = 3: the rows committed before the stop and before the kill both survived.
  EXPECT_EQ(after.Number(QStringLiteral("SELECT sum(v) FROM t")), 3);
}

// Frozen, it takes connections but answers none; thawed, it answers what waited.
TEST_F(PgServerTest, AFrozenServerAnswersNothingUntilThawed) {
  sim::TPgServer server;
  server.Start();
  server.CreateDatabase("frozen");
  history::TServerAddress address = server.Address("frozen");
  auto waiting = std::make_unique<TConnection>(address, address.Password);
  ASSERT_TRUE(waiting->Open()) << waiting->Error();
  ASSERT_TRUE(waiting->Exec(QStringLiteral("CREATE TABLE t (v integer)"))) << waiting->Error();

  std::optional<long long> answer;
  // The open latch lets the freeze start only after the thread has connected. The frozen latch
  // holds the thread's query until the server is frozen.
  std::latch open(1), frozen(1);
  std::thread asking([&] {
    // Connected before the freeze, it asks during it and waits for the thaw.
    TConnection c(address, address.Password);
    open.count_down();
    frozen.wait();
    // count(*) of the empty table is 0, so an answer of 7 shows the query was answered after the
    // thaw.
    if (c.Open()) answer = c.Number(QStringLiteral("SELECT count(*) + 7 FROM t"));
  });
  open.wait();
  server.Freeze();
  frozen.count_down();
  {
    // A one-second timeout lets the refused login fail quickly instead of waiting the default 3 s.
    TConnection late(address, address.Password, 1);
    EXPECT_FALSE(late.Open()) << "a frozen server completed a login";
  }
  server.Thaw();
  asking.join();
  EXPECT_EQ(answer, 7);
  // The connection opened before the freeze still works after the thaw.
  EXPECT_TRUE(waiting->Exec(QStringLiteral("INSERT INTO t VALUES (1)"))) << waiting->Error();
  server.Freeze();
  server.Stop();  // thaws first
  EXPECT_FALSE(server.Running());
}

TEST_F(PgServerTest, StoppingTwiceAndDestroyingAStoppedServerAreHarmless) {
  sim::TPgServer server;
  // Stop and Kill on a server that never started do nothing, and a second Start leaves it running.
  server.Stop();
  server.Kill();
  server.Start();
  server.Start();
  EXPECT_TRUE(server.Running());
  server.Stop();
  server.Stop();
  EXPECT_FALSE(server.Running());
}
