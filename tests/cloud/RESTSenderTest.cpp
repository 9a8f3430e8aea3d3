/*
 * Tests the REST sender against a local test server: how queued requests are batched, ordered and
 * spaced, how the token and extra headers are applied, and how failures, redirects and hostile
 * answers are reported. Each test watches the sender through Watch, which turns each OnSend call
 * into a new Outcome. When OnResponseReceived follows, it fills that Outcome with the code,
 * address and body. Occupy holds the sender's worker on a slow priority request, so later writes
 * queue up and their batching can be seen.
 */
#include <gtest/gtest.h>

#include "CloudServer.h"
#include "cloud/Norv.RESTSender.h"
#include "fakes/TestEnv.h"
#include "support/Norv.Strings.h"

using namespace std::chrono_literals;
using testenv::WaitFor;

namespace {

struct Outcome {
  bool success;
  std::string error;
  // code stays -1 until a response callback fills it in.
  int code = -1;
  std::string address;
  std::string body;
};

class RESTSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { base = server.Start(); }
  void Watch(TRESTSender& sender) {
    sender.OnSend = [this](bool ok, const std::string& error) { outcomes.push_back({ok, error, -1, "", ""}); };
    sender.OnResponseReceived = [this](const TRestIOTask& task, int code, const std::string& body,
                                       const TStringDict&) {
      // The response fills the last outcome, so it must come after its own OnSend.
      ASSERT_FALSE(outcomes.empty()) << "OnSend comes first";
      outcomes.back().code = code;
      outcomes.back().address = task.Address();
      outcomes.back().body = body;
    };
  }
  // Keeps the worker busy with a slow priority request while the test queues more.
  void Occupy(TRESTSender& sender) {
    // The delay is reset once the server has the busy request, so the requests queued behind it
    // are answered without delay.
    server.SetDelay(400ms);
    sender.WriteImmediately("/busy", rmPOST, "{}", nullptr, false);
    ASSERT_TRUE(server.WaitForCount("/busy", 1, 5s));
    server.SetDelay(0ms);
  }
  std::vector<std::string> Bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.Requests(path)) out.push_back(r.body);
    return out;
  }

  sim::CloudServer server;
  std::string base;
  std::vector<Outcome> outcomes;
};

}  // namespace

TEST_F(RESTSenderTest, ArrayRequestsWaitingTogetherLeaveAsOne) {
  TRESTSender sender(base);
  Watch(sender);
  Occupy(sender);
  // Array writes with the same path and method wait together as one request.
  for (const char* b : {"{\"a\":1}", "{\"a\":2}", "{\"a\":3}"}) sender.Write("/records", rmPOST, b, nullptr, true);
  sender.Write("/Records", rmPOST, "{\"b\":1}", nullptr, true);  // paths compare case-sensitively
  sender.Write("/records", rmPUT, "{\"c\":1}", nullptr, true);   // and methods too
  for (const char* b : {"{\"d\":1}", "{\"d\":2}"}) sender.Write("/single", rmPOST, b, nullptr, false);
  // The three /records POSTs count as one.
  EXPECT_EQ(sender.Pending(), 6) << "five waiting and the slow one in flight";
  ASSERT_TRUE(WaitFor([&] { return outcomes.size() == 6; }, 15s));
  // Even a lone array request is wrapped in brackets, and elements are joined by a comma and CR
  // LF.
  EXPECT_EQ(Bodies("/records"), (std::vector<std::string>{"[{\"a\":1},\r\n{\"a\":2},\r\n{\"a\":3}]", "[{\"c\":1}]"}));
  EXPECT_EQ(server.Requests("/records")[1].method, "PUT");
  EXPECT_EQ(Bodies("/Records"), std::vector<std::string>{"[{\"b\":1}]"});
  EXPECT_EQ(Bodies("/single"), (std::vector<std::string>{"{\"d\":1}", "{\"d\":2}"}));
  const sim::ReceivedRequest first = server.Requests("/records")[0];
  const auto header = [&](const char* name) {
    const auto it = first.headers.find(name);
    return it == first.headers.end() ? std::string("<absent>") : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("User-Agent"), "SL47XX-HttpClient/1.0");
  // No token was set, so there is no Authorization header.
  EXPECT_EQ(header("Authorization"), "<absent>");
}

