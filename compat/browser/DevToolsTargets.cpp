// The page targets: creating the launcher's pages, telling them from pop-ups
// and from the out-of-process frames inside them as they attach, setting
// each up before it runs, and letting go of them as they detach.

#include <algorithm>

#include "browser/BridgeScript.h"
#include "browser/DevToolsCore.h"

namespace compat::browser {

// A true result means only that the work was queued on the UI thread; a refusal by the browser
// comes later and is just logged. The attach event and the create's reply may come in either
// order, and the second of them calls SetUpMain: a page that attached first waits in unclaimed_, a
// reply that came first leaves its PendingCreate in pendingCreates_.
bool DevToolsCore::CreateBrowser(const std::string& url, const BrowserSettings& settings,
                                 std::shared_ptr<BrowserClient> client) {
  if (!running_ || !client || !connection_.IsOpen()) return false;
  auto self = shared_from_this();
  return ui_.Post([self, url, settings, client] {
    // Counted before the send and taken off in the UI task that handles the reply, so OnAttached
    // sees the create for as long as it is undecided whose page a new target is.
    ++self->createsInFlight_;
    DictionaryValue params;
    params.SetString("url", "about:blank");
    // A window of its own: a tab opened beside it would hide it, and hidden pages do not paint.
    params.SetBool("newWindow", true);
    PendingCreate create{url, settings, client};
    bool sent = self->Send("Target.createTarget", params, "",
                           [self, create](const DictionaryValue* result, const std::string* error) {
                             std::string targetId = result ? result->GetString("targetId") : "";
                             std::string why = error ? *error : "";
                             self->ui_.Post([self, create, targetId, why] {
                               --self->createsInFlight_;
                               self->Log(ELogLevel::Debug, "created page " + targetId);
                               if (targetId.empty()) {
                                 self->Log(ELogLevel::Error, "the browser refused a new page: " + why);
                                 return;
                               }
                               auto it = self->unclaimed_.find(targetId);
                               if (it != self->unclaimed_.end()) {
                                 std::string session = it->second;
                                 self->unclaimed_.erase(it);
                                 self->SetUpMain(create, targetId, session);
                               } else {
                                 self->pendingCreates_[targetId] = create;
                               }
                             });
                           });
    // An unsent create must not stay counted, or OnAttached would go on parking pages without a
    // known opener in unclaimed_.
    if (!sent) --self->createsInFlight_;
  });
}

// The order of the tests decides what a target becomes: children of a session first, then pages
// whose create was answered, the initial pages, pop-ups with a known opener, and last the
// undecided ones. A target held at its start has to be resumed on whichever path it takes, at once
// or by its set-up.
void DevToolsCore::OnAttached(const std::string& parentSession, const DictionaryValue& params) {
  const std::string session = params.GetString("sessionId");
  const DictionaryValue* info = params.GetDictionary("targetInfo");
  if (session.empty() || !info) return;
  const std::string type = info->GetString("type");
  const std::string targetId = info->GetString("targetId");
  const bool waiting = params.GetBool("waitingForDebugger");
  Log(ELogLevel::Debug, "attached " + type + " " + targetId + (parentSession.empty() ? "" : " inside a page") +
                            (waiting ? ", waiting" : "") + ", opener " + info->GetString("openerId"));

  if (!parentSession.empty()) {
    // An out-of-process frame of one of our pages: its requests are ours too, its scripts get nothing.
    auto owner = BrowserForSession(parentSession);
    if (owner && type == "iframe") {
      {
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        // The true marks a subframe: when this session detaches, OnDetached drops it alone and the
        // page stays open.
        sessions_[session] = SessionEntry{owner, true};
      }
      DictionaryValue fetch;
      Send("Fetch.enable", fetch, session);
      DictionaryValue attach;
      attach.SetBool("autoAttach", true);
      attach.SetBool("waitForDebuggerOnStart", true);
      attach.SetBool("flatten", true);
      // Repeated on the frame's own session so that frames nested in it attach too; their parent
      // session then leads BrowserForSession to the same page.
      Send("Target.setAutoAttach", attach, session);
    }
    // Comes after the set-up above, so a held frame cannot send a request before Fetch is enabled.
    // Other child types are resumed with no set-up.
    if (waiting) Resume(session);
    return;
  }
  if (type != "page") {
    if (waiting) Resume(session);
    return;
  }
  auto pending = pendingCreates_.find(targetId);
  if (pending != pendingCreates_.end()) {
    PendingCreate create = std::move(pending->second);
    pendingCreates_.erase(pending);
    return SetUpMain(std::move(create), targetId, session);
  }
  // Pages that CloseInitialTargets closes; they get no DevToolsBrowser, so nothing is reported to
  // a client for them.
  if (std::find(initialTargets_.begin(), initialTargets_.end(), targetId) != initialTargets_.end()) {
    if (waiting) Resume(session);
    return;
  }
  const std::string openerId = info->GetString("openerId");
  auto opener = byTarget_.find(openerId);
  if (opener != byTarget_.end()) return SetUpPopup(opener->second, targetId, session);
  if (createsInFlight_ > 0) {
    unclaimed_[targetId] = session;  // ours, or a pop-up; the create's reply tells
    return;
  }
  // A page opened without an opener that we know: it belongs to our first page.
  for (auto& [id, browser] : byTarget_) {
    if (!browser->IsPopup()) return SetUpPopup(browser, targetId, session);
  }
  if (waiting) Resume(session);
}

// The session is registered before the first command, so events that answer the commands find
// their browser. The commands go out while the page is still at about:blank, and the real URL is
// loaded last: a script added for new documents does not reach one that already exists.
void DevToolsCore::SetUpMain(PendingCreate create, const std::string& targetId, const std::string& session) {
  auto browser = std::make_shared<DevToolsBrowser>(shared_from_this(), nextBrowserId_++, false, create.client,
                                                   create.settings, targetId, session);
  byTarget_[targetId] = browser;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    sessions_[session] = SessionEntry{browser, false};
  }
  Send("Page.enable", {}, session);
  Send("Runtime.enable", {}, session);
  Send("Fetch.enable", {}, session);
  DictionaryValue attach;
  attach.SetBool("autoAttach", true);
  attach.SetBool("waitForDebuggerOnStart", true);
  attach.SetBool("flatten", true);
  Send("Target.setAutoAttach", attach, session);
  BridgeScriptParams bridge{bindingName_, receiverName_, focusName_, settings_.pageOrigin, settings_.pageUrl,
                            settings_.bridgeFunctions};
  DictionaryValue script;
  script.SetString("source", BuildBridgeScript(bridge));
  Send("Page.addScriptToEvaluateOnNewDocument", script, session);
  DictionaryValue binding;
  binding.SetString("name", bindingName_);
  Send("Runtime.addBinding", binding, session);
  DictionaryValue drags;
  drags.SetBool("enabled", true);
  Send("Input.setInterceptDrags", drags, session);
  // False, because no screencast runs yet that would have to be stopped first.
  browser->ApplyViewSize(false);
  browser->RefreshMainFrame();
  Resume(session);
  browser->Client()->OnAfterCreated(browser);
  DictionaryValue navigate;
  navigate.SetString("url", create.url);
  Send("Page.navigate", navigate, session);

