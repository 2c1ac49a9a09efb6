// The browser host over Chromium's DevTools pipe.
//
// Each browser is a page target on a flat session. Its set-up, before the
// target runs: the bridge script for every new document plus its binding,
// request interception (Fetch) for every request, auto-attach for the
// out-of-process frames inside it, focus emulation, drag interception, the
// view size and the PNG screencast that feeds the paint callback.
//
// Where events go: Fetch.requestPaused to the IO thread, screencast frames to
// a frame thread (decoding a PNG must not hold up bridge calls), everything
// else to the UI thread, which owns the targets, the script contexts and the
// bridge's reply routes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "browser/Base64.h"
#include "browser/BridgeScript.h"
#include "browser/BridgeValues.h"
#include "browser/BrowserHost.h"
#include "browser/DevToolsConnection.h"
#include "browser/Json.h"
#include "browser/PngDecoder.h"
#include "browser/TaskThread.h"

namespace compat::browser {

namespace {

constexpr int kDefaultViewWidth = 800;
constexpr int kDefaultViewHeight = 600;
constexpr int kMaxViewSide = 16384;

// What the page's bridge messages may be; a page call carries one level of
// values inside its argument list.
JsonLimits PagePayloadLimits() {
  JsonLimits limits;
  limits.maxBytes = size_t{16} << 20;
  limits.maxDepth = 8;
  limits.maxValues = 1'000'000;
  return limits;
}

// Fetch's error reasons and the network error each stands for.
struct NetError {
  const char* reason;
  int code;
  const char* text;
};
constexpr NetError kNetErrors[] = {
    {"Failed", -2, "net::ERR_FAILED"},
    {"Aborted", -3, "net::ERR_ABORTED"},
    {"TimedOut", -7, "net::ERR_TIMED_OUT"},
    {"AccessDenied", -10, "net::ERR_ACCESS_DENIED"},
    {"BlockedByClient", -20, "net::ERR_BLOCKED_BY_CLIENT"},
    {"BlockedByResponse", -27, "net::ERR_BLOCKED_BY_RESPONSE"},
    {"ConnectionClosed", -100, "net::ERR_CONNECTION_CLOSED"},
    {"ConnectionReset", -101, "net::ERR_CONNECTION_RESET"},
    {"ConnectionRefused", -102, "net::ERR_CONNECTION_REFUSED"},
    {"ConnectionAborted", -103, "net::ERR_CONNECTION_ABORTED"},
    {"ConnectionFailed", -104, "net::ERR_CONNECTION_FAILED"},
    {"NameNotResolved", -105, "net::ERR_NAME_NOT_RESOLVED"},
    {"InternetDisconnected", -106, "net::ERR_INTERNET_DISCONNECTED"},
    {"AddressUnreachable", -109, "net::ERR_ADDRESS_UNREACHABLE"},
};

const NetError& NetErrorOf(const std::string& reason) {
  for (const NetError& e : kNetErrors) {
    if (reason == e.reason) return e;
  }
  return kNetErrors[0];
}

ECursorType CursorFromCss(const std::string& name) {
  static const std::map<std::string, ECursorType> kCursors = {
      {"default", ECursorType::Pointer},
      {"pointer", ECursorType::Hand},
      {"text", ECursorType::IBeam},
      {"vertical-text", ECursorType::IBeam},
      {"wait", ECursorType::Wait},
      {"progress", ECursorType::Progress},
      {"help", ECursorType::Help},
      {"crosshair", ECursorType::Cross},
      {"move", ECursorType::Move},
      {"all-scroll", ECursorType::Move},
      {"not-allowed", ECursorType::NotAllowed},
      {"no-drop", ECursorType::NotAllowed},
      {"ew-resize", ECursorType::EastWestResize},
      {"e-resize", ECursorType::EastWestResize},
      {"w-resize", ECursorType::EastWestResize},
      {"ns-resize", ECursorType::NorthSouthResize},
      {"n-resize", ECursorType::NorthSouthResize},
      {"s-resize", ECursorType::NorthSouthResize},
      {"nesw-resize", ECursorType::NorthEastSouthWestResize},
      {"ne-resize", ECursorType::NorthEastSouthWestResize},
      {"sw-resize", ECursorType::NorthEastSouthWestResize},
      {"nwse-resize", ECursorType::NorthWestSouthEastResize},
      {"nw-resize", ECursorType::NorthWestSouthEastResize},
      {"se-resize", ECursorType::NorthWestSouthEastResize},
      {"col-resize", ECursorType::ColumnResize},
      {"row-resize", ECursorType::RowResize},
      {"grab", ECursorType::Grab},
      {"grabbing", ECursorType::Grabbing},
      {"none", ECursorType::None},
  };
  auto it = kCursors.find(name);
  return it == kCursors.end() ? ECursorType::Pointer : it->second;
}

// The protocol's modifier bits: Alt 1, Control 2, Meta 4, Shift 8.
int CdpModifiers(uint32_t flags) {
  int m = 0;
  if (flags & kEventFlagAltDown) m |= 1;
  if (flags & kEventFlagControlDown) m |= 2;
  if (flags & kEventFlagShiftDown) m |= 8;
  return m;
}

// The protocol's held-button bits: left 1, right 2, middle 4.
int CdpButtons(uint32_t flags) {
  int b = 0;
  if (flags & kEventFlagLeftMouseButton) b |= 1;
  if (flags & kEventFlagRightMouseButton) b |= 2;
  if (flags & kEventFlagMiddleMouseButton) b |= 4;
  return b;
}

const char* ButtonName(EMouseButton button) {
  switch (button) {
    case EMouseButton::Left: return "left";
    case EMouseButton::Middle: return "middle";
    case EMouseButton::Right: return "right";
  }
  return "none";
}

int ButtonBit(EMouseButton button) {
  switch (button) {
    case EMouseButton::Left: return 1;
    case EMouseButton::Right: return 2;
    case EMouseButton::Middle: return 4;
  }
  return 0;
}

// The DOM key and code of a Windows virtual-key code, for the keys a launcher
// page reacts to; others get neither and the page sees only the key code.
void DomKey(int vk, bool shift, std::string& key, std::string& code) {
  struct Named {
    int vk;
    const char* key;
    const char* code;
  };
  static const Named kNamed[] = {
      {8, "Backspace", "Backspace"}, {9, "Tab", "Tab"},           {13, "Enter", "Enter"},
      {16, "Shift", "ShiftLeft"},    {17, "Control", "ControlLeft"}, {18, "Alt", "AltLeft"},
      {27, "Escape", "Escape"},      {32, " ", "Space"},          {33, "PageUp", "PageUp"},
      {34, "PageDown", "PageDown"},  {35, "End", "End"},          {36, "Home", "Home"},
      {37, "ArrowLeft", "ArrowLeft"}, {38, "ArrowUp", "ArrowUp"}, {39, "ArrowRight", "ArrowRight"},
      {40, "ArrowDown", "ArrowDown"}, {45, "Insert", "Insert"},   {46, "Delete", "Delete"},
  };
  for (const Named& n : kNamed) {
    if (n.vk == vk) {
      key = n.key;
      code = n.code;
      return;
    }
  }
  if (vk >= 'A' && vk <= 'Z') {
    key = std::string(1, static_cast<char>(shift ? vk : vk - 'A' + 'a'));
    code = std::string("Key") + static_cast<char>(vk);
  } else if (vk >= '0' && vk <= '9') {
    key = std::string(1, static_cast<char>(vk));
    code = std::string("Digit") + static_cast<char>(vk);
  } else if (vk >= 112 && vk <= 123) {
    key = "F" + std::to_string(vk - 111);
    code = key;
  }
}

std::string Utf16UnitToUtf8(char16_t c) {
  std::string out;
  uint32_t cp = c;
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // half a pair cannot be typed alone
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

bool IsTextMime(const std::string& mime) {
  return mime.rfind("text/", 0) == 0 || mime == "application/javascript" || mime == "application/json" ||
         mime == "application/xml" || mime == "image/svg+xml";
}

std::string HeaderValue(const std::vector<HttpHeader>& headers, const std::string& name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      return h.value;
    }
  }
  return "";
}

// Response headers that let a document of a file address (origin "file://",
// or "null" where file addresses are opaque) read the response whatever its
// own origin rules say, in place of any it had.
std::vector<HttpHeader> WithUniversalAccess(const std::vector<HttpHeader>& headers, const std::string& origin) {
  std::vector<HttpHeader> out;
  for (const auto& h : headers) {
    std::string lower = h.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("access-control-", 0) != 0) out.push_back(h);
  }
  out.push_back({"Access-Control-Allow-Origin", origin});
  out.push_back({"Access-Control-Allow-Credentials", "true"});
  out.push_back({"Access-Control-Expose-Headers", "*"});
  return out;
}

