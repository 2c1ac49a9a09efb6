// The bridge end to end in a real headless Chromium: the launcher's own page
// calls window functions and receives their replies, a queued call is
// answered from another thread, and a CPP_* callback reaches the page with
// hostile text intact.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "browser/BrowserHost.h"
#include "browser/BrowserTestSupport.h"
#include "browser/Json.h"
#include "games/TestFolder.h"
#include "games/testing/GameTestSupport.h"
#include "host/ClientCefProcessHandler.h"
#include "host/ClientHandler.h"

using compat::browser::EThreadId;
using compat::browser::ResourceBody;
using compat::browser::ResourceResponse;

namespace {

// The page talks back through a queued call whose first argument is the text.
constexpr char kPage[] = R"(<!doctype html><html><body><script>
function report(text) { ClientExtensionResendEmailVerification(null, text); }
window.CPP_GameStateChangeCallback = function (id, state) { report('state ' + typeof id + ' ' + id + ' ' + state); };
ClientExtensionGetGameState(function (code, key, state) {
  report('reply ' + code + ' [' + key + '] ' + state + ' ' + arguments.length);
}, '7');
ClientExtensionGetGameState(function (code) { report('bad ' + code + ' ' + arguments.length); }, 7);
ClientExtensionAuthorizeFromToken(function (code, key) { report('auth ' + code + ' ' + key); });
report('ready');
</script></body></html>)";

class PageBridgeTest : public ::testing::Test {
 protected:
  PageBridgeTest() : harness_(folder_.Path()) {}
  void SetUp() override {
    harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
    host_ = compat::browser::CreateDevToolsBrowserHost();
    ClientHandler::Settings settings;
    settings.host = host_.get();
    settings.services = &harness_.services;
    settings.games = &harness_.Manager();
    settings.queueRequest = [this](const ExtensionRequest& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (request.message->GetName() == "ClientExtensionResendEmailVerification") {
        const auto& arguments = request.message->Arguments();
        reports_.push_back(arguments.size() > 1 ? arguments[1].GetString() : "");
      } else {
        queued_.push_back(request);
      }
      changed_.notify_all();
    };
    settings.resources = [this](const compat::browser::ResourceRequest& request) {
      if (request.url == ClientCefProcessHandler::kPageUrl) {
        return ResourceResponse::Respond("text/html", ResourceBody::FromString(page_));
      }
      return ResourceResponse::Cancel();
    };
    ClientHandler::CreateInstance(settings);
    processHandler_ = std::make_shared<ClientCefProcessHandler>(*host_, true);
    compat::browser::HostSettings base;
    chmod(folder_.Path().c_str(), 0755);  // run as root, the browser's user must reach its profile in here
    base.tempRoot = folder_.Path();
    std::string error;
    ASSERT_TRUE(host_->Start(processHandler_->MakeHostSettings(base), processHandler_, &error)) << error;
  }
  void TearDown() override {
    if (host_ && host_->IsRunning()) {
      std::promise<void> released;
      if (host_->PostTask(EThreadId::UI, [&] {
            ClientHandler::ReleaseInstance();
            released.set_value();
          })) {
        released.get_future().wait();
      }
      host_->Stop();
    }
    ClientHandler::ReleaseInstance();
  }
  bool Reported(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(45),
                             [&] { return std::find(reports_.begin(), reports_.end(), text) != reports_.end(); });
  }
  std::string Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& r : reports_) all += "[" + r + "] ";
    return all;
  }

  std::string page_ = kPage;
  TestFolder folder_;
  GameHarness harness_;
  std::unique_ptr<compat::browser::BrowserHost> host_;
  std::shared_ptr<ClientCefProcessHandler> processHandler_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
  std::vector<ExtensionRequest> queued_;
};

TEST_F(PageBridgeTest, ThePageCallsAndIsCalledBack) {
  ASSERT_TRUE(Reported("ready")) << Reports();
  EXPECT_TRUE(Reported("reply 0 [] ready 3")) << Reports();
  EXPECT_TRUE(Reported("bad 1 2")) << "a number is not an identifier; " << Reports();

  // The queued call, answered from another thread.
  ExtensionRequest authorize;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(queued_.size(), 1u);
    authorize = queued_[0];
  }
  std::thread session([&] {
    authorize.message->WriteReply(Rovanel::EProductErrorCode_GenericFailure, "rvn.error.sessionExpired");
    ClientHandler::GetInstance()->SendExtensionReply(authorize.message);
  });
  session.join();
  EXPECT_TRUE(Reported("auth 19 error.sessionExpired")) << Reports();

  // A page callback: the text arrives as one value, exactly.
  const std::string hostile = "a\"b\\c\nd'</script><!--\u2028e";
  ClientHandler::GetInstance()->NotifyGameStateChange(7, hostile);
  EXPECT_TRUE(Reported("state number 7 " + hostile)) << Reports();
}

// A drag in the page as the view widget gives it (press, moves with the
// button held, release) through the launcher's handlers and the browser:
// dropped on a target that takes it, or let go beside the list, where the
// page's drag ends at the pointer (how a favourite is moved or removed).
constexpr char kDragPage[] = R"(<!doctype html><html><body style="margin:0"><script>
function report(text) { ClientExtensionResendEmailVerification(null, text); }
</script>
<div id="a" draggable="true" style="position:absolute;left:0;top:0;width:60px;height:60px;background:red">a</div>
<div id="t" style="position:absolute;left:0;top:100px;width:60px;height:60px;background:blue"></div>
<script>
a.addEventListener('dragstart', function (e) { e.dataTransfer.setData('text/plain', 'fav-a'); report('start'); });
t.addEventListener('dragover', function (e) { e.preventDefault(); });
t.addEventListener('drop', function (e) { e.preventDefault(); report('drop ' + e.dataTransfer.getData('text/plain')); });
a.addEventListener('dragend', function (e) {
  report('end ' + e.clientX + ',' + e.clientY + ' ' + e.dataTransfer.dropEffect);
});
report('ready');
</script></body></html>)";

class PageDragTest : public PageBridgeTest {
 protected:
  PageDragTest() { page_ = kDragPage; }
  // Press on the source, move until the page has started its drag, then on
  // to (x, y) and let go there.
  void DragTo(int x, int y) {
    ClientHandler& client = *ClientHandler::GetInstance();
    client.SendMouseClick(30, 30, true, false, false, 1, 0);
    for (int step = 1; step <= 8; ++step) client.SendMouseMove(30, 30 + step * 3, false, 0);
    ASSERT_TRUE(Reported("start")) << Reports();
    for (int step = 1; step <= 6; ++step) {
      client.SendMouseMove(30 + (x - 30) * step / 6, 54 + (y - 54) * step / 6, false, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    client.SendMouseClick(x, y, true, false, true, 0, 0);
  }
};

TEST_F(PageDragTest, TheViewsDragIsDroppedOrEndsWhereItIsLetGo) {
  ASSERT_TRUE(Reported("ready")) << Reports();
  DragTo(30, 130);
  EXPECT_TRUE(Reported("drop fav-a")) << Reports();
  EXPECT_TRUE(Reported("end 30,130 move")) << Reports();

  {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
  }
  DragTo(200, 40);
  EXPECT_TRUE(Reported("end 200,40 none")) << Reports();
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(std::count(reports_.begin(), reports_.end(), "drop fav-a"), 0) << "let go beside the target";
}

}  // namespace
