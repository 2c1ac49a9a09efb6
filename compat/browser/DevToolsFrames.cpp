// The view: its size as the page's device metrics, and the PNG screencast
// that feeds the client's paint callback, decoded on the frame thread.

#include <algorithm>
#include <thread>

#include "browser/Base64.h"
#include "browser/DevToolsBrowser.h"
#include "browser/DevToolsCore.h"
#include "browser/PngDecoder.h"

namespace compat::browser {

namespace {

constexpr int kDefaultViewWidth = 800;
constexpr int kDefaultViewHeight = 600;
constexpr int kMaxViewSide = 16384;
// Re-asks for a frame wait twice as long each time, up to this.
constexpr int64_t kMaxFrameBoundMs = 30000;
// A refused screencast is asked again after this, doubled for each refusal in a row.
constexpr int64_t kRefusedRetryMs = 250;

}  // namespace

void DevToolsBrowser::WasResized() {
  auto self = shared_from_this();
  core_->PostTask(EThreadId::UI, [self] { self->ApplyViewSize(true); });
}

void DevToolsBrowser::WasHidden(bool hidden) {
  auto self = shared_from_this();
  core_->PostTask(EThreadId::UI, [self, hidden] { self->ApplyHidden(hidden); });
}

void DevToolsBrowser::ApplyHidden(bool hidden) {
  if (closed_ || popup_ || hidden == hidden_) return;
  hidden_ = hidden;
  // A minimised window is what makes headless Chromium hide a page: it loses
  // the focus, counts as hidden and draws nothing until it is restored.
  std::weak_ptr<DevToolsBrowser> weak = weak_from_this();
  auto setState = [weak](int window) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    DictionaryValue bounds;
    bounds.SetString("windowState", self->hidden_ ? "minimized" : "normal");
    DictionaryValue params;
    params.SetInt("windowId", window);
    params.SetDictionary("bounds", bounds);
    self->core_->Send("Browser.setWindowBounds", params, "");
    if (!self->hidden_) self->ExpectFrame(self->core_->Settings().frameTimeout);
  };
  if (windowId_ != 0) return setState(windowId_);
  DictionaryValue params;
  params.SetString("targetId", targetId_);
  core_->Send("Browser.getWindowForTarget", params, "", [weak, setState](const DictionaryValue* result, const std::string*) {
    auto self = weak.lock();
    if (!self || !result || result->GetType("windowId") != EValueType::Int) return;
    const int window = result->GetInt("windowId");
    self->core_->PostUi([self, window, setState] {
      self->windowId_ = window;
      setState(window);
    });
  });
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
  StartScreencast(core_->Settings().frameTimeout);
}

void DevToolsBrowser::StartScreencast(std::chrono::milliseconds frameBound) {
  if (closed_) return;
  DictionaryValue screencast;
  screencast.SetString("format", "png");
  screencast.SetInt("everyNthFrame", 1);
  // The browser refuses a start while it swaps the page's renderer; the page
  // then gets no frame at all until it is asked again.
  std::weak_ptr<DevToolsBrowser> weak = weak_from_this();
  core_->Send("Page.startScreencast", screencast, sessionId_, [weak](const DictionaryValue*, const std::string* error) {
    auto self = weak.lock();
    if (!self || !error) return;
    const std::string why = *error;
    self->core_->PostUi([self, why] {
      if (self->closed_) return;
      self->core_->Log(ELogLevel::Warning, "the browser refused the page's screencast: " + why);
      self->OnScreencastRefused();
    });
  });
  ExpectFrame(frameBound);
}

void DevToolsBrowser::OnScreencastRefused() {
  // Soon, since no frame can come; later each time it is refused in a row.
  const int64_t delay = std::min(kRefusedRetryMs << std::min(refusals_++, 7), kMaxFrameBoundMs);
  ExpectFrame(std::chrono::milliseconds(delay));
}

void DevToolsBrowser::ExpectFrame(std::chrono::milliseconds bound) {
  if (closed_ || popup_) return;
  const uint64_t ask = ++frameAsk_;
  const uint64_t painted = framesPainted_;
  std::weak_ptr<DevToolsBrowser> weak = weak_from_this();
  core_->PostUiAfter(bound, [weak, ask, painted, bound] {
    if (auto self = weak.lock()) self->CheckFrame(ask, painted, bound);
  });
}

void DevToolsBrowser::CheckFrame(uint64_t ask, uint64_t painted, std::chrono::milliseconds bound) {
  // A later expectation has its own check; a frame since means the page paints.
  // A hidden page draws nothing; it is expected to once shown.
  if (closed_ || hidden_ || ask != frameAsk_ || framesPainted_ != painted) return;
  core_->Log(ELogLevel::Warning, "no frame from the page within " + std::to_string(bound.count()) +
                                     " ms; asking for one again");
  // A new screencast sends a frame of what the page shows now.
  Send("Page.stopScreencast", {});
  const auto next = std::max(bound * 2, core_->Settings().frameTimeout);
  StartScreencast(std::min(next, std::chrono::milliseconds(kMaxFrameBoundMs)));
}

void DevToolsCore::AcknowledgeFrame(const DictionaryValue& message) {
  const DictionaryValue* params = message.GetDictionary("params");
  if (!params) return;  // nothing to acknowledge
  DictionaryValue ack;
  ack.SetInt("sessionId", params->GetInt("sessionId"));
  Send("Page.screencastFrameAck", ack, message.GetString("sessionId"));
}

void DevToolsCore::DecodeNewestFrame(const std::string& session) {
  // Paints are held to the frame rate here; frames that come meanwhile only
  // replace the one that waits.
  if (auto browser = BrowserForSession(session)) {
    const int rate = std::clamp(browser->Settings().windowlessFrameRate, 1, 60);
    const auto due = browser->lastFramePaint + std::chrono::microseconds(1'000'000 / rate);
    if (due > std::chrono::steady_clock::now() && !stopping_) std::this_thread::sleep_until(due);
    browser->lastFramePaint = std::chrono::steady_clock::now();
  }
  std::shared_ptr<DictionaryValue> frame;
  {
    std::lock_guard<std::mutex> lock(framesMutex_);
    auto found = newestFrames_.find(session);
    if (found == newestFrames_.end()) return;
    frame = std::move(found->second);
    newestFrames_.erase(found);
  }
  if (frame) HandleFrame(*frame);
}

void DevToolsCore::HandleFrame(const DictionaryValue& message) {
  const DictionaryValue* params = message.GetDictionary("params");
  if (!params) return;
  auto browser = BrowserForSession(message.GetString("sessionId"));
  if (!browser || browser->IsClosed() || stopping_) return;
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
      browser->FramePainted();
    });
  }
}

}  // namespace compat::browser