std::string RandomSuffix() {
  std::random_device device;
  std::uniform_int_distribution<uint32_t> digits;
  char buf[20];
  snprintf(buf, sizeof(buf), "%08x%08x", digits(device), digits(device));
  return buf;
}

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

  // UI thread.
  void ApplyViewSize(bool repaint);
  void OnContextCreated(const DictionaryValue& context);
  void OnContextDestroyed(int contextId);
  void OnContextsCleared();
  void OnBindingCalled(const DictionaryValue& params);
  void OnFrameNavigated(const DictionaryValue& frame);
  void OnNavigatedWithinDocument(const DictionaryValue& params);
  void OnDragIntercepted(const DictionaryValue& params);
  void MarkClosed() { closed_ = true; }
  void RefreshMainFrame();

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
  std::chrono::steady_clock::time_point lastFrameAck;

 private:
  bool Send(const std::string& method, const DictionaryValue& params);
  void FocusOnce();
  void CheckBridge(int context);
  void ReleaseBridge();
  void DispatchDrag(const char* type, const MouseEvent& event);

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
  bool focusSet_ = false;
  int bridgeReloads_ = 0;  // reloads in a row for a document without its bridge
  bool announced_ = false;  // the client was told of the bridge's document

  // Input, from any thread.
  std::mutex inputMutex_;
  int lastPressCount_ = 1;
  int lastX_ = 0;
  int lastY_ = 0;
};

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
  bool IsBridgeFunction(const std::string& name) const { return functions_.count(name) != 0; }
  int32_t NextRequestNumber() { return static_cast<int32_t>(nextRequest_++); }
  void PostIo(std::function<void()> task) { io_.Post(std::move(task)); }
  void PostUi(std::function<void()> task) { ui_.Post(std::move(task)); }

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
  // A response-stage interception the IO thread is waiting for.
  struct PendingResponse {
    std::shared_ptr<DevToolsBrowser> browser;
    FrameInfo frame;
    std::string url;
    std::function<void(const FetchedResource&)> onFetched;  // set for a Fetch answer
    std::string universalOrigin;  // set: the response is made readable to this origin
  };

  std::shared_ptr<DevToolsBrowser> BrowserForSession(const std::string& session, bool* subframe = nullptr) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return nullptr;
    if (subframe) *subframe = it->second.subframe;
    return it->second.browser;
  }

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

  void HandleRequestPaused(const DictionaryValue& message);
  void DecideRequest(const std::shared_ptr<DevToolsBrowser>& browser, const std::string& session,
                     const std::string& requestId, const FrameInfo& frame, const ResourceRequest& request,
                     const std::string& universalOrigin);
  void HandleResponseStage(const std::string& session, const std::string& requestId, const DictionaryValue& params);
  void Fulfill(const std::string& session, const std::string& requestId, int status, const std::string& statusText,
               const std::vector<HttpHeader>& headers, const uint8_t* body, size_t size);
  void FailRequest(const std::string& session, const std::string& requestId, const std::string& reason);
  void ContinueRequest(const std::string& session, const std::string& requestId, bool interceptResponse);

  void HandleFrame(const DictionaryValue& message);

  HostSettings settings_;
  std::shared_ptr<HostHandler> handler_;
  std::set<std::string> functions_;
  std::string bindingName_;
  std::string receiverName_;
  std::string profileDir_;
  bool ownProfile_ = false;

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

  // UI thread only.
  std::map<std::string, std::shared_ptr<DevToolsBrowser>> byTarget_;
  std::map<std::string, PendingCreate> pendingCreates_;  // by target, waiting for its attach
  std::map<std::string, std::string> unclaimed_;        // target -> session, waiting for its create reply
  int createsInFlight_ = 0;
  std::vector<std::string> initialTargets_;
  bool initialClosed_ = false;

  // IO thread only.
  std::map<std::string, PendingResponse> responses_;  // by request id
};

// ---- DevToolsBrowser ----

bool DevToolsBrowser::Send(const std::string& method, const DictionaryValue& params) {
  if (closed_) return false;
  return core_->Send(method, params, sessionId_);
}

void DevToolsBrowser::ExecuteJavaScript(const std::string& script) {
  const int context = bridgeContext_;
  if (context == 0) return;
  DictionaryValue params;
  params.SetString("expression", script);
  params.SetInt("contextId", context);
  Send("Runtime.evaluate", params);
}

