// The install task on a build whose every file is patched, beside
// `xdelta3 -d` applying the same deltas, in the same process run. Each pair
// (older, newer version of a real program file) gives one file of the build:
// its delta is made once with `xdelta3 -e -9 -S none -A`, kept as a one-block
// local patch file as a download leaves it, and the older file is the
// installed one. A round copies the older files into the game folder and the
// patches into the depot's "tmp" folder (not timed), then times the whole
// install task (patch check, decoding, digest of the result, commit, saves)
// and `xdelta3 -d -s <older> <delta> <out>` for every file. Rounds alternate
// which side goes first. The installed files are compared with the newer
// versions before any round counts.
//   install_bench <pairs dir> <rounds> <case>...
// Prints "round <ours s> <xdelta3 s>" per round and "bytes <total newer bytes>".
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ProductManager.h"
#include "Tesselcore.h"
#include "catalogue/CatalogueRecords.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "catalogue/SideStores.h"
#include "core/PlatformInternal.h"
#include "files/ContentHash.h"
#include "os/MachineId.h"
#include "tasks/ReadWriteLock.h"

using namespace Rovanel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// File ids are separate from these: Stage numbers the pairs from 1 and adds 600 for the installed
// file and 700 for its replacement, so the first pair is files 601 and 701. Stage also spells out
// depot 7000 in its patch path, which has to stay equal to kNewDepot.
constexpr uint64_t kProduct = 7, kBranch = 71, kOld = 600, kNew = 700, kOldDepot = 6000, kNewDepot = 7000;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "install_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent folders are made first; Stage needs this because it deletes the whole "inter"
// tree before writing patches into it.
void WriteAll(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) Fail("cannot write " + path.string());
}

// True only when the child ended normally with status 0. A failed fork, a death by signal and a
// program that could not be executed (status 127) all give false.
bool Run(const std::vector<std::string>& args) {
  // Buffered output would be copied into the child by fork and written a second time when freopen
  // flushes the stream there.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> argv;
    // The pointers refer to the child's own copy of args, which lasts until execvp replaces the
    // process.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and static destructors, which belong to the parent's state.
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Sha(const std::string& data) { return SHA224HexOf(data.data(), data.size()); }

struct Pair {
  std::string name;
  fs::path from, to, delta;
  std::string toSha, fromSha;
  uint64_t toSize = 0;
};

// Turns the install's completion callback into a blocking wait. The flag is never reset, so one
// object serves one install. Because Wait tests the flag under the mutex, a callback that arrives
// before the wait starts is not lost.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool called = false;
  EProductErrorCode result = EProductErrorCode_NoResult;
  static void Record(unsigned, EProductErrorCode result, void* self) {
    auto* done = static_cast<Done*>(self);
    std::lock_guard<std::mutex> lock(done->mutex);
    done->result = result;
    done->called = true;
    // Notifying with the lock held keeps the waiter from returning, and its caller from destroying
    // this object, while the condition variable is still in use.
    done->cv.notify_all();
  }
  EProductErrorCode Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return called; });
    return result;
  }
};

// The catalogue and the disk as a finished download leaves them.
void Stage(ProductManagerImpl& impl, const fs::path& root, const std::vector<Pair>& pairs) {
  const std::string game = (root / "game").string() + "/";
  // Leftovers of the previous round must go: copy_file below throws when its target already
  // exists.
  fs::remove_all(root / "game");
  fs::remove_all(root / "inter");
  BuildSpecification spec;
  spec.product_id = kProduct;
  ServerBuild *oldBuild, *newBuild;
  {
    ScopedWriteLock lock(ProductsLock);
    impl.AddProduct(kProduct);
  }
  {
    ScopedWriteLock lock(BuildsLock);
    spec.id = kOld;
    oldBuild = impl.AddBuild(spec, "", true);
    spec.id = kNew;
    newBuild = impl.AddBuild(spec, "", true);
  }
  {
    ScopedWriteLock lock(DepotsLock);
    DepotSpecification depot;
    depot.id = kOldDepot;
    depot.build_id = kOld;
    // Both depots get the same base path and the files below share their names, so the new build
    // replaces the old one in place.
    impl.AddOrUpdateDepot(depot, oldBuild)->basePath = game;
    depot.id = kNewDepot;
    depot.build_id = kNew;
    ServerDepot* fresh = impl.AddOrUpdateDepot(depot, newBuild);
    fresh->basePath = game;
    fresh->pendingInstall = fresh->markInstallCompletion = true;
  }
  std::vector<std::pair<uint64_t, ServerFileDelta>> deltas;
  uint64_t id = 0;
  for (const Pair& pair : pairs) {
    ++id;
    const std::string name = pair.name + ".bin";
    fs::create_directories(game);
    fs::copy_file(pair.from, game + name);
    const std::string delta = ReadAll(pair.delta);
    // The patch starts with a 16-byte header: these four bytes, then 1 in four bytes, then the
    // delta's length in eight. put writes the lowest byte first, so a length of 300 is stored as
    // 2C 01 and six zero bytes.
    std::string file = "CFD\1";
    auto put = [&](uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) file += static_cast<char>(value >> (8 * i));
    };
    put(1, 4);
    put(delta.size(), 8);
    file += delta;
    // For a first pair called "foo" this gives inter/7000/tmp/foo.bin_diff_701, the number being
    // the new file's id.
    const fs::path patch = root / ("inter/7000/tmp/" + name + "_diff_" + std::to_string(700 + id));
    WriteAll(patch, file);
    {
      ScopedWriteLock depots(DepotsLock);
      ScopedWriteLock files(FilesLock);
      impl.AddOrUpdateFile(kOldDepot, 600 + id, pair.fromSha.c_str(), name.c_str(), fs::file_size(pair.from), 1,
                           false, 8);
      impl.AddOrUpdateFile(kNewDepot, 700 + id, pair.toSha.c_str(), name.c_str(), pair.toSize, 1, false, 8)
          ->pendingInstall = true;
    }
    // Describes the patch rather than its result: the digest and sizes are those of the delta,
    // whose single block is the whole of it. The first record leads from file 601 to file 701.
    ServerFileDelta record;
    record.fromFile = 600 + id;
    record.storageKey = "key";
    record.blockCount = 1;
    record.sha = Sha(delta);
    record.uncompressedSize = delta.size();
    record.uncompressedBlocks = {delta.size()};
    record.toBuild = kNew;
    record.toDepot = kNewDepot;
    deltas.emplace_back(700 + id, record);
  }
  impl.FileDiffs().Store(std::move(deltas));
  BranchSpecification branch;
  // The branch still stands on the old build while its target and its downloading build are both
  // the new one.
  branch.id = kBranch;
  branch.project = kProduct;
  branch.build = kNew;
  branch.current_build_id = kOld;
  branch.downloading_build_id = kNew;
  Branch* record;
  {
    ScopedWriteLock lock(ProductsLock);
    record = impl.AddBranch(branch, true);
  }
  record->SetDownloadFilters(Architecture_64bit, Platform_Windows, 1, Region_Europe);
}

