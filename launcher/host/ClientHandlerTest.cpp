// The bridge's browser side over the in-process browser host: calls answered
// at once and queued, replies that leave from the UI thread to the page that
// asked (and never to a later document), the page-callback scripts and their
// queue, and the daily-session rule.

#include <gtest/gtest.h>

#include <future>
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

// Turns a list into text, so a failed comparison prints readable JSON.
std::string Json(const ListValue& list) { return WriteJson(Value(list)); }

// What the page's callbacks received, as JSON lists.
class Callbacks {
 public:
  // The returned callback holds a pointer to this object, which must outlive the page that calls
  // it. It takes the lock because it can run on another thread than the one that reads the
  // results.
  FakeBrowser::Callback Record() {
    return [this](const ListValue& arguments) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(Json(arguments));
      changed_.notify_all();
    };
  }
  // True once at least count callbacks have come, false after ten seconds. The condition is tested
  // before waiting, so callbacks that came earlier are not missed.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  Lines Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Lines received_;
};

// Wires a client to a fake host, a game harness and recorders in place of the launcher's own
// services. The client exists from the constructor on, but the host runs only after Open, so a
// test can also use the client without a browser.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : harness_(folder_.Path()) {
    // The one installed game. Its id is why the tests ask for "7" and expect "ready".
    harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
    ClientHandler::Settings settings;
    settings.host = &host_;
    settings.services = &harness_.services;
    settings.games = &harness_.Manager();
    // Calls the client cannot answer itself end here. The tests play the session thread by taking
    // them out through Queued and replying later.
    settings.queueRequest = [this](const ExtensionRequest& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_.push_back(request);
    };
    // Time moves only when a test changes now_, so waits are exact and take no real time.
    settings.now = [this] { return now_.load(); };
    settings.openExternal = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_.push_back(url);
    };
    // Every request gets the same small document, so no test depends on files of the page.
    settings.resources = [](const compat::browser::ResourceRequest&) {
      return ResourceResponse::Respond("text/html", ResourceBody::FromString("<html></html>"));
    };
    harness_.services.telemetry.sendDailySessionEvent = [this] { sessionEvents_.fetch_add(1); };
    // The settings hold pointers into this fixture and lambdas that capture it, so the instance
    // must be released before the fixture goes.
    ClientHandler::CreateInstance(settings);
    client_ = ClientHandler::GetInstance();
  }
  ~BridgeTest() override {
    if (host_.IsRunning()) {
      // While the host runs, the instance is released on the UI thread. WaitIdle lets that task
      // finish before Stop.
      host_.PostTask(EThreadId::UI, [] { ClientHandler::ReleaseInstance(); });
      host_.WaitIdle();
      host_.Stop();
    }
    // Covers the tests that never called Open. After the branch above it is a second call, which
    // ReleaseInstance has to accept.
    ClientHandler::ReleaseInstance();
  }

  // Starts the host as the launcher does and waits for the page.
  std::shared_ptr<FakeBrowser> Open() {
    processHandler_ = std::make_shared<ClientCefProcessHandler>(host_, false);
    std::string error;
    // Only an expectation, so Open still returns when the start fails. That is why each caller
    // checks the page before using it.
    EXPECT_TRUE(host_.Start(processHandler_->MakeHostSettings({}), processHandler_, &error)) << error;
    // Browser 1 is the page; pop-ups get the numbers after it.
    auto page = host_.WaitForBrowser(1);
    EXPECT_TRUE(page && host_.WaitIdle() && page->HasBridge());
    return page;
  }
  std::vector<ExtensionRequest> Queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
  }
  // Reads the count on the UI thread, behind the tasks already posted there, and blocks until it
  // is known. It needs a running host whose UI thread is free.
  size_t Routes() {
    std::promise<size_t> count;
    host_.PostTask(EThreadId::UI, [&] { count.set_value(client_->ReplyRouteCount()); });
    return count.get_future().get();
  }

  // Members are built in this order: the harness needs the folder's path, and the client is
  // destroyed before the host and the harness it points to.
  TestFolder folder_;
  GameHarness harness_;
  FakeBrowserHost host_;
  std::shared_ptr<ClientCefProcessHandler> processHandler_;
  std::shared_ptr<ClientHandler> client_;
  std::mutex mutex_;
  std::vector<ExtensionRequest> queued_;
  std::vector<std::string> opened_;
  // Starts at 1000, not 0. The tests add to it, so a wait is the difference of two values.
  std::atomic<int64_t> now_{1000};
  std::atomic<int> sessionEvents_{0};
  Callbacks callbacks_;
};

