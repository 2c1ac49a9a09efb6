// What only the real browser can show: frames and pop-ups of other origins,
// real input, network failures, fetches through the browser's own stack, and
// the browser's processes coming and going.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "browser/BrowserTestSupport.h"

namespace compat::browser {
namespace {

using namespace testing;

// Pids of the live processes whose command line mentions text.
std::vector<int> ProcessesMentioning(const std::string& text) {
  std::vector<int> found;
  DIR* dir = opendir("/proc");
  if (!dir) return found;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    std::ifstream cmd(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(text) != std::string::npos) found.push_back(atoi(e->d_name));
  }
  closedir(dir);
  return found;
}

bool WaitNoProcesses(const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ProcessesMentioning(text).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A loopback port that nothing listens on (the browser refuses to dial some
// low ports at all, which is another error).
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A loopback HTTP server that answers every request with one fixed body.
class TinyHttpServer {
 public:
  // cors: the response lets any origin read it.
  explicit TinyHttpServer(std::string body, bool cors = true) : body_(std::move(body)), cors_(cors) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyHttpServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n") +
                          (cors_ ? "Access-Control-Allow-Origin: *\r\n" : "") +
                          "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      ssize_t ignored = write(c, reply.data(), reply.size());
      (void)ignored;
      close(c);
    }
  }
  std::string body_;
  bool cors_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DevToolsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/devtools-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Run as root, the browser's user must reach its profile in here.
    chmod(dir, 0755);
    tempDir_ = dir;
    host_ = CreateDevToolsBrowserHost();
    client_ = std::make_shared<RecordingClient>(*host_);
    handler_ = std::make_shared<RecordingHandler>(*host_);
    settings_.bridgeFunctions = kFunctions;
    settings_.tempRoot = tempDir_;
    settings_.log = TestLog();
    settings_.browserLogFile = TestBrowserLogFile();
    if (!settings_.browserLogFile.empty()) settings_.switches = {"enable-logging=stderr", "v=1"};
  }
  void TearDown() override {
    host_->Stop();
    ForgetBrowsers();
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }

  // Browsers hold their client; the ones it recorded would close the ring.
  void ForgetBrowsers() {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    client_->created.clear();
    client_->closed.clear();
  }