TEST_F(RESTSenderTest, PriorityGoesFirstWithoutTheWait) {
  TRESTSender sender(base);
  Watch(sender);
  Occupy(sender);
  sender.Write("/normal", rmPOST, "{}", nullptr, false);
  sender.WriteImmediately("/login", rmPOST, "{}", nullptr, false);
  ASSERT_TRUE(WaitFor([&] { return outcomes.size() == 3; }, 10s));
  const auto all = server.Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].path, "/login");
  EXPECT_EQ(all[2].path, "/normal");
  // The priority request leaves as soon as the busy one ends, while the normal one comes at least
  // about a second after it.
  EXPECT_LT(all[1].at - all[0].at, 900ms) << "no one-second wait for a priority request";
  EXPECT_GE(all[2].at - all[1].at, 950ms) << "a normal request waits its second";
}

TEST_F(RESTSenderTest, TokenIsHiddenAndAppliedBetweenRequests) {
  TRESTSender sender(base);
  Watch(sender);
  EXPECT_EQ(sender.Token(), "");
  sender.SetToken("secret");
  // Token() does not show the value: it gives "OK" while one is set and empty text otherwise.
  EXPECT_EQ(sender.Token(), "OK");
  sender.WriteImmediately("/records", rmPOST, "{}", nullptr, false);
  ASSERT_TRUE(WaitFor([&] { return outcomes.size() == 1; }));
  EXPECT_EQ(server.Requests("/records")[0].headers.find("Authorization")->second, "Bearer secret");
  // Clearing the token removes the header from the next request.
  sender.SetToken("");
  EXPECT_EQ(sender.Token(), "");
  sender.WriteImmediately("/records", rmPOST, "{}", nullptr, false);
  ASSERT_TRUE(WaitFor([&] { return outcomes.size() == 2; }));
  EXPECT_EQ(server.Requests("/records")[1].headers.count("Authorization"), 0u);
}

TEST_F(RESTSenderTest, ServerErrorsCountAsSentFailuresDoNot) {
  server.SetRecordsStatus(500);
  {
    TRESTSender sender(base);
    Watch(sender);
    sender.WriteImmediately("/records", rmPOST, "{}", nullptr, false);
    ASSERT_TRUE(WaitFor([&] { return outcomes.size() == 1 && outcomes[0].code != -1; }));
    // Any HTTP answer, even 500, counts as sent; only a failed connection does not.
    EXPECT_TRUE(outcomes[0].success);
    EXPECT_EQ(outcomes[0].error, "");
    EXPECT_EQ(outcomes[0].code, 500);
    EXPECT_EQ(outcomes[0].body, "{\"result\":\"ok\"}") << "a JSON answer, passed on as received";
  }
  outcomes.clear();
  server.SetCloseConnections(true);
  TRESTSender sender(base);
  Watch(sender);
  sender.WriteImmediately("/records", rmPOST, "{}", nullptr, false);
  sender.WriteImmediately("/info", rmGET, "", nullptr, false);
  ASSERT_TRUE(WaitFor([&] { return outcomes.size() == 2 && outcomes[1].code != -1; }));
  for (const auto& o : outcomes) {
    EXPECT_FALSE(o.success);
    EXPECT_FALSE(o.error.empty());
    // Each failed request reports code 0, an empty body and a non-empty error.
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.body, "");
  }
}

