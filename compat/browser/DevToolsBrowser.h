#pragma once
// One page target of the DevTools host (the launcher's page or a pop-up): the
// Browser the client holds. Its jobs are spread by kind: the target itself
// (DevToolsBrowser.cpp), the bridge (DevToolsBridge.cpp), input and drags
// (DevToolsInput.cpp), the view and its frames (DevToolsFrames.cpp).

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "browser/BrowserHost.h"
#include "browser/Value.h"

namespace compat::browser {

class DevToolsCore;

// One page target (the launcher's page or a pop-up).
class DevToolsBrowser final : public Browser, public std::enable_shared_from_this<DevToolsBrowser> {
 public:
  DevToolsBrowser(std::shared_ptr<DevToolsCore> core, int id, bool popup, std::shared_ptr<BrowserClient> client,
                  BrowserSettings settings, std::string targetId, std::string sessionId)
      : core_(std::move(core)),
        id_(id),
        popup_(popup),
        client_(std::move(client)),
        settings_(std::move(settings)),
        targetId_(std::move(targetId)),
        sessionId_(std::move(sessionId)),
        mainFrameId_(targetId_) {}

  int GetIdentifier() const override { return id_; }
  bool IsPopup() const override { return popup_; }
  std::string GetMainFrameUrl() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return url_;
  }
  void ExecuteJavaScript(const std::string& script) override;
  bool SendProcessMessage(ProcessMessagePtr message) override;
  void LoadUrl(const std::string& url) override;
  void CloseBrowser(bool force) override;
  void WasResized() override;
  void WasHidden(bool hidden) override;
  void SendMouseClickEvent(const MouseEvent& event, EMouseButton button, bool mouseUp, int clickCount) override;
  void SendMouseMoveEvent(const MouseEvent& event, bool mouseLeave) override;
  void SendMouseWheelEvent(const MouseEvent& event, int deltaX, int deltaY) override;
  void SendKeyEvent(const KeyEvent& event) override;
  void SendFocusEvent(bool focus) override;
  void SendCaptureLostEvent() override {}  // the protocol has no capture to lose
  void DragTargetDragEnter(const DragData& data, const MouseEvent& event, uint32_t allowedOps) override;
  void DragTargetDragOver(const MouseEvent& event, uint32_t allowedOps) override;
  void DragTargetDragLeave() override;
  void DragTargetDrop(const MouseEvent& event) override;
  void DragSourceEndedAt(int, int, uint32_t) override {}  // a drop ends the page's drag by itself
  void DragSourceSystemDragEnded() override {}

  // Pipe thread: a bridge message of the page. A call the client answers at
  // once is answered from here; everything else goes to the UI thread.
  void OnBindingCalled(const DictionaryValue& params);

  // UI thread.
  void ApplyViewSize(bool repaint);
  void ApplyHidden(bool hidden);
  void OnContextCreated(const DictionaryValue& context);
  void OnContextDestroyed(int contextId);
  void OnContextsCleared();
  void OnFrameNavigated(const DictionaryValue& frame);
  void OnNavigatedWithinDocument(const DictionaryValue& params);
  void OnDragIntercepted(const DictionaryValue& params);
  void MarkClosed() { closed_ = true; }
  void RefreshMainFrame();
  // The page is to paint soon; with no frame within bound it is asked again.
  void ExpectFrame(std::chrono::milliseconds bound);
  // A frame reached the client (UI thread).
  void FramePainted() {
    ++framesPainted_;
    refusals_ = 0;
  }

  bool IsClosed() const { return closed_; }
  bool HasBridgeDocument() const { return bridgeContext_ != 0; }
  const std::string& TargetId() const { return targetId_; }
  const std::string& SessionId() const { return sessionId_; }
  const std::shared_ptr<BrowserClient>& Client() const { return client_; }
  const BrowserSettings& Settings() const { return settings_; }
  std::string MainFrameId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mainFrameId_;
  }
  // Frame thread only.
  std::chrono::steady_clock::time_point lastFramePaint;

 private:
  bool Send(const std::string& method, const DictionaryValue& params);
  void CheckBridge(int context);
  void OnPagePayload(int context, const std::string& text);
  void OnPageMessage(int context, Value payload);
  bool AnswerAtOnce(int context, const Value& payload);
  void OnBridgeMessage(int context, const Value& payload);
  void HandlePayload(int context, const Value& payload);
  void DeliverCall(int context, int32_t local, ProcessMessagePtr message);
  // Any thread: the reply [request number, results...] to the call numbered
  // local in that document.
  void SendReply(int context, int32_t local, const ListValue& reply);
  void ReleaseBridge();
  void DispatchDrag(const char* type, const MouseEvent& event);
  // Gives the document the view's focus (any thread).
  void TellFocus(int context);
  void StartScreencast(std::chrono::milliseconds frameBound);
  void CheckFrame(uint64_t ask, uint64_t painted, std::chrono::milliseconds bound);
  void OnScreencastRefused();

  const std::shared_ptr<DevToolsCore> core_;
  const int id_;
  const bool popup_;
  const std::shared_ptr<BrowserClient> client_;
  const BrowserSettings settings_;
  const std::string targetId_;
  const std::string sessionId_;
  std::atomic<bool> closed_{false};
  // The bridge's document, read by any thread for script execution.
  std::atomic<int> bridgeContext_{0};
  // Set once that document is checked and what it sent meanwhile handed on:
  // from then on its calls may be answered on the pipe thread.
  std::atomic<bool> answersAtOnce_{false};
  // The view's focus as the client last gave it; a page starts without.
  std::atomic<bool> viewFocused_{false};
  // Bridge messages handed to the UI thread and not yet handled there; while
  // there are any, later calls follow them instead of being answered at once.
  std::atomic<int> uiBacklog_{0};

  mutable std::mutex mutex_;  // url and main frame id
  std::string url_;
  std::string mainFrameId_;

  // UI thread only.
  struct Route {
    int context;
    int32_t local;
  };
  std::map<int32_t, Route> routes_;
  std::string cursor_;
  DictionaryValue dragData_;  // the protocol's form of the drag in progress
  bool dragAccepted_ = false;
  bool hidden_ = false;  // the view is hidden: the page's window is minimised
  int windowId_ = 0;     // the page's browser window, once asked for
  int bridgeReloads_ = 0;  // reloads in a row for a document without its bridge
  bool announced_ = false;  // the client was told of the bridge's document
  // Bridge messages of the document while it is being checked.
  static constexpr size_t kMaxEarlyMessages = 4096;
  std::vector<Value> early_;
  uint64_t frameAsk_ = 0;   // the latest expectation of a frame
  int refusals_ = 0;        // screencast starts refused since the last frame
  std::atomic<uint64_t> framesPainted_{0};

  // Input, from any thread.
  std::mutex inputMutex_;
  int lastPressCount_ = 1;
  int lastX_ = 0;
  int lastY_ = 0;
};

}  // namespace compat::browser
