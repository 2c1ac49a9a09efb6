#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "catalogue/CatalogueTestSupport.h"
#include "catalogue/InstallState.h"

namespace Rovanel {
namespace {

using namespace std::chrono_literals;

class CatalogueLocks : public testing::CatalogueTest {};

// Savers read ProductsLock and then write each document under it, which
// reads ProductsLock again (and the branch-list lock again for each branch
// lookup). Writers wait on those locks meanwhile. The nested reads must not
// queue behind a waiting writer, or the saver and the writer wait on each
// other for ever.
TEST_F(CatalogueLocks, NestedReadersAndWritersNeverDeadlock) {
  {
    ScopedWriteLock products(ProductsLock);
    ScopedWriteLock builds(BuildsLock);
    for (uint64_t p = 1; p <= 8; ++p) {
      mImpl->AddProduct(p);
      mImpl->AddBranch(BranchSpec(p * 10, p, p * 100), false);
      AddBuild(p * 100, p);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> documents{0}, changes{0};
  auto saver = [&] {
    while (!stop.load()) {
      ScopedReadLock products(ProductsLock);
      for (uint64_t p = 1; p <= 8; ++p) {
        JsonStringBuffer text;
        JsonWriter writer(text);
        WriteCatalogueJson(*mImpl, p, writer);
        documents.fetch_add(1);
      }
    }
  };
  auto writer = [&](uint64_t base) {
    for (uint64_t round = 0; !stop.load(); ++round) {
      const uint64_t product = base + round % 16;
      {
        ScopedWriteLock products(ProductsLock);
        mImpl->AddProduct(product);
        mImpl->AddBranch(BranchSpec(product * 10, product, product * 100), true);
      }
      {
        ScopedWriteLock builds(BuildsLock);
        ScopedWriteLock depots(DepotsLock);
        AddDepot(product * 1000, AddBuild(product * 100, product));
      }
      if (round % 4 == 3) mImpl->DeleteProduct(product);
      changes.fetch_add(1);
    }
  };
  auto reader = [&] {
    while (!stop.load()) {
      mImpl->BranchUserHasEncryptionKeys(10);
      mImpl->GetBranch(20);
    }
  };
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(saver);
    threads.emplace_back(writer, 100);
    threads.emplace_back(writer, 200);
    threads.emplace_back(reader);
    std::this_thread::sleep_for(1500ms);
    stop.store(true);
    for (std::thread& t : threads) t.join();
  });
  if (run.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock: " << documents.load() << " documents, " << changes.load() << " changes";
    std::abort();  // the threads cannot be joined
  }
  EXPECT_GT(documents.load(), 0u);
  EXPECT_GT(changes.load(), 0u);
}

}  // namespace
}  // namespace Rovanel
