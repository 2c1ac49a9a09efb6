// Round trip of a page call the launcher answers at once: the page calls
// ClientExtensionGetGameState, the call table serves it on the UI thread, the
// reply goes back, and the page's callback makes the next call. Each call's
// arrival is stamped on the UI thread (through the daily-session hook, which
// every counted page call reaches once the page has been ready a while), so
// the gap between two stamps is one whole cycle page -> launcher -> page.
//
// Usage: host_bridge_bench [calls]   (default 10000)

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "games/testing/GameTestSupport.h"
#include "host/ClientCefProcessHandler.h"
#include "host/ClientHandler.h"

using Clock = std::chrono::steady_clock;
using compat::browser::EThreadId;
using compat::browser::ResourceBody;
using compat::browser::ResourceResponse;

namespace {

constexpr int kWarmUp = 500;

// The page reports through a queued call, which the bench catches.
constexpr char kPage[] =
    "<!doctype html><script>"
    "var left = 0;"
    "function report(t) { ClientExtensionResendEmailVerification(null, t); }"
    "function step(code) { if (left-- > 0) ClientExtensionGetGameState(step, '7'); else report('done ' + code); }"
    "window.run = function (n) { left = n; step(0); };"
    "ClientExtensionUIReady(function () { report('ready'); });"
    "</script>";

struct Figures {
  double median = 0;
  double p99 = 0;
  double mean = 0;
  size_t count = 0;
};

Figures Summarise(std::vector<double> us) {
  Figures f;
  f.count = us.size();
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.median = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  double sum = 0;
  for (double v : us) sum += v;
  f.mean = sum / static_cast<double>(us.size());
  return f;
}

class Bench {
 public:
  bool Run(int calls, Figures& out) {
    char dir[] = "/tmp/quorin-host-bench-XXXXXX";
    if (!mkdtemp(dir)) return false;
    chmod(dir, 0755);  // run as root, the browser's user must reach its profile in here
    folder_ = dir;
    bool ok = RunIn(calls, out);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    return ok;
  }

 private:
  bool RunIn(int calls, Figures& out) {
    GameHarness harness(folder_);
    harness.AddGame(7, 71, GameObject::kInstalled, "Seven");
    auto host = compat::browser::CreateDevToolsBrowserHost();
    ClientHandler::Settings settings;
    settings.host = host.get();
    settings.services = &harness.services;
    settings.games = &harness.Manager();
    settings.queueRequest = [this](const ExtensionRequest& request) {
      if (request.message->GetName() != "ClientExtensionResendEmailVerification") return;
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(request.message->Arguments().size() > 1 ? request.message->Arguments()[1].GetString() : "");
      changed_.notify_all();
    };
    // Every call moves the clock a minute on, so the session rule passes at once.
    settings.now = [this] { return clock_ += 60; };
    settings.resources = [](const compat::browser::ResourceRequest& request) {
      if (request.url == ClientCefProcessHandler::kPageUrl) {
        return ResourceResponse::Respond("text/html", ResourceBody::FromStatic(kPage, sizeof(kPage) - 1));
      }
      return ResourceResponse::Cancel();
    };
    harness.services.telemetry.sendDailySessionEvent = [this] { stamps_.push_back(Clock::now()); };
    ClientHandler::CreateInstance(settings);
    auto process = std::make_shared<ClientCefProcessHandler>(*host, false);
    compat::browser::HostSettings base;
    base.tempRoot = folder_;
    std::string error;
    bool ok = host->Start(process->MakeHostSettings(base), process, &error);
    if (!ok) fprintf(stderr, "the host did not start: %s\n", error.c_str());
    ok = ok && Wait("ready");
    std::vector<double> cycles;
    ok = ok && Calls(kWarmUp, cycles) && Calls(calls, cycles);
    if (!ok) fprintf(stderr, "the page did not answer\n");
    out = Summarise(cycles);
    std::promise<void> released;
    if (host->PostTask(EThreadId::UI, [&] {
          ClientHandler::ReleaseInstance();
          released.set_value();
        })) {
      released.get_future().wait();
    }
    host->Stop();
    ClientHandler::ReleaseInstance();
    return ok;
  }

  bool Wait(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2),
                             [&] { return std::find(reports_.begin(), reports_.end(), text) != reports_.end(); });
  }

  bool Calls(int n, std::vector<double>& cycles) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.clear();
    }
    stamps_.clear();  // the UI thread is idle between runs
    std::shared_ptr<ClientHandler> client = ClientHandler::GetInstance();
    client->ExecuteJavaScript("run(" + std::to_string(n) + ");");
    if (!Wait("done 0")) return false;
    cycles.clear();
    for (size_t i = 1; i < stamps_.size(); ++i) {
      cycles.push_back(std::chrono::duration<double, std::micro>(stamps_[i] - stamps_[i - 1]).count());
    }
    return true;
  }

  std::string folder_;
  std::atomic<int64_t> clock_{1000};
  std::vector<Clock::time_point> stamps_;  // UI thread while a run goes on
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
  // The browser never runs as root: started as root, it runs as nobody.
  if (geteuid() == 0 && !getenv("SUDO_UID") && !getenv("PKEXEC_UID")) setenv("SUDO_UID", "65534", 1);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) printf("load average at start: %.2f on %ld cores\n", load[0], sysconf(_SC_NPROCESSORS_ONLN));
  Figures figures;
  Bench bench;
  if (!bench.Run(calls, figures)) return 1;
  printf("%-44s %6zu calls  median %8.1f us  p99 %8.1f us  mean %8.1f us\n", "page call through the launcher's table",
         figures.count, figures.median, figures.p99, figures.mean);
  printf("goal: median under 1000 us: %s\n", figures.median < 1000 ? "met" : "NOT met");
  return 0;
}