// Lets a test write a call's arguments as a braced list that may mix text and numbers.
ListValue Args(std::initializer_list<Value> values) {
  ListValue list;
  for (const Value& value : values) list.Append(value);
  return list;
}

TEST_F(BridgeTest, ImmediateAndQueuedCallsReachTheirCallbacks) {
  auto page = Open();
  ASSERT_TRUE(page);
  // The surplus second argument does not prevent the normal answer.
  page->PageCall("ClientExtensionGetGameState", Args({"7", "ignored"}), callbacks_.Record());
  page->PageCall("ClientExtensionAuthorizeUser", Args({"player", "secret"}), callbacks_.Record());
  // The id is a number here instead of text, and the call is answered with [1,""]. It is second in
  // the received list because the authorize call before it is still queued.
  page->PageCall("ClientExtensionGetGameState", Args({Value(7)}), callbacks_.Record());
  ASSERT_TRUE(callbacks_.WaitFor(2));
  EXPECT_EQ(callbacks_.Received(), (Lines{R"([0,"","ready"])", R"([1,""])"}));

  // The queued call is answered from the session thread; its reply still
  // leaves from the UI thread (the host refuses it from anywhere else).
  std::vector<ExtensionRequest> queued = Queued();
  // Only the authorize call was queued; both state calls were answered directly.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].message->GetName(), "ClientExtensionAuthorizeUser");
  // The message holds one value ahead of the page's two arguments. The handlers depend on this
  // shift: the page's first argument is at index 1.
  EXPECT_TRUE(queued[0].message->Arguments() == (std::vector<ExtensionValue>{Value(1), Value("player"), Value("secret")}));
  // Capturing by reference works because the thread is joined before anything it uses goes out of
  // scope.
  std::thread session([&] {
    // The reply is written into the message first and sent after. The page gets the error without
    // its "rvn." prefix, as the check below shows.
    queued[0].message->WriteReply(Rovanel::EProductErrorCode_GenericFailure, "rvn.error.launchConfig");
    client_->SendExtensionReply(queued[0].message);
  });
  session.join();
  ASSERT_TRUE(callbacks_.WaitFor(3));
  EXPECT_EQ(callbacks_.Received()[2], R"([19,"error.launchConfig"])");
  // No route stays behind once each call has been answered.
  EXPECT_EQ(Routes(), 0u);
}

TEST_F(BridgeTest, AReplyForADocumentThatHasGoneIsDropped) {
  auto page = Open();
  ASSERT_TRUE(page);
  // Nothing replies to this call yet, so its route stays open across the reload.
  page->PageCall("ClientExtensionAuthorizeFromToken", {}, callbacks_.Record());
  ASSERT_TRUE(host_.WaitIdle());
  ASSERT_EQ(Routes(), 1u);
  // A reload replaces the document, and the routes that belong to the old one are removed.
  page->Reload();
  ASSERT_TRUE(host_.WaitIdle());
  EXPECT_EQ(Routes(), 0u) << "the route went with its document";
  // The new document's own call gets its reply; the old one's reply goes nowhere.
  page->PageCall("ClientExtensionGetGameState", Args({"7"}), callbacks_.Record());
  // Taken from the queue, which still holds the request although its route is gone.
  auto old = Queued().at(0).message;
  old->WriteReply(Rovanel::EProductErrorCode_Success, "");
  client_->SendExtensionReply(old);
  ASSERT_TRUE(callbacks_.WaitFor(1));
  // Waiting for one callback is not enough: a late second one could still be on its way. The host
  // is idle before the exact list is compared.
  ASSERT_TRUE(host_.WaitIdle());
  EXPECT_EQ(callbacks_.Received(), Lines{R"([0,"","ready"])"});
}

