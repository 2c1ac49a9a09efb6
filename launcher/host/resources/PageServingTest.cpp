// The launcher's own page in the real browser: every file it loads comes
// through the provider, the page can read a licence agreement of the local
// folder but no other file of the machine, and a link in outside text leads
// nowhere but to the system's browser.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>

#include "browser/BrowserTestSupport.h"
#include "games/ExtensionRequest.h"
#include "host/ClientCefProcessHandler.h"
#include "host/ClientHandler.h"
#include "host/resources/CefInternalResourceManager.h"
#include "host/resources/ResourcePath.h"

namespace {

using namespace compat::browser;
namespace fs = std::filesystem;

class ProviderClient : public BrowserClient {
 public:
  explicit ProviderClient(std::shared_ptr<CefInternalResourceManager> provider) : provider_(std::move(provider)) {}

  ResourceResponse OnResourceRequest(const BrowserPtr&, const FrameInfo&, const ResourceRequest& request) override {
    ResourceResponse response = provider_->GetResourceResponse(request);
    std::lock_guard<std::mutex> lock(mutex_);
    answered_[request.url] = response.action == ResourceResponse::EAction::Respond ? response.status : -1;
    changed_.notify_all();
    return response;
  }
  void OnAfterCreated(const BrowserPtr& browser) override {
    std::lock_guard<std::mutex> lock(mutex_);
    browser_ = browser;
    changed_.notify_all();
  }
  void OnScriptContextCreated(const BrowserPtr&, const FrameInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++contexts_;
    changed_.notify_all();
  }
  void OnProcessMessageReceived(const BrowserPtr&, ProcessMessagePtr message) override {
    if (message->name != "Report") return;
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(message->arguments.GetString(1));
    changed_.notify_all();
  }

  bool WaitFor(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, compat::browser::testing::kWait, ready);
  }
  // The status a URL was answered with (-1: left to the browser), or 0 before it was asked for.
  int Answered(const std::string& url) {
    auto at = answered_.find(url);
    return at == answered_.end() ? 0 : at->second;
  }
  BrowserPtr browser_;
  int contexts_ = 0;
  std::vector<std::string> reports_;
  std::map<std::string, int> answered_;

