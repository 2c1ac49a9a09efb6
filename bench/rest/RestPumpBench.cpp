// Throughput of the request pump beside curl --parallel at the same
// concurrency, against the same simulator, over HTTPS and plain HTTP, for large
// (1 MiB) and small (4 KiB) bodies. Rounds alternate between the two clients
// and each pair gives one ratio (curl time / pump time), so load that moves
// both during a pair cancels out; min, median and max of the ratios are
// printed. Every run checks the bytes it received.
//
// usage: rest_pump_bench [rounds] [concurrency] [case filter, as "https 4 KiB"]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Logger.h"
#include "net/NetworkSettings.h"
#include "net/RequestManager.h"
#include "net/SimulatorHarness.h"
#include "tasks/UserSession.h"

using namespace Rovanel;

namespace {

struct Case {
  const char* name;
  const char* folder;  // the fixture prefix under the build-info server
  uint64_t size;
  int count;
};

const Case kCases[] = {
    {"1 MiB x 256", "mib", 1 << 20, 256},
    {"4 KiB x 5000", "kib", 4096, 5000},
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User and system time of this process (who = RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN), in seconds.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "rest_pump_bench: %s\n", what.c_str());
  std::exit(1);
}

// COUNT GETs through the pump with CONCURRENCY in flight; the bytes received.
double PumpRun(RequestManager& manager, const std::string& base, const Case& c, int concurrency, uint64_t& bytes,
               double& cpu) {
  const double cpuBefore = CpuSeconds(RUSAGE_SELF);
  POSTAndGETRequestCommonParams options;
  options.serverBaseUrl = base;
  options.pinning = true;
  bytes = 0;
  int started = 0, finished = 0;
  auto start = std::chrono::steady_clock::now();
  auto launch = [&] {
    HTTPRequest* request = manager.AddRequest();
    request->relativePath = std::string(c.folder) + "/" + std::to_string(started++);
    // As the chunk transfer does: room reserved, the catalogue size as the bound.
    request->reply.reserve(static_cast<size_t>(c.size));
    request->replyBound = c.size;
    if (manager.StartGetRequest(options, manager.RequestCount() - 1) != EProductErrorCode_Success)
      Fail("a request did not start");
  };
  while (started < concurrency && started < c.count) launch();
  while (finished < c.count) {
    manager.Pump(options);
    for (size_t i = manager.RequestCount(); i-- > 0;) {
      HTTPRequest* request = manager.RequestAt(i);
      if (request->state != RequestState_Ended) continue;
      if (request->result != EProductErrorCode_Success) Fail("request failed: " + std::to_string(request->result));
      bytes += request->reply.size();
      manager.RemoveCompletedRequest(request->owner);
      ++finished;
      if (started < c.count) launch();
    }
  }
  double seconds = Seconds(start);
  cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
  return seconds;
}

// curl over the same URLs (given in a config file); the bytes it reports.
double CurlRun(const std::string& command, uint64_t& bytes, double& cpu) {
  bytes = 0;
  const double cpuBefore = CpuSeconds(RUSAGE_CHILDREN);
  auto start = std::chrono::steady_clock::now();
  FILE* out = popen((command + " 2>/tmp/quorin-bench-curl.err").c_str(), "r");
  if (out == nullptr) Fail("cannot run curl");
  char line[64];
  while (std::fgets(line, sizeof(line), out) != nullptr) bytes += std::strtoull(line, nullptr, 10);
  int rc = pclose(out);
  double seconds = Seconds(start);
  cpu = CpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
  if (rc != 0) Fail("curl failed (" + std::to_string(rc) + "), see /tmp/quorin-bench-curl.err");
  return seconds;
}

struct Figures {
  double min, median, max;
};

Figures Spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