  BrowserPtr Open(const std::string& url, const BrowserSettings& browser = {}) {
    std::string error;
    if (!host_->Start(settings_, handler_, &error)) {
      ADD_FAILURE() << "the host did not start: " << error;
      return nullptr;
    }
    if (!handler_->WaitInitialized() || !host_->CreateBrowser(url, browser, client_) ||
        !client_->WaitFor([&] { return !client_->created.empty() && client_->contextsCreated >= 1; })) {
      ADD_FAILURE() << "the page did not load";
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(client_->Mutex());
    return client_->created.front();
  }

  // Opens a page whose own script reports "ready" once it has loaded, and waits for that.
  BrowserPtr OpenReady(const std::string& url) {
    BrowserPtr page = Open(url);
    if (page && !Reported("ready")) {
      ADD_FAILURE() << "the page's script did not finish";
      return nullptr;
    }
    return page;
  }

  bool Requested(const std::string& url) {
    return client_->WaitFor(
        [&] { return std::find(client_->requests.begin(), client_->requests.end(), url) != client_->requests.end(); });
  }
  bool Reported(const std::string& text) {
    return client_->WaitFor(
        [&] { return std::find(client_->reports.begin(), client_->reports.end(), text) != client_->reports.end(); });
  }
  std::string Reports() {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    std::string all;
    for (const auto& r : client_->reports) all += "[" + r + "] ";
    return all;
  }

  std::string tempDir_;
  std::unique_ptr<BrowserHost> host_;
  std::shared_ptr<RecordingClient> client_;
  std::shared_ptr<RecordingHandler> handler_;
  HostSettings settings_;
};

// Each frame tells, through a resource request of its own, whether it sees a
// bridge function or any trace of the binding behind the bridge.
constexpr char kSeen[] =
    "<script>new Image().src = '@URL@?' + typeof window.Echo + '&' +"
    " Object.getOwnPropertyNames(window).filter(function (n) { return n.indexOf('__quorin') === 0; }).length;"
    "</script>";

std::string SeenPage(const std::string& url) {
  std::string page = kSeen;
  page.replace(page.find("@URL@"), 5, url);
  return page;
}

TEST_F(DevToolsHostTest, BridgeOnlyInTheMainFrameOfThePageOrigin) {
  client_->Serve("file:///frames.html", "text/html",
                 "<iframe src='https://other.test/frame.html'></iframe><iframe src='file:///same.html'></iframe>"
                 "<script>Report(null, 'main ' + typeof Echo);"
                 "window.open('https://popup.test/pop.html'); window.open('file:///pop.html');</script>");
  client_->Serve("https://other.test/frame.html", "text/html", SeenPage("https://other.test/seen"));
  client_->Serve("file:///same.html", "text/html", SeenPage("file:///seen-same"));
  client_->Serve("https://popup.test/pop.html", "text/html", SeenPage("https://popup.test/seen"));
  client_->Serve("file:///pop.html", "text/html", SeenPage("file:///seen-pop"));
  ASSERT_TRUE(Open("file:///frames.html"));

  EXPECT_TRUE(Reported("main function")) << Reports();
  EXPECT_TRUE(Requested("https://other.test/seen?undefined&0")) << "a frame of another origin";
  EXPECT_TRUE(Requested("file:///seen-same?undefined&0")) << "a sub-frame of the page origin";
  EXPECT_TRUE(Requested("https://popup.test/seen?undefined&0")) << "a pop-up of another origin";
  EXPECT_TRUE(Requested("file:///seen-pop?undefined&0")) << "a pop-up of the page origin";

  ASSERT_TRUE(client_->WaitFor([&] { return client_->created.size() == 3; }));
  std::vector<BrowserPtr> popups;
  {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    for (auto& b : client_->created) {
      if (b->IsPopup()) popups.push_back(b);
    }
  }
  ASSERT_EQ(popups.size(), 2u);
  for (auto& p : popups) p->CloseBrowser(true);
  EXPECT_TRUE(client_->WaitFor([&] { return client_->closed.size() == 2; })) << "pop-ups did not close";
}

// With the page's address given, another document of the page origin (where
// a link of outside content could lead the frame) gets neither the bridge
// nor a trace of its binding; the page's own calls, made while its address
// is being checked, all arrive.
TEST_F(DevToolsHostTest, BridgeOnlyInThePagesOwnDocument) {
  settings_.pageUrl = "file:///page.html";
  client_->Serve("file:///page.html", "text/html",
                 "<script>Echo(function () { location.href = 'file:///other.html'; }, 1);"
                 "Report(null, 'page ' + typeof Echo);</script>");
  client_->Serve("file:///other.html", "text/html", SeenPage("file:///seen-other"));
  ASSERT_TRUE(Open("file:///page.html"));
  EXPECT_TRUE(Reported("page function")) << Reports();
  EXPECT_TRUE(Requested("file:///seen-other?undefined&0"));
  EXPECT_TRUE(client_->WaitFor([&] { return client_->contextsReleased == 1; }));
  std::lock_guard<std::mutex> lock(client_->Mutex());
  EXPECT_EQ(client_->contextsCreated, 1);
  EXPECT_EQ(client_->messages.size(), 2u);
}

// The calls a reply's callback makes ride back on the reply; calls made
// after it in the same task, one too big to ride and those behind it still
// reach the client in the order the page made them.
TEST_F(DevToolsHostTest, CallsMadeByAReplysCallbackArriveInTheOrderMade) {
  client_->Serve(kIndexUrl, "text/html",
                 "<script>var big = new Array(1200001).join('x');"
                 "Echo(function () {"
                 "  Report(null, 'a');"
                 "  Promise.resolve().then(function () { Report(null, 'd'); });"
                 "  Report(null, 'b');"
                 "  Report(null, big);"
                 "  Report(null, 'c');"
                 "  setTimeout(function () {"
                 "    Report(null, 'e');"
                 "    Echo(function () {"
                 "      Report(null, 'f');"
                 "      Promise.resolve().then(function () { Report(null, 'g'); });"
                 "    }, 2);"
                 "  }, 0);"
                 "}, 1);</script>");
  ASSERT_TRUE(Open(kIndexUrl));
  ASSERT_TRUE(client_->WaitFor([&] { return client_->reports.size() >= 8; })) << Reports();
  std::vector<std::string> order;
  {
    std::lock_guard<std::mutex> lock(client_->Mutex());
    for (const auto& r : client_->reports) order.push_back(r.size() == 1200000 ? "big" : r);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "big", "c", "d", "e", "f", "g"}));
}

