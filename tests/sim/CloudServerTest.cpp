// The test cloud server seen through the application's own HTTP client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "CloudServer.h"
#include "fakes/TestEnv.h"
#include "platform/HttpClient.h"
#include "support/uGlobals.h"

using namespace std::chrono_literals;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a request from the arguments and hands it to the application's own client, so each check
// also exercises that client. Callers that pass nothing send an empty body with no headers and get
// a 5000 ms timeout; the tests read status 0 with a non-empty error as "no answer arrived".
platform::HttpResponse Send(const std::string& method, const std::string& url, const std::string& body = {},
                            const Headers& headers = {}, long timeoutMs = 5000) {
  platform::HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.headers = headers;
  request.timeoutMs = timeoutMs;
  return platform::HttpSend(request);
}

// "SCHEME://127.0.0.1:PORT" and nothing more.
bool IsLoopbackBase(const std::string& address, const std::string& scheme) {
  const std::string head = scheme + "://127.0.0.1:";
  const std::string port = address.substr(std::min(head.size(), address.size()));
  // The digits-only check runs before stoi, so a trailing path such as "8080/" fails instead of
  // being parsed. An empty remainder and port 0 are rejected too.
  return address.starts_with(head) && !port.empty() &&
         port.find_first_not_of("0123456789") == std::string::npos && std::stoi(port) > 0;
}

// Sets SEALORA_CA_FILE (an empty value removes it) for one scope.
class CaFileVariable {
 public:
  explicit CaFileVariable(const std::string& value) {
    // old_ is filled only when the variable exists, so a scope that began with it unset ends with
    // it unset.
    if (const char* old = std::getenv("SEALORA_CA_FILE")) old_ = old;
    Set(value);
  }
  // value_or("") turns "was unset" into an empty value, which Set removes.
  ~CaFileVariable() { Set(old_.value_or("")); }
  // Copies are deleted so that exactly one object restores the variable.
  CaFileVariable(const CaFileVariable&) = delete;
  CaFileVariable& operator=(const CaFileVariable&) = delete;
  void Set(const std::string& value) {
    if (value.empty()) {
      unsetenv("SEALORA_CA_FILE");
    } else {
      setenv("SEALORA_CA_FILE", value.c_str(), 1);
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(CloudServer, InfoPassesTheServerCheckUntilOverridden) {
  sim::CloudServer server;
  // Start returns the base address. CaFile stays empty for a plain HTTP server.
  const std::string base = server.Start();
  EXPECT_TRUE(IsLoopbackBase(base, "http")) << base;
  EXPECT_EQ(server.Address(), base);
  EXPECT_EQ(server.CaFile(), "");

  const auto info = Send("GET", base + "/info");
  ASSERT_EQ(info.status, 200) << info.error;
  const auto doc = nlohmann::json::parse(info.body);
  EXPECT_EQ(doc.at("Type"), "SL47xx Cloud Server");
  EXPECT_EQ(doc.at("Version"), 1);
  EXPECT_EQ(doc.at("Subversion"), 0);
  EXPECT_TRUE(doc.at("DateTime").is_string());
  // IsSL47ServerInfo judges a status and body already received and sends nothing.
  // IsSL47ServerCorrect on the next line makes its own request to /info.
  EXPECT_TRUE(TGlobals::IsSL47ServerInfo(info.status, info.body));
  EXPECT_TRUE(TGlobals::IsSL47ServerCorrect(base + "/"));

  const std::string foreign = R"({"Type":"Other Server","Version":1,"Subversion":0})";
  // Every later /info answer carries this body in place of the server's own.
  server.SetInfoBody(foreign);
  const auto overridden = Send("GET", base + "/info");
  EXPECT_EQ(overridden.body, foreign);
  // The server check also fetches /info, so the four GET /info below come from the sends at 106
  // and 118 and the checks at 114 and 120.
  EXPECT_FALSE(TGlobals::IsSL47ServerCorrect(base));

  EXPECT_EQ(Send("GET", base + "/nothing").status, 404);
  // The wrong method is refused with 405 but still recorded, which makes Count("/info") 5: four
  // GETs and this POST.
  EXPECT_EQ(Send("POST", base + "/info", "{}").status, 405);

  std::vector<std::string> seen;
  for (const auto& r : server.Requests()) seen.push_back(r.method + " " + r.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /info", "GET /info", "GET /info", "GET /info", "GET /nothing",
                                            "POST /info"}));
  EXPECT_EQ(server.Count("/info"), 5u);
}

TEST(CloudServer, LoginAnswersWithTheConfiguredToken) {
  struct Step {
    std::optional<std::string> token;  // set before the login; none keeps the previous setting
    int loginStatus;
    long status;
    std::string body;
  };
  // The first two logins keep the server's own token, which rises from tok-1 to tok-2. A token
  // with quotes comes back JSON-escaped. An empty token yields "{}". A 401 still carries the body.
  const std::vector<Step> steps = {
      {std::nullopt, 200, 200, R"({"Token":"tok-1"})"},
      {std::nullopt, 200, 200, R"({"Token":"tok-2"})"},
      {"secret \"one\"", 200, 200, R"({"Token":"secret \"one\""})"},
      {"", 200, 200, "{}"},
      {"abc", 401, 401, R"({"Token":"abc"})"},
  };
  sim::CloudServer server;
  const std::string base = server.Start();
  std::vector<std::string> sent;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("login " + std::to_string(i));
    if (steps[i].token) server.SetToken(*steps[i].token);
    server.SetLoginStatus(steps[i].loginStatus);
    // Each body differs in its PhoneUID suffix, so the loop at 160 can match each record to its
    // step.
    sent.push_back(R"({"DeviceType":"SL4720","DeviceUID":"A1B2C3","PhoneUID":"PHONE)" + std::to_string(i) + "\"}");
    const auto answer = Send("POST", base + "/login", sent.back(), {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, steps[i].status) << answer.error;
    EXPECT_EQ(answer.body, steps[i].body);
  }
  const auto logins = server.Requests("/login");
  ASSERT_EQ(logins.size(), steps.size());
  for (size_t i = 0; i < logins.size(); ++i) {
    EXPECT_EQ(logins[i].method, "POST");
    EXPECT_EQ(logins[i].body, sent[i]);
    // The header was sent as "Content-Type"; the lookup here shows that Header ignores case.
    EXPECT_EQ(logins[i].Header("content-type"), "application/json");
  }
}

