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

}  // namespace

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

}  // namespace compat::browser