// The page has the focus only while the view has it: no caret blinks, and so
// no frame is drawn, before the first focus and after the view loses it; a
// hidden view's page counts as hidden and draws nothing, focused or not.
TEST_F(DevToolsHostTest, ThePageFollowsTheViewsFocusAndVisibility) {
  client_->Serve(kIndexUrl, "text/html",
                 "<input id='name' autofocus><script>"
                 "function state() { var a = document.activeElement;"
                 "  Report(null, (a && a.id || 'none') + ' ' + document.visibilityState); }"
                 "Report(null, 'ready');</script>");
  BrowserPtr page = OpenReady(kIndexUrl);
  ASSERT_TRUE(page);
  auto framesOver = [&](std::chrono::milliseconds settle) {
    std::this_thread::sleep_for(settle);
    size_t before;
    {
      std::lock_guard<std::mutex> lock(client_->Mutex());
      before = client_->frames.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    std::lock_guard<std::mutex> lock(client_->Mutex());
    return client_->frames.size() - before;
  };
  // Asks the page until it tells this state (a window state takes a while).
  auto stateIs = [&](const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t count;
      {
        std::lock_guard<std::mutex> lock(client_->Mutex());
        count = client_->reports.size();
      }
      page->ExecuteJavaScript("state();");
      if (!client_->WaitFor([&] { return client_->reports.size() > count; })) break;
      {
        std::lock_guard<std::mutex> lock(client_->Mutex());
        last = client_->reports[count];
      }
      if (last == expected) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionFailure() << "the page says " << last << ", not " << expected;
  };
  ASSERT_TRUE(client_->WaitFor([&] { return !client_->frames.empty(); }));
  EXPECT_TRUE(stateIs("none visible"));
  EXPECT_EQ(framesOver(std::chrono::milliseconds(500)), 0u) << "frames before the view had the focus";

  page->SendFocusEvent(true);
  EXPECT_TRUE(stateIs("name visible"));
  EXPECT_GT(framesOver(std::chrono::milliseconds(0)), 0u) << "no caret in the focused field";

  page->SendFocusEvent(false);
  EXPECT_TRUE(stateIs("none visible"));
  EXPECT_EQ(framesOver(std::chrono::milliseconds(500)), 0u) << "frames after the view lost the focus";

  page->SendFocusEvent(true);
  page->WasHidden(true);
  EXPECT_TRUE(stateIs("name hidden"));
  EXPECT_EQ(framesOver(std::chrono::milliseconds(500)), 0u) << "frames of a hidden page";

  page->WasHidden(false);
  EXPECT_TRUE(stateIs("name visible"));
  EXPECT_GT(framesOver(std::chrono::milliseconds(0)), 0u) << "nothing drawn once shown again";
}

// A press or key reaches the page only through a focused view, and may come
// before the host's word of the focus: it is not lost to a field that gave
// up the focus, whether the press focuses it or the key finds it parked.
TEST_F(DevToolsHostTest, InputBeforeTheFocusWordStillTypes) {
  client_->Serve("file:///early.html", "text/html",
                 "<body style='margin:0'><input id=t autofocus style='position:fixed;left:0;top:0;width:200px;height:30px'>"
                 "<script>t.addEventListener('input', function () { Report(null, 'value ' + t.value); });"
                 "addEventListener('load', function () { Report(null, 'ready'); });</script></body>");
  BrowserPtr page = OpenReady("file:///early.html");
  ASSERT_TRUE(page);
  auto typeKey = [&](int code) {
    KeyEvent down;
    down.type = EKeyEventType::RawKeyDown;
    down.windowsKeyCode = code;
    page->SendKeyEvent(down);
    KeyEvent ch = down;
    ch.type = EKeyEventType::Char;
    ch.character = static_cast<char16_t>(code + 32);
    page->SendKeyEvent(ch);
    KeyEvent up = down;
    up.type = EKeyEventType::KeyUp;
    page->SendKeyEvent(up);
  };
  // The first click into a window without the keyboard: the word comes later.
  page->SendMouseClickEvent(MouseEvent{20, 15, kEventFlagLeftMouseButton}, EMouseButton::Left, false, 1);
  page->SendMouseClickEvent(MouseEvent{20, 15, kEventFlagLeftMouseButton}, EMouseButton::Left, true, 0);
  typeKey('A');
  EXPECT_TRUE(Reported("value a")) << Reports();
  page->SendFocusEvent(true);

  // The window lost the keyboard and got it back; the key comes first.
  page->SendFocusEvent(false);
  typeKey('B');
  EXPECT_TRUE(Reported("value ab")) << Reports();
}

TEST_F(DevToolsHostTest, InputReachesThePage) {
  client_->Serve(
      "file:///input.html", "text/html",
      "<body style='margin:0;height:3000px'><input id=t style='position:fixed;left:0;top:0;width:200px;height:30px'>"
      "<script>"
      "document.addEventListener('click', function (e) { Report(null, 'click ' + e.clientX + ',' + e.clientY + ' '"
      " + e.detail); });"
      "document.addEventListener('keydown', function (e) { Report(null, 'keydown ' + e.key + ' ' + e.keyCode + ' '"
      " + e.shiftKey); });"
      "t.addEventListener('input', function () { Report(null, 'value ' + t.value); });"
      "window.addEventListener('wheel', function (e) { Report(null, 'wheel ' + e.deltaY); });"
      "addEventListener('load', function () { Report(null, 'ready'); });"
      "</script></body>");
  BrowserPtr page = OpenReady("file:///input.html");
  ASSERT_TRUE(page);

  // As the view sends them: its focus first, then the click, whose release
  // carries a click count of 0.
  page->SendFocusEvent(true);
  page->SendMouseClickEvent(MouseEvent{20, 15, kEventFlagLeftMouseButton}, EMouseButton::Left, false, 1);
  page->SendMouseClickEvent(MouseEvent{20, 15, kEventFlagLeftMouseButton}, EMouseButton::Left, true, 0);
  EXPECT_TRUE(Reported("click 20,15 1")) << Reports();

  KeyEvent down;
  down.type = EKeyEventType::RawKeyDown;
  down.windowsKeyCode = 'Q';
  down.modifiers = kEventFlagShiftDown;
  page->SendKeyEvent(down);
  KeyEvent ch = down;
  ch.type = EKeyEventType::Char;
  ch.windowsKeyCode = 'Q';
  page->SendKeyEvent(ch);
  KeyEvent up = down;
  up.type = EKeyEventType::KeyUp;
  page->SendKeyEvent(up);
  EXPECT_TRUE(Reported("keydown Q 81 true")) << Reports();
  EXPECT_TRUE(Reported("value Q")) << Reports();

  // A key without text: a key-down and a character event of code 0.
  KeyEvent back;
  back.type = EKeyEventType::RawKeyDown;
  back.windowsKeyCode = 8;
  page->SendKeyEvent(back);
  back.type = EKeyEventType::Char;
  back.windowsKeyCode = 0;
  page->SendKeyEvent(back);
  EXPECT_TRUE(Reported("value ")) << "Backspace did not edit: " << Reports();

  // One wheel notch towards the user scrolls down.
  page->SendMouseWheelEvent(MouseEvent{50, 50, 0}, 0, -120);
  EXPECT_TRUE(Reported("wheel 120")) << Reports();
}

// The browser sends no new frame while frames wait for their
// acknowledgement, and never sends the ones it passed over: a page that
// changes faster than the view paints must still end on its last picture.
TEST_F(DevToolsHostTest, AFastChangingPageEndsOnItsLastPicture) {
  client_->Serve("file:///colours.html", "text/html",
                 "<body style='margin:0'><script>"
                 "var n = 0;"
                 "function next() {"
                 "  n++; document.body.style.background = n < 40 ? 'rgb(' + n * 6 + ',0,0)' : 'rgb(0,0,255)';"
                 "  if (n < 40) requestAnimationFrame(next); else Report(null, 'last');"
                 "}"
                 "addEventListener('load', function () { requestAnimationFrame(next); });"
                 "</script></body>");
  BrowserSettings slow;
  slow.windowlessFrameRate = 2;  // far fewer paints than the page has pictures
  ASSERT_TRUE(Open("file:///colours.html", slow));
  EXPECT_TRUE(Reported("last")) << Reports();
  EXPECT_TRUE(client_->WaitFor(
      [&] { return !client_->frames.empty() && client_->frames.back().centre == 0xFF0000FFu; },
      std::chrono::seconds(15)));
}

TEST_F(DevToolsHostTest, CursorFollowsWhatIsUnderTheMouse) {
  client_->Serve("file:///cursor.html", "text/html",
                 "<body style='margin:0'><a href='#' style='display:block;width:100px;height:50px'>link</a>"
                 "<input style='display:block;width:100px;height:50px'>"
                 "<div style='width:100px;height:50px;cursor:wait'></div>"
                 "<script>addEventListener('load', function () { Report(null, 'ready'); });</script></body>");
  BrowserPtr page = OpenReady("file:///cursor.html");
  ASSERT_TRUE(page);
  auto sawLast = [&](ECursorType type) {
    return client_->WaitFor([&] { return !client_->cursors.empty() && client_->cursors.back() == type; });
  };
  page->SendMouseMoveEvent(MouseEvent{20, 20, 0}, false);
  EXPECT_TRUE(sawLast(ECursorType::Hand));
  page->SendMouseMoveEvent(MouseEvent{20, 70, 0}, false);
  EXPECT_TRUE(sawLast(ECursorType::IBeam));
  page->SendMouseMoveEvent(MouseEvent{20, 120, 0}, false);
  EXPECT_TRUE(sawLast(ECursorType::Wait));
  page->SendMouseMoveEvent(MouseEvent{300, 180, 0}, false);
  EXPECT_TRUE(sawLast(ECursorType::Pointer));
}

TEST_F(DevToolsHostTest, FailedLoadsShowTheClientsErrorPage) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(ClosedPort());
  client_->errorPage = [](int code, const std::string& url) -> std::optional<std::string> {
    return "<p>failed " + url + "</p><script>new Image().src = '/shown?" + std::to_string(code) +
           "' + location.pathname.replace('/', '-');</script>";
  };
  client_->Serve("file:///frame-fails.html", "text/html", "<iframe src='" + origin + "/frame'></iframe>");
  client_->answers[origin + "/cancelled"] = [](const ResourceRequest&) { return ResourceResponse::Cancel(); };
  BrowserPtr page = Open("file:///frame-fails.html");
  ASSERT_TRUE(page);
  EXPECT_TRUE(Requested(origin + "/shown?-102-frame")) << "no error page in the sub-frame";

  page->LoadUrl(origin + "/cancelled");
  ASSERT_TRUE(Requested(origin + "/cancelled"));
  page->LoadUrl(origin + "/main");
  EXPECT_TRUE(Requested(origin + "/shown?-102-main")) << "no error page in the main frame";
  EXPECT_TRUE(client_->WaitFor([&] { return page->GetMainFrameUrl() == origin + "/main"; }))
      << "the error page is not under the failed address: " << page->GetMainFrameUrl();
  // (A busy browser may load the page twice; each failure counts once here.)
  std::lock_guard<std::mutex> lock(client_->Mutex());
  EXPECT_EQ(std::set<std::string>(client_->loadErrors.begin(), client_->loadErrors.end()),
            (std::set<std::string>{"-102 " + origin + "/frame", "-102 " + origin + "/main"}))
      << "an aborted load must not count as a failure";
}

