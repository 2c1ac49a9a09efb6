// Round trip of a page call the launcher answers at once: the page calls
// ClientExtensionGetGameState, the call table serves it, the reply goes back,
// and the page's callback checks it and makes the next call. Each call's
// arrival is stamped on the thread that serves it (through the daily-session
// hook, which every counted page call reaches once the page has been ready a
// while), so the gap between two stamps is one whole cycle page -> launcher
// -> page.
//
// Beside it, in the same run, the bare DevTools round trip (one script
// evaluation and its answer) through a Chromium of its own. A round is made
// of short slices of each side in turn (which goes first alternates), so that
// the machine's load swings reach both alike; the ratios of each round's
// median and p99 are the figures.
//
// Usage: host_bridge_bench [calls per round [rounds [calls per slice]]]
//        (default 5000, 8, 250)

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

#include "../browser/BareRoundTrip.h"
#include "games/testing/GameTestSupport.h"
#include "host/ClientCefProcessHandler.h"
#include "host/ClientHandler.h"

using Clock = std::chrono::steady_clock;
using compat::browser::EThreadId;
using compat::browser::ResourceBody;
using compat::browser::ResourceResponse;

namespace {

constexpr int kWarmUp = 500;

// The page reports through a queued call, which the bench catches. Every
// reply is checked: "done N" counts the calls whose answer was not the game's
// state.
constexpr char kPage[] =
    "<!doctype html><script>"
    "var left = 0, bad = 0;"
    "function report(t) { ClientExtensionResendEmailVerification(null, t); }"
    "function step(code, key, state) {"
    "  if (code !== undefined && (code !== 0 || state !== 'ready')) bad++;"
    "  if (left-- > 0) ClientExtensionGetGameState(step, '7'); else report('done ' + bad);"
    "}"
    "window.run = function (n) { left = n; bad = 0; step(); };"
    "ClientExtensionUIReady(function () { report('ready'); });"
    "</script>";

class LauncherSide {
 public:
  LauncherSide() : folder_(MakeFolder()), harness_(folder_) {}
  ~LauncherSide() { Stop(); }

  bool Start() {
    harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
    host_ = compat::browser::CreateDevToolsBrowserHost();
    ClientHandler::Settings settings;
    settings.host = host_.get();
    settings.services = &harness_.services;
    settings.games = &harness_.Manager();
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
    harness_.services.telemetry.sendDailySessionEvent = [this] {
      std::lock_guard<std::mutex> lock(stampsMutex_);
      stamps_.push_back(Clock::now());
    };
    ClientHandler::CreateInstance(settings);
    process_ = std::make_shared<ClientCefProcessHandler>(*host_, false);
    compat::browser::HostSettings base;
    base.tempRoot = folder_;
    std::string error;
    if (!host_->Start(process_->MakeHostSettings(base), process_, &error)) {
      fprintf(stderr, "the host did not start: %s\n", error.c_str());
      return false;
    }
    return Wait("ready");
  }

