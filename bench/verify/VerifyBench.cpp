// The verify task over an installed build, timed from submission to its
// callback; run by run.sh beside sha224sum over the same files.
//   verify_bench prepare <folder> <MiB> <files>   writes <folder>/game/ (files
//                                                 of varied sizes) and the
//                                                 manifest of names, sizes
//                                                 and SHA-224 digests
//   verify_bench verify <folder> <threads>        one verify of that build
//                                                 with that many hashing
//                                                 threads; prints
//                                                 "verify_s <seconds>"
// Nothing is damaged, so nothing is fetched: the figure is the reading and
// hashing of every file, the task's whole road around it included.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ProductManager.h"
#include "Tesselcore.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/PlatformInternal.h"
#include "files/ContentHash.h"
#include "os/MachineId.h"
#include "tasks/RVNTaskManager.h"
#include "workers/VerifyWorker.h"

using namespace Rovanel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Made-up identifiers that tie the registered product, branch, build and depot together. Only
// their agreement within Verify matters.
constexpr uint64_t kProduct = 7;
constexpr uint64_t kBranch = 71;
constexpr uint64_t kBuild = 701;
constexpr uint64_t kDepot = 7001;
// Serves both as the block size in which Prepare writes and as the chunk size that Verify declares
// for the depot.
constexpr uint64_t kChunkBytes = 1u << 20;

// Leaves through std::exit, so callers need no path after it and destructors of their local
// objects do not run.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "verify_bench: %s\n", why.c_str());
  std::exit(1);
}

// One manifest line. The fields are separated by white space, so a name must not contain any.
struct Entry {
  std::string name;
  uint64_t size;
  std::string sha;
};

// The generator starts from a fixed state, so the same size and count give the same files and
// digests on every run. A count of zero writes an empty manifest, which Verify then refuses.
int Prepare(const fs::path& root, uint64_t mib, uint64_t count) {
  const fs::path game = root / "game";
  fs::create_directories(game);
  const uint64_t total = mib << 20;
  std::ofstream manifest(root / "manifest.txt");
  // Must not start at zero: the shifts and xors below would then yield zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15ull, written = 0;
  std::vector<uint64_t> block;
  for (uint64_t i = 0; i < count; ++i) {
    // Sizes from a half to one and a half times the mean, the last file
    // taking what is left.
    const uint64_t mean = total / count;
    // With 100 MiB in 4 files the mean is 25 MiB, and the first three files get between 12.5 and
    // 37.5 MiB each.
    uint64_t size = i + 1 == count ? total - written : mean / 2 + (state % (mean + 1));
    // Keeps written from passing total, without which the next subtraction would wrap round. Three
    // files of 37.5 MiB would make 112.5 of 100 MiB, so the third is cut to 25 MiB and the last
    // one is empty.
    size = std::min(size, total - written);
    written += size;
    char name[32];
    // Spreads the files over 16 folders by index: number 17 becomes d01/f00017.bin.
    std::snprintf(name, sizeof name, "d%02u/f%05u.bin", static_cast<unsigned>(i % 16), static_cast<unsigned>(i));
    fs::create_directories((game / name).parent_path());
    std::ofstream out(game / name, std::ios::binary);
    SHA224State sha;
    block.resize(kChunkBytes / 8);
    // Writes and hashes the same bytes in one pass, so the digest needs no second read. A file of
    // 2.5 MiB goes out as 1, 1 and 0.5 MiB; the block is filled whole each time, but only n bytes
    // of it are used.
    for (uint64_t at = 0; at < size; at += kChunkBytes) {
      for (uint64_t& word : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, size - at));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      sha.Process(block.data(), n);
    }
    char text[kSHA224HexSize] = {};
    FinishSHA224Hex(sha, text, sizeof text);
    manifest << name << ' ' << size << ' ' << text << '\n';
  }
  std::printf("files %llu\nbytes %llu\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(written));
  return 0;
}

// Carries the result from the callback to the thread waiting in Verify. It is handed over as a
// bare pointer, so it must outlive the callback.
struct Ended {
  std::mutex mutex;
  std::condition_variable done;
  // The wait tests this flag, so a callback that comes before the wait begins is not missed.
  bool called = false;
  EProductErrorCode result = EProductErrorCode_NoResult;
  static void Record(unsigned, EProductErrorCode result, void* self) {
    auto* ended = static_cast<Ended*>(self);
    std::lock_guard<std::mutex> lock(ended->mutex);
    ended->result = result;
    ended->called = true;
    // Notified with the mutex still held: the waiter cannot leave its wait, and go on to destroy
    // this object, until the callback lets go of the lock.
    ended->done.notify_all();
  }
};