TEST_F(DevToolsHostTest, CancelledNavigationLeavesThePage) {
  client_->cancelPrefixes = {"https://"};
  BrowserPtr page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  page->ExecuteJavaScript("location.href = 'https://blocked.test/away';");
  ASSERT_TRUE(client_->WaitFor([&] {
    return std::find(client_->navigations.begin(), client_->navigations.end(), "https://blocked.test/away") !=
           client_->navigations.end();
  }));
  page->ExecuteJavaScript("Report(null, 'still ' + location.href);");
  EXPECT_TRUE(Reported("still file:///index.html")) << Reports();
  EXPECT_EQ(page->GetMainFrameUrl(), kIndexUrl);
}

// A Fetch answer: the browser loads the resource itself; the client sees the
// finished response before the page, or the failure, which the page then gets.
TEST_F(DevToolsHostTest, FetchAnswerSeesWhatTheBrowserLoaded) {
  TinyHttpServer server("hello from the network");
  const std::string good = "http://127.0.0.1:" + std::to_string(server.Port()) + "/data";
  const std::string bad = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/none";
  std::mutex m;
  std::vector<FetchedResource> fetched;
  auto record = [&](const ResourceRequest&) {
    return ResourceResponse::Fetch([&](const FetchedResource& r) {
      std::lock_guard<std::mutex> lock(m);
      fetched.push_back(r);
    });
  };
  client_->answers[good] = record;
  client_->answers[bad] = record;
  BrowserPtr page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  page->ExecuteJavaScript("fetch('" + good + "').then(function (r) { return r.text(); }).then("
                          "function (t) { Report(null, 'got ' + t); }, function () { Report(null, 'failed'); });");
  EXPECT_TRUE(Reported("got hello from the network")) << Reports();
  page->ExecuteJavaScript("fetch('" + bad + "').then(function () { Report(null, 'bad loaded'); },"
                          " function () { Report(null, 'bad failed'); });");
  EXPECT_TRUE(Reported("bad failed")) << Reports();
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_TRUE(fetched[0].ok);
  EXPECT_EQ(fetched[0].status, 200);
  EXPECT_EQ(fetched[0].body, "hello from the network");
  EXPECT_NE(std::find(fetched[0].headers.begin(), fetched[0].headers.end(), HttpHeader{"Content-Type", "text/plain"}),
            fetched[0].headers.end());
  EXPECT_FALSE(fetched[1].ok);
  EXPECT_EQ(fetched[1].error, "net::ERR_CONNECTION_REFUSED");
}