  // Pages that attached while creates were in flight and turned out not to be
  // ours are pop-ups.
  for (auto it = unclaimed_.begin(); it != unclaimed_.end();) {
    // With another create in flight, a parked page may still be that create's. Of two creates, the
    // first to be answered leaves the count at 1 and stops here; set-up with the count at 0 turns
    // what is left into pop-ups.
    if (createsInFlight_ > 0) break;
    std::string popupTarget = it->first, popupSession = it->second;
    it = unclaimed_.erase(it);
    SetUpPopup(browser, popupTarget, popupSession);
  }
  CloseInitialTargets();
}

// A pop-up shares its opener's client and settings but gets no bridge script, binding or
// screencast, and is not navigated from here.
void DevToolsCore::SetUpPopup(const std::shared_ptr<DevToolsBrowser>& opener, const std::string& targetId,
                              const std::string& session) {
  auto popup = std::make_shared<DevToolsBrowser>(shared_from_this(), nextBrowserId_++, true, opener->Client(),
                                                 opener->Settings(), targetId, session);
  byTarget_[targetId] = popup;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    sessions_[session] = SessionEntry{popup, false};
  }
  Send("Page.enable", {}, session);
  Send("Fetch.enable", {}, session);
  DictionaryValue attach;
  attach.SetBool("autoAttach", true);
  attach.SetBool("waitForDebuggerOnStart", true);
  attach.SetBool("flatten", true);
  Send("Target.setAutoAttach", attach, session);
  Resume(session);
  // The pop-up opened as a tab over its opener; bring the page back, or it stops painting.
  for (auto& [id, browser] : byTarget_) {
    // Matched by client and not by opener, since the opener can itself be a pop-up, and activating
    // that would not bring the main page to the front.
    if (!browser->IsPopup() && browser->Client() == opener->Client()) {
      DictionaryValue activate;
      activate.SetString("targetId", browser->TargetId());
      Send("Target.activateTarget", activate, "");
    }
  }
  popup->Client()->OnAfterCreated(popup);
}

// Each SetUpMain calls this, but the flag lets just the first one send the closes. The ids stay in
// initialTargets_, so OnAttached still knows such a page if it attaches late.
void DevToolsCore::CloseInitialTargets() {
  if (initialClosed_) return;
  initialClosed_ = true;
  for (const auto& id : initialTargets_) {
    DictionaryValue params;
    params.SetString("targetId", id);
    Send("Target.closeTarget", params, "");
  }
}

// The entry is copied out, which keeps the browser alive after the maps let go of it and lets the
// client be called without sessionsMutex_ held. Sessions that are unknown or already dropped are
// ignored.
void DevToolsCore::OnDetached(const DictionaryValue& params) {
  const std::string session = params.GetString("sessionId");
  SessionEntry entry;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    entry = it->second;
    sessions_.erase(it);
    if (!entry.subframe) {
      for (auto s = sessions_.begin(); s != sessions_.end();) {
        // A page takes the sessions of its out-of-process frames with it, so their own later
        // detach events find nothing.
        s = s->second.browser == entry.browser ? sessions_.erase(s) : std::next(s);
      }
    }
  }
  if (entry.subframe) return;
  byTarget_.erase(entry.browser->TargetId());
  // Keeps OnBeforeClose from being called here for a browser that was already marked closed.
  if (entry.browser->IsClosed()) return;
  entry.browser->MarkClosed();
  entry.browser->Client()->OnBeforeClose(entry.browser);
}

}  // namespace compat::browser
