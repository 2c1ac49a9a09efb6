// The bridge end to end in a real headless Chromium: the launcher's own page
// calls window functions and receives their replies, a queued call is
// answered from another thread, and a CPP_* callback reaches the page with
// hostile text intact.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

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
    settings.resources = [](const compat::browser::ResourceRequest& request) {
      if (request.url == ClientCefProcessHandler::kPageUrl) {
        return ResourceResponse::Respond("text/html", ResourceBody::FromString(kPage));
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

}  // namespace
