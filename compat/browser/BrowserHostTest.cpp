// The interface's rules, checked against both hosts with the same test bodies:
// the real browser over DevTools and the in-process fake.

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "browser/BrowserTestSupport.h"

namespace compat::browser {
namespace {

using namespace testing;

// Each test makes a page act through a driver, waits until the recording client has noted the
// result, and then examines what was recorded. The fixture picks the host and its matching driver
// from the test parameter, so the test bodies need not know which host they run on. StartWithPage
// comes first in each test, since it starts the host and returns only once the page can make
// bridge calls. The host's threads write the client's records while the test reads them, so reads
// go through its mutex or WaitFor. TearDown stops the host before the records and the temporary
// folder go.
enum class EHostKind { Fake, DevTools };

class BrowserHostTest : public ::testing::TestWithParam<EHostKind> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/browser-host-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so dir has to be a writable array. It creates
    // the folder with mode 0700, which is why the mode is widened next.
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Run as root, the browser's user must reach its profile in here.
    chmod(dir, 0755);
    tempDir_ = dir;
    if (GetParam() == EHostKind::DevTools) {
      host_ = CreateDevToolsBrowserHost();
      driver_ = std::make_unique<ScriptDriver>();
    } else {
      host_ = std::make_unique<FakeBrowserHost>();
      driver_ = std::make_unique<FakeDriver>();
    }
    // Client and handler keep a reference to the host to ask which thread they are called on, so
    // the host has to exist first.
    client_ = std::make_shared<RecordingClient>(*host_);
    handler_ = std::make_shared<RecordingHandler>(*host_);
    settings_.bridgeFunctions = kFunctions;
    settings_.tempRoot = tempDir_;
    settings_.log = TestLog();
    settings_.browserLogFile = TestBrowserLogFile();
    if (!settings_.browserLogFile.empty()) settings_.switches = {"enable-logging=stderr", "v=1"};
  }

  void TearDown() override {
    // Some tests have stopped the host already, so Stop has to accept a second call.
    host_->Stop();
    {
      // Browsers hold their client; the recorded ones would hold it in a ring.
      std::lock_guard<std::mutex> lock(client_->Mutex());
      client_->created.clear();
      client_->closed.clear();
    }
    // The error_code overload does not throw, so a folder that cannot be removed does not fail the
    // test.
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }

  // Starts the host and shows the test page; null (after a failure) when it does not come up.
  BrowserPtr StartWithPage() {
    std::string error;
    // The order is fixed: start, wait for OnContextInitialized, and only then create the browser.
    if (!host_->Start(settings_, handler_, &error)) {
      ADD_FAILURE() << "the host did not start: " << error;
      return nullptr;
    }
    if (!handler_->WaitInitialized()) {
      ADD_FAILURE() << "no OnContextInitialized";
      return nullptr;
    }
    if (!host_->CreateBrowser(kIndexUrl, BrowserSettings{}, client_)) {
      ADD_FAILURE() << "CreateBrowser refused";
      return nullptr;
    }
    // Creation alone is not enough: a bridge call needs the page's script context too. WaitFor
    // runs the predicate with the client's mutex held, so a predicate must read the fields
    // directly; calling Report or Message in it would lock the same mutex twice.
    if (!client_->WaitFor([&] { return !client_->created.empty() && client_->contextsCreated >= 1; })) {
      ADD_FAILURE() << "the page did not load";
      return nullptr;
    }
    BrowserPtr page;
    {
      std::lock_guard<std::mutex> lock(client_->Mutex());
      page = client_->created.front();
    }
    // The fake does not run JavaScript. This handler makes it understand the "report:" texts that
    // FakeDriver::ReportScript produces.
    if (GetParam() == EHostKind::Fake) FakeDriver::InstallScriptHandler(page);
    return page;
  }

  // Describes the recorded frames for failure messages, for example "1 frames 320x200:ff3366cc".
  // It takes the client's lock, so the caller must not hold it.
  std::string FramesText() {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    std::string text = std::to_string(client_->frames.size()) + " frames";
    for (const auto& f : client_->frames) {
      char buf[64];
      snprintf(buf, sizeof(buf), " %dx%d:%08x", f.width, f.height, f.centre);
      text += buf;
    }
    return text;
  }

