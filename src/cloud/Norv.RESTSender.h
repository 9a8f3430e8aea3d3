#pragma once
// A queue of JSON-over-HTTP requests to one base address, sent one at a time
// by a worker thread. A priority queue goes out at once; the normal queue's
// requests wait one second each, and array requests for the same path and
// method that wait together leave as one JSON array. Outcomes and responses
// are delivered on the main thread.
// Threads: callers and callbacks on the main thread; the worker only sends.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/MainThread.h"

enum TRESTRequestMethod { rmPOST, rmPUT, rmGET, rmDELETE, rmPATCH };

using TStringDict = std::map<std::string, std::string>;

struct TProxySettings {
  std::string ProxyServer;
  int ProxyPort = 0;
  std::string ProxyUserName;
  std::string ProxyPassword;
  // Copies all four when the source names a server, else clears all four.
  void Assign(const TProxySettings& ASource) { *this = ASource.ProxyServer.empty() ? TProxySettings() : ASource; }
};

class TRestIOTask {
 public:
  TRestIOTask(std::string AAddress, TRESTRequestMethod AMethod, std::string ABody, const TStringDict* AParameters,
              bool AIsArray, bool ASendImmediately);
  // Another array element.
  void Append(const std::string& ABody) { FBody += ",\r\n" + ABody; }

  const std::string& Address() const { return FAddress; }
  TRESTRequestMethod Method() const { return FMethod; }
  const std::string& Body() const { return FBody; }
  const TStringDict& Parameters() const { return FParameters; }
  bool SendImmediately() const { return FSendImmediately; }
  bool IsArray() const { return FIsArray; }

 private:
  std::string FAddress;
  TRESTRequestMethod FMethod;
  std::string FBody;
  TStringDict FParameters;
  bool FSendImmediately;
  bool FIsArray;
};

using TRestIOTaskPtr = std::shared_ptr<TRestIOTask>;
using TOnResponse = std::function<void(const TRestIOTask& RequestRestIOTask, int ResponseCode,
                                       const std::string& ResponseBody, const TStringDict& ResponseParameters)>;
using TOnRESTSend = std::function<void(bool Success, const std::string& AResponse)>;

class TRESTSender {
 public:
  explicit TRESTSender(std::string ABaseURL, TProxySettings AProxyConfiguration = {});
  // Waiting requests are dropped; a request in flight is cut short and its
  // outcome reaches nobody. Does not wait for the worker.
  ~TRESTSender();
  TRESTSender(const TRESTSender&) = delete;
  TRESTSender& operator=(const TRESTSender&) = delete;

  void Write(const std::string& AAddress, TRESTRequestMethod AMethod, const std::string& ABody,
             const TStringDict* AParameters, bool AIsArray);
  void WriteImmediately(const std::string& AAddress, TRESTRequestMethod AMethod, const std::string& ABody,
                        const TStringDict* AParameters, bool AIsArray);

  // Reading never gives the token back: "OK" once a non-empty one is set.
  std::string Token() const { return FTokenSet ? "OK" : ""; }
  // Takes effect between requests, never in the middle of one.
  void SetToken(const std::string& AToken);
  TProxySettings ProxySettings() const;
  void SetProxySettings(const TProxySettings& AValue);
  // How long a request may take, 5000 ms unless set; for the requests added after.
  void SetTimeoutMs(int AValue);
  // Requests waiting in both queues, and the one being sent.
  int Pending() const;

  TOnResponse OnResponseReceived;
  TOnRESTSend OnSend;

 private:
  struct Shared;
  void Add(bool APriority, const std::string& AAddress, TRESTRequestMethod AMethod, const std::string& ABody,
           const TStringDict* AParameters, bool AIsArray);
  static void Execute(std::shared_ptr<Shared> S);

  std::shared_ptr<Shared> FShared;
  bool FTokenSet = false;
};