bool DevToolsBrowser::SendProcessMessage(ProcessMessagePtr message) {
  if (!message || closed_ || !core_->OnUi()) return false;
  const ListValue& args = message->arguments;
  if (args.GetType(0) != EValueType::Int) return true;
  auto it = routes_.find(args.GetInt(0));
  if (it == routes_.end()) return true;
  const Route route = it->second;
  routes_.erase(it);
  if (route.context != bridgeContext_) return true;  // that document has gone
  std::string json;
  ListValue rest;
  for (size_t i = 1; i < args.GetSize(); ++i) rest.Append(*args.Get(i));
  AppendPageReplyJson(rest, json);
  DictionaryValue params;
  params.SetString("expression", BuildReplyExpression(core_->ReceiverName(), route.local, json));
  params.SetInt("contextId", route.context);
  Send("Runtime.evaluate", params);
  return true;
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
    core_->Send("Target.closeTarget", params, "");
  } else {
    Send("Page.close", {});
  }
}

void DevToolsBrowser::WasResized() {
  auto self = shared_from_this();
  core_->PostTask(EThreadId::UI, [self] { self->ApplyViewSize(true); });
}

void DevToolsBrowser::ApplyViewSize(bool repaint) {
  if (closed_ || popup_) return;
  Rect rect{0, 0, kDefaultViewWidth, kDefaultViewHeight};
  if (!client_->GetViewRect(shared_from_this(), rect)) rect = Rect{0, 0, kDefaultViewWidth, kDefaultViewHeight};
  const int width = std::clamp(rect.width, 1, kMaxViewSide);
  const int height = std::clamp(rect.height, 1, kMaxViewSide);
  DictionaryValue metrics;
  metrics.SetInt("width", width);
  metrics.SetInt("height", height);
  metrics.SetInt("deviceScaleFactor", 1);
  metrics.SetBool("mobile", false);
  Send("Emulation.setDeviceMetricsOverride", metrics);
  if (repaint) Send("Page.stopScreencast", {});
  DictionaryValue screencast;
  screencast.SetString("format", "png");
  screencast.SetInt("everyNthFrame", 1);
  Send("Page.startScreencast", screencast);
}

void DevToolsBrowser::SendMouseClickEvent(const MouseEvent& event, EMouseButton button, bool mouseUp, int clickCount) {
  int count = clickCount;
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    lastX_ = event.x;
    lastY_ = event.y;
    // The view passes 0 for a release; the page needs the press's count to see a click.
    if (mouseUp && count == 0) count = lastPressCount_;
    if (!mouseUp) lastPressCount_ = std::max(1, clickCount);
  }
  int buttons = CdpButtons(event.modifiers);
  if (mouseUp) buttons &= ~ButtonBit(button);
  else buttons |= ButtonBit(button);
  DictionaryValue params;
  params.SetString("type", mouseUp ? "mouseReleased" : "mousePressed");
  params.SetInt("x", event.x);
  params.SetInt("y", event.y);
  params.SetInt("modifiers", CdpModifiers(event.modifiers));
  params.SetString("button", ButtonName(button));
  params.SetInt("buttons", buttons);
  params.SetInt("clickCount", count);
  Send("Input.dispatchMouseEvent", params);
}

void DevToolsBrowser::SendMouseMoveEvent(const MouseEvent& event, bool mouseLeave) {
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    lastX_ = event.x;
    lastY_ = event.y;
  }
  DictionaryValue params;
  params.SetString("type", "mouseMoved");
  // Leaving is a move outside the view, which ends every hover in the page.
  params.SetInt("x", mouseLeave ? -1 : event.x);
  params.SetInt("y", mouseLeave ? -1 : event.y);
  params.SetInt("modifiers", CdpModifiers(event.modifiers));
  // A move with a button held names that button, or the page never sees a drag begin.
  const char* held = "none";
  if (event.modifiers & kEventFlagLeftMouseButton) held = "left";
  else if (event.modifiers & kEventFlagRightMouseButton) held = "right";
  else if (event.modifiers & kEventFlagMiddleMouseButton) held = "middle";
  params.SetString("button", held);
  params.SetInt("buttons", CdpButtons(event.modifiers));
  Send("Input.dispatchMouseEvent", params);
}

void DevToolsBrowser::SendMouseWheelEvent(const MouseEvent& event, int deltaX, int deltaY) {
  DictionaryValue params;
  params.SetString("type", "mouseWheel");
  params.SetInt("x", event.x);
  params.SetInt("y", event.y);
  params.SetInt("modifiers", CdpModifiers(event.modifiers));
  // A wheel's positive delta scrolls up (and left); the page's delta is the other way round.
  params.SetDouble("deltaX", -static_cast<double>(deltaX));
  params.SetDouble("deltaY", -static_cast<double>(deltaY));
  Send("Input.dispatchMouseEvent", params);
}

void DevToolsBrowser::SendKeyEvent(const KeyEvent& event) {
  DictionaryValue params;
  std::string key, code;
  DomKey(event.windowsKeyCode, (event.modifiers & kEventFlagShiftDown) != 0, key, code);
  switch (event.type) {
    case EKeyEventType::RawKeyDown: params.SetString("type", "rawKeyDown"); break;
    case EKeyEventType::KeyDown: params.SetString("type", "keyDown"); break;
    case EKeyEventType::KeyUp: params.SetString("type", "keyUp"); break;
    case EKeyEventType::Char: {
      const char16_t unit = event.character ? event.character : static_cast<char16_t>(event.windowsKeyCode);
      if (unit == 0) return;  // nothing to type
      params.SetString("type", "char");
      params.SetString("text", Utf16UnitToUtf8(unit));
      const char16_t plain = event.unmodifiedCharacter ? event.unmodifiedCharacter : unit;
      params.SetString("unmodifiedText", Utf16UnitToUtf8(plain));
      break;
    }
  }
  if (event.type == EKeyEventType::KeyDown && event.character) {
    params.SetString("text", Utf16UnitToUtf8(event.character));
  }
  params.SetInt("modifiers", CdpModifiers(event.modifiers));
  params.SetInt("windowsVirtualKeyCode", event.windowsKeyCode);
  params.SetInt("nativeVirtualKeyCode", event.nativeKeyCode ? event.nativeKeyCode : event.windowsKeyCode);
  if (!key.empty() && event.type != EKeyEventType::Char) params.SetString("key", key);
  if (!code.empty()) params.SetString("code", code);
  params.SetBool("isSystemKey", event.isSystemKey);
  Send("Input.dispatchKeyEvent", params);
}

void DevToolsBrowser::SendFocusEvent(bool focus) {
  DictionaryValue params;
  params.SetBool("enabled", focus);
  Send("Emulation.setFocusEmulationEnabled", params);
}

void DevToolsBrowser::DispatchDrag(const char* type, const MouseEvent& event) {
  DictionaryValue params;
  params.SetString("type", type);
  params.SetInt("x", event.x);
  params.SetInt("y", event.y);
  params.SetInt("modifiers", CdpModifiers(event.modifiers));
  params.SetDictionary("data", dragData_);
  Send("Input.dispatchDragEvent", params);
}

