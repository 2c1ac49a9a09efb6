// The browser's own frames, from the screencast of the real browser, drawn
// by the view widget at the size the widget gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <filesystem>

#include "browser/BrowserTestSupport.h"
#include "host/views/QtCefSoftwareWidget.h"

namespace {

using namespace compat::browser;
namespace support = compat::browser::testing;

// Joins the browser to the widget's record the way a client handler would: the view rectangle
// comes from the record and each frame goes into it, then on to the recording base class.
class ViewClient : public support::RecordingClient {
 public:
  ViewClient(BrowserHost& host, ViewBuffer& view) : RecordingClient(host), view_(view) {}
  bool GetViewRect(const BrowserPtr&, Rect& rect) override {
    rect = view_.GetViewRect();
    return true;
  }
  void OnPaint(const BrowserPtr& browser, EPaintElement element, const std::vector<Rect>& dirty, const uint8_t* bgra,
               int width, int height) override {
    view_.Paint(element, dirty, bgra, width, height);
    RecordingClient::OnPaint(browser, element, dirty, bgra, width, height);
  }

 private:
  ViewBuffer& view_;
};

// Serves a page of one flat colour, lets the real browser render it, and waits until the middle
// pixel of the widget has that colour.
TEST(ViewFramesTest, TheBrowsersFramesAreDrawnAtTheWidgetsSize) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char pattern[] = "/tmp/view-frames-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  chmod(pattern, 0755);  // run as root, the browser's user must reach its profile in here
  // Declared before the host and the client, so it is destroyed after them; the client holds a
  // reference to its buffer.
  QtCefSoftwareWidget widget;
  widget.resize(240, 160);
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));

  auto host = CreateDevToolsBrowserHost();
  auto client = std::make_shared<ViewClient>(*host, widget.Buffer());
  client->Serve("file:///index.html", "text/html",
                "<!doctype html><html><body style='margin:0;background:#2060a0'></body></html>");
  auto handler = std::make_shared<support::RecordingHandler>(*host);
  HostSettings settings;
  settings.tempRoot = pattern;
  settings.log = support::TestLog();
  std::string error;
  ASSERT_TRUE(host->Start(settings, handler, &error)) << error;
  ASSERT_TRUE(handler->WaitInitialized());
  ASSERT_TRUE(host->CreateBrowser("file:///index.html", BrowserSettings{}, client));

  // The frames come on the browser's thread; the widget repaints on this one.
  const auto deadline = std::chrono::steady_clock::now() + support::kWait;
  // Starts as an invalid colour, which equals no real one, so the loop cannot end before a frame
  // is drawn.
  QColor centre;
  while (std::chrono::steady_clock::now() < deadline) {
    QApplication::processEvents();
    // grab() runs the widget's painting itself, so each turn sees the record's newest pixels.
    // (120, 80) is the middle of 240x160.
    centre = widget.grab().toImage().pixelColor(120, 80);
    // The page's #2060a0. Red and blue differ, so swapped channels would not pass.
    if (centre == QColor(0x20, 0x60, 0xa0)) break;
    QTest::qWait(20);
  }
  // EXPECT rather than ASSERT, so that the host is still stopped after a failure.
  EXPECT_EQ(centre, QColor(0x20, 0x60, 0xa0));
  {
    std::lock_guard<std::mutex> lock(widget.Buffer().Mutex());
    EXPECT_EQ(widget.Buffer().ViewWidth(), 240);
    EXPECT_EQ(widget.Buffer().ViewHeight(), 160);
  }
  host->Stop();
  {
    std::lock_guard<std::mutex> lock(client->Mutex());
    client->created.clear();
  }
  // Only after Stop, as the running browser was given this directory as its temp root.
  std::filesystem::remove_all(pattern);
}

}  // namespace
