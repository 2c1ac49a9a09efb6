// The fake's own controls, which tests of the page host and of game
// management lean on: loads through the client, input records, rendering
// notifications.

#include "browser/FakeBrowserHost.h"

#include "browser/BrowserTestSupport.h"

namespace compat::browser {
namespace {

using namespace testing;

// Each test gets a host that has not started yet, so it can fill settings_, the client's hooks and
// the fake network before a host thread runs. After that, anything shared with the client is
// touched under client_->Mutex().
class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<RecordingClient>(host_);
    settings_.bridgeFunctions = kFunctions;
  }
  // The host stops before the lock is taken, because a client callback still running on a host
  // thread may need the same mutex. A FakeBrowser holds a shared_ptr to its client, so emptying
  // the client's lists of browsers keeps the two from owning each other.
  void TearDown() override {
    host_.Stop();
    std::lock_guard<std::mutex> lock(client_->Mutex());
    client_->created.clear();
    client_->closed.clear();
  }
  // Works only for the first browser of a host, since it waits for identifier 1. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value; callers therefore
  // test the returned page themselves.
  std::shared_ptr<FakeBrowser> Open(const std::string& url) {
    std::string error;
    EXPECT_TRUE(host_.Start(settings_, nullptr, &error)) << error;
    EXPECT_TRUE(host_.CreateBrowser(url, {}, client_));
    auto page = host_.WaitForBrowser(1);
    EXPECT_TRUE(page && host_.WaitIdle());
    return page;
  }

  FakeBrowserHost host_;
  std::shared_ptr<RecordingClient> client_;
  HostSettings settings_;
};

TEST_F(FakeHostTest, LoadsGoThroughTheClientAndTheFakeNetwork) {
  host_.SetNetworkResource("https://cdn.test/a.png", "image/png", "PNG");
  client_->errorPage = [](int code, const std::string& url) -> std::optional<std::string> {
    return "error " + std::to_string(code) + " " + url;
  };
  client_->cancelPrefixes = {"https://blocked.test/"};
  auto page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->HasBridge());
  EXPECT_EQ(page->DocumentBody(), kIndexHtml);

  // get() blocks until the request is answered, so no WaitIdle is needed before looking at the
  // result.
  FakeLoadResult fromNetwork = page->RequestResource("https://cdn.test/a.png", "Image").get();
  EXPECT_TRUE(fromNetwork.served);
  EXPECT_EQ(fromNetwork.body, "PNG");

  std::vector<FetchedResource> fetched;
  {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    client_->answers["https://cdn.test/a.png"] = [&](const ResourceRequest&) {
      return ResourceResponse::Fetch([&](const FetchedResource& r) { fetched.push_back(r); });
    };
    // Both addresses get the same Fetch answer; they differ only in that the fake network has an
    // entry for a.png and none for gone.png. The failed fetch still runs the callback, with ok
    // false, and the page sees a cancelled request.
    client_->answers["https://cdn.test/gone.png"] = client_->answers["https://cdn.test/a.png"];
  }
  EXPECT_TRUE(page->RequestResource("https://cdn.test/a.png", "Image").get().served);
  EXPECT_TRUE(page->RequestResource("https://cdn.test/gone.png", "Image").get().cancelled);
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_TRUE(fetched[0].ok);
  EXPECT_EQ(fetched[0].body, "PNG");
  EXPECT_FALSE(fetched[1].ok);

  // Both navigations only queue work. The cancelled one leaves the current document alone, and the
  // second finds no network entry, so the client's errorPage supplies the body.
  page->Navigate("https://blocked.test/x");
  page->Navigate("https://missing.test/");
  ASSERT_TRUE(host_.WaitIdle());
  EXPECT_EQ(page->CancelledNavigations(), std::vector<std::string>{"https://blocked.test/x"});
  EXPECT_EQ(page->DocumentBody(), "error -105 https://missing.test/") << "the error page is the document";
  EXPECT_EQ(page->GetMainFrameUrl(), "https://missing.test/");
  EXPECT_FALSE(page->HasBridge()) << "a document of another origin has no bridge";
  page->ExecuteJavaScript("dropped");
  // Without this wait the next check could pass merely because the script had not run yet.
  ASSERT_TRUE(host_.WaitIdle());
  EXPECT_TRUE(page->ExecutedScripts().empty());
}

TEST_F(FakeHostTest, PopupsAndSubframesNeverGetTheBridge) {
  auto page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  // The pop-up loads the same address as the main page, so its missing bridge comes from being a
  // pop-up and not from its origin.
  page->OpenPopup(kIndexUrl);
  page->LoadSubframe("file:///sub.html");
  auto popup = host_.WaitForBrowser(2);
  ASSERT_TRUE(popup && host_.WaitIdle());
  EXPECT_TRUE(popup->IsPopup());
  EXPECT_FALSE(popup->HasBridge());
  EXPECT_TRUE(page->HasBridge()) << "a sub-frame's load does not replace the main document";
  popup->PageCall("Echo", {}, [](const ListValue&) { ADD_FAILURE() << "a pop-up reached the bridge"; });
  popup->CloseBrowser(true);
  ASSERT_TRUE(host_.WaitIdle());
  std::lock_guard<std::mutex> lock(client_->Mutex());
  EXPECT_TRUE(client_->messages.empty());
  // The main page is still open here; it goes away only when TearDown stops the host.
  ASSERT_EQ(client_->closed.size(), 1u);
  EXPECT_TRUE(client_->closed[0]->IsPopup());
}

TEST_F(FakeHostTest, RecordsInputAndReportsRendering) {
  auto page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  page->SendMouseClickEvent(MouseEvent{5, 6, kEventFlagLeftMouseButton}, EMouseButton::Left, true, 0);
  KeyEvent key;
  key.type = EKeyEventType::Char;
  key.windowsKeyCode = 'a';
  page->SendKeyEvent(key);
  page->SendMouseWheelEvent(MouseEvent{1, 2, 0}, 0, 120);
  page->SendFocusEvent(false);
  // There is no WaitIdle before this read: the test expects each record to be in place, in call
  // order, when its Send call returns.
  auto input = page->InputEvents();
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[0].kind, FakeInputEvent::EKind::MouseClick);
  EXPECT_TRUE(input[0].mouseUp);
  EXPECT_EQ(input[0].mouse.modifiers, kEventFlagLeftMouseButton);
  EXPECT_EQ(input[1].key.windowsKeyCode, 'a');
  EXPECT_EQ(input[2].deltaY, 120);
  EXPECT_FALSE(input[3].focus);

  page->ChangeCursor(ECursorType::Hand);
  page->Paint(EPaintElement::Popup, 10, 10, 0xFF00FF00u);  // the view's frames only are recorded
  EXPECT_FALSE(page->BeginDrag(DragData{}, kDragOperationMove, 1, 1).get()) << "the client refuses drags";
  ASSERT_TRUE(host_.WaitIdle());
  std::lock_guard<std::mutex> lock(client_->Mutex());
  EXPECT_EQ(client_->cursors, std::vector<ECursorType>{ECursorType::Hand});
  EXPECT_TRUE(client_->frames.empty());
}

TEST_F(FakeHostTest, StartCanBeMadeToFail) {
  host_.FailNextStart("no browser here");
  std::string error;
  EXPECT_FALSE(host_.Start(settings_, nullptr, &error));
  EXPECT_EQ(error, "no browser here");
  EXPECT_FALSE(host_.IsRunning());
  // The prepared failure is used up by one Start, and the same host can start afterwards.
  EXPECT_TRUE(host_.Start(settings_, nullptr, &error));
}

}  // namespace
}  // namespace compat::browser