// Universal access: the page's own document reads other origins that do not
// allow it; without the setting the browser's origin rule holds.
TEST_F(DevToolsHostTest, UniversalAccessOpensOtherOriginsToThePage) {
  TinyHttpServer server("private data", false);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/data";
  const std::string read =
      "fetch('" + url + "', {method: 'PUT', headers: {'X-Asked': '1'}}).then(function (r) { return r.text(); })"
      ".then(function (t) { Report(null, 'read ' + t); }, function () { Report(null, 'refused'); });";
  settings_.universalAccessFromFileUrls = true;
  BrowserPtr page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  page->ExecuteJavaScript(read);  // a request that needs a preflight, too
  EXPECT_TRUE(Reported("read private data")) << Reports();
  host_->Stop();
  ForgetBrowsers();
  page.reset();

  settings_.universalAccessFromFileUrls = false;
  client_ = std::make_shared<RecordingClient>(*host_);
  page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  page->ExecuteJavaScript(read);
  EXPECT_TRUE(Reported("refused")) << Reports();
}

TEST_F(DevToolsHostTest, ServedResponsesKeepStatusTypeAndHeaders) {
  client_->answers["http://served.test/missing.json"] = [](const ResourceRequest&) {
    ResourceResponse r = ResourceResponse::Respond("application/json", ResourceBody::FromString("{\"a\":1}"), 404,
                                                   "Not Found");
    r.headers.push_back({"Access-Control-Allow-Origin", "*"});
    return r;
  };
  BrowserPtr page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  page->ExecuteJavaScript("fetch('http://served.test/missing.json').then(function (r) { return r.text().then(function (t) {"
                          " Report(null, r.status + ' ' + r.headers.get('content-type') + ' ' + t); }); },"
                          " function (e) { Report(null, 'error ' + e); });");
  EXPECT_TRUE(Reported("404 application/json {\"a\":1}")) << Reports();
}