void DevToolsBrowser::DragTargetDragEnter(const DragData& data, const MouseEvent& event, uint32_t allowedOps) {
  auto self = shared_from_this();
  core_->PostTask(EThreadId::UI, [self, data, event, allowedOps] {
    if (self->closed_) return;
    self->dragAccepted_ = self->client_->OnDragEnter(self, data, allowedOps) == EDecision::Proceed;
    if (!self->dragAccepted_) return;
    // A drag the page started keeps the page's own data; any other is built from DragData.
    if (self->dragData_.IsEmpty()) {
      ListValue items;
      auto add = [&items](const char* mime, const std::string& text) {
        if (text.empty()) return;
        DictionaryValue item;
        item.SetString("mimeType", mime);
        item.SetString("data", text);
        items.Append(Value(std::move(item)));
      };
      if (data.isLink) add("text/uri-list", data.linkUrl);
      add("text/plain", data.fragmentText);
      add("text/html", data.fragmentHtml);
      self->dragData_.SetList("items", std::move(items));
      if (!data.fileNames.empty()) {
        ListValue files;
        for (const auto& f : data.fileNames) files.Append(Value(f));
        self->dragData_.SetList("files", std::move(files));
      }
    }
    self->dragData_.SetInt("dragOperationsMask", static_cast<int32_t>(allowedOps));
    self->DispatchDrag("dragEnter", event);
  });
}

void DevToolsBrowser::DragTargetDragOver(const MouseEvent& event, uint32_t allowedOps) {
  auto self = shared_from_this();
  core_->PostTask(EThreadId::UI, [self, event, allowedOps] {
    if (self->closed_ || !self->dragAccepted_) return;
    self->dragData_.SetInt("dragOperationsMask", static_cast<int32_t>(allowedOps));
    self->DispatchDrag("dragOver", event);
  });
}

void DevToolsBrowser::DragTargetDragLeave() {
  auto self = shared_from_this();
  core_->PostTask(EThreadId::UI, [self] {
    if (self->closed_ || !self->dragAccepted_) return;
    self->DispatchDrag("dragCancel", MouseEvent{});
    self->dragAccepted_ = false;
    self->dragData_.Clear();
  });
}

void DevToolsBrowser::DragTargetDrop(const MouseEvent& event) {
  auto self = shared_from_this();
  core_->PostTask(EThreadId::UI, [self, event] {
    if (self->closed_ || !self->dragAccepted_) return;
    self->DispatchDrag("drop", event);
    self->dragAccepted_ = false;
    self->dragData_.Clear();
  });
}

void DevToolsBrowser::OnContextCreated(const DictionaryValue& context) {
  if (popup_) return;
  const DictionaryValue* aux = context.GetDictionary("auxData");
  if (!aux || !aux->GetBool("isDefault") || aux->GetString("frameId") != MainFrameId()) return;
  // A new document in the main frame. The browser does not always report its
  // navigation (the first one out of a new page's blank document), so its
  // address is asked for here as well.
  RefreshMainFrame();
  FocusOnce();
  const int id = context.GetInt("id");
  // The document before this one has gone, whether or not that was reported.
  if (bridgeContext_ != 0 && bridgeContext_ != id) OnContextDestroyed(bridgeContext_);
  if (context.GetString("origin") != core_->Settings().pageOrigin || id == 0) return;
  // Calls are taken from now on; the client hears of the document once its bridge is known to be there.
  bridgeContext_ = id;
  announced_ = false;
  CheckBridge(id);
}

void DevToolsBrowser::CheckBridge(int context) {
  // A document that a busy browser committed in a new renderer before that
  // renderer was attached ran without the bridge script. Such a page cannot
  // call anything; loading it again, now attached, gives it its bridge.
  DictionaryValue probe;
  probe.SetString("expression", "typeof globalThis[" + QuoteJsString(core_->ReceiverName()) + "] === 'function'");
  probe.SetInt("contextId", context);
  probe.SetBool("returnByValue", true);
  std::weak_ptr<DevToolsBrowser> weak = weak_from_this();
  core_->Send("Runtime.evaluate", probe, sessionId_, [weak, context](const DictionaryValue* result, const std::string*) {
    auto self = weak.lock();
    const DictionaryValue* value = result ? result->GetDictionary("result") : nullptr;
    if (!self || !value || value->GetType("value") != EValueType::Bool) return;  // the document went meanwhile
    const bool present = value->GetBool("value");
    self->core_->PostUi([self, context, present] {
      if (self->closed_ || context != self->bridgeContext_) return;
      if (present) {
        self->bridgeReloads_ = 0;
        self->announced_ = true;
        self->client_->OnScriptContextCreated(self, FrameInfo{self->MainFrameId(), true});
        return;
      }
      if (++self->bridgeReloads_ > 3) {
        self->core_->Log(ELogLevel::Error, "the page's document has no bridge and reloading did not help");
        return;
      }
      self->core_->Log(ELogLevel::Warning, "the page's document came up without its bridge; loading it again");
      self->Send("Page.reload", {});
    });
  });
}

void DevToolsBrowser::OnContextDestroyed(int contextId) {
  for (auto it = routes_.begin(); it != routes_.end();) {
    it = it->second.context == contextId ? routes_.erase(it) : std::next(it);
  }
  if (contextId == 0 || contextId != bridgeContext_) return;
  ReleaseBridge();
}

void DevToolsBrowser::OnContextsCleared() {
  routes_.clear();
  if (bridgeContext_ != 0) ReleaseBridge();
}

void DevToolsBrowser::ReleaseBridge() {
  bridgeContext_ = 0;
  cursor_.clear();
  if (!announced_) return;
  announced_ = false;
  client_->OnScriptContextReleased(shared_from_this(), FrameInfo{MainFrameId(), true});
}

void DevToolsBrowser::OnBindingCalled(const DictionaryValue& params) {
  if (closed_ || params.GetString("name") != core_->BindingName()) return;
  const int context = params.GetInt("executionContextId");
  if (context == 0 || context != bridgeContext_) {
    core_->Log(ELogLevel::Warning, "a bridge message from outside the page's main document was dropped");
    return;
  }
  JsonParseResult parsed = ParseJson(params.GetString("payload"), PagePayloadLimits());
  if (!parsed.ok) {
    core_->Log(ELogLevel::Warning, "unreadable bridge message: " + parsed.error);
    return;
  }
  if (const DictionaryValue* report = parsed.value.GetDictionary()) {
    const std::string cursor = report->GetString("cursor");
    if (!cursor.empty() && cursor != cursor_) {
      const bool known = !cursor_.empty();
      const ECursorType before = CursorFromCss(cursor_);
      cursor_ = cursor;
      if (!known || CursorFromCss(cursor) != before) client_->OnCursorChange(shared_from_this(), CursorFromCss(cursor));
    }
    return;
  }
  const ListValue* call = parsed.value.GetList();
  if (!call || call->GetSize() != 3 || call->GetType(0) != EValueType::String ||
      call->GetType(1) != EValueType::Int || call->GetType(2) != EValueType::List) {
    core_->Log(ELogLevel::Warning, "malformed bridge message dropped");
    return;
  }
  const std::string name = call->GetString(0);
  if (!core_->IsBridgeFunction(name)) return;
  const int32_t number = core_->NextRequestNumber();
  routes_[number] = Route{context, call->GetInt(1)};
  auto message = ProcessMessage::Create(name);
  message->arguments.SetInt(0, number);
  for (const Value& argument : *call->GetList(2)) message->arguments.Append(PageArgumentValue(argument));
  client_->OnProcessMessageReceived(shared_from_this(), message);
}

