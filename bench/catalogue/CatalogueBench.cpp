// The install state of a large catalogue: 200 products, 2,000 builds and
// 400,000 files. Each phase runs in its own process so that its peak
// resident size is its own:
//   catalogue_bench prepare <folder>  builds the catalogue, saves its pack and
//                                     the same documents as plain JSON text
//   catalogue_bench load <folder>     LoadConfigInfo into a fresh catalogue
//   catalogue_bench save <folder>     SaveConfigInfo of the loaded catalogue
//   catalogue_bench parse <folder>    reads the plain text and parses each
//                                     document with RapidJSON alone; also
//                                     times zlib's deflate of the same texts
// Each prints "key value" lines: best seconds of the repetitions, the peak
// resident size of the process and the library's own peak allocation.
#include <sys/resource.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <zlib.h>

#include "Tesselcore.h"
#include "catalogue/InstallState.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/Allocator.h"

using namespace Rovanel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProducts = 200;
constexpr int kBranchesPerProduct = 5;   // each with an assigned and an installed build
constexpr int kDepotsPerBuild = 2;
constexpr int kFilesPerDepot = 100;      // 200 x 10 x 2 x 100 = 400,000 files
constexpr int kRepetitions = 3;

// The library's allocations, counted through its hooks. Counting costs time,
// so timed runs leave it off and one further run measures the peak.
std::atomic<bool> gCounting{false};
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void* CountingAlloc(unsigned size) {
  void* p = std::malloc(size);
  if (p != nullptr && gCounting.load(std::memory_order_relaxed)) {
    int64_t now = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) + static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void CountingFree(void* p) {
  if (p == nullptr) return;
  if (gCounting.load(std::memory_order_relaxed)) gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

double Mb(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string Hex56(uint64_t seed) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out(56, '0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = digits[x & 15];
  }
  return out;
}

void Build(ProductManagerImpl& impl) {
  ScopedWriteLock products(ProductsLock);
  ScopedWriteLock builds(BuildsLock);
  ScopedWriteLock depots(DepotsLock);
  ScopedWriteLock files(FilesLock);
  uint64_t fileId = 1;
  for (int p = 1; p <= kProducts; ++p) {
    Product* product = impl.AddProduct(static_cast<uint64_t>(p));
    std::snprintf(product->specification.name, sizeof product->specification.name, "Product %d", p);
    std::snprintf(product->installer.install_folder, sizeof product->installer.install_folder, "C:/Games/Product %d", p);
    for (int b = 0; b < kBranchesPerProduct; ++b) {
      const uint64_t branchId = static_cast<uint64_t>(p) * 100 + static_cast<uint64_t>(b);
      const uint64_t assigned = branchId * 10 + 1, installed = branchId * 10;
      BranchSpecification spec;
      spec.id = branchId;
      spec.project = static_cast<uint64_t>(p);
      spec.build = assigned;
      spec.current_build_id = installed;
      std::snprintf(spec.name, sizeof spec.name, "branch-%d", b);
      impl.AddBranch(spec, false)->SetDownloadFilters(Architecture_64bit, Platform_Windows, Language_English,
                                                       Region_All);
      for (uint64_t buildId : {installed, assigned}) {
        BuildSpecification buildSpec;
        buildSpec.id = buildId;
        buildSpec.product_id = static_cast<uint64_t>(p);
        buildSpec.build_type = 1;
        std::snprintf(buildSpec.name, sizeof buildSpec.name, "build %llu", static_cast<unsigned long long>(buildId));
        std::snprintf(buildSpec.create_date, sizeof buildSpec.create_date, "2026-03-04T05:06:07Z");
        ServerBuild* build = impl.AddBuild(buildSpec, "https://storage.example/content/", false);
        for (int d = 0; d < kDepotsPerBuild; ++d) {
          DepotSpecification depotSpec;
          depotSpec.id = buildId * 10 + static_cast<uint64_t>(d);
          depotSpec.build_id = buildId;
          depotSpec.compression_type = Compression_Zlib;
          depotSpec.encryption_type = Encryption_AES256;
          std::snprintf(depotSpec.name, sizeof depotSpec.name, d == 0 ? "core" : "content");
          ServerDepot* depot = impl.AddOrUpdateDepot(depotSpec, build);
          depot->propertiesId = depotSpec.id + 7;
          depot->basePath = "/home/player/Games/Product " + std::to_string(p);
          for (int f = 0; f < kFilesPerDepot; ++f, ++fileId) {
            char name[96];
            std::snprintf(name, sizeof name, "data/level_%02d/asset_%06llu.pak", f % 17,
                          static_cast<unsigned long long>(fileId));
            const uint64_t size = 4096 + (fileId * 7919) % 5000000;
            ServerFile* file = impl.AddOrUpdateFile(depot->specification.id, fileId, Hex56(fileId).c_str(), name, size,
                                                    size / 1048576 + 1, f % 50 == 0, size * 3 / 4);
            file->pendingInstall = f % 10 == 0;
            if (f % 25 == 0) file->AddDownloadedChunk(0);
          }
        }
      }
    }
  }
  impl.SortBuilds();
}

template <typename F>
double Best(F&& run) {
  double best = 1e30;
  for (int i = 0; i < kRepetitions; ++i) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Counts the library's allocations while f runs; the peak above the start.
template <typename F>
int64_t PeakDuring(F&& f) {
  gLive.store(0);
  gPeak.store(0);
  gCounting.store(true);
  f();
  gCounting.store(false);
  return gPeak.load();
}

int Prepare(const std::string& folder) {
  ProductManagerImpl impl;
  impl.SetConfigurationFolder(folder);
  Build(impl);
  if (impl.SaveConfigInfo(kNoTask) != EProductErrorCode_Success) return 1;
  // The same documents as plain text, each followed by a NUL.
  std::ofstream out(folder + "documents.json", std::ios::binary);
  size_t total = 0;
  for (int p = 1; p <= kProducts; ++p) {
    JsonStringBuffer text;
    JsonWriter writer(text);
    WriteCatalogueJson(impl, static_cast<uint64_t>(p), writer);
    out.write(text.GetString(), static_cast<std::streamsize>(text.GetSize() + 1));
    total += text.GetSize();
  }
  ScopedReadLock files(FilesLock);
  std::printf("products %d\nbuilds %zu\nfiles %zu\ntext_MB %.1f\n", kProducts, impl.BuildCount(), impl.FileCount(),
              Mb(static_cast<int64_t>(total)));
  return 0;
}

int Load(const std::string& folder) {
  size_t files = 0;
  double best = 1e30;
  for (int i = 0; i < kRepetitions; ++i) {
    auto impl = std::make_unique<ProductManagerImpl>();
    impl->SetConfigurationFolder(folder);
    auto start = Clock::now();
    if (impl->LoadConfigInfo() != EProductErrorCode_Success) std::fprintf(stderr, "load failed\n");
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    {
      ScopedReadLock lock(FilesLock);
      files = impl->FileCount();
    }
    impl.reset();  // freeing the catalogue is not part of the load
  }
  auto impl = std::make_unique<ProductManagerImpl>();
  impl->SetConfigurationFolder(folder);
  int64_t peak = PeakDuring([&] { impl->LoadConfigInfo(); });
  const int64_t catalogue = gLive.load();
  std::printf("load_s %.3f\nload_files %zu\nload_peak_alloc_MB %.1f\ncatalogue_alloc_MB %.1f\nload_peak_rss_MB %.1f\n",
              best, files, Mb(peak), Mb(catalogue), PeakRssMb());
  return files == static_cast<size_t>(kProducts) * 10 * kDepotsPerBuild * kFilesPerDepot ? 0 : 1;
}

int Save(const std::string& folder) {
  ProductManagerImpl impl;
  impl.SetConfigurationFolder(folder);
  if (impl.LoadConfigInfo() != EProductErrorCode_Success) return 1;
  double full = 1e30, one = 1e30;
  for (int i = 0; i < kRepetitions; ++i) {
    // Every document written: a catalogue that has not saved into this pack yet.
    impl.SetConfigurationFolder(folder);
    auto start = Clock::now();
    if (impl.SaveConfigInfo(kNoTask) != EProductErrorCode_Success) std::fprintf(stderr, "save failed\n");
    full = std::min(full, std::chrono::duration<double>(Clock::now() - start).count());
    // Then one product changes, as after a task's step.
    {
      ScopedWriteLock products(ProductsLock);
      std::snprintf(impl.GetProduct(1)->specification.name, 32, "Renamed %d", i);
    }
    start = Clock::now();
    if (impl.SaveConfigInfo(kNoTask) != EProductErrorCode_Success) std::fprintf(stderr, "save failed\n");
    one = std::min(one, std::chrono::duration<double>(Clock::now() - start).count());
  }
  impl.SetConfigurationFolder(folder);
  int64_t peak = PeakDuring([&] { impl.SaveConfigInfo(kNoTask); });
  std::printf("save_s %.3f\nsave_one_s %.3f\nsave_peak_alloc_MB %.1f\nsave_peak_rss_MB %.1f\n", full, one, Mb(peak),
              PeakRssMb());
  return 0;
}

std::string ReadWhole(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  std::fseek(file, 0, SEEK_END);
  text.resize(static_cast<size_t>(std::ftell(file)));
  std::fseek(file, 0, SEEK_SET);
  if (std::fread(text.data(), 1, text.size(), file) != text.size()) text.clear();
  std::fclose(file);
  return text;
}

// RapidJSON alone: read the text from the disk in one read, parse each document.
int Parse(const std::string& folder) {
  size_t members = 0;
  double seconds = Best([&] {
    std::string text = ReadWhole(folder + "documents.json");
    members = 0;
    for (size_t at = 0; at < text.size();) {
      rapidjson::Document document;
      document.Parse(text.c_str() + at);
      if (document.HasParseError() || !document.IsObject()) {
        std::fprintf(stderr, "parse failed at %zu\n", at);
        return;
      }
      members += document.MemberCount();
      at += std::strlen(text.c_str() + at) + 1;
    }
  });
  // What the pack's own compression (zlib level 5, memory level 8) of the
  // same texts costs: the floor under a save that writes every document.
  std::string text = ReadWhole(folder + "documents.json");
  std::vector<unsigned char> out;
  double deflateSeconds = Best([&] {
    for (size_t at = 0; at < text.size();) {
      const size_t length = std::strlen(text.c_str() + at) + 1;
      z_stream stream{};
      deflateInit2(&stream, 5, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
      out.resize(deflateBound(&stream, static_cast<uLong>(length)));
      stream.next_in = reinterpret_cast<Bytef*>(text.data() + at);
      stream.avail_in = static_cast<uInt>(length);
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      ::deflate(&stream, Z_FINISH);
      deflateEnd(&stream);
      at += length;
    }
  });
  std::printf("parse_s %.3f\nparse_peak_rss_MB %.1f\ndeflate_s %.3f\n", seconds, PeakRssMb(), deflateSeconds);
  return members > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: catalogue_bench prepare|load|save|parse <folder/>\n");
    return 2;
  }
  SetAllocatorHooks(&CountingAlloc, &CountingFree);
  std::string folder = argv[2];
  if (folder.back() != '/') folder += '/';
  const std::string phase = argv[1];
  if (phase == "prepare") return Prepare(folder);
  if (phase == "load") return Load(folder);
  if (phase == "save") return Save(folder);
  if (phase == "parse") return Parse(folder);
  return 2;
}
