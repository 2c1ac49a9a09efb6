// Query latency on the 400,000-file catalogue while a writer replaces a
// build: three reader threads, one for each of GetUserProductsList,
// GetInstalledBranchesList and GetFileList, make their calls on a fixed
// schedule (one every 200 us per reader, as a page polls), while one writer
// stores build-tree replies of 20,000 files for a build of the catalogue
// again and again, as the scheduler thread does for a task. A call that takes
// longer than the interval also stands for the calls that would have been
// due while it ran (each recorded with the time it would have waited), so
// the percentiles show how long the writer holds queries up, while a reader
// thread that the machine does not run for a while adds nothing.
//
//   catalogue_query_bench <writer> <seconds>
//     none    no writer (the floor)
//     staged  the library's way: the reply read off the locks, then stored
//             in one short step under the write locks
//     locked  the reference: the same reply read while the write locks are
//             held (BuildsLock and DepotsLock for the whole reading,
//             FilesLock for each depot's files)
//
// Prints "<query> p50_us p99_us max_us calls" lines, then the writer's rounds
// and how long it held the write locks per round.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LargeCatalogue.h"
#include "ProductManager.h"
#include "catalogue/CatalogueJson.h"
#include "catalogue/CatalogueRequests.h"
#include "catalogue/ProductManagerAccess.h"
#include "core/JsonAccess.h"

using namespace Rovanel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kProduct = 1;
constexpr uint64_t kBuild = 1001;  // product 1's first assigned build
constexpr int kReplyFiles = 10000;  // per depot, two depots

// A build-tree reply for the build; round picks one of two sets of files,
// so rounds alternate between new files and files the catalogue holds.
std::string TreeReply(int round) {
  std::string text;
  text.reserve(kReplyFiles * 2 * 330);
  text += R"({"id":1001,"build_type":1,"name":"replaced","product_id":1,"storage_url":"https://storage.example/c/",)";
  text += R"("depot_list":[)";
  for (int d = 0; d < 2; ++d) {
    if (d > 0) text += ',';
    text += R"({"id":)" + std::to_string(kBuild * 10 + d) + R"(,"name":"depot","depot_type":2,"file_list":[)";
    for (int f = 0; f < kReplyFiles; ++f) {
      const uint64_t id = 10000000ull + static_cast<uint64_t>(round % 2) * 1000000 + d * kReplyFiles + f;
      if (f > 0) text += ',';
      text += R"({"file_id":)" + std::to_string(id) + R"(,"name":"big/level_)" + std::to_string(f % 31) + "/asset_" +
              std::to_string(id) + R"(.pak","sha":")" + Hex56(id) + R"(","file_size":)" +
              std::to_string(4096 + id % 100000) + R"(,"compressed_size":4000,"chunk_count":1,"chunk_list":[)" +
              R"({"sha":")" + Hex56(id + 1) + R"(","chunk_size":4000,"index":0}]})";
    }
    text += "]}";
  }
  text += "]}";
  return text;
}

struct Latencies {
  std::vector<double> productList, branchList, fileList;
};