// Starts the library in a folder of its own, registers the prepared files as an installed build,
// and times one verify of it. Registration comes before the clock starts, so it does not count in
// the figure.
int Verify(const fs::path& root, unsigned threads) {
  std::vector<Entry> entries;
  {
    std::ifstream manifest(root / "manifest.txt");
    Entry e;
    while (manifest >> e.name >> e.size >> e.sha) entries.push_back(e);
  }
  if (entries.empty()) Fail("no manifest; run prepare first");
  const fs::path lib = root / "lib";
  fs::create_directories(lib);
  { std::ofstream(lib / "machine-id") << "00112233445566778899aabbccddeeff\n"; }
  // Both paths are redirected before Initialize, so that the library starts with the lib folder in
  // place.
  compat::SetMachineIdPathForTesting((lib / "machine-id").string());
  SetExecutableDirectoryForTesting(lib.string());
  Initialize(kProduct, "verify_bench", "1", nullptr, nullptr, nullptr);
  if (ProductManager::sInstance == nullptr) Fail("the library did not start");
  ProductManagerImpl& impl = *ProductManagerAccess::Impl(*ProductManager::sInstance);
  const std::string install = (root / "game").string() + "/";
  uint64_t onDisk = 0;
  for (const Entry& e : entries) onDisk += e.size;
  {
    // This lock is released at the end of its block, before the locks for builds, depots and files
    // are taken.
    ScopedWriteLock products(ProductsLock);
    impl.AddProduct(kProduct);
    BranchSpecification branch;
    branch.id = kBranch;
    branch.project = kProduct;
    branch.build = kBuild;
    branch.current_build_id = kBuild;
    impl.AddBranch(branch, true);
  }
  {
    // The three locks are held together while the build, its depot and its files are added, since
    // each entry hangs on the one before.
    ScopedWriteLock builds(BuildsLock);
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    BuildSpecification bs;
    bs.id = kBuild;
    bs.product_id = kProduct;
    bs.build_type = 1;
    // Never asked: nothing is damaged.
    ServerBuild* build = impl.AddBuild(bs, "https://127.0.0.1:9/", true);
    DepotSpecification ds;
    ds.id = kDepot;
    ds.build_id = kBuild;
    ds.current_build_id = kBuild;
    ds.depot_type = Content_Core;
    ds.bytes_per_chunk = kChunkBytes;
    ds.size_on_disk = onDisk;
    ServerDepot* depot = build != nullptr ? impl.AddOrUpdateDepot(ds, build) : nullptr;
    if (depot == nullptr) Fail("cannot add the build");
    uint64_t id = 1;
    for (const Entry& e : entries) {
      // Rounds up: 2.5 MiB gives 3 chunks, and an empty file gives 0, so the loop below adds none
      // to it.
      const uint64_t chunks = (e.size + kChunkBytes - 1) / kChunkBytes;
      ServerFile* file = impl.AddOrUpdateFile(kDepot, id++, e.sha.c_str(), e.name.c_str(), e.size, chunks, false, 0);
      if (file == nullptr) Fail("cannot add a file");
      // The chunks carry the digest of the whole file and the full chunk length, even for a
      // shorter last one. These entries suit only a run in which no chunk has to be fetched.
      for (uint64_t c = 0; c < chunks; ++c) file->AddChunk(static_cast<uint32_t>(c), e.sha.c_str(), kChunkBytes);
    }
  }
  // The file names in the manifest are relative to this folder.
  impl.SetDepotBasePath(kDepot, install.c_str());

  FileHashPool::SetThreadCountForTesting(threads);
  Ended ended;
  TaskHandle handle = kNoTask;
  // Started before the call, so that submitting the task is part of the time.
  const auto start = Clock::now();
  if (ProductManager::sInstance->VerifyBranch(kBranch, handle, &Ended::Record, &ended, kProduct) !=
      EProductErrorCode_Success)
    Fail("the verify task was not queued");
  {
    std::unique_lock<std::mutex> lock(ended.mutex);
    ended.done.wait(lock, [&] { return ended.called; });
  }
  // Taken before Wait, so whatever the task still does after its callback is left out.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Lets the task come to its end before Shutdown takes the library down.
  RVNTaskManager::GetInstance()->Wait(handle);
  if (ended.result != EProductErrorCode_Success) Fail("verify ended with " + std::to_string(ended.result));
  std::printf("verify_s %.4f\n", seconds);
  Shutdown();
  SetExecutableDirectoryForTesting("");
  compat::SetMachineIdPathForTesting("");
  return 0;
}

}  // namespace

// Each mode needs its exact number of arguments; anything else ends in the usage message. Text
// that is not a number reads as 0.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 5) return Prepare(argv[2], std::strtoull(argv[3], nullptr, 10),
                                                     std::strtoull(argv[4], nullptr, 10));
  if (mode == "verify" && argc == 4) return Verify(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  Fail("usage: verify_bench prepare <folder> <MiB> <files> | verify <folder> <threads>");
}
