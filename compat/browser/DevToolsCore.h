#pragma once
// The DevTools host's core: the browser process and its pipe, the host's
// threads, and the page targets by session. Its jobs are spread by kind:
// starting, stopping and routing events (DevToolsCore.cpp), targets
// (DevToolsTargets.cpp), frames (DevToolsFrames.cpp); request interception
// is DevToolsRequests.
//
// Where events go: Fetch.requestPaused to the IO thread, screencast frames to
// a frame thread (decoding a PNG must not hold up bridge calls), the page's
// bridge messages to its browser on the pipe thread (which answers there what
// the client can answer at once and hands the rest to the UI thread), and
// everything else to the UI thread, which owns the targets, the script
// contexts and the bridge's reply routes.

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "browser/BrowserHost.h"
#include "browser/DevToolsBrowser.h"
#include "browser/DevToolsConnection.h"
#include "browser/DevToolsRequests.h"
#include "browser/TaskThread.h"
#include "browser/Value.h"

namespace compat::browser {

class DevToolsCore final : public std::enable_shared_from_this<DevToolsCore> {
 public:
  DevToolsCore(HostSettings settings, std::shared_ptr<HostHandler> handler)
      : settings_(std::move(settings)), handler_(std::move(handler)) {
    for (const auto& name : settings_.bridgeFunctions) functions_.insert(name);
    const std::string origin = OriginOf(settings_.pageOrigin);
    if (!origin.empty()) settings_.pageOrigin = origin;
  }

  bool Start(std::string* error);
  void Stop();
  bool Running() const { return running_; }
  bool PostTask(EThreadId thread, std::function<void()> task) {
    if (!running_) return false;
    return (thread == EThreadId::UI ? ui_ : io_).Post(std::move(task));
  }
  bool OnUi() const { return ui_.IsCurrent(); }
  bool OnIo() const { return io_.IsCurrent(); }
  bool CreateBrowser(const std::string& url, const BrowserSettings& settings, std::shared_ptr<BrowserClient> client);

  bool Send(const std::string& method, const DictionaryValue& params, const std::string& session,
            DevToolsConnection::ReplyHandler onReply = nullptr) {
    return connection_.Send(method, params, session, std::move(onReply));
  }
  void Log(ELogLevel level, const std::string& text) const {
    if (settings_.log) settings_.log(level, text);
  }
  const HostSettings& Settings() const { return settings_; }
  const std::string& BindingName() const { return bindingName_; }
  const std::string& ReceiverName() const { return receiverName_; }
  const std::string& FocusName() const { return focusName_; }
  bool IsBridgeFunction(const std::string& name) const { return functions_.count(name) != 0; }
  int32_t NextRequestNumber() { return static_cast<int32_t>(nextRequest_++); }
  void PostIo(std::function<void()> task) { io_.Post(std::move(task)); }
  void PostUi(std::function<void()> task) { ui_.Post(std::move(task)); }
  void PostUiAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    ui_.PostDelayed(delay, std::move(task));
  }
  bool Stopping() const { return stopping_; }

  std::shared_ptr<DevToolsBrowser> BrowserForSession(const std::string& session, bool* subframe = nullptr) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return nullptr;
    if (subframe) *subframe = it->second.subframe;
    return it->second.browser;
  }

 private:
  struct SessionEntry {
    std::shared_ptr<DevToolsBrowser> browser;
    bool subframe = false;
  };
  struct PendingCreate {
    std::string url;
    BrowserSettings settings;
    std::shared_ptr<BrowserClient> client;
  };

  void OnEvent(DictionaryValue& message);
  void OnPipeClosed(const std::string& reason);
  void HandleUiEvent(const DictionaryValue& message);
  void OnAttached(const std::string& parentSession, const DictionaryValue& params);
  void OnDetached(const DictionaryValue& params);
  void SetUpMain(PendingCreate create, const std::string& targetId, const std::string& session);
  void SetUpPopup(const std::shared_ptr<DevToolsBrowser>& opener, const std::string& targetId,
                  const std::string& session);
  void Resume(const std::string& session) { Send("Runtime.runIfWaitingForDebugger", {}, session); }
  void CloseInitialTargets();

  void AcknowledgeFrame(const DictionaryValue& message);
  void DecodeNewestFrame(const std::string& session);
  void HandleFrame(const DictionaryValue& message);

  HostSettings settings_;
  std::shared_ptr<HostHandler> handler_;
  std::set<std::string> functions_;
  std::string bindingName_;
  std::string receiverName_;
  std::string focusName_;
  std::string profileDir_;
  bool ownProfile_ = false;
  // The browser's TMPDIR: the profile itself, or ownTemp_ when the profile's
  // path is too long for the socket the browser makes in it.
  std::string browserTemp_;
  std::string ownTemp_;
  // Set while the browser runs as the user who asked for root's rights.
  std::optional<compat::InvokingUser> runAs_;

  DevToolsConnection connection_;
  TaskThread ui_{"browser-ui"};
  TaskThread io_{"browser-io"};
  TaskThread frames_{"browser-frames"};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> nextBrowserId_{1};
  std::atomic<uint32_t> nextRequest_{0};

  std::mutex sessionsMutex_;
  std::map<std::string, SessionEntry> sessions_;

  // The newest frame of each page that waits to be decoded; a newer one
  // takes its place, so the frame thread never falls behind.
  std::mutex framesMutex_;
  std::map<std::string, std::shared_ptr<DictionaryValue>> newestFrames_;
  // When the newest frame taken in for each page was made (the browser's clock).
  std::map<std::string, double> newestFrameTaken_;

  // UI thread only.
  std::map<std::string, std::shared_ptr<DevToolsBrowser>> byTarget_;
  std::map<std::string, PendingCreate> pendingCreates_;  // by target, waiting for its attach
  std::map<std::string, std::string> unclaimed_;        // target -> session, waiting for its create reply
  int createsInFlight_ = 0;
  std::vector<std::string> initialTargets_;
  bool initialClosed_ = false;

  DevToolsRequests requests_{*this};
};

}  // namespace compat::browser