TEST_F(RESTSenderTest, NothingReachesASenderDestroyedMidRequest) {
  server.SetDelay(1500ms);
  auto sender = std::make_unique<TRESTSender>(base);
  Watch(*sender);
  sender->WriteImmediately("/records", rmPOST, "{}", nullptr, false);
  sender->Write("/records", rmPOST, "{}", nullptr, false);
  ASSERT_TRUE(server.WaitForCount("/records", 1, 5s));
  const auto start = std::chrono::steady_clock::now();
  // The first request is still held by the 1500 ms delay when the sender is destroyed.
  sender.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "destruction does not wait for the request";
  // The condition never holds, so this waits the full 300 ms for any late callback.
  WaitFor([] { return false; }, 300ms);
  EXPECT_TRUE(outcomes.empty());
  // The queued Write never reaches the server.
  EXPECT_EQ(server.Count("/records"), 1u) << "the waiting request is dropped";
}

TEST_F(RESTSenderTest, ARedirectedPostStaysAPostWithItsBody) {
  TRESTSender sender(base);
  Watch(sender);
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    const std::string from = "/old" + std::to_string(status);
    server.SetRedirect(from, status, "/records");
    const size_t before = server.Count("/records");
    sender.WriteImmediately(from, rmPOST, "{\"n\":" + std::to_string(status) + "}", nullptr, false);
    // For each of these statuses, the redirected request must arrive at /records still as a POST
    // with its body.
    ASSERT_TRUE(WaitFor([&] { return server.Count("/records") == before + 1; }));
    const auto moved = server.Requests("/records").back();
    EXPECT_EQ(moved.method, "POST");
    EXPECT_EQ(moved.body, "{\"n\":" + std::to_string(status) + "}");
  }
}

TEST_F(RESTSenderTest, AParameterReplacesAHeaderOfTheSameNameInAnyCase) {
  TRESTSender sender(base);
  Watch(sender);
  const TStringDict parameters = {{"content-type", "application/vnd.sealora+json"}, {"X-Trace", "1"}};
  sender.WriteImmediately("/records", rmPOST, "{}", &parameters, false);
  ASSERT_TRUE(WaitFor([&] { return outcomes.size() == 1; }));
  const auto got = server.Requests("/records").at(0);
  size_t contentTypes = 0;
  // Headers are counted by name in any letter case, so a second Content-Type differing only in
  // case would be caught.
  for (const auto& [name, value] : got.headers) contentTypes += strs::SameText(name, "Content-Type") ? 1 : 0;
  EXPECT_EQ(contentTypes, 1u);
  EXPECT_EQ(got.Header("Content-Type"), "application/vnd.sealora+json");
  EXPECT_EQ(got.Header("X-Trace"), "1");
}

TEST_F(RESTSenderTest, HostileAnswersArriveWithoutTheirBodies) {
  TRESTSender sender(base);
  Watch(sender);
  struct Case {
    const char* name;
    std::string body;
    bool endless;
  };
  const std::vector<Case> cases = {
      {"deeply nested", std::string(40000, '[') + std::string(40000, ']'), false},
      {"larger than the bound", "[\"" + std::string(3 << 20, 'x') + "\"]", false},
      {"never ends", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes.clear();
    server.SetAnswerBody("/records", c.body);
    server.SetEndlessAnswers(c.endless);
    sender.WriteImmediately("/records", rmPOST, "{}", nullptr, false);
    ASSERT_TRUE(WaitFor([&] { return outcomes.size() == 1 && outcomes[0].code != -1; }, 10s));
    EXPECT_TRUE(outcomes[0].success) << "an answer arrived";
    EXPECT_EQ(outcomes[0].code, 200);
    // The status code is passed on, but the body is not.
    EXPECT_EQ(outcomes[0].body, "");
  }
  // The endless answer must be cut off before 16 MiB (16 << 20 bytes) has been sent.
  EXPECT_LT(server.EndlessBytesSent(), size_t{16} << 20) << "the endless answer was cut off";
  // Restores the server's normal answers.
  server.SetEndlessAnswers(false);
  server.SetAnswerBody("/records", std::nullopt);
}
