// The bridge's browser side over the in-process browser host: calls answered
// at once and queued, replies that leave from the UI thread to the page that
// asked (and never to a later document), the page-callback scripts and their
// queue, and the daily-session rule.

#include <gtest/gtest.h>

#include <thread>

#include "browser/FakeBrowserHost.h"
#include "browser/Json.h"
#include "games/TestFolder.h"
#include "games/testing/GameTestSupport.h"
#include "host/ClientCefProcessHandler.h"
#include "host/ClientHandler.h"
#include "host/HostAccessors.h"

using compat::browser::EThreadId;
using compat::browser::FakeBrowser;
using compat::browser::FakeBrowserHost;
using compat::browser::ListValue;
using compat::browser::ResourceBody;
using compat::browser::ResourceResponse;
using compat::browser::Value;
using compat::browser::WriteJson;

namespace {

using Lines = std::vector<std::string>;

std::string Json(const ListValue& list) { return WriteJson(Value(list)); }

// What the page's callbacks received, as JSON lists.
class Callbacks {
 public:
  FakeBrowser::Callback Record() {
    return [this](const ListValue& arguments) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(Json(arguments));
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
  }
  Lines Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Lines received_;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : harness_(folder_.Path()) {
    harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
    ClientHandler::Settings settings;
    settings.host = &host_;
    settings.services = &harness_.services;
    settings.games = &harness_.Manager();
    settings.queueRequest = [this](const ExtensionRequest& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_.push_back(request);
    };
    settings.now = [this] { return now_.load(); };
    settings.resources = [](const compat::browser::ResourceRequest&) {
      return ResourceResponse::Respond("text/html", ResourceBody::FromString("<html></html>"));
    };
    harness_.services.telemetry.sendDailySessionEvent = [this] { sessionEvents_.fetch_add(1); };
    ClientHandler::CreateInstance(settings);
    client_ = ClientHandler::GetInstance();
  }
  ~BridgeTest() override {
    if (host_.IsRunning()) {
      host_.PostTask(EThreadId::UI, [] { ClientHandler::ReleaseInstance(); });
      host_.WaitIdle();
      host_.Stop();
    }
    ClientHandler::ReleaseInstance();
  }

  // Starts the host as the launcher does and waits for the page.
  std::shared_ptr<FakeBrowser> Open() {
    processHandler_ = std::make_shared<ClientCefProcessHandler>(host_, false);
    std::string error;
    EXPECT_TRUE(host_.Start(processHandler_->MakeHostSettings({}), processHandler_, &error)) << error;
    auto page = host_.WaitForBrowser(1);
    EXPECT_TRUE(page && host_.WaitIdle() && page->HasBridge());
    return page;
  }
  std::vector<ExtensionRequest> Queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
  }
  size_t Routes() {
    std::promise<size_t> count;
    host_.PostTask(EThreadId::UI, [&] { count.set_value(client_->ReplyRouteCount()); });
    return count.get_future().get();
  }

  TestFolder folder_;
  GameHarness harness_;
  FakeBrowserHost host_;
  std::shared_ptr<ClientCefProcessHandler> processHandler_;
  std::shared_ptr<ClientHandler> client_;
  std::mutex mutex_;
  std::vector<ExtensionRequest> queued_;
  std::atomic<int64_t> now_{1000};
  std::atomic<int> sessionEvents_{0};
  Callbacks callbacks_;
};

ListValue Args(std::initializer_list<Value> values) {
  ListValue list;
  for (const Value& value : values) list.Append(value);
  return list;
}

TEST_F(BridgeTest, ImmediateAndQueuedCallsReachTheirCallbacks) {
  auto page = Open();
  ASSERT_TRUE(page);
  page->PageCall("ClientExtensionGetGameState", Args({"7", "ignored"}), callbacks_.Record());
  page->PageCall("ClientExtensionAuthorizeUser", Args({"player", "secret"}), callbacks_.Record());
  page->PageCall("ClientExtensionGetGameState", Args({Value(7)}), callbacks_.Record());
  ASSERT_TRUE(callbacks_.WaitFor(2));
  EXPECT_EQ(callbacks_.Received(), (Lines{R"([0,"","ready"])", R"([1,""])"}));

  // The queued call is answered from the session thread; its reply still
  // leaves from the UI thread (the host refuses it from anywhere else).
  std::vector<ExtensionRequest> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].message->GetName(), "ClientExtensionAuthorizeUser");
  EXPECT_TRUE(queued[0].message->Arguments() == (std::vector<ExtensionValue>{Value(1), Value("player"), Value("secret")}));
  std::thread session([&] {
    queued[0].message->WriteReply(Rovanel::EProductErrorCode_GenericFailure, "rvn.error.launchConfig");
    client_->SendExtensionReply(queued[0].message);
  });
  session.join();
  ASSERT_TRUE(callbacks_.WaitFor(3));
  EXPECT_EQ(callbacks_.Received()[2], R"([19,"error.launchConfig"])");
  EXPECT_EQ(Routes(), 0u);
}

