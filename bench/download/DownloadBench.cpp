// A whole branch download through the library against the simulator over
// HTTPS on loopback (1 MiB chunks, zlib and AES), beside curl --parallel
// --parallel-max 64 fetching the same chunk URLs to /dev/null. Prints both
// times, the ratio of the rates, and the peak resident memory of the process
// while the library downloaded (curl runs after, in its own process).
//
// usage: download_bench [MiB of content, at most 1024] [files]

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

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 512;
  const long files = argc > 2 ? std::atol(argv[2]) : 256;
  if (mib < 1 || mib > 1024 || files < 1) {
    std::fprintf(stderr, "usage: download_bench [MiB 1-1024] [files]\n");
    return 2;
  }
  TempFolder folder;
  folder.Write("machine-id", "00112233445566778899aabbccddeeff\n");
  compat::SetMachineIdPathForTesting(folder / "machine-id");
  const uint64_t perFile = static_cast<uint64_t>(mib) * 1048576 / static_cast<uint64_t>(files);
  std::string list;
  for (long i = 0; i < files; ++i) {
    if (i > 0) list += ",";
    list += R"({"name":"data/f)" + std::to_string(i) + R"(.bin","size":)" + std::to_string(perFile) +
            R"(,"seed":"s)" + std::to_string(i) + "\"}";
  }
  folder.Write("catalogue.json", R"({"products":[{"id":7,"entitlement":70,"branches":[{"id":71,"build":701}],)"
                                 R"("builds":[{"id":701,"depots":[{"id":7001,"bytes_per_chunk":1048576,"files":[)" +
                                     list + "]}]}]}]}");
  std::fprintf(stderr, "building %ld MiB in %ld files in the simulator...\n", mib, files);
  Simulator sim({"--catalogue", folder / "catalogue.json", "--log-limit", "100"});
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
    impl.AddProduct(7);
    BranchSpecification spec;
    spec.id = 71;
    spec.project = 7;
    impl.AddBranch(spec, true);
  }
  impl.Entitlements().SetEntitlementMappings({7}, {{7, {71}}});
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
  Shutdown();
  std::ofstream config(folder / "curl.cfg");
  for (const std::string& url : urls) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  config.close();
  const std::string command = "curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 64 --cacert '" + sim.CaFile() +
                              "' --config '" + (folder / "curl.cfg") + "'";
  const auto curlStart = std::chrono::steady_clock::now();
  const int curl = std::system(command.c_str());
  const double curlTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - curlStart).count();
  std::printf("content %ld MiB in %ld files, %zu chunks (%.1f MiB stored)\n", mib, files, urls.size(),
              static_cast<double>(bytes) / 1048576.0);
  std::printf("library download (fetch, decode, verify, write): %.2f s, %.1f MiB/s\n", library,
              static_cast<double>(bytes) / 1048576.0 / library);
  std::printf("curl --parallel-max 64 to /dev/null:             %.2f s, %.1f MiB/s%s\n", curlTime,
              static_cast<double>(bytes) / 1048576.0 / curlTime, curl == 0 ? "" : " (curl failed)");
  std::printf("library rate / curl rate: %.2f\n", curlTime / library);
  std::printf("peak resident memory: %.0f MiB (%.0f MiB before the download)\n", peak, before);
  return 0;
}