TEST_F(BridgeTest, ScriptsWaitForTheBrowserAndRunInOrder) {
  // No browser exists yet, so both scripts are kept in the order they were made.
  client_->NotifyConnectionStateChange("offline");
  client_->NotifyGameStateChange(7, "downloading");
  EXPECT_EQ(client_->PendingScripts().size(), 2u);
  auto page = Open();
  ASSERT_TRUE(page);
  // Sends what has been kept. The next notification finds the browser there and is run after these
  // two.
  client_->FlushPendingJavaScript();
  client_->NotifyHardwareInfoUpdated(true);
  ASSERT_TRUE(host_.WaitIdle());
  // The order matters to the page: an older state that ran last would replace a newer one.
  EXPECT_EQ(page->ExecutedScripts(),
            (Lines{R"(CPP_ConnectionStateChangeCallback("offline");)",
                   R"(CPP_GameStateChangeCallback(7, "downloading");)", "CPP_HardwareInfoUpdatedCallback(1);"}));
  EXPECT_TRUE(client_->PendingScripts().empty());
}

TEST(PageCallbackScripts, TextOfEveryCallback) {
  // With no browser the scripts are never run, so PendingScripts gives the exact text of each one.
  ClientHandler client({});
  // Holds what could end a string literal or a script block early: a double quote, a backslash,
  // line breaks, an apostrophe, a closing script tag and the line separator U+2028.
  const std::string hostile = "a\"b\\c\nd\r'</script>\u2028e";
  // The largest unsigned 64-bit id. Printed as a signed number it would come out as -1.
  client.NotifyGameStateChange(18446744073709551615u, "ready");
  client.NotifyConnectionStateChange("online");
  client.NotifyOptionalContentBranchStateChange(71, true);
  // The "rvn." prefix is cut from the error name. The next call has no prefix and its name stays
  // whole.
  client.NotifyError(42, "rvn.error.gameUninstall", true, "", false);
  client.NotifyError(42, "error.x", false, "2.1.2.3", true);
  // This JSON goes into a literal with single quotes, so its apostrophe gets a backslash while its
  // double quotes stay as they are.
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
  // Compared character by character, including the missing spaces before some arguments. Flags are
  // written as 1 or 0, except in the branch callback, which writes true.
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
  // Hands a page request to the client directly, on the test's own thread and with no host
  // running. The second argument, true, marks it as coming from the page.
  auto call = [&](const char* name) {
    ExtensionRequest request;
    request.message = std::make_shared<ExtensionMessage>(name, std::vector<ExtensionValue>{Value(1), Value("7")});
    client_->HandleExtensionRequest(request, true);
  };
  call("ClientExtensionUIReady");  // T
  // Time is 1005, five after the ready page: too early to count.
  now_ += 5;
  call("ClientExtensionGetGameState");
  EXPECT_EQ(sessionEvents_.load(), 0);
  // Time is 1009, which becomes the new start of the wait.
  now_ += 4;
  call("ClientExtensionUIReady");  // a second ready page restarts the wait
  // Time is 1019: 19 after the first ready page but only 10 after the second. Without the restart
  // this call would already lead to an event.
  now_ += 10;
  call("ClientExtensionGetGameState");
  EXPECT_EQ(sessionEvents_.load(), 0) << "ten seconds are not enough";
  // Time is 1029, 20 after the second ready page, so the wait is over.
  now_ += 10;
  call("ClientExtensionAddCachedImages");
  EXPECT_EQ(sessionEvents_.load(), 0) << "the flag is set, but this call does not count";
  now_ += 1;
  // Once the wait is over each counting call sends an event, even two at the same time, so the
  // total is 2.
  call("ClientExtensionGetGameState");
  call("ClientExtensionGetGameState");
  EXPECT_EQ(sessionEvents_.load(), 2);
  // Requests the launcher builds itself never count.
  ExtensionRequest native;
  // Built like a page call, but with a null first value and handed over with false.
  native.message = std::make_shared<ExtensionMessage>("ClientExtensionConfirmLaunch",
                                                      std::vector<ExtensionValue>{Value(), Value("7")});
  client_->HandleExtensionRequest(native, false);
  EXPECT_EQ(sessionEvents_.load(), 2);
  // No browser is running, so the script of the confirmed launch is found among the pending ones.
  EXPECT_EQ(client_->PendingScripts(), Lines{"CPP_ConfirmLaunch(7);"}) << "but they run";
}