TEST(CloudServer, RecordsKeepBodyAndHeadersWhateverTheStatus) {
  sim::CloudServer server;
  const std::string base = server.Start();
  const std::string batch =
      "[{\"Time\": \"2024-03-07 14:05:09\",\"Pressure\": 153},\r\n{\"Time\": \"2024-03-07 14:05:10\",\"Pressure\": 154}]";
  const Headers headers = {{"Authorization", "Bearer tok-1"},
                           {"Content-Type", "application/json"},
                           {"User-Agent", "SL47XX-HttpClient/1.0"}};
  const auto ok = Send("POST", base + "/records", batch, headers);
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.body, R"({"result":"ok"})");

  // Only requests after this call get 500; the first answer stays 200.
  server.SetRecordsStatus(500);
  const std::string event = R"({"Time": "2024-03-07 14:05:09","Name": "Ann","Event": "SEALORA START"})";
  EXPECT_EQ(Send("POST", base + "/records", event).status, 500);

  // A request still on its way is waited for, not polled for.
  auto late = std::async(std::launch::async, [&] { return Send("POST", base + "/records", event); });
  // This blocks until the third /records request has been recorded, or 5 s pass. The third request
  // is the asynchronous one.
  EXPECT_TRUE(server.WaitForCount("/records", 3, 5s));
  EXPECT_EQ(late.get().status, 500);
  // No fourth request is ever sent, so this returns false once the 20 ms have passed.
  EXPECT_FALSE(server.WaitForCount("/records", 4, 20ms));

  const auto records = server.Requests("/records");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].body, batch);
  EXPECT_EQ(records[1].body, event);
  // Records come back in arrival order, and their times do not decrease.
  EXPECT_LE(records[0].at, records[1].at);
  EXPECT_EQ(records[0].headers.count("Authorization"), 1u);
  EXPECT_EQ(records[0].Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(records[0].Header("User-Agent"), "SL47XX-HttpClient/1.0");
  // A header that was never sent reads as an empty string.
  EXPECT_EQ(records[1].Header("Authorization"), "");
  EXPECT_EQ(records[0].headers.count("REMOTE_ADDR"), 0u);  // the server library's own entries are left out
}

