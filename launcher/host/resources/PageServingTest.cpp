// The launcher's own page in the real browser: every file it loads comes
// through the provider, and the page can read a licence agreement of the
// local folder but no other file of the machine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "browser/BrowserTestSupport.h"
#include "host/resources/CefInternalResourceManager.h"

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

}  // namespace