 private:
  std::shared_ptr<CefInternalResourceManager> provider_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

TEST(PageServingTest, ThePageLoadsThroughTheProviderAndReadsOnlyItsOwnFiles) {
  char pattern[] = "/tmp/page-serving-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  chmod(pattern, 0755);  // run as root, the browser's user must reach its profile in here
  const fs::path folder = pattern;
  fs::create_directories(folder / "EULA" / "12");
  std::ofstream(folder / "EULA" / "12" / "eula.html") << "<p>agreement</p>";
  std::ofstream(folder / "secret.txt") << "secret";

  CefInternalResourceManager::Hooks hooks;
  hooks.localFolders = {(folder / "EULA").string()};
  auto provider = CefInternalResourceManager::Create(folder.string(), hooks);
  auto host = CreateDevToolsBrowserHost();
  auto handler = std::make_shared<compat::browser::testing::RecordingHandler>(*host);
  auto client = std::make_shared<ProviderClient>(provider);
  HostSettings settings;
  settings.bridgeFunctions = {"Report"};
  settings.tempRoot = folder.string();
  // As the launcher runs it: the page reads its agreement by file address.
  settings.universalAccessFromFileUrls = true;
  settings.log = compat::browser::testing::TestLog();
  std::string error;
  ASSERT_TRUE(host->Start(settings, handler, &error)) << error;
  ASSERT_TRUE(handler->WaitInitialized());
  ASSERT_TRUE(host->CreateBrowser("file:///index.html", BrowserSettings{}, client));
  ASSERT_TRUE(client->WaitFor([&] { return client->browser_ && client->contexts_ > 0; }));
  for (const char* url :
       {"file:///index.html", "file:///scripts/application.min.js", "file:///styles/application.min.css"}) {
    EXPECT_TRUE(client->WaitFor([&] { return client->Answered(url) != 0; })) << url;
    EXPECT_EQ(client->Answered(url), 200) << url;
  }

  const std::string eula = "file://" + (folder / "EULA" / "12" / "eula.html").string();
  const std::string outside = "file://" + (folder / "EULA" / ".." / "secret.txt").string();
  client->browser_->ExecuteJavaScript(
      "(function () {"
      "  function get(url) { return new Promise(function (done) {"
      "    var x = new XMLHttpRequest();"
      "    x.onload = function () { done(x.status + ':' + x.responseText); };"
      "    x.onerror = function () { done('error'); };"
      "    x.open('GET', url); x.send(); }); }"
      "  Promise.all([get('" +
      eula + "'), get('" + outside +
      "'), get('file:///etc/passwd')])"
      "    .then(function (all) { window.Report(function () {}, all.join('|')); });"
      "})();");
  ASSERT_TRUE(client->WaitFor([&] { return !client->reports_.empty(); }));
  EXPECT_EQ(client->reports_[0], "200:<p>agreement</p>|404:Not found|404:Not found");

  host->Stop();
  client->browser_.reset();
  fs::remove_all(folder);
}

// The page calls that reach the launcher, in order, as "name first-argument".
class PageCalls {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  // The first call that starts with prefix, once it has come.
  std::optional<std::string> WaitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& line : lines_) {
        if (line.rfind(prefix, 0) == 0) found = line;
      }
      return found.has_value();
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The whole way of a link in outside text, as the launcher runs its page: the
// real page, the launcher's client handler (its navigation gate and bridge)
// and the provider, whose cache holds a web answer of the host the link
// names. An error text's image map area with a protocol-relative address,
// clicked with the mouse, reaches no page call but the opening of its web
// address outside, and the page keeps its document.
TEST(PageServingTest, AnAreaInAnErrorTextReachesNoPageCall) {
  char pattern[] = "/tmp/page-links-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  chmod(pattern, 0755);  // run as root, the browser's user must reach its profile in here
  const fs::path folder = pattern;
  auto provider = CefInternalResourceManager::Create(folder.string(), {});
  // What http://evil.test/x answered, kept under the cache's older name.
  provider->AddCachedUrls({"evil.test/x"});
  provider->StoreFetchedUrl(
      "evil.test/x", "<script>ClientExtensionUninstallGame(null, '7'); ClientExtensionLaunchGame(null, '7');</script>",
      "text/html");
  ASSERT_EQ(provider->AreUrlsCached({"evil.test/x"}), std::vector<bool>{true});

  auto host = CreateDevToolsBrowserHost();
  PageCalls calls;
  std::vector<std::string> opened;
  std::mutex openedMutex;
  ClientHandler::Settings settings;
  settings.host = host.get();
  // Without the library every call is queued; each is answered as failed, so
  // the page boots on its fallbacks.
  settings.queueRequest = [&calls](const ExtensionRequest& request) {
    const auto& arguments = request.message->Arguments();
    calls.Add(request.message->GetName() + " " +
              (arguments.size() > 1 && arguments[1].GetType() == EValueType::String ? arguments[1].GetString() : ""));
    request.message->WriteReply(Rovanel::EProductErrorCode_GenericFailure, "");
    if (auto client = ClientHandler::GetInstance()) client->SendExtensionReply(request.message);
  };
  // Nothing leaves the machine: the page's web requests fail here.
  settings.resources = [provider](const ResourceRequest& request) {
    if (!CacheKeyOfUrl(request.url).empty()) return ResourceResponse::Cancel();
    return provider->GetResourceResponse(request);
  };
  settings.openExternal = [&](const std::string& url) {
    std::lock_guard<std::mutex> lock(openedMutex);
    opened.push_back(url);
  };
  ClientHandler::CreateInstance(settings);
  auto client = ClientHandler::GetInstance();
  auto process = std::make_shared<ClientCefProcessHandler>(*host, true);
  HostSettings base;
  base.tempRoot = folder.string();
  base.log = compat::browser::testing::TestLog();
  std::string error;
  ASSERT_TRUE(host->Start(process->MakeHostSettings(base), process, &error)) << error;

  // Reports through a page call, once the condition holds in the page.
  auto reportWhen = [&](const std::string& condition, const std::string& text) {
    client->ExecuteJavaScript("(function () { var t = setInterval(function () { if (!(" + condition +
                              ")) return; clearInterval(t); ClientExtensionLogMessage(null, " + text +
                              "); }, 100); })();");
  };
  auto all = [&calls] {
    std::string text;
    for (const std::string& line : calls.Lines()) text += "[" + line + "] ";
    return text;
  };
  // Scripts reach the page once it calls (before, they would wait for the session thread).
  ASSERT_TRUE(calls.WaitFor("ClientExtension"));
  reportWhen("document.querySelector('#rvn-notify-error-modal')", "'mounted'");
  ASSERT_TRUE(calls.WaitFor("ClientExtensionLogMessage mounted")) << all();

  client->NotifyError(0,
                      "<map name=\"m\"><area shape=\"rect\" coords=\"0,0,400,400\" href=\"//evil.test/x\"></map>"
                      "<img usemap=\"#m\" width=\"160\" height=\"80\">",
                      true, "", false);
  // The image's middle, once the modal stands still.
  reportWhen(
      "(function () { var img = document.querySelector('#error-message img'); if (!img) return false;"
      " var r = img.getBoundingClientRect(), now = Math.round(r.left) + ',' + Math.round(r.top) + ',' + r.width;"
      " var same = window.__lastRect === now; window.__lastRect = now; return same && r.width === 160; })()",
      "'image ' + Math.round(document.querySelector('#error-message img').getBoundingClientRect().left + 80) + ' ' +"
      " Math.round(document.querySelector('#error-message img').getBoundingClientRect().top + 40)");
  const auto image = calls.WaitFor("ClientExtensionLogMessage image ");
  ASSERT_TRUE(image) << all();
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(image->c_str(), "ClientExtensionLogMessage image %d %d", &x, &y), 2) << *image;
  client->SendMouseClick(x, y, true, false, false, 1, 0);
  client->SendMouseClick(x, y, true, false, true, 1, 0);

  EXPECT_TRUE(calls.WaitFor("ClientExtensionOpenURLInExternalBrowser https://evil.test/x")) << all();
  reportWhen("true", "'still ' + location.href");
  EXPECT_TRUE(calls.WaitFor("ClientExtensionLogMessage still file:///index.html"));
  for (const std::string& line : calls.Lines()) {
    EXPECT_EQ(line.find("UninstallGame"), std::string::npos) << line;
    EXPECT_EQ(line.find("LaunchGame"), std::string::npos) << line;
  }
  EXPECT_EQ(client->GetMainBrowser()->GetMainFrameUrl(), "file:///index.html");
  {
    std::lock_guard<std::mutex> lock(openedMutex);
    EXPECT_TRUE(opened.empty()) << "the page opens its links itself, through its call";
  }

  std::promise<void> released;
  if (host->PostTask(compat::browser::EThreadId::UI, [&] {
        ClientHandler::ReleaseInstance();
        released.set_value();
      })) {
    released.get_future().wait();
  }
  client.reset();
  host->Stop();
  ClientHandler::ReleaseInstance();
  fs::remove_all(folder);
}

}  // namespace