TEST(CloudServer, SlowAndDroppingServerFailsRequestsWithoutStatus) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    // The server is held by a pointer so that it can be destroyed while an answer is still
    // pending, at 230.
    auto server = std::make_unique<sim::CloudServer>(sim::CloudServerOptions{.https = https});
    const std::string base = server->Start();
    // For plain HTTP, CaFile() is empty, so the variable is removed for this round.
    CaFileVariable trust(server->CaFile());

    // Requests are still recorded on arrival; only the answers are held back for 10 s.
    server->SetDelay(10s);
    const auto sentAt = std::chrono::steady_clock::now();
    // Long enough for a TLS handshake in a sanitizer build; far below the server's delay.
    const auto slow = Send("POST", base + "/records", "{}", {}, 2000);
    EXPECT_EQ(slow.status, 0);
    EXPECT_FALSE(slow.error.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 5s);  // the client gave up; no answer came
    // The request counts although it was never answered.
    EXPECT_EQ(server->Count("/records"), 1u);
    server->SetDelay(0ms);

    // The server now reads and records each request, then closes the connection without answering.
    server->SetCloseConnections(true);
    const auto dropped = Send("POST", base + "/records", "{}");
    EXPECT_EQ(dropped.status, 0);
    EXPECT_FALSE(dropped.error.empty());
    EXPECT_EQ(dropped.body, "");
    EXPECT_EQ(server->Count("/records"), 2u);  // kept although never answered

    server->SetCloseConnections(false);
    // This is the third /records request, answered normally once dropping is off.
    EXPECT_EQ(Send("POST", base + "/records", "{}").status, 200);

    // The first answer is still waiting out its delay: stopping cuts it short.
    const auto stopAt = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
  }
}

TEST(CloudServer, HttpsIsTrustedOnlyWithItsOwnAuthority) {
  // Each HTTPS server has its own authority, so the stranger's CA file signs nothing this server
  // presents.
  sim::CloudServer server({.https = true});
  sim::CloudServer stranger({.https = true});
  const std::string base = server.Start();
  stranger.Start();
  EXPECT_TRUE(IsLoopbackBase(base, "https")) << base;
  const std::string ca = server.CaFile();
  ASSERT_FALSE(ca.empty());
  EXPECT_TRUE(testenv::ReadText(ca).starts_with("-----BEGIN CERTIFICATE-----"));
  // The port is kept with its leading colon, for example ":8443", so it can follow any host name.
  const std::string port = base.substr(base.rfind(':'));

  struct Case {
    std::string caFile, url;
    long status;
  };
  const std::vector<Case> cases = {
      {"", base + "/info", 0},
      {stranger.CaFile(), base + "/info", 0},
      {ca, base + "/info", 200},
      {ca, "https://localhost" + port + "/info", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " trusting " + (c.caFile.empty() ? "the system only" : c.caFile));
    // The trusted file is set for this case only and restored before the next one.
    CaFileVariable trust(c.caFile);
    const auto answer = Send("GET", c.url);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    // An error text appears exactly when no status came back.
    EXPECT_EQ(answer.error.empty(), c.status != 0);
    EXPECT_EQ(TGlobals::IsSL47ServerInfo(answer.status, answer.body), c.status == 200);
  }
  // The two accepted cases are the only requests recorded.
  EXPECT_EQ(server.Count("/info"), 2u);  // refused handshakes never become requests
}

TEST(CloudServer, CertificateFolderGoesWithTheServer) {
  std::string ca;
  {
    sim::CloudServer server({.https = true});
    server.Start();
    ca = server.CaFile();
    EXPECT_TRUE(std::filesystem::exists(ca));
  }
  // Destroying the server removes both the certificate and the folder holding it.
  EXPECT_FALSE(std::filesystem::exists(ca));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ca).parent_path()));
}

}  // namespace
