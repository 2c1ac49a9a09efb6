// A whole branch download through the library against the simulator over
// HTTPS on loopback (1 MiB chunks, zlib and AES), beside curl --parallel
// --parallel-max 64 fetching the same chunk URLs to /dev/null. Prints both
// times, the ratio of the rates, the peak resident memory of the process
// while the library downloaded (curl runs after, in its own process, twice,
// so that a change of the machine's load shows), and the process's CPU while
// a second, small download is paused through the library's API.
//
// usage: download_bench [MiB of content, 1-8192] [files]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Logger.h"
#include "ProductManager.h"
#include "Tesselcore.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/PlatformInternal.h"
#include "core/TestSupport.h"
#include "net/NetworkSettings.h"
#include "net/SimulatorHarness.h"
#include "os/MachineId.h"
#include "tasks/CatalogueLocks.h"

using namespace Rovanel;
using namespace Rovanel::testing;

namespace {

struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool called = false;
  EProductErrorCode result = EProductErrorCode_NoResult;
  static void Callback(unsigned, EProductErrorCode result, void* user) {
    Done* done = static_cast<Done*>(user);
    std::lock_guard<std::mutex> lock(done->mutex);
    done->called = true;
    done->result = result;
    done->cv.notify_all();
  }
};

// CPU seconds of the whole process so far.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Files of about perFile bytes, sizes spread from a quarter to one and three
// quarters of it so that files of one and of several chunks mix.
std::string FileList(long files, uint64_t total, const char* prefix) {
  const uint64_t perFile = total / static_cast<uint64_t>(files);
  std::string list;
  uint64_t given = 0;
  for (long i = 0; i < files; ++i) {
    static const double kSpread[] = {0.25, 0.625, 1.0, 1.375, 1.75};
    uint64_t size = static_cast<uint64_t>(static_cast<double>(perFile) * kSpread[i % 5]);
    if (i + 1 == files || given + size > total) size = total - given;
    given += size;
    if (i > 0) list += ",";
    list += R"({"name":"data/)" + std::string(prefix) + std::to_string(i) + R"(.bin","size":)" + std::to_string(size) +
            R"(,"seed":")" + prefix + std::to_string(i) + "\"}";
  }
  return list;
}

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 512;
  const long files = argc > 2 ? std::atol(argv[2]) : 256;
  if (mib < 1 || mib > 8192 || files < 1 || files > 100000) {
    std::fprintf(stderr, "usage: download_bench [MiB 1-8192] [files 1-100000]\n");
    return 2;
  }
  TempFolder folder;
  folder.Write("machine-id", "00112233445566778899aabbccddeeff\n");
  compat::SetMachineIdPathForTesting(folder / "machine-id");
  // A second, small product is downloaded after the timed one, paused while
  // it transfers.
  constexpr long kPausedMiB = 64;
  folder.Write("catalogue.json",
               R"({"products":[{"id":7,"entitlement":70,"branches":[{"id":71,"build":701}],)"
               R"("builds":[{"id":701,"depots":[{"id":7001,"bytes_per_chunk":1048576,"files":[)" +
                   FileList(files, static_cast<uint64_t>(mib) << 20, "f") +
                   R"(]}]}]},{"id":8,"entitlement":80,"branches":[{"id":81,"build":801}],)"
                   R"("builds":[{"id":801,"depots":[{"id":8001,"bytes_per_chunk":1048576,"files":[)" +
                   FileList(32, static_cast<uint64_t>(kPausedMiB) << 20, "p") + "]}]}]}]}");
  std::fprintf(stderr, "building %ld MiB in %ld files in the simulator...\n", mib, files);
  Simulator sim({"--catalogue", folder / "catalogue.json", "--log-limit", "100", "--max-content-mib",
                 std::to_string(mib + kPausedMiB)});
  setenv("QUORIN_SERVICES_ROOT", sim.Url().c_str(), 1);
  setenv("QUORIN_BUILDINFO_ROOT", sim.BuildInfoUrl().c_str(), 1);
  setenv("QUORIN_PUBLIC_KEY_PINS", sim.Pin().c_str(), 1);
  setenv("QUORIN_CA_FILE", sim.CaFile().c_str(), 1);
  SetExecutableDirectoryForTesting(folder.Path());
  Initialize(7, "Quorin Launcher", "3.4.5", nullptr, nullptr, nullptr);
  SetAdminServerUrl(sim.AdminUrl());
  SetRVSServerUrl(sim.RvsUrl());
  SetBuildInfoServerUrl(sim.BuildInfoUrl());
  SetExtraCAFile(sim.CaFile());
  SetPublicKeyPins(sim.Pin());
  ProductManager& manager = *ProductManager::sInstance;
  ProductManagerImpl& impl = *ProductManagerAccess::Impl(manager);
  {
    ScopedWriteLock lock(ProductsLock);
    for (uint64_t product : {7, 8}) {
      impl.AddProduct(product);
      BranchSpecification spec;
      spec.id = product * 10 + 1;
      spec.project = product;
      impl.AddBranch(spec, true);
    }
  }
  impl.Entitlements().SetEntitlementMappings({7, 8}, {{7, {71}}, {8, {81}}});
  const std::string staging = folder.Path() + "staging/";
  impl.Intermediate().Set(staging.c_str());

  const double before = PeakMiB();
  DownloadBranchParams params(71, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
                              (folder.Path() + "game").c_str(), false, false, kNoTask);
  Done done;
  const auto start = std::chrono::steady_clock::now();
  if (manager.DownloadBranch(params, &Done::Callback, &done, 7, false) != EProductErrorCode_Success) return 1;
  {
    std::unique_lock<std::mutex> lock(done.mutex);
    done.cv.wait(lock, [&] { return done.called; });
  }
  const double library = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = PeakMiB();
  if (done.result != EProductErrorCode_Success) {
    std::fprintf(stderr, "the download ended with %d\n", done.result);
    return 1;
  }
  // The chunk URLs, for curl.
  std::set<std::string> urls;
  uint64_t bytes = 0;
  {
    ScopedReadLock lock(FilesLock);
    for (uint64_t id = 1; id <= static_cast<uint64_t>(files); ++id) {
      const ServerFile* file = impl.GetFile(id);
      if (file == nullptr) continue;
      for (const auto& [index, chunk] : file->chunks) {
        if (urls.insert(sim.Url() + "content/7/7001/" + chunk.sha).second) bytes += chunk.chunk_size;
      }
    }
  }
  // The idle scheduler while a download is paused: the small product's
  // download is paused as soon as it transfers, the process's CPU measured
  // over five seconds, then it is resumed and must end well.
  DownloadBranchParams pausedParams(81, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
                                    (folder.Path() + "game8").c_str(), false, false, kNoTask);
  Done pausedDone;
  if (manager.DownloadBranch(pausedParams, &Done::Callback, &pausedDone, 8, false) != EProductErrorCode_Success)
    return 1;
  const TaskHandle paused = pausedParams.task_handle;
  const auto waitFrom = std::chrono::steady_clock::now();
  while (manager.GetTaskStage(paused) != 9 && std::chrono::steady_clock::now() - waitFrom < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  manager.Pause(paused);
  const uint64_t progressAtPause = manager.GetProgressBytes(paused);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the step under way ends
  const double cpuFrom = ProcessCpuSeconds();
  const auto pauseFrom = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double pausedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pauseFrom).count();
  const double pausedCpu = (ProcessCpuSeconds() - cpuFrom) / pausedSeconds * 100.0;
  const bool stayedPaused = !pausedDone.called && manager.GetProgressBytes(paused) == progressAtPause;
  manager.Resume(paused);
  {
    std::unique_lock<std::mutex> lock(pausedDone.mutex);
    pausedDone.cv.wait(lock, [&] { return pausedDone.called; });
  }
  if (pausedDone.result != EProductErrorCode_Success) {
    std::fprintf(stderr, "the paused download ended with %d\n", pausedDone.result);
    return 1;
  }
  Shutdown();
  std::ofstream config(folder / "curl.cfg");
  for (const std::string& url : urls) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  config.close();
  const std::string command = "curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 64 --cacert '" + sim.CaFile() +
                              "' --config '" + (folder / "curl.cfg") + "'";
  double curlTimes[2] = {};
  bool curlFailed = false;
  for (double& curlTime : curlTimes) {
    const auto curlStart = std::chrono::steady_clock::now();
    curlFailed |= std::system(command.c_str()) != 0;
    curlTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - curlStart).count();
  }
  const double curlMean = (curlTimes[0] + curlTimes[1]) / 2;
  const double stored = static_cast<double>(bytes) / 1048576.0;
  std::printf("content %ld MiB in %ld files, %zu chunks (%.1f MiB stored)\n", mib, files, urls.size(), stored);
  std::printf("library download (fetch, decode, verify, write): %.2f s, %.1f MiB/s\n", library, stored / library);
  std::printf("curl --parallel-max 64 to /dev/null, two runs:   %.2f s and %.2f s, %.1f MiB/s on average%s\n",
              curlTimes[0], curlTimes[1], stored / curlMean, curlFailed ? " (curl failed)" : "");
  std::printf("library rate / curl rate: %.2f\n", curlMean / library);
  std::printf("peak resident memory: %.0f MiB (%.0f MiB before the download)\n", peak, before);
  std::printf("paused download: %.2f%% of a core over %.1f s%s\n", pausedCpu, pausedSeconds,
              stayedPaused ? "" : " (it did not stay paused)");
  return 0;
}
