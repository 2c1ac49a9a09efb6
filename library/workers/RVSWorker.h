#pragma once
// The worker of the service requests: a free request to a caller's endpoint
// (kind 10), a log report (kind 11) and an error report (kind 18). Each sends
// its request without blocking and polls it once per scheduler pass until it
// has ended. The sign-in on a device also uses one, outside the task table,
// to send its one-time code.

#include <string>
#include <utility>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "net/RequestManager.h"
#include "tasks/RVNTask.h"

namespace Rovanel {

class ProductManager;

class RVSWorker : public RVNTask {
 public:
  RVSWorker() { Reset(); }
  // The pairs may carry a one-time code: wiped like everything else.
  ~RVSWorker() override { Reset(); }

  void Reset();

  // Kind 10 (and the device sign-in): the pairs are appended when given; the
  // key goes into the "x-client-api-key: " header, noAccessToken leaves
  // "x-access-token: 0" out.
  void SetRequestParams(TaskHandle handle, const char* endpoint, const HTTPRequestNameValuePair* pairs,
                        unsigned pairCount, EHTTPRequestType type, bool alternateGetBase, uint64_t clientApiKey,
                        bool noAccessToken);
  // Kind 11.
  void SetLogParams(TaskHandle handle, const HTTPRequestNameValuePair* pairs, unsigned pairCount, const char** texts,
                    unsigned textCount);
  // Kind 18: the code goes into the report in decimal.
  void SetErrorParams(TaskHandle handle, uint64_t errorCode);

  bool Run() override;
  // Done once this worker's handle holds no request any more.
  bool IsStageComplete() override;

  // The executors: one step each (50 while the transfer runs).
  EProductErrorCode SendRequest();
  EProductErrorCode RegisterLog();
  EProductErrorCode RegisterError();

  // The report bodies, compact, in member order.
  std::string LogReportBody() const;
  std::string ErrorReportBody() const;
  // The free request's body: one member per pair, or empty without pairs.
  std::string PairsBody() const;

  // A free request's endpoint may come from the page: it stays a relative
  // path of the service, so "..", a scheme, control characters and a leading
  // "/" or "\" are refused.
  static bool IsAcceptableEndpoint(const std::string& endpoint);

  // Splits a finished free request's reply into the task's two buffers: the
  // body from its first "{" or "[", written again in compact form (with its
  // NUL); and the header block with the body's bytes before that character
  // (the whole body and a NUL when it has none).
  static void StoreReply(TaskHandle handle, const HTTPRequest& request);

 private:
  EProductErrorCode SendReport(bool log);
  void SetHandle(TaskHandle handle);
  void AppendPairs(const HTTPRequestNameValuePair* pairs, unsigned pairCount);

  TaskHandle mHandle;
  std::vector<std::pair<std::string, std::string>> mPairs;
  std::vector<std::string> mLogTexts;
  ProductManager* mManager;
  std::string mEndpoint;
  std::string mErrorText;
  EHTTPRequestType mRequestType;
  bool mAlternateGetBase;
  POSTAndGETRequestCommonParams mOptions;
};

}  // namespace Rovanel