// Reads of the games are answered on the thread the call arrives on, with no
// turn on the UI thread, and still count as page activity; writes, and reads
// while a writer holds the games, go through the UI thread.
TEST_F(BridgeTest, ReadsOfTheGamesAreAnsweredWhereTheyArrive) {
  auto page = Open();
  ASSERT_TRUE(page);
  // Starts the session wait at 1000. The answer is awaited first, so that the clock is not moved
  // before the call was handled.
  page->PageCall("ClientExtensionUIReady", {}, callbacks_.Record());
  ASSERT_TRUE(callbacks_.WaitFor(1));
  // Time is 1011, one past the ten that are not yet enough, so the next read must count.
  now_ += 11;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the UI thread until release is set. The future is shared because the posted task must be
  // copyable, which a plain std::future is not.
  ASSERT_TRUE(host_.PostTask(EThreadId::UI, [released] { released.wait(); }));
  page->PageCall("ClientExtensionGetGameState", Args({"7"}), callbacks_.Record());
  // The result is kept and the UI thread let go before the assertion, because the fixture's
  // teardown needs that thread as well.
  const bool answered = callbacks_.WaitFor(2);
  release.set_value();
  ASSERT_TRUE(answered) << "the read waited for the UI thread";
  EXPECT_EQ(callbacks_.Received()[1], R"([0,"","ready"])");
  EXPECT_EQ(sessionEvents_.load(), 1);

  // Builds a message the way it reaches the client: index 0 holds a number of the bridge, here 99,
  // and the page's arguments follow.
  auto call = [&](const char* name, ListValue arguments) {
    auto message = compat::browser::ProcessMessage::Create(name);
    message->arguments.SetInt(0, 99);
    for (const Value& argument : arguments) message->arguments.Append(argument);
    return message;
  };
  auto write = call("ClientExtensionCacheUserString", Args({"k", "v"}));
  // False means that the call was left for the UI thread. The empty string on the next line shows
  // that nothing was stored on the way.
  EXPECT_FALSE(client_->AnswerProcessMessageAtOnce(page, *write));
  EXPECT_EQ(harness_.Manager().GetCachedUserString("k"), "") << "a write ran off the UI thread";

  // A writer holds the games: the read is not answered here, nor does it wait.
  std::promise<void> writerHolds, writerDone;
  std::thread writer([&] {
    WriteLock lock(harness_.Manager().Lock());
    // Signalled only after the lock is taken, so the read below is sure to meet a held lock.
    writerHolds.set_value();
    writerDone.get_future().wait();
  });
  writerHolds.get_future().wait();
  auto read = call("ClientExtensionGetGameState", Args({"7"}));
  // Runs on its own thread, so a read that blocks shows up as a timeout after five seconds instead
  // of hanging the test.
  auto attempt = std::async(std::launch::async, [&] { return client_->AnswerProcessMessageAtOnce(page, *read); });
  const bool returned = attempt.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The writer is let go and joined before the first assertion: leaving the test with a joinable
  // thread would end the process.
  writerDone.set_value();
  writer.join();
  ASSERT_TRUE(returned) << "the read waited for the writer";
  EXPECT_FALSE(attempt.get());
  // Still 99 and "7". A declined message is passed on to the UI thread later, so it must keep its
  // arguments.
  EXPECT_EQ(read->arguments.GetSize(), 2u) << "the declined call was changed";
  // The same message is answered now that the lock is free. The reply replaces the page's
  // arguments in place and keeps the 99 in front.
  EXPECT_TRUE(client_->AnswerProcessMessageAtOnce(page, *read));
  EXPECT_EQ(Json(read->arguments), R"([99,0,"","ready"])");
}