TEST_F(DevToolsHostTest, StopLeavesNoBrowserProcessBehind) {
  BrowserPtr page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  ASSERT_FALSE(ProcessesMentioning(tempDir_).empty()) << "the browser is not running with its profile";
  host_->Stop();
  EXPECT_TRUE(ProcessesMentioning(tempDir_).empty()) << "browser processes outlived Stop";
  EXPECT_TRUE(std::filesystem::is_empty(tempDir_));
  EXPECT_FALSE(page->SendProcessMessage(ProcessMessage::Create("Echo")));
}

// The browser goes with its host's process, also when that process is killed.
TEST_F(DevToolsHostTest, BrowserDiesWithItsHostProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto host = CreateDevToolsBrowserHost();
    std::string error;
    char ok = host->Start(settings_, nullptr, &error) ? 1 : 0;
    ssize_t ignored = write(ready[1], &ok, 1);
    (void)ignored;
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 1) << "the host did not start in the child";
  ASSERT_FALSE(ProcessesMentioning(tempDir_).empty());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(WaitNoProcesses(tempDir_, std::chrono::seconds(20))) << "browser processes outlived their host";
}

TEST_F(DevToolsHostTest, StartFailsClearly) {
  settings_.browserPath = "/nonexistent/chromium";
  std::string error;
  EXPECT_FALSE(host_->Start(settings_, handler_, &error));
  EXPECT_NE(error.find("/nonexistent/chromium"), std::string::npos) << error;

  // A program that ends at once: a clear failure, long before the time-out.
  settings_.browserPath = "/bin/false";
  settings_.startTimeout = std::chrono::seconds(60);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(host_->Start(settings_, handler_, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_NE(error.find("did not start"), std::string::npos) << error;
  EXPECT_FALSE(host_->IsRunning());
  EXPECT_TRUE(std::filesystem::is_empty(tempDir_));
}

// The page is never rendered as root: run as root, the browser runs as the
// user who asked for the rights, with its sandbox; with no such user it does
// not start, and says why.
TEST_F(DevToolsHostTest, TheBrowserNeverRunsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  BrowserPtr page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  const std::vector<int> browsers = ProcessesMentioning(tempDir_);
  ASSERT_FALSE(browsers.empty());
  const uid_t user = static_cast<uid_t>(std::stoul(getenv("SUDO_UID")));
  for (int pid : browsers) {
    struct stat info {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(pid)).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user) << "process " << pid;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args.find("--no-sandbox"), std::string::npos) << "process " << pid;
  }
  host_->Stop();
  EXPECT_TRUE(std::filesystem::is_empty(tempDir_));

  const std::string kept = getenv("SUDO_UID");
  unsetenv("SUDO_UID");
  const char* pkexec = getenv("PKEXEC_UID");
  const std::string keptPkexec = pkexec ? pkexec : "";
  unsetenv("PKEXEC_UID");
  auto host = CreateDevToolsBrowserHost();
  std::string error;
  EXPECT_FALSE(host->Start(settings_, handler_, &error));
  setenv("SUDO_UID", kept.c_str(), 1);
  if (!keptPkexec.empty()) setenv("PKEXEC_UID", keptPkexec.c_str(), 1);
  EXPECT_NE(error.find("never runs as root"), std::string::npos) << error;
  EXPECT_TRUE(ProcessesMentioning(tempDir_).empty());
  EXPECT_TRUE(std::filesystem::is_empty(tempDir_));
}