void DevToolsBrowser::OnFrameNavigated(const DictionaryValue& frame) {
  if (frame.HasKey("parentId")) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mainFrameId_ = frame.GetString("id");
    url_ = frame.GetString("url") + frame.GetString("urlFragment");
  }
  FocusOnce();
}

void DevToolsBrowser::FocusOnce() {
  // A headless page is never focused unless told so. Telling it before its
  // first document exists can get its renderer killed, so this waits for one.
  if (focusSet_ || popup_) return;
  focusSet_ = true;
  DictionaryValue focus;
  focus.SetBool("enabled", true);
  Send("Emulation.setFocusEmulationEnabled", focus);
}

void DevToolsBrowser::RefreshMainFrame() {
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
  if (params.GetString("frameId") == mainFrameId_) url_ = params.GetString("url");
}

void DevToolsBrowser::OnDragIntercepted(const DictionaryValue& params) {
  const DictionaryValue* data = params.GetDictionary("data");
  if (!data || closed_) return;
  DragData drag;
  bool image = false;
  if (const ListValue* items = data->GetList("items")) {
    for (const Value& v : *items) {
      const DictionaryValue* item = v.GetDictionary();
      if (!item) continue;
      const std::string mime = item->GetString("mimeType");
      if (mime == "text/uri-list") {
        drag.linkUrl = item->GetString("data");
        drag.linkTitle = item->GetString("title");
      } else if (mime == "text/plain") {
        drag.fragmentText = item->GetString("data");
      } else if (mime == "text/html") {
        drag.fragmentHtml = item->GetString("data");
        image = drag.fragmentHtml.rfind("<img", 0) == 0;
      }
    }
  }
  if (const ListValue* files = data->GetList("files")) {
    for (const Value& f : *files) drag.fileNames.push_back(f.GetString());
  }
  drag.isFile = !drag.fileNames.empty();
  drag.isLink = !drag.linkUrl.empty() && !image && !drag.isFile;
  drag.isFragment = !drag.isLink && !drag.isFile && (!drag.fragmentText.empty() || !drag.fragmentHtml.empty());
  dragData_ = *data;
  int x, y;
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    x = lastX_;
    y = lastY_;
  }
  const uint32_t ops = static_cast<uint32_t>(data->GetInt("dragOperationsMask"));
  if (!client_->StartDragging(shared_from_this(), drag, ops, x, y)) {
    DispatchDrag("dragCancel", MouseEvent{x, y, 0});
    dragData_.Clear();
    dragAccepted_ = false;
  }
}

// ---- DevToolsCore ----

bool DevToolsCore::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Log(ELogLevel::Error, why);
    Stop();
    return false;
  };

  std::string program = settings_.browserPath.empty() ? FindProgramOnPath("chromium")
                                                      : FindProgramOnPath(settings_.browserPath);
  if (program.empty()) {
    return fail(settings_.browserPath.empty() ? "no chromium on PATH; name the browser program in the settings"
                                              : "the browser program " + settings_.browserPath + " cannot be run");
  }

  std::error_code ec;
  if (settings_.cachePath.empty()) {
    std::string root = settings_.tempRoot;
    if (root.empty()) {
      const char* tmp = getenv("TMPDIR");
      root = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = root + "/quorin-browser-XXXXXX";
    if (!mkdtemp(pattern.data())) return fail("cannot make a profile folder in " + root + ": " + strerror(errno));
    profileDir_ = pattern;
    ownProfile_ = true;
  } else {
    std::filesystem::create_directories(settings_.cachePath, ec);
    if (ec) return fail("cannot make the profile folder " + settings_.cachePath + ": " + ec.message());
    chmod(settings_.cachePath.c_str(), 0700);
    profileDir_ = settings_.cachePath;
  }

  const std::string suffix = RandomSuffix();
  bindingName_ = "__quorinBridgeSend" + suffix;
  receiverName_ = "__quorinBridgeReply" + suffix;

  DevToolsConnection::Options options;
  options.program = program;
  options.logFile = settings_.browserLogFile;
  options.log = settings_.log;
  options.args = {
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profileDir_,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      "--disable-quic",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-popup-blocking",
      "--password-store=basic",
      "--force-device-scale-factor=1",
  };
  // The renderer sandbox needs user namespaces that root does not get.
  if (geteuid() == 0) options.args.push_back("--no-sandbox");
  if (settings_.softwareRendering) options.args.push_back("--disable-gpu-compositing");
  if (settings_.disableWebGL) options.args.push_back("--disable-webgl");
  if (settings_.universalAccessFromFileUrls) options.args.push_back("--allow-file-access-from-files");
  for (const auto& s : settings_.switches) {
    if (s.empty()) continue;
    options.args.push_back(s.rfind("--", 0) == 0 ? s : "--" + s);
  }
  options.args.push_back("about:blank");

  ui_.Start();
  io_.Start();
  frames_.Start();

  std::weak_ptr<DevToolsCore> weak = shared_from_this();
  std::string why;
  if (!connection_.Start(
          options,
          [weak](DictionaryValue& message) {
            if (auto self = weak.lock()) self->OnEvent(message);
          },
          [weak](const std::string& reason) {
            if (auto self = weak.lock()) self->OnPipeClosed(reason);
          },
          &why)) {
    return fail(why);
  }

  const auto timeout = settings_.startTimeout;
  if (!connection_.Call("Browser.getVersion", {}, "", timeout, &why)) return fail("the browser did not start: " + why);

  DictionaryValue attach;
  attach.SetBool("autoAttach", true);
  attach.SetBool("waitForDebuggerOnStart", true);
  attach.SetBool("flatten", true);
  ListValue filter;
  DictionaryValue pages;
  pages.SetString("type", "page");
  filter.Append(Value(std::move(pages)));
  attach.SetList("filter", std::move(filter));
  if (!connection_.Call("Target.setAutoAttach", attach, "", timeout, &why)) return fail(why);

  auto targets = connection_.Call("Target.getTargets", {}, "", timeout, &why);
  if (!targets) return fail(why);
  std::vector<std::string> initial;
  if (const ListValue* infos = targets->GetList("targetInfos")) {
    for (const Value& v : *infos) {
      const DictionaryValue* info = v.GetDictionary();
      if (info && info->GetString("type") == "page") initial.push_back(info->GetString("targetId"));
    }
  }
  auto self = shared_from_this();
  ui_.Post([self, initial] { self->initialTargets_ = initial; });

  running_ = true;
  if (handler_) {
    auto handler = handler_;
    ui_.Post([handler] { handler->OnContextInitialized(); });
  }
  return true;
}