TEST_F(BridgeTest, UnknownNamesRunNothing) {
  ExtensionRequest request;
  // Looks like one of the bridge's names but is not known to it.
  request.message = std::make_shared<ExtensionMessage>("ClientExtensionGetGamesInfo", std::vector<ExtensionValue>{Value(1)});
  client_->HandleExtensionRequest(request, true);
  // Names are matched with their case, so an all lower-case one is unknown as well.
  request.message = std::make_shared<ExtensionMessage>("clientextensionlogout", std::vector<ExtensionValue>{Value(1)});
  client_->HandleExtensionRequest(request, true);
  EXPECT_TRUE(Queued().empty());
}

TEST(BrowserProcess, SwitchesAndSettings) {
  using Switches = std::vector<std::string>;
  // An empty process type gets the switches. Software rendering adds the two GPU ones, and
  // "renderer" gets none even with that flag set.
  EXPECT_EQ(ClientCefProcessHandler::CommandLineSwitches("", false),
            (Switches{"disable-extensions", "enable-begin-frame-scheduling"}));
  EXPECT_EQ(ClientCefProcessHandler::CommandLineSwitches("", true),
            (Switches{"disable-extensions", "disable-gpu", "disable-gpu-compositing", "enable-begin-frame-scheduling"}));
  EXPECT_TRUE(ClientCefProcessHandler::CommandLineSwitches("renderer", true).empty());
  FakeBrowserHost host;
  // The flag given here is the software-rendering one. It is what turns on disableWebGL and
  // softwareRendering in the settings below.
  ClientCefProcessHandler handler(host, true);
  compat::browser::HostSettings settings = handler.MakeHostSettings({});
  // The page gets exactly the names in the client's own list, so a new call is offered to it once
  // it is added there.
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
  // Relies on no instance being left over from another test, which the fixture's destructor sees
  // to.
  EXPECT_FALSE(handler.BrowserRequested());
}

}  // namespace

namespace {

TEST(HostAccessors, TitleAndDefaultFolder) {
  EXPECT_EQ(GetWindowTitle(""), "Quorin Launcher - Beta Version");
  // The environment name is added as a suffix; an empty one adds neither the dash nor the word.
  EXPECT_EQ(GetWindowTitle("QA"), "Quorin Launcher - Beta Version - QA Environment");
  std::string folder = GetDefaultInstallFolder();
  // Checked first because size() - 6 on a shorter string would wrap round to a huge unsigned
  // number.
  ASSERT_GT(folder.size(), 6u);
  EXPECT_EQ(folder.substr(folder.size() - 6), "/games");
}

}  // namespace

