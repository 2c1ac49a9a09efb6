#pragma once
// Request interception (Fetch) for the DevTools host's pages and their
// frames, on the IO thread: each paused request goes to the client's
// resource handler, navigations past OnBeforeBrowse first, and responses the
// client asked to see (or that the page's document must be able to read) are
// looked at once more at the response stage.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/BrowserHost.h"
#include "browser/Value.h"

namespace compat::browser {

class DevToolsBrowser;
class DevToolsCore;

class DevToolsRequests {
 public:
  explicit DevToolsRequests(DevToolsCore& core) : core_(core) {}
  DevToolsRequests(const DevToolsRequests&) = delete;
  DevToolsRequests& operator=(const DevToolsRequests&) = delete;

  // IO thread.
  void HandleRequestPaused(const DictionaryValue& message);
  // Once the IO thread has stopped.
  void Clear() { responses_.clear(); }

 private:
  // A response-stage interception the IO thread is waiting for.
  struct PendingResponse {
    std::shared_ptr<DevToolsBrowser> browser;
    FrameInfo frame;
    std::string url;
    std::function<void(const FetchedResource&)> onFetched;  // set for a Fetch answer
    std::string universalOrigin;  // set: the response is made readable to this origin
  };

  void DecideRequest(const std::shared_ptr<DevToolsBrowser>& browser, const std::string& session,
                     const std::string& requestId, const FrameInfo& frame, const ResourceRequest& request,
                     const std::string& universalOrigin);
  void HandleResponseStage(const std::string& session, const std::string& requestId, const DictionaryValue& params);
  void Fulfill(const std::string& session, const std::string& requestId, int status, const std::string& statusText,
               const std::vector<HttpHeader>& headers, const uint8_t* body, size_t size);
  void FailRequest(const std::string& session, const std::string& requestId, const std::string& reason);
  void ContinueRequest(const std::string& session, const std::string& requestId, bool interceptResponse);

  DevToolsCore& core_;  // owns this

  // IO thread only.
  std::map<std::string, PendingResponse> responses_;  // by request id
};

}  // namespace compat::browser