void DevToolsCore::Stop() {
  running_ = false;
  stopping_ = true;
  connection_.Stop(std::chrono::seconds(3));
  frames_.Stop();
  io_.Stop();
  ui_.Stop();
  std::map<std::string, SessionEntry> sessions;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    sessions.swap(sessions_);
  }
  for (auto& [id, entry] : sessions) entry.browser->MarkClosed();
  for (auto& [id, browser] : byTarget_) browser->MarkClosed();
  byTarget_.clear();
  pendingCreates_.clear();
  responses_.clear();
  if (ownProfile_ && !profileDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profileDir_, ec);
    if (ec) Log(ELogLevel::Warning, "cannot remove the profile folder " + profileDir_ + ": " + ec.message());
  }
  profileDir_.clear();
  ownProfile_ = false;
}

bool DevToolsCore::CreateBrowser(const std::string& url, const BrowserSettings& settings,
                                 std::shared_ptr<BrowserClient> client) {
  if (!running_ || !client || !connection_.IsOpen()) return false;
  auto self = shared_from_this();
  return ui_.Post([self, url, settings, client] {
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
    if (!sent) --self->createsInFlight_;
  });
}

void DevToolsCore::OnEvent(DictionaryValue& message) {
  if (stopping_) return;
  auto shared = std::make_shared<DictionaryValue>(std::move(message));
  const std::string& method = shared->GetString("method");
  auto self = shared_from_this();
  if (method == "Fetch.requestPaused") {
    io_.Post([self, shared] { self->HandleRequestPaused(*shared); });
  } else if (method == "Page.screencastFrame") {
    frames_.Post([self, shared] { self->HandleFrame(*shared); });
  } else {
    ui_.Post([self, shared] { self->HandleUiEvent(*shared); });
  }
}

void DevToolsCore::OnPipeClosed(const std::string& reason) {
  auto self = shared_from_this();
  ui_.Post([self, reason] {
    self->Log(ELogLevel::Error, "the browser has gone: " + reason);
    auto browsers = std::move(self->byTarget_);
    self->byTarget_.clear();
    {
      std::lock_guard<std::mutex> lock(self->sessionsMutex_);
      self->sessions_.clear();
    }
    for (auto& [id, browser] : browsers) {
      if (browser->IsClosed()) continue;
      browser->MarkClosed();
      if (!self->stopping_) browser->Client()->OnBeforeClose(browser);
    }
  });
}

void DevToolsCore::HandleUiEvent(const DictionaryValue& message) {
  if (stopping_) return;
  const std::string& method = message.GetString("method");
  const std::string& session = message.GetString("sessionId");
  static const DictionaryValue kEmpty;
  const DictionaryValue* params = message.GetDictionary("params");
  if (!params) params = &kEmpty;

  if (method == "Target.attachedToTarget") return OnAttached(session, *params);
  if (method == "Target.detachedFromTarget") return OnDetached(*params);
  if (method == "Inspector.targetCrashed") {
    Log(ELogLevel::Error, "the page's renderer crashed");
    return;
  }
  bool subframe = false;
  auto browser = BrowserForSession(session, &subframe);
  if (!browser || subframe || browser->IsClosed()) return;
  if (method == "Runtime.bindingCalled") {
    browser->OnBindingCalled(*params);
  } else if (method == "Runtime.executionContextCreated") {
    if (const DictionaryValue* context = params->GetDictionary("context")) browser->OnContextCreated(*context);
  } else if (method == "Runtime.executionContextDestroyed") {
    browser->OnContextDestroyed(params->GetInt("executionContextId"));
  } else if (method == "Runtime.executionContextsCleared") {
    browser->OnContextsCleared();
  } else if (method == "Page.frameNavigated") {
    if (const DictionaryValue* frame = params->GetDictionary("frame")) browser->OnFrameNavigated(*frame);
  } else if (method == "Page.navigatedWithinDocument") {
    browser->OnNavigatedWithinDocument(*params);
  } else if (method == "Input.dragIntercepted") {
    browser->OnDragIntercepted(*params);
  }
}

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
        sessions_[session] = SessionEntry{owner, true};
      }
      DictionaryValue fetch;
      Send("Fetch.enable", fetch, session);
      DictionaryValue attach;
      attach.SetBool("autoAttach", true);
      attach.SetBool("waitForDebuggerOnStart", true);
      attach.SetBool("flatten", true);
      Send("Target.setAutoAttach", attach, session);
    }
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
  BridgeScriptParams bridge{bindingName_, receiverName_, settings_.pageOrigin, settings_.bridgeFunctions};
  DictionaryValue script;
  script.SetString("source", BuildBridgeScript(bridge));
  Send("Page.addScriptToEvaluateOnNewDocument", script, session);
  DictionaryValue binding;
  binding.SetString("name", bindingName_);
  Send("Runtime.addBinding", binding, session);
  DictionaryValue drags;
  drags.SetBool("enabled", true);
  Send("Input.setInterceptDrags", drags, session);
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
    if (createsInFlight_ > 0) break;
    std::string popupTarget = it->first, popupSession = it->second;
    it = unclaimed_.erase(it);
    SetUpPopup(browser, popupTarget, popupSession);
  }
  CloseInitialTargets();
}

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
    if (!browser->IsPopup() && browser->Client() == opener->Client()) {
      DictionaryValue activate;
      activate.SetString("targetId", browser->TargetId());
      Send("Target.activateTarget", activate, "");
    }
  }
  popup->Client()->OnAfterCreated(popup);
}

void DevToolsCore::CloseInitialTargets() {
  if (initialClosed_) return;
  initialClosed_ = true;
  for (const auto& id : initialTargets_) {
    DictionaryValue params;
    params.SetString("targetId", id);
    Send("Target.closeTarget", params, "");
  }
}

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
        s = s->second.browser == entry.browser ? sessions_.erase(s) : std::next(s);
      }
    }
  }
  if (entry.subframe) return;
  byTarget_.erase(entry.browser->TargetId());
  if (entry.browser->IsClosed()) return;
  entry.browser->MarkClosed();
  entry.browser->Client()->OnBeforeClose(entry.browser);
}

