/*
 * Fills a product manager with a synthetic catalogue in which ids, names, sizes and hash texts
 * follow from loop counters, so repeated runs build the same data. One function makes a file's
 * hash text; the other takes the write locks itself and adds products, branches, builds, depots
 * and files in nested loops. Callers can therefore compute a record's id from its position instead
 * of looking it up.
 */
#pragma once
// The large catalogue of the catalogue benchmarks: 200 products with 5
// branches each, every branch with an assigned and an installed build of 2
// depots of 100 files: 2,000 builds and 400,000 files.

#include <cstdint>
#include <cstdio>
#include <string>

#include "catalogue/ProductManagerImpl.h"

namespace Rovanel {

constexpr int kProducts = 200;
constexpr int kBranchesPerProduct = 5;   // each with an assigned and an installed build
// At most 10, because the depot's number is the last decimal digit of its id: an eleventh would
// take the first depot id of the next build.
constexpr int kDepotsPerBuild = 2;
constexpr int kFilesPerDepot = 100;      // 200 x 10 x 2 x 100 = 400,000 files

inline std::string Hex56(uint64_t seed) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out(56, '0');
  // An xorshift state of zero would stay zero; the added 1 makes seed 0 start from 1.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = digits[x & 15];
  }
  return out;
}

inline void Build(ProductManagerImpl& impl) {
  // Taken in the order products, builds, depots, files, and held until the function returns.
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
      // Ids nest by decimal digits: product 3, branch 2 gives branch 302, installed build 3020,
      // assigned build 3021, and depots 30210 and 30211 for the latter.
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
          // fileId is not reset per depot, so file ids run from 1 to 400,000 without repeats.
          for (int f = 0; f < kFilesPerDepot; ++f, ++fileId) {
            char name[96];
            std::snprintf(name, sizeof name, "data/level_%02d/asset_%06llu.pak", f % 17,
                          static_cast<unsigned long long>(fileId));
            // Sizes range from 4,096 to 5,004,095 bytes, hence 1 to 5 chunks; file 1 gets 12,015
            // bytes, 1 chunk and 9,011 compressed bytes.
            const uint64_t size = 4096 + (fileId * 7919) % 5000000;
            ServerFile* file = impl.AddOrUpdateFile(depot->specification.id, fileId, Hex56(fileId).c_str(), name, size,
                                                    size / 1048576 + 1, f % 50 == 0, size * 3 / 4);
            file->pendingInstall = f % 10 == 0;
            // Four files per depot; chunk 0 exists in each, since the chunk count is at least 1.
            if (f % 25 == 0) file->AddDownloadedChunk(0);
          }
        }
      }
    }
  }
  impl.SortBuilds();
}

}  // namespace Rovanel
