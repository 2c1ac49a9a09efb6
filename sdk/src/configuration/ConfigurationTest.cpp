/*
 * Checks the settings store through its variables and the fixed pool on its own. The store tests
 * use the real singleton, which the fixture creates and destroys around each of them, with the
 * test allocator's hooks underneath so that memory can be made to run out. They cover sharing an
 * entry by name, conversions, lookup, both orders of destruction and an exhausted pool. The pool
 * test passes in its own counting functions to see when the fallback is used.
 */
#include "configuration/Configuration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestAllocator.h"

namespace quor {
namespace {

// Variables local to a test are destroyed before TearDown, so they leave their entries before
// Shutdown frees them.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DynamicConfiguration::Initialize()); }
  void TearDown() override { DynamicConfiguration::Shutdown(); }
  DynamicConfiguration& Store() { return *DynamicConfiguration::GetInstance(); }
};

TEST_F(ConfigurationTest, SecondDeclarationFindsTheFirstEntry) {
  ConfigurationVariable<int> first("maxPumpExecutionTimeMs", 10);
  ConfigurationVariable<int> second("maxPumpExecutionTimeMs", 99);
  EXPECT_EQ(first.Get(), 10);
  EXPECT_EQ(second.Get(), 10);
  EXPECT_EQ(Store().EntryCount(), 1u);
  ConfigurationEntry* entry = Store().FindEntry("maxPumpExecutionTimeMs");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->ObserverCount(), 2u);  // the first is not subscribed twice
}

TEST_F(ConfigurationTest, SettingRefreshesEveryVariable) {
  ConfigurationVariable<int> a("maxPumpExecutionTimeMs", 10);
  ConfigurationVariable<int> b("maxPumpExecutionTimeMs", 10);
  ConfigurationEntry* entry = Store().FindEntry("maxPumpExecutionTimeMs");
  ASSERT_NE(entry, nullptr);

  // The rows run in order on one entry: the refused text and bool rows expect the 42 left by the
  // int row.
  struct Case {
    const char* what;
    bool (*set)(ConfigurationEntry&);
    bool accepted;
    int expected;
  };
  const Case cases[] = {
      {"float 2.9", [](ConfigurationEntry& e) { return e.SetFloat(2.9f); }, true, 2},
      {"float -2.9", [](ConfigurationEntry& e) { return e.SetFloat(-2.9f); }, true, -2},
      {"long 2^32+5", [](ConfigurationEntry& e) { return e.SetLong(0x100000005LL); }, true, 5},
      {"int 42", [](ConfigurationEntry& e) { return e.SetInt(42); }, true, 42},
      {"text", [](ConfigurationEntry& e) { return e.SetString("17"); }, false, 42},
      {"bool", [](ConfigurationEntry& e) { return e.SetBool(true); }, false, 42},
      {"float NaN", [](ConfigurationEntry& e) { return e.SetFloat(__builtin_nanf("")); }, true, 0},
      {"float 1e30", [](ConfigurationEntry& e) { return e.SetFloat(1e30f); }, true, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.set(*entry), c.accepted) << c.what;
    EXPECT_EQ(a.Get(), c.expected) << c.what;
    EXPECT_EQ(b.Get(), c.expected) << c.what;
  }
}