  // The count covers all reports since the client was made, so a test's second report is awaited
  // with 2, not 1.
  bool WaitReports(size_t count) {
    return client_->WaitFor([&] { return client_->reports.size() >= count; });
  }
  // Returns a copy made under the lock; an index past the end gives an empty string.
  std::string Report(size_t i) {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    return i < client_->reports.size() ? client_->reports[i] : "";
  }
  // nth counts only messages of this name, because the decrement runs only after the name has
  // matched. With Echo, Later, Echo recorded and nth 1, the first Echo lowers it to 0 and the
  // second is returned. The client records copies on arrival, so the arguments are those of the
  // call even after the reply has overwritten the original message.
  ProcessMessagePtr Message(const std::string& name, size_t nth = 0) {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    for (const auto& m : client_->messages) {
      if (m->name == name && nth-- == 0) return m;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the client and the handler
  // before the host they refer to.
  std::string tempDir_;
  std::unique_ptr<BrowserHost> host_;
  std::unique_ptr<PageDriver> driver_;
  std::shared_ptr<RecordingClient> client_;
  std::shared_ptr<RecordingHandler> handler_;
  HostSettings settings_;
};

TEST_P(BrowserHostTest, PageLoadsThroughTheClientOnTheRightThreads) {
  BrowserPtr page = StartWithPage();
  ASSERT_TRUE(page);
  EXPECT_TRUE(handler_->onUi);
  EXPECT_FALSE(page->IsPopup());
  EXPECT_EQ(page->GetIdentifier(), 1);
  EXPECT_TRUE(client_->WaitFor([&] { return page->GetMainFrameUrl() == kIndexUrl; })) << page->GetMainFrameUrl();
  std::lock_guard<std::mutex> lock(client_->Mutex());
  EXPECT_FALSE(client_->wrongThread) << "a notification came on the wrong thread";
  // The load has to show up both as a navigation, which the client may refuse, and as a resource
  // request, which it answers from its table.
  EXPECT_NE(std::find(client_->navigations.begin(), client_->navigations.end(), kIndexUrl),
            client_->navigations.end());
  EXPECT_NE(std::find(client_->requests.begin(), client_->requests.end(), kIndexUrl), client_->requests.end());
}

// The page's arguments arrive converted one level deep, the reply comes back
// from the UI thread and reaches the callback with the reply's values.
TEST_P(BrowserHostTest, BridgeCallRoundTrip) {
  BrowserPtr page = StartWithPage();
  ASSERT_TRUE(page);
  driver_->Call(page, "Echo", R"(["20000000000000000000", true, 3, 2.5, [1, "a", {}, 4], {"k": 1, "n": null}, null])");
  ASSERT_TRUE(WaitReports(1)) << "the callback did not run";

  ProcessMessagePtr call = Message("Echo");
  ASSERT_TRUE(call);
  const ListValue& args = call->arguments;
  // Slot 0 holds the request number, so the page's argument i sits at i + 1 and seven arguments
  // make a size of 8.
  ASSERT_EQ(args.GetSize(), 8u);
  EXPECT_EQ(args.GetType(0), EValueType::Int);
  EXPECT_EQ(args.GetString(1), "20000000000000000000");
  EXPECT_EQ(args.GetType(2), EValueType::Bool);
  EXPECT_EQ(args.GetType(3), EValueType::Int);
  EXPECT_EQ(args.GetInt(3), 3);
  EXPECT_EQ(args.GetType(4), EValueType::Double);
  EXPECT_EQ(args.GetDouble(4), 2.5);
  ASSERT_EQ(args.GetType(5), EValueType::List);
  const ListValue& list = *args.GetList(5);
  ASSERT_EQ(list.GetSize(), 4u);
  // The empty object lies a level too deep and becomes null, but keeps its place, so the 4 after
  // it stays at index 3.
  EXPECT_EQ(list.GetType(2), EValueType::Null);
  EXPECT_EQ(list.GetInt(3), 4);
  ASSERT_EQ(args.GetType(6), EValueType::Dictionary);
  // The null member "n" is dropped from the dictionary, whereas a null argument, as in slot 7, is
  // kept.
  EXPECT_EQ(args.GetDictionary(6)->GetKeys(), std::vector<std::string>{"k"});
  EXPECT_EQ(args.GetType(7), EValueType::Null);

  // The callback does not see the request number. It gets the 0 and the empty string that the
  // client's Echo puts in front, then the arguments.
  EXPECT_TRUE(JsonIs(Report(0), R"([0, "", "20000000000000000000", true, 3, 2.5, [1, "a", null, 4], {"k": 1}, null])"));
}

// The client answers "Fixed" with a dictionary of a null "a", a nested list "b" and a binary "c",
// followed by a binary value. Lists within lists survive in this direction, unlike in the
// arguments of a call.
TEST_P(BrowserHostTest, ReplyValuesAsThePageSeesThem) {
  BrowserPtr page = StartWithPage();
  ASSERT_TRUE(page);
  driver_->Call(page, "Fixed", "[]");
  ASSERT_TRUE(WaitReports(1));
  // Null and binary members are not set on objects; binary list entries read null.
  EXPECT_TRUE(JsonIs(Report(0), R"([0, "", {"b": [[1], [2]]}, null])"));
}

// Every call takes the next number, also one without arguments (which keeps
// no callback); replies in any order reach their own callbacks.
TEST_P(BrowserHostTest, RequestNumbersAndOutOfOrderReplies) {
  BrowserPtr page = StartWithPage();
  ASSERT_TRUE(page);
  driver_->Call(page, "Later", R"(["first"])");
  driver_->CallWithoutArguments(page, "Later");
  driver_->Call(page, "Later", R"(["third"])");
  ASSERT_TRUE(client_->WaitFor([&] { return client_->later.size() == 3; }));
  std::vector<ProcessMessagePtr> later;
  {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    later = client_->later;
  }
  EXPECT_EQ(later[0]->arguments.GetInt(0), 0);
  // Without arguments the message carries only its number.
  EXPECT_EQ(later[1]->arguments.GetSize(), 1u);
  EXPECT_EQ(later[1]->arguments.GetInt(0), 1);
  EXPECT_EQ(later[2]->arguments.GetInt(0), 2);

  // Answer the third, the second (no callback) and then the first. The page
  // goes by the number alone.
  ASSERT_TRUE(host_->PostTask(EThreadId::UI, [page, later] {
    for (int i : {2, 1, 0}) {
      ListValue& a = later[i]->arguments;
      // The text has to be read before slot 1 is overwritten. The third call goes from [2,
      // "third"] to [2, 0, "", "reply to third"]; slot 0 stays untouched because it finds the
      // callback.
      std::string text = a.GetString(1);
      a.SetInt(1, 0);
      a.SetString(2, "");
      a.SetString(3, "reply to " + text);
      a.SetSize(4);
      later[i]->name = "renamed";
      page->SendProcessMessage(later[i]);
    }
  }));
  // Three replies give two reports, as the second call left no callback to run.
  ASSERT_TRUE(WaitReports(2));
  EXPECT_TRUE(JsonIs(Report(0), R"([0, "", "reply to third"])"));
  EXPECT_TRUE(JsonIs(Report(1), R"([0, "", "reply to first"])"));
  // The next call goes on counting, after the two reports' own calls.
  driver_->Call(page, "Echo", "[]");
  ASSERT_TRUE(WaitReports(3));
  ASSERT_TRUE(Message("Echo"));
  // The Later calls took 0, 1 and 2, and the Report calls of the two callbacks took 3 and 4.
  EXPECT_EQ(Message("Echo")->arguments.GetInt(0), 5);
}

// A call the client answers where it arrives skips the UI thread, but never
// passes an earlier call of the page that still waits for that thread.
TEST_P(BrowserHostTest, ACallAnsweredAtOnceKeepsItsPlaceBehindEarlierCalls) {
  BrowserPtr page = StartWithPage();
  ASSERT_TRUE(page);
  driver_->Call(page, "Quick", "[]");
  ASSERT_TRUE(WaitReports(1));
  // The last value is the number of Later calls the client had received when it answered, none so
  // far.
  EXPECT_TRUE(JsonIs(Report(0), "[0, \"\", 0]"));
  {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    EXPECT_EQ(client_->answeredAtOnce, 1);
  }
  // Only OnProcessMessageReceived records messages, so a missing entry shows that the call did not
  // take that way.
  EXPECT_FALSE(Message("Quick")) << "an answered call also went to the UI thread";

  // With the UI thread busy, "Later" waits for it; "Quick" must wait behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(host_->PostTask(EThreadId::UI, [released] { released.wait(); }));
  driver_->Call(page, "Later", "[]");
  driver_->Call(page, "Quick", "[]");
  // Gives the host time to take in both calls while the UI thread is still blocked. Released at
  // once, the thread could deliver Later so soon that a wrong order would go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.set_value();
  ASSERT_TRUE(WaitReports(2));
  // A 1 means that Later had arrived first; a Quick that overtook it would report 0.
  EXPECT_TRUE(JsonIs(Report(1), "[0, \"\", 1]")) << "the quick call was answered before the earlier call arrived";
  EXPECT_TRUE(Message("Quick"));
  std::lock_guard<std::mutex> lock(client_->Mutex());
  EXPECT_FALSE(client_->wrongThread);
}

// The refused attempt must also leave the call open, because the same message is sent again from
// the UI thread and has to reach its callback.
TEST_P(BrowserHostTest, RepliesLeaveOnlyFromTheUiThread) {
  BrowserPtr page = StartWithPage();
  ASSERT_TRUE(page);
  driver_->Call(page, "Later", "[]");
  ASSERT_TRUE(client_->WaitFor([&] { return client_->later.size() == 1; }));
  ProcessMessagePtr call;
  {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    call = client_->later[0];
  }
  call->arguments.SetInt(1, 0);
  call->arguments.SetString(2, "");
  EXPECT_FALSE(page->SendProcessMessage(call)) << "a reply was sent from the test's thread";
  EXPECT_FALSE(host_->CurrentlyOn(EThreadId::UI));
  EXPECT_FALSE(host_->CurrentlyOn(EThreadId::IO));
  ASSERT_TRUE(host_->PostTask(EThreadId::UI, [page, call] { EXPECT_TRUE(page->SendProcessMessage(call)); }));
  ASSERT_TRUE(WaitReports(1));
  EXPECT_TRUE(JsonIs(Report(0), R"([0, ""])"));
}

// A reply for a document that has gone reaches nothing, not the new document,
// although the new document's numbering goes on from the old one.
TEST_P(BrowserHostTest, ReplyForAGonePageIsDropped) {
  BrowserPtr page = StartWithPage();
  ASSERT_TRUE(page);
  driver_->Call(page, "Later", R"(["old"])");
  ASSERT_TRUE(client_->WaitFor([&] { return client_->later.size() == 1; }));
  page->LoadUrl(kIndexUrl);
  // The first load already counted one created context, so the new document is the second.
  ASSERT_TRUE(client_->WaitFor([&] { return client_->contextsReleased >= 1 && client_->contextsCreated >= 2; }))
      << "the page did not reload";
  ProcessMessagePtr old;
  {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    old = client_->later[0];
  }
  ASSERT_TRUE(host_->PostTask(EThreadId::UI, [page, old] {
    old->arguments.SetInt(1, 0);
    old->arguments.SetString(2, "");
    old->arguments.SetString(3, "for the old page");
    page->SendProcessMessage(old);
  }));
  driver_->Call(page, "Echo", R"(["new"])");
  ASSERT_TRUE(WaitReports(1));
  EXPECT_TRUE(JsonIs(Report(0), R"([0, "", "new"])"));
  ASSERT_TRUE(Message("Echo"));
  // Later took 0 and Echo takes 1. If numbering began again, the new document's first call would
  // share number 0 with the old reply.
  EXPECT_EQ(Message("Echo")->arguments.GetInt(0), 1) << "numbers start again after a reload";
  ASSERT_TRUE(host_->PostTask(EThreadId::UI, [] {}));
  // Nothing announces a dropped reply, so the test allows time for a wrong one to turn up before
  // it counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lock(client_->Mutex());
  EXPECT_EQ(client_->reports.size(), 1u) << "the old page's reply reached the new page";
}

TEST_P(BrowserHostTest, HostScriptCallsBackIntoTheBridge) {
  BrowserPtr page = StartWithPage();
  ASSERT_TRUE(page);
  // The script is sent from a thread that belongs neither to the host nor to the test. Quotes, a
  // line break, U+2028 (a line end in older JavaScript string literals) and a closing script tag
  // must all come through the quoting unchanged.
  std::thread other([&] { page->ExecuteJavaScript(driver_->ReportScript("from \"a\" script\n\u2028</script>")); });
  other.join();
  ASSERT_TRUE(WaitReports(1));
  EXPECT_EQ(Report(0), "from \"a\" script\n\u2028</script>");
}

TEST_P(BrowserHostTest, PostedTasksRunInOrderOnTheirThreads) {
  ASSERT_TRUE(StartWithPage());
  std::mutex m;
  std::vector<std::string> ran;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(host_->PostTask(EThreadId::UI, [&, i] {
      std::lock_guard<std::mutex> lock(m);
      // A task on the wrong thread adds "!", which makes the comparison of the lists fail.
      ran.push_back("ui" + std::to_string(i) + (host_->CurrentlyOn(EThreadId::UI) ? "" : "!"));
    }));
    ASSERT_TRUE(host_->PostTask(EThreadId::IO, [&, i] {
      std::lock_guard<std::mutex> lock(m);
      ran.push_back("io" + std::to_string(i) + (host_->CurrentlyOn(EThreadId::IO) ? "" : "!"));
    }));
  }
  auto done = std::make_shared<std::promise<void>>();
  // The end marker goes through IO and then UI. Each thread runs its tasks in order, so once it
  // has run, all six tasks before it are done and ran can be read without the lock.
  ASSERT_TRUE(host_->PostTask(EThreadId::IO, [&] {
    host_->PostTask(EThreadId::UI, [done] { done->set_value(); });
  }));
  ASSERT_EQ(done->get_future().wait_for(kWait), std::future_status::ready);
  std::vector<std::string> ui, io;
  // Order is promised only within one thread, so the mixed entries are split by first letter
  // before comparing.
  for (const auto& r : ran) (r[0] == 'u' ? ui : io).push_back(r);
  EXPECT_EQ(ui, (std::vector<std::string>{"ui0", "ui1", "ui2"}));
  EXPECT_EQ(io, (std::vector<std::string>{"io0", "io1", "io2"}));
}

TEST_P(BrowserHostTest, FramesArriveAtTheViewSize) {
  BrowserPtr page = StartWithPage();
  ASSERT_TRUE(page);
  // The size has to equal the client's initial view: the fake paints what it is given, while
  // ScriptDriver ignores it and the real browser goes by the view.
  driver_->Paint(page, 0x3366cc, 320, 200);
  ASSERT_TRUE(client_->WaitFor([&] {
    // The newest frame is examined, as earlier ones may still show the white page; the colour
    // 3366cc is expected with full alpha in front.
    return !client_->frames.empty() && client_->frames.back().centre == 0xFF3366CCu;
  })) << "no frame of the page's colour; " << FramesText();
  {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    EXPECT_EQ(client_->frames.back().width, 320);
    EXPECT_EQ(client_->frames.back().height, 200);
    EXPECT_TRUE(client_->frames.back().onUi);
  }
  // WasResized carries no size, so the new one must be in place before the call for GetViewRect to
  // return it.
  client_->SetViewSize(240, 160);
  page->WasResized();
  ASSERT_TRUE(client_->WaitFor([&] {
    return !client_->frames.empty() && client_->frames.back().width == 240 && client_->frames.back().height == 160;
  })) << "no frame after the resize";
}

TEST_P(BrowserHostTest, StopEndsEverything) {
  BrowserPtr page = StartWithPage();
  ASSERT_TRUE(page);
  EXPECT_TRUE(host_->IsRunning());
  host_->Stop();
  EXPECT_FALSE(host_->IsRunning());
  EXPECT_FALSE(host_->PostTask(EThreadId::UI, [] {}));
  EXPECT_FALSE(host_->CreateBrowser(kIndexUrl, {}, client_));
  page->ExecuteJavaScript(driver_->ReportScript("late"));  // dropped, no crash
  // Counted after Stop, so reports from before it do not matter; only one that arrives later
  // changes the number.
  size_t reports;
  {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    reports = client_->reports.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(client_->Mutex());
  EXPECT_EQ(client_->reports.size(), reports);
  // The root folder itself stays until TearDown; only what the host put in it must be gone.
  EXPECT_TRUE(std::filesystem::is_empty(tempDir_)) << "the profile folder was left behind";
}

// Stopping from inside the host would have its threads join themselves.
TEST_P(BrowserHostTest, StopFromTheHostsOwnThreadIsRefused) {
  ASSERT_TRUE(StartWithPage());
  // Test and task share the promise, so a task that runs after the wait has timed out still has a
  // valid one to set.
  auto done = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(host_->PostTask(EThreadId::UI, [this, done] {
    host_->Stop();
    done->set_value();
  }));
  ASSERT_EQ(done->get_future().wait_for(kWait), std::future_status::ready);
  // The refused Stop must leave the host fully running, so that the call from the test's thread
  // can still end it.
  EXPECT_TRUE(host_->IsRunning());
  host_->Stop();
  EXPECT_FALSE(host_->IsRunning());
}

// The last argument names the instances, giving for example
// Hosts/BrowserHostTest.StopEndsEverything/Fake, so a filter can pick one host.
INSTANTIATE_TEST_SUITE_P(Hosts, BrowserHostTest, ::testing::Values(EHostKind::Fake, EHostKind::DevTools),
                         [](const ::testing::TestParamInfo<EHostKind>& info) {
                           return info.param == EHostKind::Fake ? "Fake" : "DevTools";
                         });

}  // namespace
}  // namespace compat::browser
