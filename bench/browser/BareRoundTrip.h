#pragma once
// The reference of the page-call benches: the bare DevTools round trip that
// each bridge call rides on, one script evaluation in a page and its answer,
// through a Chromium of its own driven over the same kind of pipe with the
// host's switches. Started once, then timed in rounds between the rounds of
// the side it is compared with.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser/DevToolsConnection.h"
#include "os/ToolProcess.h"

namespace bench {

struct Figures {
  double median = 0;
  double p99 = 0;
  double mean = 0;
  size_t count = 0;
};

inline Figures Summarise(std::vector<double> us) {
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

class BareRoundTrip {
 public:
  ~BareRoundTrip() { Stop(); }

  bool Start() {
    char dir[] = "/tmp/quorin-bench-XXXXXX";
    if (!mkdtemp(dir)) return false;
    dir_ = dir;
    compat::browser::DevToolsConnection::Options options;
    options.program = compat::FindProgram("chromium");
    // The DevTools host's own switches.
    options.args = {"--headless", "--remote-debugging-pipe", "--user-data-dir=" + dir_, "--no-first-run",
                    "--no-default-browser-check", "--disable-gpu", "--disable-quic",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-extensions", "--disable-default-apps", "--disable-popup-blocking",
                    "--password-store=basic", "--force-device-scale-factor=1", "about:blank"};
    // Under the same user and sandbox as the host's browser: run as root, as
    // the user who asked (the benchmarks name nobody when none did).
    compat::InvokingUser user;
    if (compat::FindInvokingUser(user)) {
      if (chown(dir_.c_str(), user.uid, user.gid) != 0) return false;
      options.runAs = user;
    }
    std::string error;
    const auto timeout = std::chrono::seconds(60);
    bool ok = connection_.Start(options, nullptr, nullptr, &error) &&
              connection_.Call("Browser.getVersion", {}, "", timeout, &error).has_value();
    std::optional<compat::browser::DictionaryValue> reply;
    if (ok) {
      compat::browser::DictionaryValue create;
      create.SetString("url", "about:blank");
      reply = connection_.Call("Target.createTarget", create, "", timeout, &error);
      ok = reply.has_value();
    }
    if (ok) {
      compat::browser::DictionaryValue attach;
      attach.SetString("targetId", reply->GetString("targetId"));
      attach.SetBool("flatten", true);
      reply = connection_.Call("Target.attachToTarget", attach, "", timeout, &error);
      ok = reply.has_value();
      if (ok) session_ = reply->GetString("sessionId");
    }
    if (!ok) fprintf(stderr, "the reference browser did not start: %s\n", error.c_str());
    return ok;
  }

  // n evaluations, each answer checked; their round trips in microseconds.
  bool Round(int n, std::vector<double>& times) {
    times.clear();
    compat::browser::DictionaryValue evaluate;
    std::string error;
    for (int i = 0; i < n; ++i) {
      evaluate.SetString("expression", std::to_string(i) + " + 1");
      evaluate.SetBool("returnByValue", true);
      const auto t0 = std::chrono::steady_clock::now();
      auto reply = connection_.Call("Runtime.evaluate", evaluate, session_, std::chrono::seconds(60), &error);
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      const compat::browser::DictionaryValue* result = reply ? reply->GetDictionary("result") : nullptr;
      if (!result || result->GetInt("value") != i + 1) {
        fprintf(stderr, "reference evaluation %d answered wrongly %s\n", i, error.c_str());
        return false;
      }
    }
    return true;
  }

  void Stop() {
    if (dir_.empty()) return;
    connection_.Stop(std::chrono::seconds(3));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

 private:
  compat::browser::DevToolsConnection connection_;
  std::string dir_;
  std::string session_;
};

inline void PrintLoad(const char* when) {
  FILE* f = fopen("/proc/loadavg", "r");
  char text[128] = {0};
  if (f) {
    if (!fgets(text, sizeof(text), f)) text[0] = 0;
    fclose(f);
  }
  printf("load average %s: %s", when, text[0] ? text : "?\n");
}

}  // namespace bench