void RunCase(RequestManager& manager, const testing::Simulator& sim, const char* scheme, const Case& c, int rounds,
             int concurrency) {
  const std::string base = sim.BuildInfoUrl();
  const uint64_t expected = c.size * static_cast<uint64_t>(c.count);
  std::string config = "/tmp/quorin-bench-curl-" + std::to_string(getpid()) + "-" + c.folder + ".cfg";
  FILE* f = std::fopen(config.c_str(), "w");
  if (f == nullptr) Fail("cannot write " + config);
  for (int i = 0; i < c.count; ++i)
    std::fprintf(f, "url = \"%s%s/%d\"\noutput = \"/dev/null\"\n", base.c_str(), c.folder, i);
  std::fclose(f);
  std::string command = "curl -s -S --parallel --parallel-max " + std::to_string(concurrency) +
                        " --compressed -w '%{size_download}\\n' -K " + config;
  if (!sim.CaFile().empty()) command += " --cacert " + sim.CaFile();

  uint64_t bytes = 0;
  double cpu = 0;
  PumpRun(manager, base, c, concurrency, bytes, cpu);  // warm both up: connections, caches
  CurlRun(command, bytes, cpu);
  std::vector<double> ratios, pumpRates, curlRates, pumpCpu, curlCpu;
  for (int round = 0; round < rounds; ++round) {
    double pump = 0, curl = 0, pumpCpuSeconds = 0, curlCpuSeconds = 0;
    uint64_t pumpBytes = 0, curlBytes = 0;
    // Alternate which client goes first.
    if (round % 2 == 0) {
      pump = PumpRun(manager, base, c, concurrency, pumpBytes, pumpCpuSeconds);
      curl = CurlRun(command, curlBytes, curlCpuSeconds);
    } else {
      curl = CurlRun(command, curlBytes, curlCpuSeconds);
      pump = PumpRun(manager, base, c, concurrency, pumpBytes, pumpCpuSeconds);
    }
    if (pumpBytes != expected || curlBytes != expected)
      Fail(std::string(c.name) + ": bytes received pump " + std::to_string(pumpBytes) + ", curl " +
           std::to_string(curlBytes) + ", expected " + std::to_string(expected));
    ratios.push_back(curl / pump);
    pumpRates.push_back(static_cast<double>(expected) / 1e6 / pump);
    curlRates.push_back(static_cast<double>(expected) / 1e6 / curl);
    pumpCpu.push_back(pumpCpuSeconds);
    curlCpu.push_back(curlCpuSeconds);
  }
  std::remove(config.c_str());
  Figures r = Spread(ratios), p = Spread(pumpRates), k = Spread(curlRates);
  // CPU time is less moved by other load than wall time: a second view of the cost.
  std::printf("%-5s %-13s pump %6.0f MB/s %5.0f ms CPU  curl %6.0f MB/s %5.0f ms CPU  ratio pump/curl min %.2f median "
              "%.2f max %.2f\n",
              scheme, c.name, p.median, Spread(pumpCpu).median * 1e3, k.median, Spread(curlCpu).median * 1e3, r.min,
              r.median, r.max);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int concurrency = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
  const std::string filter = argc > 3 ? argv[3] : "";
  testing::Simulator secure({"--log-limit", "100"});
  testing::Simulator plain({"--http", "--log-limit", "100"});
  for (const testing::Simulator* sim : {&secure, &plain})
    sim->Fixture(R"([{"path":"/build-info/mib/*","generate":{"size":1048576,"seed":"bench"}},
                     {"path":"/build-info/kib/*","generate":{"size":4096,"seed":"bench"}}])");
  setenv("QUORIN_SERVICES_ROOT", secure.Url().c_str(), 1);
  setenv("QUORIN_CA_FILE", secure.CaFile().c_str(), 1);
  setenv("QUORIN_PUBLIC_KEY_PINS", secure.Pin().c_str(), 1);
  UserSession::CreateInstance();
  InitializeNetwork("Quorin Launcher", nullptr);
  RequestManager& manager = *GetRequestManager();

  std::printf("request pump beside curl --parallel, %d in flight, %d alternating rounds per case\n", concurrency,
              rounds);
  for (const Case& c : kCases) {
    for (const char* scheme : {"https", "http"}) {
      if ((std::string(scheme) + " " + c.name).find(filter) == std::string::npos) continue;
      RunCase(manager, scheme[4] == 's' ? secure : plain, scheme, c, rounds, concurrency);
    }
  }
  ShutdownNetwork();
  UserSession::DestroyInstance();
  return 0;
}
