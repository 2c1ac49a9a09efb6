// Throughput of the request pump: COUNT GETs of 1 MiB with CONCURRENCY in
// flight, then curl --parallel over the same URLs against the same simulator.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Logger.h"
#include "net/NetworkSettings.h"
#include "net/RequestManager.h"
#include "net/SimulatorHarness.h"
#include "tasks/UserSession.h"

using namespace Rovanel;

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double PumpRun(RequestManager& manager, const std::string& base, int count, int concurrency, uint64_t& bytes) {
  POSTAndGETRequestCommonParams options;
  options.serverBaseUrl = base;
  options.pinning = true;
  bytes = 0;
  int started = 0, finished = 0;
  auto start = std::chrono::steady_clock::now();
  auto launch = [&] {
    HTTPRequest* request = manager.AddRequest();
    request->relativePath = "mib/" + std::to_string(started++);
    request->reply.reserve(1 << 20);
    if (manager.StartGetRequest(options, manager.RequestCount() - 1) != EProductErrorCode_Success) std::abort();
  };
  while (started < concurrency && started < count) launch();
  while (finished < count) {
    manager.Pump(options);
    for (size_t i = manager.RequestCount(); i-- > 0;) {
      HTTPRequest* request = manager.RequestAt(i);
      if (request->state != RequestState_Ended) continue;
      if (request->result != EProductErrorCode_Success) {
        std::fprintf(stderr, "request failed: %d\n", request->result);
        std::exit(1);
      }
      bytes += request->reply.size();
      manager.RemoveCompletedRequest(kNoTask == request->owner ? kNoTask : request->owner);
      ++finished;
      if (started < count) launch();
    }
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 256;
  int concurrency = argc > 2 ? std::atoi(argv[2]) : 16;
  testing::Simulator sim({"--log-limit", "100"});
  sim.Fixture(R"({"path":"/build-info/mib/*","generate":{"size":1048576,"seed":"bench"}})");
  setenv("QUORIN_SERVICES_ROOT", sim.Url().c_str(), 1);
  setenv("QUORIN_CA_FILE", sim.CaFile().c_str(), 1);
  setenv("QUORIN_PUBLIC_KEY_PINS", sim.Pin().c_str(), 1);
  UserSession::CreateInstance();
  InitializeNetwork("Quorin Launcher", nullptr);
  RequestManager& manager = *GetRequestManager();
  std::string base = sim.BuildInfoUrl();

  uint64_t warm = 0;
  PumpRun(manager, base, concurrency, concurrency, warm);
  // Rounds alternate between the two clients; the best of each counts, since
  // the simulator and the machine's other load move both.
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  uint64_t bytes = 0;
  double pump = 1e9, curl = 1e9;

  // curl with the same concurrency; its URLs are given in a config file.
  std::string config = "/tmp/quorin-bench-curl-" + std::to_string(getpid()) + ".cfg";
  FILE* f = std::fopen(config.c_str(), "w");
  for (int i = 0; i < count; ++i) std::fprintf(f, "url = \"%smib/%d\"\noutput = \"/dev/null\"\n", base.c_str(), i);
  std::fclose(f);
  std::string command = "curl -s --parallel --parallel-max " + std::to_string(concurrency) + " --cacert " +
                        sim.CaFile() + " --compressed -K " + config;
  for (int round = 0; round < rounds; ++round) {
    pump = std::min(pump, PumpRun(manager, base, count, concurrency, bytes));
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    curl = std::min(curl, Seconds(start));
    if (rc != 0) {
      std::fprintf(stderr, "curl failed (%d)\n", rc);
      return 1;
    }
  }
  std::remove(config.c_str());
  double mb = static_cast<double>(count) * 1048576.0 / 1e6;
  std::printf("requests %d x 1 MiB, %d in flight, best of %d rounds each\n", count, concurrency, rounds);
  std::printf("pump: %.3f s, %.0f MB/s (%llu bytes)\n", pump, mb / pump, static_cast<unsigned long long>(bytes));
  std::printf("curl: %.3f s, %.0f MB/s\n", curl, mb / curl);
  std::printf("ratio pump/curl: %.2f\n", curl / pump);
  ShutdownNetwork();
  UserSession::DestroyInstance();
  return 0;
}
