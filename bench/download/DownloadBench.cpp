// One branch download through the library, in a process of its own, against a
// running simulator (catalogue) whose content is served by another server
// (bench/download/compare.py starts both). Prints one JSON line.
//
// usage: download_bench round|paused PRODUCT BRANCH WORK_DIR SERVICES_URL ADMIN_URL BUILDINFO_URL RVS_URL CA_FILE PIN
//   round:  the whole download (fetch, decode, verify, write) timed; the
//           scheduler thread's CPU (the one thread that pumps every transfer)
//           over the same span, the process's peak resident memory, the
//           stored bytes fetched, and whether every downloaded file has its
//           catalogue digest (read back after the timing).
//   paused: the download is paused as soon as it transfers; the process's CPU
//           over five seconds, then it is resumed and must end well.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"
#include "ProductManager.h"
#include "Tesselcore.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/PlatformInternal.h"
#include "net/NetworkSettings.h"
#include "os/MachineId.h"
#include "tasks/CatalogueLocks.h"
#include "workers/WorkerSteps.h"

using namespace Rovanel;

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
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return called; });
  }
};

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The /proc/self/task folder of each of this process's threads with the
// given name (every thread for an empty name), with its name.
template <typename Visit>
void ForEachThread(const std::string& name, Visit visit) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string folder = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(folder + "/comm"), comm);
    if (name.empty() || comm == name) visit(folder, comm);
  }
  closedir(tasks);
}

// CPU seconds of this process's thread with the given name (-1: none); with
// an empty name every thread's goes to standard error.
double ThreadCpuSeconds(const std::string& name) {
  double seconds = -1;
  ForEachThread(name, [&](const std::string& folder, const std::string& comm) {
    double ns = 0;
    std::ifstream(folder + "/schedstat") >> ns;
    if (name.empty()) std::fprintf(stderr, "thread %s %s: %.3f s\n", folder.c_str() + 16, comm.c_str(), ns / 1e9);
    seconds = ns / 1e9;
  });
  return seconds;
}

// Minor page faults of the named thread so far (-1: none).
long ThreadMinorFaults(const std::string& name) {
  long faults = -1;
  ForEachThread(name, [&](const std::string& folder, const std::string&) {
    std::string stat;
    std::getline(std::ifstream(folder + "/stat"), stat);
    // Fields after the closing parenthesis of the name: state is the 3rd, minflt the 10th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10 && fields >> field; ++i)
      if (i == 10) faults = std::strtol(field.c_str(), nullptr, 10);
  });
  return faults;
}

// The process's peak resident memory (VmHWM: unlike the rusage figure it
// does not carry the parent's peak across exec).
double PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
}