namespace {

TEST(ClientHandlers, AddressListNavigationAndErrorPages) {
  std::vector<std::string> opened;
  ClientHandler::Settings settings;
  settings.openExternal = [&](const std::string& url) { opened.push_back(url); };
  // One key with a value, one with an empty value and two missing. The reader below gives "" for a
  // missing key, so only the accounts origin changes.
  std::map<std::string, std::string> config = {{"AccountsUrl:", "https://accounts.test"}, {"ModsUrl:", ""}};
  settings.readConfig = [&](std::function<std::string(const std::string&)>& read) {
    read = [&](const std::string& key) { return config.count(key) ? config.at(key) : std::string(); };
    return true;
  };
  ClientHandler client(settings);
  client.LoadUrlWhitelist();
  EXPECT_EQ(client.AccountsOrigin(), "https://accounts.test");
  EXPECT_EQ(client.ModsOrigin(), "https://mods.quorin.net/") << "an empty value keeps the built-in origin";
  // Origins are compared as scheme, host and port, with or without a "/".
  struct Case {
    const char* url;
    bool listed;
  };
  // Port 443 is the default for https and the host ignores case, so both forms match. A subdomain,
  // a longer host, another port or scheme, or a listed name placed before "@" do not.
  for (const Case& c : {Case{"https://accounts.test/login", true}, Case{"https://ACCOUNTS.test:443/x", true},
                        Case{"https://www.quorin.net/news", true}, Case{"https://eu.accounts.test/", false},
                        Case{"https://evilaccounts.test/", false}, Case{"http://accounts.test/", false},
                        Case{"https://accounts.test:8443/", false}, Case{"https://accounts.test.evil/", false},
                        Case{"https://accounts.test@evil.test/", false}, Case{"httpfoo://accounts.test/", false},
                        Case{"file://accounts.test/", false}}) {
    EXPECT_EQ(client.IsUrlWhitelisted(c.url), c.listed) << c.url;
  }

  // The page's frame keeps its own document; web addresses go to the
  // system's browser from there only; frames inside the page get their
  // inline documents and the listed origins, and nothing else.
  using compat::browser::EDecision;
  // A null browser is not a pop-up, so the main frame below is judged as the page itself.
  compat::browser::BrowserPtr none;
  compat::browser::FrameInfo frame{"main", true};
  const compat::browser::FrameInfo sub{"sub", false};
  struct Navigation {
    bool main;
    const char* url;
    EDecision decision;
  };
  // The part from "#" on is cut before comparing with the page's address, so "#top" proceeds. A
  // query is kept, so "?x" makes it another document and is cancelled.
  for (const Navigation& n : {
           Navigation{true, "file:///index.html", EDecision::Proceed},
           Navigation{true, "file:///index.html#top", EDecision::Proceed},
           Navigation{true, "file:///index.html?x", EDecision::Cancel},
           Navigation{true, "file://evil.test/x", EDecision::Cancel},
           Navigation{true, "file:///etc/passwd", EDecision::Cancel},
           Navigation{true, "https://accounts.test/x", EDecision::Cancel},
           Navigation{true, "https://patch.notes/<b>", EDecision::Cancel},
           Navigation{true, "httpfoo:bar", EDecision::Cancel},
           Navigation{true, "data:text/html,<script>x()</script>", EDecision::Cancel},
           Navigation{true, "javascript:x()", EDecision::Cancel},
           Navigation{false, "about:srcdoc", EDecision::Proceed},
           Navigation{false, "about:blank", EDecision::Proceed},
           Navigation{false, "https://accounts.test/frame", EDecision::Proceed},
           Navigation{false, "https://tracker.test/x", EDecision::Cancel},
           Navigation{false, "http://www.quorin.net/", EDecision::Cancel},
           Navigation{false, "file:///index.html", EDecision::Cancel},
           Navigation{false, "file://evil.test/x", EDecision::Cancel},
           Navigation{false, "data:text/html,x", EDecision::Cancel},
           Navigation{false, "javascript:x()", EDecision::Cancel},
           Navigation{false, "view-source:file:///index.html", EDecision::Cancel},
           Navigation{false, "httpfoo://www.quorin.net/", EDecision::Cancel},
       }) {
    EXPECT_EQ(client.OnBeforeBrowse(none, n.main ? frame : sub, n.url, false), n.decision)
        << (n.main ? "main " : "sub ") << n.url;
  }
  // Just the two web addresses from the main frame, one listed and one not. The refused inner
  // frames opened nothing.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://accounts.test/x", "https://patch.notes/<b>"}));

  EXPECT_FALSE(client.OnLoadError(none, frame, -3, "net::ERR_ABORTED", "file:///x").has_value());
  // The address and the error text are both escaped, while the code is printed as a plain number.
  EXPECT_EQ(client.OnLoadError(none, frame, -6, "net::<b>", "file:///a&b\"<b>.html"),
            "<html><body bgcolor=\"white\"><h2>Failed to load URL file:///a&amp;b&quot;&lt;b&gt;.html with error "
            "net::&lt;b&gt; (-6).</h2></body></html>");
  compat::browser::DragData file;
  file.isFile = true;
  // The same file is refused with copy and accepted with move, so the allowed operations decide,
  // not the kind of data.
  EXPECT_EQ(client.OnDragEnter(none, file, compat::browser::kDragOperationCopy), compat::browser::EDecision::Cancel);
  EXPECT_EQ(client.OnDragEnter(none, file, compat::browser::kDragOperationMove), compat::browser::EDecision::Proceed);
  // Qt's shift (bit 25), control (26) and alt (27) become the browser's 2, 4 and 8.
  EXPECT_EQ(ClientHandler::EventFlagsFromQt(0x02000000 | 0x08000000 | 0x10000000), 2u | 8u);
}

// Notes only the calls for the drag image, in order, and ignores frames, popups and cursors. Its
// fixed size is what GetViewRect must report. The lock allows lines to be added on one thread and
// read on another.
class RecordingView : public BrowserView {
 public:
  int Width() const override { return 640; }
  int Height() const override { return 480; }
  void Paint(compat::browser::EPaintElement, const std::vector<compat::browser::Rect>&, const uint8_t*, int,
             int) override {}
  void ShowPopup(bool) override {}
  void SetPopupPosition(int, int) override {}
  void SetCursor(compat::browser::ECursorType) override {}
  void SetDragImage(const std::vector<uint8_t>&, int x, int y, int w, int h) override {
    Add("image " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h));
  }
  void ShowDragImage(bool show) override { Add(show ? "show" : "hide"); }
  void MoveDragImage(int x, int y) override { Add("move " + std::to_string(x) + "," + std::to_string(y)); }
  Lines Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(line));
  }
  std::mutex mutex_;
  Lines seen_;
};