TEST_F(ConfigurationTest, IntegerEntryGetters) {
  ConfigurationVariable<int> v("value", -3);
  ConfigurationEntry* entry = Store().FindEntry("value");
  ASSERT_NE(entry, nullptr);
  // Starts true, so the first refused getter has to clear it; the accepted ones further down have
  // to set it again.
  bool ok = true;
  EXPECT_STREQ(entry->GetString(ok), "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(entry->GetBool(ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(entry->GetLong(ok), -3);
  EXPECT_TRUE(ok);
  EXPECT_EQ(entry->GetFloat(ok), -3.0f);
  EXPECT_TRUE(ok);
}

TEST_F(ConfigurationTest, FindEntrySortsByName) {
  // Declared out of order, so the binary search works only if the list has been sorted.
  ConfigurationVariable<int> c("c", 3), a("a", 1), b("b", 2);
  bool ok = false;
  EXPECT_EQ(Store().FindEntry("a")->GetInt(ok), 1);
  EXPECT_EQ(Store().FindEntry("b")->GetInt(ok), 2);
  EXPECT_EQ(Store().FindEntry("c")->GetInt(ok), 3);
  // d sorts after the stored names, so the search runs off the end; 0 sorts before them and lands
  // on a, which does not match.
  EXPECT_EQ(Store().FindEntry("d"), nullptr);
  EXPECT_EQ(Store().FindEntry("0"), nullptr);
}

TEST_F(ConfigurationTest, EntryOutlivedByVariableOrTheOtherWayRound) {
  auto* variable = new ConfigurationVariable<int>("gone", 4);
  ConfigurationEntry* entry = Store().FindEntry("gone");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(variable->ObservedEntry(), entry);
  delete variable;  // leaves the entry's list
  EXPECT_EQ(entry->ObserverCount(), 0u);

  ConfigurationVariable<int> kept("kept", 8);
  DynamicConfiguration::Shutdown();  // the entry goes first: the variable forgets it
  EXPECT_EQ(kept.ObservedEntry(), nullptr);
  EXPECT_EQ(kept.Get(), 8);
  // Gives TearDown a store to shut down again. The detached variable then only drops its reference
  // to the mutex.
  ASSERT_TRUE(DynamicConfiguration::Initialize());
}

TEST_F(ConfigurationTest, PoolThatCannotSupplyLeavesTheDefault) {
  std::vector<std::string> names;
  // All names are built before a c_str is taken: entries keep the pointer, and growing the vector
  // could move the characters.
  for (int i = 0; i < 50; ++i) names.push_back("entry" + std::to_string(i));
  std::vector<ConfigurationVariable<int>*> variables;
  // Uses up all 50 blocks of the integer pool.
  for (auto& name : names) variables.push_back(new ConfigurationVariable<int>(name.c_str(), 1));
  {
    quor_test::FailAllocations fail;  // the 51st block would come from the hooks
    ConfigurationVariable<int> starved("starved", 77);
    EXPECT_EQ(starved.Get(), 77);
    EXPECT_EQ(starved.ObservedEntry(), nullptr);
    // The constructor gives up before AddEntry, so the name leaves no trace in the store.
    EXPECT_EQ(Store().FindEntry("starved"), nullptr);
  }
  ConfigurationVariable<int> fed("fed", 5);  // from the hooks this time
  EXPECT_NE(Store().FindEntry("fed"), nullptr);
  EXPECT_EQ(fed.Get(), 5);
  for (auto* v : variables) delete v;
}

// A fixed pool with an allocator pair that counts.
int gFallbackAllocations = 0;
int gFallbackFrees = 0;
void* CountingAllocate(unsigned int size) {
  ++gFallbackAllocations;
  return std::malloc(size);
}
void CountingFree(void* p) {
  ++gFallbackFrees;
  std::free(p);
}

TEST(FixedPoolTest, FiftyFirstBlockComesFromTheFallback) {
  // The counters are global, so a repeated run in the same process has to start from zero.
  gFallbackAllocations = 0;
  gFallbackFrees = 0;
  auto* pool = new _impl::FixedPool<80, 50>(&CountingAllocate, &CountingFree);
  std::vector<void*> blocks;
  for (int i = 0; i < 50; ++i) blocks.push_back(pool->Allocate());
  EXPECT_EQ(gFallbackAllocations, 0);
  void* extra = pool->Allocate();
  EXPECT_EQ(gFallbackAllocations, 1);
  EXPECT_FALSE(pool->Contains(extra));
  // This block lies outside the pool's storage, so it goes to the release function and does not
  // enter the ring.
  pool->Free(extra);
  EXPECT_EQ(gFallbackFrees, 1);
  // Blocks given back are handed out again in the order they came back.
  pool->Free(blocks[7]);
  pool->Free(blocks[3]);
  // After 50 takes both ring positions stand at slot 0. Block 7 went into slot 0 and block 3 into
  // slot 1, and they are taken in that order.
  EXPECT_EQ(pool->Allocate(), blocks[7]);
  EXPECT_EQ(pool->Allocate(), blocks[3]);
  // Still 1: blocks from the pool's own storage do not reach the release function.
  EXPECT_EQ(gFallbackFrees, 1);
  EXPECT_EQ(pool->BlockSize(), 80u);
  delete pool;
}

}  // namespace
}  // namespace quor