  // n calls; their cycle times in microseconds. False when a reply was wrong.
  bool Round(int n, std::vector<double>& cycles) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.clear();
    }
    {
      std::lock_guard<std::mutex> lock(stampsMutex_);
      stamps_.clear();
    }
    ClientHandler::GetInstance()->ExecuteJavaScript("run(" + std::to_string(n) + ");");
    if (!Wait("done 0")) {
      fprintf(stderr, "the page's calls were not all answered right\n");
      return false;
    }
    std::lock_guard<std::mutex> lock(stampsMutex_);
    cycles.clear();
    // The last stamp is the report's, a queued call of another path.
    const size_t calls = std::min(stamps_.size(), static_cast<size_t>(n));
    for (size_t i = 1; i < calls; ++i) {
      cycles.push_back(std::chrono::duration<double, std::micro>(stamps_[i] - stamps_[i - 1]).count());
    }
    return true;
  }

  void Stop() {
    if (!host_) return;
    std::promise<void> released;
    if (host_->PostTask(EThreadId::UI, [&] {
          ClientHandler::ReleaseInstance();
          released.set_value();
        })) {
      released.get_future().wait();
    }
    host_->Stop();
    ClientHandler::ReleaseInstance();
    host_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  static std::string MakeFolder() {
    char dir[] = "/tmp/quorin-host-bench-XXXXXX";
    if (!mkdtemp(dir)) return "/tmp";
    chmod(dir, 0755);  // run as root, the browser's user must reach its profile in here
    return dir;
  }
  // Waits for the report of the same kind ("ready", "done ..."); true when it is this one.
  bool Wait(const std::string& text) {
    const std::string kind = text.substr(0, text.find(' '));
    std::unique_lock<std::mutex> lock(mutex_);
    const bool came = changed_.wait_for(lock, std::chrono::minutes(2), [&] {
      return std::any_of(reports_.begin(), reports_.end(), [&](const std::string& r) { return r.rfind(kind, 0) == 0; });
    });
    return came && std::find(reports_.begin(), reports_.end(), text) != reports_.end();
  }

  std::string folder_;
  GameHarness harness_;
  std::unique_ptr<compat::browser::BrowserHost> host_;
  std::shared_ptr<ClientCefProcessHandler> process_;
  std::atomic<int64_t> clock_{1000};
  std::mutex stampsMutex_;
  std::vector<Clock::time_point> stamps_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? Spread{} : Spread{v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  // The browser never runs as root: started as root, it runs as nobody.
  if (geteuid() == 0 && !getenv("SUDO_UID") && !getenv("PKEXEC_UID")) setenv("SUDO_UID", "65534", 1);
  const int calls = argc > 1 ? std::max(100, atoi(argv[1])) : 5000;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 8;
  const int slice = argc > 3 ? std::clamp(atoi(argv[3]), 50, calls) : std::min(250, calls);
  bench::PrintLoad("at start");
  LauncherSide launcher;
  bench::BareRoundTrip bare;
  if (!launcher.Start() || !bare.Start()) return 1;
  std::vector<double> times;
  if (!launcher.Round(kWarmUp, times) || !bare.Round(kWarmUp, times)) return 1;
  std::vector<double> medianRatios, p99Ratios;
  int turn = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> pageTimes, bareTimes;
    for (int done = 0; done < calls; done += slice, ++turn) {
      const int n = std::min(slice, calls - done);
      for (int side = 0; side < 2; ++side) {
        if ((side + turn) % 2 == 0) {
          if (!launcher.Round(n, times)) return 1;
          pageTimes.insert(pageTimes.end(), times.begin(), times.end());
        } else {
          if (!bare.Round(n, times)) return 1;
          bareTimes.insert(bareTimes.end(), times.begin(), times.end());
        }
      }
    }
    const bench::Figures page = bench::Summarise(pageTimes), reference = bench::Summarise(bareTimes);
    medianRatios.push_back(page.median / reference.median);
    p99Ratios.push_back(page.p99 / reference.p99);
    printf("round %d: page call median %7.1f us p99 %7.1f us; bare evaluate median %7.1f us p99 %7.1f us; "
           "ratios %.2f / %.2f\n",
           round + 1, page.median, page.p99, reference.median, reference.p99, medianRatios.back(), p99Ratios.back());
  }
  const Spread median = SpreadOf(medianRatios), p99 = SpreadOf(p99Ratios);
  printf("page call / bare evaluate, median: min %.2f / median %.2f / max %.2f (goal <= 1.2: %s)\n", median.min,
         median.median, median.max, median.median <= 1.2 ? "met" : "NOT met");
  printf("page call / bare evaluate, p99:    min %.2f / median %.2f / max %.2f (goal <= 1.5: %s)\n", p99.min,
         p99.median, p99.max, p99.median <= 1.5 ? "met" : "NOT met");
  printf("%d rounds of %d calls each side in slices of %d, every reply checked\n", rounds, calls, slice);
  bench::PrintLoad("at end");
  return 0;
}
