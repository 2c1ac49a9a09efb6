// The screencast as the host keeps it going when the browser misbehaves: a
// scripted browser on the pipe refuses a start, stays silent or sends frames
// that cannot be shown, which the real one does only by mishap.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "browser/BrowserTestSupport.h"

namespace compat::browser {
namespace {

using namespace testing;

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ScreencastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/screencast-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Run as root, the browser runs as the user the support names, and writes its log in here.
    if (geteuid() == 0 && getenv("SUDO_UID")) {
      const uid_t user = static_cast<uid_t>(std::stoul(getenv("SUDO_UID")));
      ASSERT_EQ(chown(dir, user, user), 0);
    }
    tempDir_ = dir;
    browserLog_ = tempDir_ + "/browser.log";
    host_ = CreateDevToolsBrowserHost();
    client_ = std::make_shared<RecordingClient>(*host_);
    handler_ = std::make_shared<RecordingHandler>(*host_);
    settings_.browserPath = QUORIN_SCRIPTED_BROWSER;
    settings_.tempRoot = tempDir_;
    settings_.frameTimeout = std::chrono::milliseconds(300);
    {
      std::lock_guard<std::mutex> lock(logMutex_);
      hostLog_.clear();
    }
    settings_.log = [this](ELogLevel, const std::string& text) {
      std::lock_guard<std::mutex> lock(logMutex_);
      hostLog_.push_back(text);
    };
  }
  void TearDown() override {
    host_->Stop();
    {
      std::lock_guard<std::mutex> lock(client_->Mutex());
      client_->created.clear();
      client_->closed.clear();
    }
    unsetenv("SCRIPTED_BROWSER_PLAN");
    unsetenv("SCRIPTED_BROWSER_LOG");
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }

  // Opens the page with the browser following plan.
  void Open(const std::string& plan) {
    setenv("SCRIPTED_BROWSER_PLAN", plan.c_str(), 1);
    setenv("SCRIPTED_BROWSER_LOG", browserLog_.c_str(), 1);
    std::string error;
    ASSERT_TRUE(host_->Start(settings_, handler_, &error)) << error;
    ASSERT_TRUE(handler_->WaitInitialized());
    ASSERT_TRUE(host_->CreateBrowser(kIndexUrl, BrowserSettings{}, client_));
  }
  bool WaitForBrowser(const std::function<bool(const std::vector<std::string>&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!pred(Lines(browserLog_))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  int Count(const std::string& line) {
    const auto lines = Lines(browserLog_);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool HostLogged(const std::string& part) {
    std::lock_guard<std::mutex> lock(logMutex_);
    return std::any_of(hostLog_.begin(), hostLog_.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

  std::string tempDir_;
  std::string browserLog_;
  std::unique_ptr<BrowserHost> host_;
  std::shared_ptr<RecordingClient> client_;
  std::shared_ptr<RecordingHandler> handler_;
  HostSettings settings_;
  std::mutex logMutex_;
  std::vector<std::string> hostLog_;
};

// A page without a frame is asked again until it paints; once it paints it
// is left alone. (A loaded machine may make a good frame late and so add a
// start, but never one after the page has painted.)
TEST_F(ScreencastTest, APageWithoutAFrameIsAskedAgain) {
  struct Case {
    const char* plan;
    int starts;  // screencast starts it takes to get a frame
  } cases[] = {
      {"frame", 1},
      {"refuse", 2},
      {"silent", 2},
      {"refuse,silent,refuse", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    Open(c.plan);
    ASSERT_TRUE(client_->WaitFor([&] { return !client_->frames.empty(); })) << "no frame reached the client";
    std::this_thread::sleep_for(settings_.frameTimeout * 4);
    const int starts = Count("Page.startScreencast");
    std::this_thread::sleep_for(settings_.frameTimeout * 4);
    EXPECT_EQ(Count("Page.startScreencast"), starts) << "asked again after the page painted";
    EXPECT_GE(starts, c.starts);
    EXPECT_EQ(Count("Page.stopScreencast"), starts - 1);
    if (c.starts > 1) {
      EXPECT_TRUE(HostLogged("asking for one again"));
    }
    if (std::string(c.plan).find("refuse") != std::string::npos) {
      EXPECT_TRUE(HostLogged("refused the page's screencast: Screencast is not available now"));
    }
    TearDown();
    SetUp();
  }
}

// A refusal needs no wait for the bound: no frame can come of it.
TEST_F(ScreencastTest, ARefusedScreencastIsAskedAgainAtOnce) {
  settings_.frameTimeout = std::chrono::minutes(5);
  Open("refuse,refuse");
  ASSERT_TRUE(client_->WaitFor([&] { return !client_->frames.empty(); })) << "no frame reached the client";
  EXPECT_EQ(Count("Page.startScreencast"), 3);
}

// Each frame is acknowledged, also one that cannot be decoded or belongs to
// no page of ours, or the browser would send no other. Frames that come
// together are passed over for the newest, so only the good last one paints.
TEST_F(ScreencastTest, EveryFrameIsAcknowledged) {
  Open("garbage");
  ASSERT_TRUE(WaitForBrowser([](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ack ", 0) == 0; }) >= 4;
  })) << "not every frame was acknowledged";
  for (const char* ack : {"ack 1", "ack 2", "ack 3", "ack 4"}) EXPECT_EQ(Count(ack), 1) << ack;
  ASSERT_TRUE(client_->WaitFor([&] { return !client_->frames.empty(); }));
  std::lock_guard<std::mutex> lock(client_->Mutex());
  ASSERT_EQ(client_->frames.size(), 1u);
  EXPECT_EQ(client_->frames[0].width, 4);
  EXPECT_EQ(client_->frames[0].centre, 0xFF808080u);
}

// Frames may come out of the order they were taken in: the one taken last
// is the picture that stays, the older one coming after it is passed over
// (still acknowledged), or the window would keep a page that has moved on.
TEST_F(ScreencastTest, AnOlderFrameComingLastIsPassedOver) {
  Open("backwards");
  ASSERT_TRUE(WaitForBrowser([](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ack ", 0) == 0; }) >= 2;
  })) << "not every frame was acknowledged";
  ASSERT_TRUE(client_->WaitFor([&] { return !client_->frames.empty(); }));
  // An older frame taken in would be painted moments after the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lock(client_->Mutex());
  ASSERT_EQ(client_->frames.size(), 1u);
  EXPECT_EQ(client_->frames.back().centre, 0xFFC0C0C0u);
}

}  // namespace
}  // namespace compat::browser