TEST_F(BridgeTest, AReplyForADocumentThatHasGoneIsDropped) {
  auto page = Open();
  ASSERT_TRUE(page);
  page->PageCall("ClientExtensionAuthorizeFromToken", {}, callbacks_.Record());
  ASSERT_TRUE(host_.WaitIdle());
  ASSERT_EQ(Routes(), 1u);
  page->Reload();
  ASSERT_TRUE(host_.WaitIdle());
  EXPECT_EQ(Routes(), 0u) << "the route went with its document";
  // The new document's own call gets its reply; the old one's reply goes nowhere.
  page->PageCall("ClientExtensionGetGameState", Args({"7"}), callbacks_.Record());
  auto old = Queued().at(0).message;
  old->WriteReply(Rovanel::EProductErrorCode_Success, "");
  client_->SendExtensionReply(old);
  ASSERT_TRUE(callbacks_.WaitFor(1));
  ASSERT_TRUE(host_.WaitIdle());
  EXPECT_EQ(callbacks_.Received(), Lines{R"([0,"","ready"])"});
}

TEST_F(BridgeTest, ScriptsWaitForTheBrowserAndRunInOrder) {
  client_->NotifyConnectionStateChange("offline");
  client_->NotifyGameStateChange(7, "downloading");
  EXPECT_EQ(client_->PendingScripts().size(), 2u);
  auto page = Open();
  ASSERT_TRUE(page);
  client_->FlushPendingJavaScript();
  client_->NotifyHardwareInfoUpdated(true);
  ASSERT_TRUE(host_.WaitIdle());
  EXPECT_EQ(page->ExecutedScripts(),
            (Lines{R"(CPP_ConnectionStateChangeCallback("offline");)",
                   R"(CPP_GameStateChangeCallback(7, "downloading");)", "CPP_HardwareInfoUpdatedCallback(1);"}));
  EXPECT_TRUE(client_->PendingScripts().empty());
}

TEST(PageCallbackScripts, TextOfEveryCallback) {
  ClientHandler client({});
  const std::string hostile = "a\"b\\c\nd\r'</script>\u2028e";
  client.NotifyGameStateChange(18446744073709551615u, "ready");
  client.NotifyConnectionStateChange("online");
  client.NotifyOptionalContentBranchStateChange(71, true);
  client.NotifyError(42, "rvn.error.gameUninstall", true, "", false);
  client.NotifyError(42, "error.x", false, "2.1.2.3", true);
  client.NotifyOperationFinished(7, "downloading", true, R"({"a":"it's"})");
  client.ConfirmLaunch(7);
  client.ConfirmUninstall(7, hostile, true, false);
  client.NotifyInstallRequest(7, "Seven");
  client.NotifyDependencyStart(7, 9, "Runtime", 1, 2);
  client.NotifyDependencyEnd(7, 9);
  client.NotifyHardwareInfoUpdated(false);
  client.NotifyDiagnosticTestProgress(3, 10);
  client.NotifyDiagnosticTestComplete(true);
  client.NotifyClientVisibility("background");
  client.NotifyClientWindowState("maximized");
  EXPECT_EQ(client.PendingScripts(),
            (Lines{
                R"(CPP_GameStateChangeCallback(18446744073709551615, "ready");)",
                R"(CPP_ConnectionStateChangeCallback("online");)",
                R"(CPP_OptionalContentBranchStateChangeCallback(71, true);)",
                R"(CPP_NotifyErrorCallback(42, "error.gameUninstall", 1, "",0);)",
                R"(CPP_NotifyErrorCallback(42, "error.x", 0, "2.1.2.3",1);)",
                R"(CPP_OperationFinishedCallback(7, "downloading", 1, '{"a":"it\'s"}');)",
                R"(CPP_ConfirmLaunch(7);)",
                R"(CPP_ConfirmUninstallCallback(7, "a\"b\\c\nd\r'\u003c/script>\u2028e", 1, 0);)",
                R"(CPP_InstallRequestCallback(7, "Seven");)",
                R"(CPP_DependencyStartCallback(7, 9, "Runtime", 1, 2);)",
                R"(CPP_DependencyEndCallback(7, 9);)",
                R"(CPP_HardwareInfoUpdatedCallback(0);)",
                R"(CPP_DiagnosticTestProgress(3,10);)",
                R"(CPP_DiagnosticTestComplete(1);)",
                R"(CPP_ClientVisibilityCallback("background");)",
                R"(CPP_ClientWindowStateCallback("maximized");)",
            }));
}