// ---- Requests (IO thread) ----

void DevToolsCore::ContinueRequest(const std::string& session, const std::string& requestId, bool interceptResponse) {
  DictionaryValue params;
  params.SetString("requestId", requestId);
  if (interceptResponse) params.SetBool("interceptResponse", true);
  Send("Fetch.continueRequest", params, session);
}

void DevToolsCore::FailRequest(const std::string& session, const std::string& requestId, const std::string& reason) {
  DictionaryValue params;
  params.SetString("requestId", requestId);
  params.SetString("errorReason", reason);
  Send("Fetch.failRequest", params, session);
}

void DevToolsCore::Fulfill(const std::string& session, const std::string& requestId, int status,
                           const std::string& statusText, const std::vector<HttpHeader>& headers,
                           const uint8_t* body, size_t size) {
  DictionaryValue params;
  params.SetString("requestId", requestId);
  params.SetInt("responseCode", status);
  if (!statusText.empty()) params.SetString("responsePhrase", statusText);
  ListValue list;
  for (const auto& h : headers) {
    DictionaryValue entry;
    entry.SetString("name", h.name);
    entry.SetString("value", h.value);
    list.Append(Value(std::move(entry)));
  }
  params.SetList("responseHeaders", std::move(list));
  params.SetString("body", Base64Encode(body, size));
  Send("Fetch.fulfillRequest", params, session);
}

void DevToolsCore::HandleRequestPaused(const DictionaryValue& message) {
  if (stopping_) return;
  const std::string& session = message.GetString("sessionId");
  const DictionaryValue* params = message.GetDictionary("params");
  if (!params) return;
  const std::string requestId = params->GetString("requestId");
  if (params->HasKey("responseStatusCode") || params->HasKey("responseErrorReason")) {
    return HandleResponseStage(session, requestId, *params);
  }
  auto browser = BrowserForSession(session);
  if (!browser || browser->IsClosed()) return ContinueRequest(session, requestId, false);

  ResourceRequest request;
  if (const DictionaryValue* r = params->GetDictionary("request")) {
    request.url = r->GetString("url") + r->GetString("urlFragment");
    request.method = r->GetString("method");
    if (const DictionaryValue* headers = r->GetDictionary("headers")) {
      for (const auto& [name, value] : headers->Entries()) request.headers.push_back({name, value.GetString()});
    }
  }
  request.resourceType = params->GetString("resourceType");
  request.isNavigation = request.resourceType == "Document";
  const std::string frameId = params->GetString("frameId");
  const FrameInfo frame{frameId, frameId == browser->MainFrameId()};

  if (!request.isNavigation) {
    // Universal access for the page's own document: requests it makes to
    // other origins are readable, as if no origin rule applied to it.
    const std::string origin = HeaderValue(request.headers, "Origin");
    const bool universal = settings_.universalAccessFromFileUrls && !browser->IsPopup() && frame.isMain &&
                           browser->HasBridgeDocument() && (origin == "null" || origin == "file://");
    if (universal && request.method == "OPTIONS" &&
        !HeaderValue(request.headers, "Access-Control-Request-Method").empty()) {
      std::vector<HttpHeader> allow = WithUniversalAccess({}, origin);
      allow.push_back({"Access-Control-Allow-Methods", HeaderValue(request.headers, "Access-Control-Request-Method")});
      const std::string wanted = HeaderValue(request.headers, "Access-Control-Request-Headers");
      if (!wanted.empty()) allow.push_back({"Access-Control-Allow-Headers", wanted});
      return Fulfill(session, requestId, 204, "No Content", allow, nullptr, 0);
    }
    return DecideRequest(browser, session, requestId, frame, request, universal ? origin : "");
  }
  const bool redirect = params->HasKey("redirectedRequestId");
  auto self = shared_from_this();
  ui_.Post([self, browser, session, requestId, frame, request, redirect] {
    if (self->stopping_) return;
    if (browser->IsClosed()) return self->ContinueRequest(session, requestId, false);
    if (browser->Client()->OnBeforeBrowse(browser, frame, request.url, redirect) == EDecision::Cancel) {
      return self->FailRequest(session, requestId, "Aborted");
    }
    self->io_.Post([self, browser, session, requestId, frame, request] {
      self->DecideRequest(browser, session, requestId, frame, request, "");
    });
  });
}

void DevToolsCore::DecideRequest(const std::shared_ptr<DevToolsBrowser>& browser, const std::string& session,
                                 const std::string& requestId, const FrameInfo& frame,
                                 const ResourceRequest& request, const std::string& universalOrigin) {
  if (stopping_) return;
  const bool universal = !universalOrigin.empty();
  ResourceResponse response = browser->Client()->OnResourceRequest(browser, frame, request);
  switch (response.action) {
    case ResourceResponse::EAction::Respond: {
      std::vector<HttpHeader> headers;
      if (!response.mimeType.empty()) {
        std::string type = response.mimeType;
        const std::string& encoding = browser->Settings().defaultEncoding;
        if (!encoding.empty() && IsTextMime(type) && type.find("charset") == std::string::npos) {
          type += "; charset=" + encoding;
        }
        headers.push_back({"Content-Type", type});
      }
      headers.insert(headers.end(), response.headers.begin(), response.headers.end());
      if (universal) headers = WithUniversalAccess(headers, universalOrigin);
      return Fulfill(session, requestId, response.status, response.statusText, headers, response.body.data(),
                     response.body.size());
    }
    case ResourceResponse::EAction::Default:
      if (!request.isNavigation && !universal) return ContinueRequest(session, requestId, false);
      // The response is looked at once more: a failed load can then show the
      // error page, and a response to the page's own document be opened to it.
      responses_[requestId] = PendingResponse{browser, frame, request.url, nullptr, universalOrigin};
      return ContinueRequest(session, requestId, true);
    case ResourceResponse::EAction::Fetch:
      responses_[requestId] =
          PendingResponse{browser, frame, request.url, std::move(response.onFetched), universalOrigin};
      return ContinueRequest(session, requestId, true);
    case ResourceResponse::EAction::Cancel: return FailRequest(session, requestId, "Aborted");
  }
}

