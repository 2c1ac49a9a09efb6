// Round trip of a page call that the host answers at once: the page calls a
// bridge function, the host replies from its UI thread, the page's callback
// makes the next call. The host times the gap between consecutive calls, which
// is one whole cycle page -> host -> page -> host.
//
// Reference, in the same run: the bare DevTools round trip that each bridge
// call rides on, one script evaluation in a page and its answer, through a
// second Chromium driven over the same kind of pipe.
//
// Usage: browser_bridge_bench [calls]   (default 10000)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "BareRoundTrip.h"
#include "browser/BrowserHost.h"

using namespace compat::browser;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmUp = 500;

constexpr char kPage[] =
    "<!doctype html><script>"
    "var left = 0;"
    "function step() { if (left-- > 0) Echo(step, left); else Done(null); }"
    "window.run = function (n) { left = n; step(); };"
    "Ready(null);"
    "</script>";

using bench::Figures;
using bench::Summarise;

class BenchClient : public BrowserClient {
 public:
  ResourceResponse OnResourceRequest(const BrowserPtr&, const FrameInfo&, const ResourceRequest& request) override {
    if (request.url == "file:///index.html") return ResourceResponse::Respond("text/html", ResourceBody::FromStatic(kPage, sizeof(kPage) - 1));
    return ResourceResponse::Cancel();
  }
  void OnProcessMessageReceived(const BrowserPtr& browser, ProcessMessagePtr message) override {
    if (message->name == "Echo") {
      stamps_.push_back(Clock::now());
      ListValue& args = message->arguments;
      args.SetInt(1, 0);
      args.SetString(2, "");
      args.SetSize(3);
      browser->SendProcessMessage(message);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (message->name == "Ready") {
      page_ = browser;
      ready_ = true;
    } else if (message->name == "Done") {
      ++done_;
    }
    changed_.notify_all();
  }

  bool WaitReady() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ready_; });
  }
  // Runs n calls in the page and returns the cycle times in microseconds.
  bool Run(int n, std::vector<double>& cycles) {
    int before;
    BrowserPtr page;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      before = done_;
      page = page_;
    }
    stamps_.clear();  // the UI thread is idle between runs
    page->ExecuteJavaScript("run(" + std::to_string(n) + ");");
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(5), [&] { return done_ > before; })) return false;
    cycles.clear();
    for (size_t i = 1; i < stamps_.size(); ++i) {
      cycles.push_back(std::chrono::duration<double, std::micro>(stamps_[i] - stamps_[i - 1]).count());
    }
    return true;
  }
  void Drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    page_.reset();
  }

 private:
  std::vector<Clock::time_point> stamps_;  // UI thread while a run goes on
  std::mutex mutex_;
  std::condition_variable changed_;
  BrowserPtr page_;
  bool ready_ = false;
  int done_ = 0;
};

bool BridgeFigures(int calls, Figures& out) {
  auto host = CreateDevToolsBrowserHost();
  HostSettings settings;
  settings.bridgeFunctions = {"Echo", "Ready", "Done"};
  std::string error;
  if (!host->Start(settings, nullptr, &error)) {
    fprintf(stderr, "the host did not start: %s\n", error.c_str());
    return false;
  }
  auto client = std::make_shared<BenchClient>();
  if (!host->CreateBrowser("file:///index.html", {}, client) || !client->WaitReady()) {
    fprintf(stderr, "the page did not come up\n");
    return false;
  }
  std::vector<double> cycles;
  bool ok = client->Run(kWarmUp, cycles) && client->Run(calls, cycles);
  out = Summarise(cycles);
  client->Drop();
  host->Stop();
  return ok;
}

bool ReferenceFigures(int calls, Figures& out) {
  bench::BareRoundTrip bare;
  std::vector<double> times;
  const bool ok = bare.Start() && bare.Round(kWarmUp, times) && bare.Round(calls, times);
  out = Summarise(times);
  return ok;
}

void Print(const char* what, const Figures& f) {
  printf("%-44s %6zu calls  median %8.1f us  p99 %8.1f us  mean %8.1f us\n", what, f.count, f.median, f.p99, f.mean);
}

}  // namespace

int main(int argc, char** argv) {
  // The browser never runs as root: started as root, it runs as nobody.
  if (geteuid() == 0 && !getenv("SUDO_UID") && !getenv("PKEXEC_UID")) setenv("SUDO_UID", "65534", 1);
  const int calls = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) printf("load average at start: %.2f on %ld cores\n", load[0], sysconf(_SC_NPROCESSORS_ONLN));
  Figures bridge, reference;
  if (!BridgeFigures(calls, bridge)) return 1;
  if (!ReferenceFigures(calls, reference)) return 1;
  Print("bridge call, page -> host -> page", bridge);
  Print("reference: bare DevTools evaluate round trip", reference);
  printf("bridge / reference (median): %.2f\n", reference.median > 0 ? bridge.median / reference.median : 0.0);
  printf("goal: median under 1000 us: %s\n", bridge.median < 1000 ? "met" : "NOT met");
  return 0;
}