TEST_F(BridgeTest, TheDailySessionEventFollowsPageActivityAfterTheReadyPage) {
  auto call = [&](const char* name) {
    ExtensionRequest request;
    request.message = std::make_shared<ExtensionMessage>(name, std::vector<ExtensionValue>{Value(1), Value("7")});
    client_->HandleExtensionRequest(request, true);
  };
  call("ClientExtensionUIReady");  // T
  now_ += 5;
  call("ClientExtensionGetGameState");
  EXPECT_EQ(sessionEvents_.load(), 0);
  now_ += 4;
  call("ClientExtensionUIReady");  // a second ready page restarts the wait
  now_ += 10;
  call("ClientExtensionGetGameState");
  EXPECT_EQ(sessionEvents_.load(), 0) << "ten seconds are not enough";
  now_ += 10;
  call("ClientExtensionAddCachedImages");
  EXPECT_EQ(sessionEvents_.load(), 0) << "the flag is set, but this call does not count";
  now_ += 1;
  call("ClientExtensionGetGameState");
  call("ClientExtensionGetGameState");
  EXPECT_EQ(sessionEvents_.load(), 2);
  // Requests the launcher builds itself never count.
  ExtensionRequest native;
  native.message = std::make_shared<ExtensionMessage>("ClientExtensionConfirmLaunch",
                                                      std::vector<ExtensionValue>{Value(), Value("7")});
  client_->HandleExtensionRequest(native, false);
  EXPECT_EQ(sessionEvents_.load(), 2);
  EXPECT_EQ(client_->PendingScripts(), Lines{"CPP_ConfirmLaunch(7);"}) << "but they run";
}

TEST_F(BridgeTest, UnknownNamesRunNothing) {
  ExtensionRequest request;
  request.message = std::make_shared<ExtensionMessage>("ClientExtensionGetGamesInfo", std::vector<ExtensionValue>{Value(1)});
  client_->HandleExtensionRequest(request, true);
  request.message = std::make_shared<ExtensionMessage>("clientextensionlogout", std::vector<ExtensionValue>{Value(1)});
  client_->HandleExtensionRequest(request, true);
  EXPECT_TRUE(Queued().empty());
}

TEST(BrowserProcess, SwitchesAndSettings) {
  using Switches = std::vector<std::string>;
  EXPECT_EQ(ClientCefProcessHandler::CommandLineSwitches("", false),
            (Switches{"disable-extensions", "enable-begin-frame-scheduling"}));
  EXPECT_EQ(ClientCefProcessHandler::CommandLineSwitches("", true),
            (Switches{"disable-extensions", "disable-gpu", "disable-gpu-compositing", "enable-begin-frame-scheduling"}));
  EXPECT_TRUE(ClientCefProcessHandler::CommandLineSwitches("renderer", true).empty());
  FakeBrowserHost host;
  ClientCefProcessHandler handler(host, true);
  compat::browser::HostSettings settings = handler.MakeHostSettings({});
  EXPECT_EQ(settings.bridgeFunctions, ClientExtensionNameList());
  EXPECT_EQ(settings.pageOrigin, "file://");
  EXPECT_TRUE(settings.universalAccessFromFileUrls);
  EXPECT_TRUE(settings.disableWebGL);
  EXPECT_TRUE(settings.softwareRendering);
  compat::browser::BrowserSettings browser = ClientCefProcessHandler::MakeBrowserSettings();
  EXPECT_EQ(browser.windowlessFrameRate, 60);
  EXPECT_EQ(browser.defaultEncoding, "utf-8");
  // No client instance: no browser.
  handler.OnContextInitialized();
  EXPECT_FALSE(handler.BrowserRequested());
}

}  // namespace

namespace {

TEST(HostAccessors, TitleAndDefaultFolder) {
  EXPECT_EQ(GetWindowTitle(""), "Quorin Launcher - Beta Version");
  EXPECT_EQ(GetWindowTitle("QA"), "Quorin Launcher - Beta Version - QA Environment");
  std::string folder = GetDefaultInstallFolder();
  ASSERT_GT(folder.size(), 6u);
  EXPECT_EQ(folder.substr(folder.size() - 6), "/games");
}

}  // namespace
