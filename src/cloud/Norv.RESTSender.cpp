#include "cloud/Norv.RESTSender.h"

#include "platform/Background.h"
#include "platform/HttpClient.h"
#include "platform/JsonWalk.h"
#include "base/Norv.Strings.h"

namespace {

const char* MethodName(TRESTRequestMethod m) {
  switch (m) {
    case rmPOST: return "POST";
    case rmPUT: return "PUT";
    case rmGET: return "GET";
    case rmDELETE: return "DELETE";
    case rmPATCH: return "PATCH";
  }
  return "POST";
}

// Header names compare without regard to letter case: a parameter replaces a header of the same name.
void SetHeader(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name,
               const std::string& value) {
  for (auto& h : headers)
    if (strs::SameText(h.first, name)) {
      h.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

}  // namespace

TRestIOTask::TRestIOTask(std::string AAddress, TRESTRequestMethod AMethod, std::string ABody,
                         const TStringDict* AParameters, bool AIsArray, bool ASendImmediately)
    : FAddress(std::move(AAddress)),
      FMethod(AMethod),
      FBody(std::move(ABody)),
      FParameters(AParameters ? *AParameters : TStringDict()),
      FSendImmediately(ASendImmediately),
      FIsArray(AIsArray) {}

// What the sender and its worker share. The worker holds it too, so it may
// outlive the sender; the gate keeps its results from reaching a sender
// that is gone.
struct TRESTSender::Shared {
  std::string baseUrl;
  mutable std::mutex lock;  // guards everything below
  std::condition_variable wake;
  std::deque<TRestIOTaskPtr> list, priorityList;
  bool stop = false;
  bool busy = false;  // a request taken and not yet answered
  std::string token;
  bool tokenChanged = false;
  TProxySettings proxy;
  int timeoutMs = 5000;
  platform::MainThreadGate gate;
  TRESTSender* owner = nullptr;  // used on the main thread only, through the gate
};

TRESTSender::TRESTSender(std::string ABaseURL, TProxySettings AProxyConfiguration)
    : FShared(std::make_shared<Shared>()) {
  FShared->baseUrl = std::move(ABaseURL);
  FShared->owner = this;
  FShared->proxy.Assign(AProxyConfiguration);
  platform::HttpGlobalInit();
  // Not waited for on destruction; joined in the background once it has noticed the stop.
  platform::RunInBackground([shared = FShared] { Execute(shared); });
}

TRESTSender::~TRESTSender() {
  FShared->gate.Close();
  std::lock_guard lock(FShared->lock);
  FShared->list.clear();
  FShared->priorityList.clear();
  FShared->stop = true;
  FShared->wake.notify_all();
}

void TRESTSender::Add(bool APriority, const std::string& AAddress, TRESTRequestMethod AMethod,
                      const std::string& ABody, const TStringDict* AParameters, bool AIsArray) {
  std::lock_guard lock(FShared->lock);
  auto& queue = APriority ? FShared->priorityList : FShared->list;
  if (AIsArray) {
    for (auto& task : queue)
      if (task->IsArray() && task->Address() == AAddress && task->Method() == AMethod) {
        task->Append(ABody);  // the waiting task keeps its own headers
        return;
      }
  }
  queue.push_back(std::make_shared<TRestIOTask>(AAddress, AMethod, ABody, AParameters, AIsArray, APriority));
  FShared->wake.notify_all();
}

void TRESTSender::Write(const std::string& AAddress, TRESTRequestMethod AMethod, const std::string& ABody,
                        const TStringDict* AParameters, bool AIsArray) {
  Add(false, AAddress, AMethod, ABody, AParameters, AIsArray);
}

void TRESTSender::WriteImmediately(const std::string& AAddress, TRESTRequestMethod AMethod, const std::string& ABody,
                                   const TStringDict* AParameters, bool AIsArray) {
  Add(true, AAddress, AMethod, ABody, AParameters, AIsArray);
}

void TRESTSender::SetToken(const std::string& AToken) {
  std::lock_guard lock(FShared->lock);
  FShared->token = AToken;
  FShared->tokenChanged = true;
  FTokenSet = !AToken.empty();
}

TProxySettings TRESTSender::ProxySettings() const {
  std::lock_guard lock(FShared->lock);
  return FShared->proxy;
}

void TRESTSender::SetProxySettings(const TProxySettings& AValue) {
  std::lock_guard lock(FShared->lock);
  FShared->proxy.Assign(AValue);
}

void TRESTSender::SetTimeoutMs(int AValue) {
  std::lock_guard lock(FShared->lock);
  FShared->timeoutMs = AValue;
}

int TRESTSender::Pending() const {
  std::lock_guard lock(FShared->lock);
  return static_cast<int>(FShared->list.size() + FShared->priorityList.size()) + (FShared->busy ? 1 : 0);
}

void TRESTSender::Execute(std::shared_ptr<Shared> S) {
  platform::HttpSession http;
  http.SetAbortCheck([S] {
    std::lock_guard lock(S->lock);
    return S->stop;
  });
  std::string token;  // the authorization in use; changed only between requests
  for (;;) {
    TRestIOTaskPtr task;
    platform::HttpProxy proxy;
    int timeoutMs = 5000;
    {
      std::unique_lock lock(S->lock);
      // Waits for work instead of asking for it every millisecond.
      S->wake.wait(lock, [&] { return S->stop || !S->priorityList.empty() || !S->list.empty(); });
      if (S->stop) return;
      auto& queue = S->priorityList.empty() ? S->list : S->priorityList;
      task = queue.front();
      queue.pop_front();
      S->busy = true;
      if (!task->SendImmediately() &&
          S->wake.wait_for(lock, std::chrono::milliseconds(1000), [&] { return S->stop; }))
        return;
      if (S->tokenChanged) {
        token = S->token;
        S->tokenChanged = false;
      }
      timeoutMs = S->timeoutMs;
      proxy = {S->proxy.ProxyServer, S->proxy.ProxyPort, S->proxy.ProxyUserName, S->proxy.ProxyPassword};
    }

    platform::HttpRequest request;
    request.method = MethodName(task->Method());
    request.url = S->baseUrl + task->Address();
    request.timeoutMs = timeoutMs;
    request.maxRedirects = 10;
    request.proxy = proxy;
    request.maxBodyBytes = platform::kJsonMaxBytes;
    request.body = task->IsArray() ? "[" + task->Body() + "]" : task->Body();
    request.headers = {{"Accept", "application/json, text/plain; q=0.9, text/html;q=0.8,"},
                       {"Accept-Charset", "utf-8, *;q=0.8"},
                       {"Accept-Encoding", ""},
                       {"Content-Type", "application/json"},
                       {"User-Agent", "SL47XX-HttpClient/1.0"}};
    for (const auto& [name, value] : task->Parameters()) SetHeader(request.headers, name, value);
    if (!token.empty()) SetHeader(request.headers, "Authorization", "Bearer " + token);

    const platform::HttpResponse answer = http.Send(request);
    {
      std::lock_guard lock(S->lock);
      if (S->stop) return;
    }
    // An answer cut off for its size did arrive; its body is dropped like one that is not JSON.
    const bool arrived = answer.status != 0;
    const std::string error = arrived ? std::string() : answer.error;
    // Passed on as received: the receivers read it, nothing gains from a re-written copy.
    const std::string body = arrived && platform::IsBoundedJson(answer.body) ? answer.body : std::string();
    TStringDict responseHeaders;
    for (const auto& [name, value] : answer.headers)
      if (!name.empty() && !value.empty()) responseHeaders.emplace(name, value);  // the first one wins
    const int code = static_cast<int>(answer.status);
    if (!S->gate.RunAndWait([&] {
          if (auto cb = S->owner->OnSend) cb(arrived, error);
          if (auto cb = S->owner->OnResponseReceived) cb(*task, code, body, responseHeaders);
        }))
      return;
    std::lock_guard lock(S->lock);
    S->busy = false;
  }
}