bool FileHasDigest(const std::string& path, const std::string& digest) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha224(), nullptr);
  std::vector<unsigned char> block(1 << 20);
  size_t n = 0;
  while ((n = std::fread(block.data(), 1, block.size(), file)) > 0) EVP_DigestUpdate(context, block.data(), n);
  std::fclose(file);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, out, &length);
  EVP_MD_CTX_free(context);
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[out[i] >> 4];
    text += kHex[out[i] & 15];
  }
  return text == digest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11 || (std::string(argv[1]) != "round" && std::string(argv[1]) != "paused")) {
    std::fprintf(stderr,
                 "usage: download_bench round|paused PRODUCT BRANCH WORK_DIR SERVICES_URL ADMIN_URL BUILDINFO_URL "
                 "RVS_URL CA_FILE PIN\n");
    return 2;
  }
  const bool paused = std::string(argv[1]) == "paused";
  const uint64_t product = std::strtoull(argv[2], nullptr, 10);
  const uint64_t branchId = std::strtoull(argv[3], nullptr, 10);
  const std::string work = std::string(argv[4]) + "/";
  {
    std::ofstream(work + "machine-id") << "00112233445566778899aabbccddeeff\n";
  }
  compat::SetMachineIdPathForTesting(work + "machine-id");
  setenv("QUORIN_SERVICES_ROOT", argv[5], 1);
  setenv("QUORIN_BUILDINFO_ROOT", argv[7], 1);
  setenv("QUORIN_PUBLIC_KEY_PINS", argv[10], 1);
  setenv("QUORIN_CA_FILE", argv[9], 1);
  SetExecutableDirectoryForTesting(work);
  Initialize(7, "Quorin Launcher", "3.4.5", nullptr, nullptr, nullptr);
  SetAdminServerUrl(argv[6]);
  SetRVSServerUrl(argv[8]);
  SetBuildInfoServerUrl(argv[7]);
  SetExtraCAFile(argv[9]);
  SetPublicKeyPins(argv[10]);
  ProductManager& manager = *ProductManager::sInstance;
  ProductManagerImpl& impl = *ProductManagerAccess::Impl(manager);
  {
    ScopedWriteLock lock(ProductsLock);
    impl.AddProduct(product);
    BranchSpecification spec;
    spec.id = branchId;
    spec.project = product;
    impl.AddBranch(spec, true);
  }
  impl.Entitlements().SetEntitlementMappings({product}, {{product, {branchId}}});
  impl.Intermediate().Set((work + "staging/").c_str());
  DownloadBranchParams params(branchId, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
                              (work + "game").c_str(), false, false, kNoTask);
  Done done;
  const double pumpFrom = ThreadCpuSeconds("rvn-scheduler");
  const long faultsFrom = ThreadMinorFaults("rvn-scheduler");
  const auto start = std::chrono::steady_clock::now();
  if (manager.DownloadBranch(params, &Done::Callback, &done, product, false) != EProductErrorCode_Success) return 1;
  if (paused) {
    const TaskHandle task = params.task_handle;
    while (manager.GetTaskStage(task) != 9 && !done.called) std::this_thread::sleep_for(std::chrono::microseconds(200));
    manager.Pause(task);
    const uint64_t progressAtPause = manager.GetProgressBytes(task);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the step under way ends
    const double cpuFrom = ProcessCpuSeconds();
    const auto pauseFrom = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pauseFrom).count();
    const double percent = (ProcessCpuSeconds() - cpuFrom) / seconds * 100.0;
    const bool stayed = !done.called && manager.GetProgressBytes(task) == progressAtPause;
    manager.Resume(task);
    done.Wait();
    std::printf("{\"pausedCorePercent\":%.4f,\"seconds\":%.2f,\"stayedPaused\":%s,\"result\":%d}\n", percent, seconds,
                stayed ? "true" : "false", done.result);
    Shutdown();
    return done.result == EProductErrorCode_Success && stayed ? 0 : 1;
  }
  done.Wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double pumpCpu = ThreadCpuSeconds("rvn-scheduler") - pumpFrom;
  const long pumpFaults = ThreadMinorFaults("rvn-scheduler") - faultsFrom;
  ThreadCpuSeconds("");
  const double peakMiB = PeakResidentMiB();
  const double processCpu = ProcessCpuSeconds();
  // What was fetched and whether every file came out right.
  uint64_t bytes = 0;
  bool checked = done.result == EProductErrorCode_Success;
  size_t files = 0;
  uint64_t build = 0;
  if (Branch* branch = ProductManagerAccess::GetBranch(manager, branchId))
    branch->Read([&](const BranchState& state) {
      build = state.specification.build;
      return 0;
    });
  {
    ScopedReadLock builds(BuildsLock);
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock lock(FilesLock);
    std::set<std::string> seen;
    const ServerBuild* record = impl.GetBuild(build);
    if (record == nullptr) checked = false;
    for (uint64_t depotId : record != nullptr ? record->depotIds : std::vector<uint64_t>()) {
      const ServerDepot* depot = impl.GetDepot(depotId);
      if (depot == nullptr) continue;
      char folder[780] = {};
      ProductManagerAccess::GetIntermediateDirectory(manager, depotId, folder, sizeof folder, "tmp");
      for (uint64_t id : depot->fileIds) {
        const ServerFile* file = impl.GetFile(id);
        std::string path;
        if (file == nullptr || BuildFilePath(path, id, folder) != EProductErrorCode_Success) {
          checked = false;
          continue;
        }
        checked = checked && FileHasDigest(path, file->specification.sha);
        ++files;
        for (const auto& [index, chunk] : file->chunks)
          if (seen.insert(chunk.sha).second) bytes += chunk.chunk_size;
      }
    }
  }
  std::printf("{\"seconds\":%.4f,\"pumpCpu\":%.4f,\"processCpu\":%.4f,\"peakRssMiB\":%.1f,\"bytes\":%llu,"
              "\"files\":%zu,\"pumpFaults\":%ld,\"result\":%d,\"checked\":%s}\n",
              seconds, pumpCpu, processCpu, peakMiB,
              static_cast<unsigned long long>(bytes), files, pumpFaults, done.result, checked ? "true" : "false");
  Shutdown();
  return checked ? 0 : 1;
}