void Report(const char* name, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("%s %.2f %.2f %.1f %zu\n", name, at(0.50), at(0.99), us.empty() ? 0.0 : us.back(), us.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "staged";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;
  if (mode != "none" && mode != "staged" && mode != "locked") {
    std::fprintf(stderr, "usage: catalogue_query_bench none|staged|locked [seconds]\n");
    return 2;
  }
  // The product manager alone: no network, no tasks.
  ProductManager::sInstance = ProductManagerAccess::Construct();
  ProductManager& manager = *ProductManager::sInstance;
  ProductManagerImpl& impl = *ProductManagerAccess::Impl(manager);
  Build(impl);
  {
    std::vector<uint64_t> products;
    std::unordered_map<uint64_t, std::vector<uint64_t>> branches;
    for (int p = 1; p <= kProducts; ++p) {
      products.push_back(static_cast<uint64_t>(p));
      for (int b = 0; b < kBranchesPerProduct; ++b) branches[p].push_back(static_cast<uint64_t>(p) * 100 + b);
    }
    impl.Entitlements().SetEntitlementMappings(products, branches);
  }
  const std::string replies[2] = {TreeReply(0), TreeReply(1)};

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<double> holds;  // ms the write locks were held, per round
  std::vector<double> totals;  // ms of the whole round: parse, reading and storing
  std::vector<double> reads, frees;  // of the library's writer: reading the tree, freeing what it replaced
  auto write = [&](int round) {
    const auto begin = Clock::now();
    const std::string& text = replies[round % 2];
    JsonDocument document;
    ParseJsonBuffer(text.data(), text.size(), document);
    if (mode == "staged") {
      // StoreBuildTreeReply holds the locks only for the commit; time the
      // commit step alone the same way it runs there.
      BuildSpecification spec;
      std::string storage;
      JsonReadStatus status;
      spec.id = kBuild;
      ReadBuildJson(document, spec, storage, status);
      auto tree = std::make_unique<StagedBuildTree>();
      const auto readStart = Clock::now();
      tree->Read(impl, document, kBuild, kNoTask);
      reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - readStart).count());
      const auto start = Clock::now();
      {
        ScopedWriteLock builds(BuildsLock);
        ServerBuild* stored = impl.AddBuild(spec, storage, true);
        ScopedWriteLock depots(DepotsLock);
        tree->Commit(impl, stored);
      }
      holds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      const auto freeStart = Clock::now();
      tree.reset();
      frees.push_back(std::chrono::duration<double, std::milli>(Clock::now() - freeStart).count());
      // The staged records the commit replaced are freed with the tree, off the locks.
    } else {
      const auto start = Clock::now();
      {
        BuildSpecification spec;
        std::string storage;
        JsonReadStatus status;
        spec.id = kBuild;
        ScopedWriteLock builds(BuildsLock);
        ReadBuildJson(document, spec, storage, status);
        ServerBuild* stored = impl.AddBuild(spec, storage, true);
        ScopedWriteLock depots(DepotsLock);
        bool walked = false;
        ReadBuildTree(impl, document, walked, stored, kNoTask, status);
      }
      holds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    totals.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  };
  // The first round in, so that every measured round replaces files the
  // catalogue holds or adds the other set.
  if (mode != "none") {
    write(0);
    write(1);
    holds.clear();
    totals.clear();
    // The library's own path once, to show it stores what the reference does.
    const std::string& text = replies[0];
    JsonDocument document;
    ParseJsonBuffer(text.data(), text.size(), document);
    if (StoreBuildTreeReply(manager, document, text, kProduct, kBuild, kNoTask) != EProductErrorCode_Success) {
      std::fprintf(stderr, "the reply was refused\n");
      return 1;
    }
  }

  std::thread writer([&] {
    if (mode == "none") return;
    for (int round = 0; !stop.load(); ++round) {
      write(round);
      rounds.fetch_add(1);
    }
  });
  constexpr int kReaders = 3;
  std::vector<Latencies> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 random(static_cast<uint64_t>(r) + 1);
      std::vector<ProductSpecification> products(kProducts);
      std::vector<BranchSpecification> branches(kBranchesPerProduct);
      std::vector<FileSpecification> files(kFilesPerDepot);
      Latencies& mine = seen[r];
      const auto interval = std::chrono::microseconds(200);
      auto due = Clock::now();
      for (uint64_t call = 0; !stop.load(); ++call) {
        // Sleep most of the way, then wait the rest out on the core: a late
        // wake-up is not the query's latency.
        std::this_thread::sleep_until(due - std::chrono::microseconds(120));
        while (Clock::now() < due) {
        }
        const auto start = Clock::now();
        bool ok = false;
        std::vector<double>* into = nullptr;
        switch (r) {
          case 0:
            ok = manager.GetUserProductsList(products.data(), kProducts);
            into = &mine.productList;
            break;
          case 1:
            ok = manager.GetInstalledBranchesList(branches.data(), kBranchesPerProduct, 1 + random() % kProducts);
            into = &mine.branchList;
            break;
          default: {
            // A depot of some other build (the replaced one grows past 100 files).
            const uint64_t p = 2 + random() % (kProducts - 1);
            const uint64_t depot = ((p * 100 + random() % kBranchesPerProduct) * 10 + random() % 2) * 10 + random() % 2;
            ok = manager.GetFileList(files.data(), kFilesPerDepot, depot);
            into = &mine.fileList;
          }
        }
        const auto end = Clock::now();
        const double took = std::chrono::duration<double, std::micro>(end - start).count();
        into->push_back(took);
        const double step = std::chrono::duration<double, std::micro>(interval).count();
        for (double waited = took - step; waited >= step; waited -= step) into->push_back(waited);
        due = std::max(due + interval, end);
        if (!ok) {
          std::fprintf(stderr, "a query failed\n");
          std::exit(1);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (std::thread& t : readers) t.join();
  writer.join();

  Latencies all;
  for (Latencies& l : seen) {
    all.productList.insert(all.productList.end(), l.productList.begin(), l.productList.end());
    all.branchList.insert(all.branchList.end(), l.branchList.begin(), l.branchList.end());
    all.fileList.insert(all.fileList.end(), l.fileList.begin(), l.fileList.end());
  }
  Report("GetUserProductsList", all.productList);
  Report("GetInstalledBranchesList", all.branchList);
  Report("GetFileList", all.fileList);
  std::sort(holds.begin(), holds.end());
  std::printf("writer_rounds %d\n", rounds.load());
  std::printf("lock_hold_ms_p50 %.2f\n", holds.empty() ? 0.0 : holds[holds.size() / 2]);
  std::sort(reads.begin(), reads.end());
  std::sort(frees.begin(), frees.end());
  if (!reads.empty()) std::printf("read_ms_p50 %.2f\nfree_ms_p50 %.2f\n", reads[reads.size() / 2], frees[frees.size() / 2]);
  std::sort(totals.begin(), totals.end());
  std::printf("round_ms_p50 %.2f\n", totals.empty() ? 0.0 : totals[totals.size() / 2]);
  {
    ScopedReadLock lock(FilesLock);
    std::printf("catalogue_files %zu\n", impl.FileCount());
  }
  ProductManagerAccess::Destroy(ProductManager::sInstance);
  ProductManager::sInstance = nullptr;
  return 0;
}