TEST_F(BridgeTest, InputAndADragOutOfThePage) {
  client_->SendMouseClick(1, 1, true, false, false, 1, 0);  // before the browser: dropped
  auto page = Open();
  ASSERT_TRUE(page);
  auto view = std::make_shared<RecordingView>();
  client_->SetView(view);
  using Kind = compat::browser::FakeInputEvent::EKind;

  compat::browser::DragData link;
  link.isLink = true;
  // The link has an image on purpose: a drag that is refused must not show it, so the view's list
  // starts with the second drag.
  link.imagePixels.assign(16, 0xff);
  EXPECT_FALSE(page->BeginDrag(link, compat::browser::kDragOperationMove, 5, 5).get()) << "a link is abandoned";
  compat::browser::DragData image;
  // Sixteen bytes make a picture of 2 x 2 pixels at four bytes each.
  image.imagePixels.assign(16, 0xff);
  image.imageWidth = image.imageHeight = 2;
  ASSERT_TRUE(page->BeginDrag(image, compat::browser::kDragOperationMove, 10, 20).get());
  // The press comes after the drag began but is still needed: without it the client does not count
  // the button as held, and the release would not drop.
  client_->SendMouseClick(10, 20, true, false, false, 1, 0);
  // The number is Qt's control modifier. The button is not passed, so the client must add it from
  // what it remembers.
  client_->SendMouseMove(30, 40, false, 0x04000000);
  // The release ends the drag: a drop, the two end notices to the source, and the image hidden.
  client_->SendMouseClick(30, 40, true, false, true, 1, 0);
  client_->SendKeyDown(65, 0);
  client_->SendKeyChar(65, 0);
  client_->SendFocus(false);
  ASSERT_TRUE(host_.WaitIdle());
  EXPECT_EQ(view->Seen(), (Lines{"image 10,20 2x2", "show", "move 30,40", "hide"}));
  std::vector<Kind> kinds;
  for (const auto& event : page->InputEvents()) kinds.push_back(event.kind);
  // Each plain mouse event comes before the drag events it causes. The single focus call gives two
  // events, since losing focus also gives up the capture.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::DragEnter, Kind::MouseClick, Kind::MouseMove, Kind::DragOver,
                                      Kind::MouseClick, Kind::Drop, Kind::DragSourceEnded, Kind::SystemDragEnded,
                                      Kind::Key, Kind::Key, Kind::Focus, Kind::CaptureLost}));
  auto events = page->InputEvents();
  // The drag was started with move alone, 16, but the target is always entered with move and
  // generic, 20.
  EXPECT_EQ(events[0].operations, 20u);
  EXPECT_EQ(events[2].mouse.modifiers, 4u | 16u) << "control, and the left button still held";
  EXPECT_EQ(events[8].key.type, compat::browser::EKeyEventType::RawKeyDown);
  EXPECT_EQ(events[9].key.type, compat::browser::EKeyEventType::Char);
  EXPECT_EQ(events[9].key.windowsKeyCode, 65);
  compat::browser::Rect rect;
  EXPECT_TRUE(client_->GetViewRect(page, rect));
  EXPECT_EQ(rect, (compat::browser::Rect{0, 0, 640, 480}));
}