TEST_F(DevToolsHostTest, ClosingThePageEndsItsBridge) {
  BrowserPtr page = Open(kIndexUrl);
  ASSERT_TRUE(page);
  page->CloseBrowser(true);
  ASSERT_TRUE(client_->WaitFor([&] { return client_->closed.size() == 1; }));
  auto done = std::make_shared<std::promise<bool>>();
  ASSERT_TRUE(host_->PostTask(EThreadId::UI, [page, done] {
    done->set_value(page->SendProcessMessage(ProcessMessage::Create("Echo")));
  }));
  EXPECT_FALSE(done->get_future().get());
  // A new page can be made after the first has gone.
  ASSERT_TRUE(host_->CreateBrowser(kIndexUrl, {}, client_));
  EXPECT_TRUE(client_->WaitFor([&] { return client_->created.size() == 2 && client_->contextsCreated >= 2; }));
}

// A drag the page starts reaches the client, which can take it back into the
// page: entered, moved over a target and dropped there with its data.
class DragClient : public RecordingClient {
 public:
  using RecordingClient::RecordingClient;
  bool StartDragging(const BrowserPtr& browser, const DragData& data, uint32_t ops, int x, int y) override {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      started.push_back(data);
      allowed = ops;
    }
    MouseEvent at{x, y, kEventFlagLeftMouseButton};
    browser->DragTargetDragEnter(data, at, ops);
    browser->DragTargetDragOver(MouseEvent{150, 20, kEventFlagLeftMouseButton}, ops);
    browser->DragTargetDrop(MouseEvent{150, 20, 0});
    return true;
  }
  std::vector<DragData> started;
  uint32_t allowed = 0;
};

