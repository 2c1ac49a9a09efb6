// The view widgets' way to the client handler: frames reach the registered
// record only, a cleared record is never touched again (also while the
// browser's thread is painting), and nothing is forwarded without a handler.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/LauncherPageHost.h"
#include "host/ClientHandler.h"
#include "host/views/ViewBuffer.h"
#include "host/views/ViewInput.h"

using compat::browser::EPaintElement;
using compat::browser::Rect;

namespace {

class LauncherViewInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientHandler::CreateInstance(ClientHandler::Settings{});
    handler_ = ClientHandler::GetInstance();
    ASSERT_NE(handler_, nullptr);
  }
  void TearDown() override {
    LauncherViewInput()->SetRenderTarget(nullptr);
    handler_.reset();
    ClientHandler::ReleaseInstance();
  }
  void Paint(int side) {
    std::vector<uint8_t> frame(static_cast<size_t>(side) * side * 4, 0x5a);
    handler_->OnPaint(nullptr, EPaintElement::View, {Rect{0, 0, side, side}}, frame.data(), side, side);
  }
  static int Width(const ViewBuffer& buffer) {
    std::lock_guard<std::mutex> lock(buffer.Mutex());
    return buffer.ViewWidth();
  }

  std::shared_ptr<ClientHandler> handler_;
};

TEST_F(LauncherViewInputTest, FramesGoToTheRegisteredRecordOnly) {
  std::shared_ptr<ViewInput> input = LauncherViewInput();
  ViewBuffer first, second;
  first.SetWidgetSize(40, 30);
  input->SetRenderTarget(&first);
  Rect rect;
  ASSERT_TRUE(handler_->GetViewRect(nullptr, rect));
  EXPECT_EQ(rect, (Rect{0, 0, 40, 30}));
  Paint(2);
  EXPECT_EQ(Width(first), 2);

  // Clearing a record that is not registered changes nothing.
  input->ClearRenderTarget(&second);
  Paint(3);
  EXPECT_EQ(Width(first), 3);

  // A new registration replaces the old one, which hears nothing more.
  input->SetRenderTarget(&second);
  Paint(4);
  EXPECT_EQ(Width(second), 4);
  EXPECT_EQ(Width(first), 3);

  input->ClearRenderTarget(&second);
  EXPECT_FALSE(handler_->GetViewRect(nullptr, rect));
  Paint(5);
  EXPECT_EQ(Width(second), 4);
}

TEST_F(LauncherViewInputTest, AClearedRecordMayGoWhileTheBrowserPaints) {
  std::shared_ptr<ViewInput> input = LauncherViewInput();
  auto buffer = std::make_unique<ViewBuffer>();
  input->SetRenderTarget(buffer.get());
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::thread browser([&] {
    while (!stop.load()) {
      Paint(8);
      frames.fetch_add(1);
    }
  });
  while (frames.load() < 20) std::this_thread::yield();
  // The widget's destructor: clear, then the record goes at once.
  input->ClearRenderTarget(buffer.get());
  buffer.reset();
  const int after = frames.load();
  while (frames.load() < after + 20) std::this_thread::yield();
  stop = true;
  browser.join();
}

TEST(LauncherViewInputWithoutHandlerTest, ForwardsNothing) {
  ClientHandler::ReleaseInstance();
  std::shared_ptr<ViewInput> input = LauncherViewInput();
  ViewBuffer buffer;
  input->SetRenderTarget(&buffer);
  input->SendMouseClick(1, 2, true, false, false, 1, 0);
  input->SendMouseMove(1, 2, false, 0);
  input->SendKeyDown(65, 0);
  input->SendFocus(true);
  EXPECT_EQ(input->GetMainBrowser(), nullptr);
  input->ClearRenderTarget(&buffer);

  // A handler made later does not reach the cleared record.
  ClientHandler::CreateInstance(ClientHandler::Settings{});
  Rect rect;
  EXPECT_FALSE(ClientHandler::GetInstance()->GetViewRect(nullptr, rect));
  ClientHandler::ReleaseInstance();
}

}  // namespace