void DevToolsCore::HandleResponseStage(const std::string& session, const std::string& requestId,
                                       const DictionaryValue& params) {
  auto it = responses_.find(requestId);
  if (it == responses_.end()) return ContinueRequest(session, requestId, false);
  PendingResponse pending = std::move(it->second);
  responses_.erase(it);

  const std::string reason = params.GetString("responseErrorReason");
  if (!reason.empty()) {
    const NetError& error = NetErrorOf(reason);
    if (pending.onFetched) {
      FetchedResource fetched;
      fetched.error = error.text;
      pending.onFetched(fetched);
      return FailRequest(session, requestId, "Aborted");
    }
    if (error.code == -3 || !pending.universalOrigin.empty()) return FailRequest(session, requestId, reason);
    auto self = shared_from_this();
    ui_.Post([self, pending, session, requestId, reason, code = error.code, text = std::string(error.text)] {
      std::optional<std::string> page;
      if (!self->stopping_ && !pending.browser->IsClosed()) {
        page = pending.browser->Client()->OnLoadError(pending.browser, pending.frame, code, text, pending.url);
      }
      if (!page) return self->FailRequest(session, requestId, reason);
      self->Fulfill(session, requestId, 200, "OK", {{"Content-Type", "text/html; charset=utf-8"}},
                    reinterpret_cast<const uint8_t*>(page->data()), page->size());
    });
    return;
  }
  const int status = params.GetInt("responseStatusCode");
  std::vector<HttpHeader> headers;
  if (const ListValue* list = params.GetList("responseHeaders")) {
    for (const Value& v : *list) {
      if (const DictionaryValue* h = v.GetDictionary()) headers.push_back({h->GetString("name"), h->GetString("value")});
    }
  }
  // What the page is given; the client sees the response as it came.
  const bool universal = !pending.universalOrigin.empty();
  const std::vector<HttpHeader> served = universal ? WithUniversalAccess(headers, pending.universalOrigin) : headers;
  if (!pending.onFetched || (status >= 300 && status < 400)) {
    if (!universal) return ContinueRequest(session, requestId, false);
    DictionaryValue opened;
    opened.SetString("requestId", requestId);
    opened.SetInt("responseCode", status);
    ListValue list;
    for (const auto& h : served) {
      DictionaryValue entry;
      entry.SetString("name", h.name);
      entry.SetString("value", h.value);
      list.Append(Value(std::move(entry)));
    }
    opened.SetList("responseHeaders", std::move(list));
    Send("Fetch.continueResponse", opened, session);
    return;
  }

  FetchedResource fetched;
  fetched.ok = true;
  fetched.status = status;
  fetched.statusText = params.GetString("responseStatusText");
  fetched.headers = std::move(headers);
  DictionaryValue body;
  body.SetString("requestId", requestId);
  auto self = shared_from_this();
  auto onFetched = std::make_shared<std::function<void(const FetchedResource&)>>(std::move(pending.onFetched));
  Send("Fetch.getResponseBody", body, session,
       [self, session, requestId, fetched, served, onFetched](const DictionaryValue* result,
                                                              const std::string* error) mutable {
         std::string text;
         bool ok = result != nullptr;
         if (result) {
           if (result->GetBool("base64Encoded")) {
             std::vector<uint8_t> bytes;
             ok = Base64Decode(result->GetString("body"), bytes);
             text.assign(bytes.begin(), bytes.end());
           } else {
             text = result->GetString("body");
           }
         }
         std::string why = error ? *error : "undecodable body";
         self->io_.Post([self, session, requestId, fetched, served, onFetched, ok, text = std::move(text),
                         why]() mutable {
           if (!ok) {
             FetchedResource failed;
             failed.error = why;
             (*onFetched)(failed);
             return self->FailRequest(session, requestId, "Aborted");
           }
           fetched.body = std::move(text);
           (*onFetched)(fetched);
           self->Fulfill(session, requestId, fetched.status, fetched.statusText, served,
                         reinterpret_cast<const uint8_t*>(fetched.body.data()), fetched.body.size());
         });
       });
}

// ---- Frames (frame thread) ----

void DevToolsCore::HandleFrame(const DictionaryValue& message) {
  const std::string& session = message.GetString("sessionId");
  const DictionaryValue* params = message.GetDictionary("params");
  auto browser = BrowserForSession(session);
  if (!params || !browser || browser->IsClosed() || stopping_) return;
  std::vector<uint8_t> png;
  auto image = std::make_shared<DecodedImage>();
  std::string why;
  if (!Base64Decode(params->GetString("data"), png)) {
    Log(ELogLevel::Warning, "a frame from the browser is not base64");
  } else if (!DecodePng(png.data(), png.size(), *image, &why)) {
    Log(ELogLevel::Warning, "a frame from the browser cannot be decoded: " + why);
  } else {
    ui_.Post([browser, image] {
      if (browser->IsClosed()) return;
      browser->Client()->OnPaint(browser, EPaintElement::View, {Rect{0, 0, image->width, image->height}},
                                 image->bgra.data(), image->width, image->height);
    });
  }
  // The browser sends the next frame only after this one is acknowledged, so
  // acknowledging late is what holds the paints to the frame rate.
  const int rate = std::clamp(browser->Settings().windowlessFrameRate, 1, 60);
  const auto due = browser->lastFrameAck + std::chrono::microseconds(1'000'000 / rate);
  if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
  browser->lastFrameAck = std::chrono::steady_clock::now();
  DictionaryValue ack;
  ack.SetInt("sessionId", params->GetInt("sessionId"));
  Send("Page.screencastFrameAck", ack, session);
}

// ---- The host object ----

class DevToolsBrowserHost final : public BrowserHost {
 public:
  ~DevToolsBrowserHost() override { Stop(); }

  bool Start(const HostSettings& settings, std::shared_ptr<HostHandler> handler, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (core_) {
      if (error) *error = "the host is already running";
      return false;
    }
    auto core = std::make_shared<DevToolsCore>(settings, std::move(handler));
    if (!core->Start(error)) return false;
    core_ = std::move(core);
    return true;
  }

  void Stop() override {
    std::shared_ptr<DevToolsCore> core;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (core_ && (core_->OnUi() || core_->OnIo())) {
        // The threads cannot join themselves; the host keeps running.
        core_->Log(ELogLevel::Error, "Stop called from the host's own thread; ignored");
        return;
      }
      core.swap(core_);
    }
    if (core) core->Stop();
  }

  bool IsRunning() const override {
    auto core = Core();
    return core && core->Running();
  }

  bool PostTask(EThreadId thread, std::function<void()> task) override {
    auto core = Core();
    return core && core->PostTask(thread, std::move(task));
  }

  bool CurrentlyOn(EThreadId thread) const override {
    auto core = Core();
    return core && (thread == EThreadId::UI ? core->OnUi() : core->OnIo());
  }

  bool CreateBrowser(const std::string& url, const BrowserSettings& settings,
                     std::shared_ptr<BrowserClient> client) override {
    auto core = Core();
    return core && core->CreateBrowser(url, settings, std::move(client));
  }

 private:
  std::shared_ptr<DevToolsCore> Core() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return core_;
  }
  mutable std::mutex mutex_;
  std::shared_ptr<DevToolsCore> core_;
};

}  // namespace

std::unique_ptr<BrowserHost> CreateDevToolsBrowserHost() { return std::make_unique<DevToolsBrowserHost>(); }

}  // namespace compat::browser