// The DevTools host gives no drag image: the page's drag goes on all the
// same, entered, moved over and dropped, with nothing for the view to draw.
TEST_F(BridgeTest, ADragWithoutAnImageGoesOnWithoutOne) {
  auto page = Open();
  ASSERT_TRUE(page);
  auto view = std::make_shared<RecordingView>();
  client_->SetView(view);
  using Kind = compat::browser::FakeInputEvent::EKind;
  compat::browser::DragData fragment;
  // Neither a file nor a link, so StartDragging accepts it. With no pixels the view is not asked
  // to draw.
  fragment.isFragment = true;
  fragment.fragmentText = "favourite";
  ASSERT_TRUE(page->BeginDrag(fragment, compat::browser::kDragOperationMove, 10, 20).get());
  client_->SendMouseClick(10, 20, true, false, false, 1, 0);
  client_->SendMouseMove(30, 40, false, 0);
  client_->SendMouseClick(30, 40, true, false, true, 1, 0);
  client_->SendMouseMove(35, 45, false, 0);  // after the drop: a plain move
  ASSERT_TRUE(host_.WaitIdle());
  // Not even a hide is sent at the drop, because nothing was shown.
  EXPECT_EQ(view->Seen(), Lines{});
  std::vector<Kind> kinds;
  for (const auto& event : page->InputEvents()) kinds.push_back(event.kind);
  // The last move has no drag-over after it, which shows that the drop cleared the stored drag.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::DragEnter, Kind::MouseClick, Kind::MouseMove, Kind::DragOver,
                                      Kind::MouseClick, Kind::Drop, Kind::DragSourceEnded, Kind::SystemDragEnded,
                                      Kind::MouseMove}));
  EXPECT_EQ(page->InputEvents()[0].drag.fragmentText, "favourite");
}

}  // namespace

namespace {

// Through the host: the page following a link of outside content, a frame
// inside it and a pop-up all stay where they are and open nothing outside;
// the page keeps its document and its bridge.
TEST_F(BridgeTest, ThePageKeepsItsDocumentAndFramesOpenNothing) {
  auto page = Open();
  ASSERT_TRUE(page);
  // The host name in the address does not matter here: it is not the page's document and not a web
  // address, so it is cancelled without opening anything.
  page->Navigate("file://evil.test/x");
  page->LoadSubframe("https://tracker.test/frame");
  // The pop-up does open, as browser 2; it is its navigation to an unlisted origin that is
  // refused.
  page->OpenPopup("https://tracker.test/pop");
  auto popup = host_.WaitForBrowser(2);
  ASSERT_TRUE(popup && host_.WaitIdle());
  // Refusals of inner frames are recorded with the page that holds them, those of a pop-up with
  // the pop-up itself.
  EXPECT_EQ(page->CancelledNavigations(), (Lines{"file://evil.test/x", "https://tracker.test/frame"}));
  EXPECT_EQ(popup->CancelledNavigations(), Lines{"https://tracker.test/pop"});
  {
    // The recorder runs on the host's side, so the list is read under the same lock it is written
    // with.
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(opened_.empty());
  }
  EXPECT_EQ(page->GetMainFrameUrl(), "file:///index.html");
  EXPECT_TRUE(page->HasBridge());
}

TEST_F(BridgeTest, ASecondPopupClosesTheFirst) {
  auto page = Open();
  ASSERT_TRUE(page);
  page->OpenPopup("file:///one.html");
  // Waits until the first pop-up exists, so that the second one has something to replace.
  ASSERT_TRUE(host_.WaitForBrowser(2));
  page->OpenPopup("file:///two.html");
  ASSERT_TRUE(host_.WaitForBrowser(3));
  ASSERT_TRUE(host_.WaitIdle());
  // A closed browser keeps its number and can still be looked up, which lets the test ask for its
  // state.
  EXPECT_TRUE(host_.WaitForBrowser(2)->IsClosed());
  EXPECT_FALSE(host_.WaitForBrowser(3)->IsClosed());
  EXPECT_EQ(client_->GetMainBrowser()->GetIdentifier(), 1) << "the page stays the main browser";
}

}  // namespace
