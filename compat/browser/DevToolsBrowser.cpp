/*
 * Sends page commands through the shared core on this target's session, and keeps the main frame's
 * id and address as navigation events and frame-tree replies report them. mutex_ guards that pair.
 * Closing only asks the browser: closed_ changes in MarkClosed, and from then on Send drops
 * commands and returns false.
 */
#include "browser/DevToolsBrowser.h"

#include "browser/DevToolsCore.h"

namespace compat::browser {

bool DevToolsBrowser::Send(const std::string& method, const DictionaryValue& params) {
  if (closed_) return false;
  return core_->Send(method, params, sessionId_);
}

void DevToolsBrowser::ExecuteJavaScript(const std::string& script) {
  // Read once, since another thread may change the atomic between the check and the use.
  const int context = bridgeContext_;
  if (context == 0) return;
  DictionaryValue params;
  params.SetString("expression", script);
  params.SetInt("contextId", context);
  Send("Runtime.evaluate", params);
}

void DevToolsBrowser::LoadUrl(const std::string& url) {
  DictionaryValue params;
  params.SetString("url", url);
  Send("Page.navigate", params);
}

void DevToolsBrowser::CloseBrowser(bool force) {
  if (closed_) return;
  if (force) {
    DictionaryValue params;
    params.SetString("targetId", targetId_);
    // Sent without a session, so the browser itself closes the target; Page.close lets the page
    // run its beforeunload handlers.
    core_->Send("Target.closeTarget", params, "");
  } else {
    Send("Page.close", {});
  }
}

void DevToolsBrowser::OnFrameNavigated(const DictionaryValue& frame) {
  if (frame.HasKey("parentId")) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mainFrameId_ = frame.GetString("id");
    url_ = frame.GetString("url") + frame.GetString("urlFragment");
  }
  // A new document paints; one that does not is asked for its frame.
  ExpectFrame(core_->Settings().frameTimeout);
}

void DevToolsBrowser::RefreshMainFrame() {
  // A pending reply must not keep the browser alive.
  std::weak_ptr<DevToolsBrowser> weak = weak_from_this();
  core_->Send("Page.getFrameTree", {}, sessionId_, [weak](const DictionaryValue* result, const std::string*) {
    auto self = weak.lock();
    const DictionaryValue* tree = result ? result->GetDictionary("frameTree") : nullptr;
    const DictionaryValue* frame = tree ? tree->GetDictionary("frame") : nullptr;
    if (!self || !frame || frame->GetString("id").empty()) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->mainFrameId_ = frame->GetString("id");
    self->url_ = frame->GetString("url") + frame->GetString("urlFragment");
  });
}

void DevToolsBrowser::OnNavigatedWithinDocument(const DictionaryValue& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A sub-frame's move leaves the page's address alone.
  if (params.GetString("frameId") == mainFrameId_) url_ = params.GetString("url");
}

}  // namespace compat::browser