TEST_F(DevToolsHostTest, DragsGoThroughTheClient) {
  auto client = std::make_shared<DragClient>(*host_);
  client_ = client;
  client_->Serve("file:///drag.html", "text/html",
                 "<body style='margin:0'>"
                 "<div id=s draggable=true style='position:absolute;left:0;top:0;width:100px;height:40px'>x</div>"
                 "<div id=t style='position:absolute;left:120px;top:0;width:100px;height:40px'></div><script>"
                 "s.addEventListener('dragstart', function (e) { e.dataTransfer.setData('text/plain', 'dragged'); });"
                 "t.addEventListener('dragover', function (e) { e.preventDefault(); });"
                 "t.addEventListener('drop', function (e) { e.preventDefault();"
                 " Report(null, 'drop ' + e.dataTransfer.getData('text/plain')); });"
                 "addEventListener('load', function () { Report(null, 'ready'); });</script></body>");
  BrowserPtr page = OpenReady("file:///drag.html");
  ASSERT_TRUE(page);
  page->SendMouseClickEvent(MouseEvent{20, 20, kEventFlagLeftMouseButton}, EMouseButton::Left, false, 1);
  for (int x = 25; x <= 60; x += 5) page->SendMouseMoveEvent(MouseEvent{x, 20, kEventFlagLeftMouseButton}, false);
  EXPECT_TRUE(Reported("drop dragged")) << Reports();
  page->SendMouseClickEvent(MouseEvent{60, 20, kEventFlagLeftMouseButton}, EMouseButton::Left, true, 0);
  std::lock_guard<std::mutex> lock(client->Mutex());
  ASSERT_EQ(client->started.size(), 1u);
  EXPECT_TRUE(client->started[0].isFragment);
  EXPECT_EQ(client->started[0].fragmentText, "dragged");
  EXPECT_TRUE(client->started[0].imagePixels.empty()) << "the protocol gives no drag image";
  EXPECT_NE(client->allowed, 0u);
}

}  // namespace
}  // namespace compat::browser