// Staging comes before the clock starts and the optional digest check after it stops, so the
// returned seconds run from the InstallBranch call to its callback.
double Ours(ProductManager& manager, const fs::path& root, const std::vector<Pair>& pairs, bool check) {
  Stage(*ProductManagerAccess::Impl(manager), root, pairs);
  Done done;
  TaskHandle handle = kNoTask;
  const auto start = Clock::now();
  manager.InstallBranch(kBranch, handle, &Done::Record, &done, kProduct);
  const EProductErrorCode result = done.Wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (result != EProductErrorCode_Success) Fail("install ended with " + std::to_string(result));
  if (check) {
    for (const Pair& pair : pairs) {
      if (Sha(ReadAll(root / "game" / (pair.name + ".bin"))) != pair.toSha) Fail(pair.name + " installed wrong");
    }
  }
  return seconds;
}

// The time includes starting one xdelta3 process per file; deleting the outputs is left out.
double Reference(const fs::path& root, const std::vector<Pair>& pairs) {
  const auto start = Clock::now();
  for (const Pair& pair : pairs) {
    const std::string out = (root / ("xd-" + pair.name)).string();
    if (!Run({"xdelta3", "-d", "-f", "-s", pair.from.string(), pair.delta.string(), out})) Fail("xdelta3 -d failed");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Pair& pair : pairs) fs::remove(root / ("xd-" + pair.name));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Fail("usage: install_bench <pairs dir> <rounds> <case>...");
  const fs::path dir = argv[1];
  const int rounds = std::atoi(argv[2]);
  const fs::path root = fs::temp_directory_path() / ("install-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::vector<Pair> pairs;
  uint64_t bytes = 0;
  for (int i = 3; i < argc; ++i) {
    Pair pair;
    pair.name = argv[i];
    pair.from = dir / (pair.name + ".from");
    pair.to = dir / (pair.name + ".to");
    pair.delta = root / (pair.name + ".vcdiff");
    // Made once, before any timing, so both sides decode identical deltas in every round.
    if (!Run({"xdelta3", "-e", "-9", "-S", "none", "-A", "-f", "-s", pair.from.string(), pair.to.string(),
              pair.delta.string()})) {
      Fail("xdelta3 -e failed for " + pair.name);
    }
    const std::string to = ReadAll(pair.to);
    pair.toSha = Sha(to);
    pair.fromSha = Sha(ReadAll(pair.from));
    pair.toSize = to.size();
    bytes += to.size();
    pairs.push_back(pair);
  }
  // The machine id file and both path overrides are in place before Initialize runs.
  WriteAll(root / "machine-id", "00112233445566778899aabbccddeeff\n");
  compat::SetMachineIdPathForTesting((root / "machine-id").string());
  SetExecutableDirectoryForTesting(root.string() + "/");
  Initialize(kProduct, "install_bench", "1", nullptr, nullptr, nullptr);
  ProductManager& manager = *ProductManager::sInstance;
  // Has to be the folder under which Stage writes the patches.
  manager.SetIntermediateProductDir((root / "inter").c_str());
  // The returned time is dropped, so this run appears in no printed round.
  Ours(manager, root, pairs, true);  // warm-up and check
  for (int round = 0; round < rounds; ++round) {
    double ours, theirs;
    // With three rounds, the install goes first in the first and third, xdelta3 in the second.
    if (round % 2 == 0) {
      ours = Ours(manager, root, pairs, false);
      theirs = Reference(root, pairs);
    } else {
      theirs = Reference(root, pairs);
      ours = Ours(manager, root, pairs, false);
    }
    // The install's time is printed first whichever side ran first.
    std::printf("round %.4f %.4f\n", ours, theirs);
  }
  std::printf("bytes %llu\n", static_cast<unsigned long long>(bytes));
  // The library is shut down before the folder it was working in is deleted.
  Shutdown();
  fs::remove_all(root);
  return 0;
}
