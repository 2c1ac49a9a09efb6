/*
 * Runs RefreshClientInfo against a scripted library and checks the places a reply can reach: the
 * crash hooks, the library's mapping filter, the game manager's ids and the cache file. The
 * fixture scripts the reply, runs the refresh and reads the cache back through decryption,
 * inflation and FlatBuffers verification. One test holds the game manager's lock during the task
 * to show that the callback doesn't need it. The last test uses the real library against a
 * simulated service, so it sets the environment before initializing the library and shuts it down
 * before checking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "GameInfoCache_generated.h"
#include "ProductManager.h"
#include "games/EncryptedFile.h"
#include "games/RVNManager.h"
#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"

namespace {

using namespace Rovanel;

// One cache entry in comparable form; json includes the terminating zero that the cache stores.
struct Project {
  std::string id;
  uint64_t product = 0;
  std::string json;
  bool operator==(const Project&) const = default;
};

class ClientInfoTest : public ::testing::Test {
 protected:
  // The hooks write to one list, so a test sees their order as well as their values.
  ClientInfoTest() : harness_(folder_.Path()) {
    settings_.cacheFile = folder_ / "gameinfo.cch";
    settings_.setUpCrashReporting = [this](const std::string& database) { crash_.push_back("database " + database); };
    settings_.setCrashReportingMode = [this](int mode, bool hangs) {
      crash_.push_back("mode " + std::to_string(mode) + (hangs ? " hangs" : ""));
    };
  }
  // Scripts how the next client information tasks end. The body is captured by value because the
  // task takes it after this call has returned.
  void Answer(EProductErrorCode code, const std::string& body) {
    harness_.library.AutoComplete(ERVNTaskType_GetClientInfo, code,
                                  [body](ScriptedLibrary::Task& task) { task.body = body; });
  }
  // Passing null for the manager takes the path on which the crash settings and the manager's ids
  // are left alone.
  EProductErrorCode Refresh(bool withManager = true) {
    return RVNManager::RefreshClientInfo(harness_.services, withManager ? &harness_.Manager() : nullptr, settings_);
  }
  // The cache as the page's reader takes it: decrypted, its length, inflated.
  std::optional<std::vector<Project>> Cache() {
    AesKey key{}, counter{};
    EXPECT_TRUE(ParseAesKey(settings_.cacheKey, key) && ParseAesKey(settings_.cacheCounter, counter));
    std::vector<unsigned char> plain = ReadEncryptedFile(settings_.cacheFile, key, counter);
    // Four length bytes and the terminator make five, so anything shorter holds no cache.
    if (plain.size() < 5) return std::nullopt;
    plain.pop_back();  // the reader's terminator
    // Reverses the byte order of WriteCache. The last byte is widened to unsigned first, because a
    // value of 128 or more shifted by 24 doesn't fit a signed int.
    uint32_t length = plain[0] | plain[1] << 8 | plain[2] << 16 | static_cast<uint32_t>(plain[3]) << 24;
    std::vector<unsigned char> buffer(length);
    // Enters as the room in the buffer and returns as the bytes inflated, which must equal the
    // stored length.
    unsigned produced = length;
    EXPECT_EQ(ProductManager::DecompressData(plain.data() + 4, static_cast<unsigned>(plain.size() - 4),
                                             buffer.data(), produced),
              EProductErrorCode_Success);
    EXPECT_EQ(produced, length);
    // The verifier checks the offsets and sizes before the accessors below follow them without
    // checks of their own.
    flatbuffers::Verifier verifier(buffer.data(), buffer.size());
    EXPECT_TRUE(Quorin::GameInfo::VerifyGameInfoCacheBuffer(verifier));
    std::vector<Project> projects;
    auto* root = Quorin::GameInfo::GetGameInfoCache(buffer.data());
    if (root->projects() == nullptr) return projects;
    for (const auto* project : *root->projects()) {
      const auto* json = project->data()->json();
      projects.push_back({project->id()->str(), project->product_id(),
                          std::string(reinterpret_cast<const char*>(json->data()), json->size())});
    }
    return projects;
  }

  compat::TestFolder folder_;
  GameHarness harness_;
  RVNManager::ClientInfoSettings settings_;
  std::vector<std::string> crash_;
};

// Of the six entries two survive. The others have a text product_id, no id, a numeric id, or are
// no object at all. The survivors also show the reordering: in "last", b moves into the place of
// id, so a ends up behind it.
TEST_F(ClientInfoTest, TheProjectsGoToTheCacheAndTheSettingsAreApplied) {
  Answer(EProductErrorCode_Success,
         R"({"crash_report_settings": {"mode": 3, "detect_hangs": true, "database": "rvn_live"},)"
         R"("entitlement_ids": [70, 18446744073709551615],)"
         R"("projects": [{"id": "seven", "product_id": 5, "title": {"en": "Seven"}},)"
         R"({"id": "text-id", "product_id": "5"}, {"product_id": 6}, {"id": 9, "product_id": 6},)"
         R"({"product_id": 8, "id": "last", "a": 1, "b": [true]}, 3]})");
  EXPECT_EQ(Refresh(), EProductErrorCode_Success);
  // The last member takes the place of "id".
  EXPECT_EQ(Cache(), (std::vector<Project>{{"seven", 5, std::string(R"({"title":{"en":"Seven"},"product_id":5})") + '\0'},
                                           {"last", 8, std::string(R"({"product_id":8,"b":[true],"a":1})") + '\0'}}));
  EXPECT_EQ(crash_, (std::vector<std::string>{"database rvn_live", "mode 3 hangs"}));
  // The second id is above the signed 64-bit range, so it proves that large ids pass through
  // unchanged.
  const std::vector<uint64_t> ids = {70, 18446744073709551615ull};
  EXPECT_EQ(harness_.library.MappingFilter(), ids);
  EXPECT_EQ(harness_.Manager().GetEntitlementIds(), ids);
  auto lines = harness_.telemetry.Lines();
  std::sort(lines.begin(), lines.end());  // a quick task may end before its start event
  EXPECT_EQ(lines, (std::vector<std::string>{"task get_client_info_complete 0", "task get_client_info_start 60"}));
}

// Each case starts from a cache of two projects and cleared ids, so a reply that changes nothing
// can be told from one that writes an empty result.
TEST_F(ClientInfoTest, WhatEachKindOfReplyChanges) {
  struct Case {
    const char* what;
    EProductErrorCode code;
    const char* body;
    bool withManager;
    std::vector<std::string> crash;
    // Speaks of the game manager's ids; the mapping filter is checked by a wider condition, as it
    // is also set without a manager.
    bool idsApplied;
    std::optional<size_t> projects;  // none: the cache stays as it was
  };
  const std::vector<Case> cases = {
      {"defaults of the crash settings", EProductErrorCode_Success,
       R"({"crash_report_settings": {"mode": "x", "database": ""}, "entitlement_ids": [1], "projects": []})", true,
       {"mode 1"}, true, 0},
      {"no projects keeps the cache", EProductErrorCode_Success,
       R"({"crash_report_settings": {"detect_hangs": 1}, "entitlement_ids": [1]})", true, {"mode 1"}, true,
       std::nullopt},
      {"no session thread", EProductErrorCode_Success,
       R"({"crash_report_settings": {"mode": 2}, "entitlement_ids": [1], "projects": [{"id": "a", "product_id": 1}]})",
       false, {}, false, 1},
      {"not an object", EProductErrorCode_Success, R"([{"entitlement_ids": [1]}])", true, {}, false, std::nullopt},
      {"not JSON", EProductErrorCode_Success, "{", true, {}, false, std::nullopt},
      {"a failed task", EProductErrorCode_ServerInternalError, R"({"entitlement_ids": [1]})", true, {}, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    crash_.clear();
    harness_.library.SetEntitlementIDsForMappingFilter(nullptr, 0);
    harness_.Manager().SetEntitlementIds({});
    // An old cache of two projects.
    Answer(EProductErrorCode_Success, R"({"projects": [{"id": "x", "product_id": 1}, {"id": "y", "product_id": 2}]})");
    ASSERT_EQ(Refresh(), EProductErrorCode_Success);
    crash_.clear();
    // RefreshClientInfo gives up early while offline, so the flag is cleared before the refresh
    // under test.
    harness_.offline.SetOffline(false);

    Answer(c.code, c.body);
    EXPECT_EQ(Refresh(c.withManager), c.code);
    EXPECT_EQ(crash_, c.crash);
    // With no manager, a successful reply still sets the filter to {1} while the manager's own
    // list stays empty.
    EXPECT_EQ(harness_.library.MappingFilter(), c.idsApplied || (!c.withManager && c.code == 0)
                                                    ? std::vector<uint64_t>{1}
                                                    : std::vector<uint64_t>{});
    EXPECT_EQ(harness_.Manager().GetEntitlementIds(), c.idsApplied ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
    // Two is the size of the old cache, expected where the reply has no usable projects. An empty
    // projects array gives 0 instead.
    EXPECT_EQ(Cache()->size(), c.projects.value_or(2));
  }
  // The failed task has to stay the last case: its offline flag is what the checks below build on.
  EXPECT_TRUE(harness_.offline.Peek());  // the failed task's connection error
  size_t tasks = harness_.library.TasksOf(ERVNTaskType_GetClientInfo).size();
  EXPECT_EQ(Refresh(), EProductErrorCode_ConnectionFailure);
  // An unchanged count shows that the offline refresh returned before it asked the library for a
  // task.
  EXPECT_EQ(harness_.library.TasksOf(ERVNTaskType_GetClientInfo).size(), tasks);
}

// If the callback took the manager's lock, the task couldn't end while this test holds it, and the
// end event would be missing.
TEST_F(ClientInfoTest, TheCallbackNeverWaitsForTheGameManagersLock) {
  Answer(EProductErrorCode_Success, R"({"entitlement_ids": [4, 5]})");
  GameManager& manager = harness_.Manager();
  std::atomic<bool> done{false};
  std::thread refresher;
  {
    // Another thread (a page call, a tick) holds the lock throughout the task.
    WriteLock lock(manager.Lock());
    refresher = std::thread([&] {
      EXPECT_EQ(Refresh(), EProductErrorCode_Success);
      done.store(true);
    });
    // The filter is set inside the callback, so two ids there mean that the reply was applied
    // while the lock was held.
    ASSERT_TRUE(Eventually([&] { return harness_.library.MappingFilter().size() == 2; }));
    harness_.library.Drain();
    auto lines = harness_.telemetry.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "task get_client_info_complete 0"), lines.end());
    // The refresh itself is still held up, since handing the ids to the manager needs the lock.
    EXPECT_FALSE(done.load());
  }
  // Joined after the lock's scope has closed; inside it, the refresher and this thread would wait
  // for each other.
  refresher.join();
  EXPECT_EQ(manager.GetEntitlementIds(), (std::vector<uint64_t>{4, 5}));
}

}  // namespace

#include "SimulatorHarness.h"

namespace {

// Covers what the scripted library can't: the real request, the real compression and the task's
// own threads, up to the stored project.
TEST(ClientInfoWithLibrary, TheServicesClientInformationReachesTheCache) {
  Rovanel::testing::Simulator sim;
  const std::string reply =
      R"({"crash_report_settings": {"mode": 2, "detect_hangs": false, "database": "rvn_sim"},)"
      R"( "entitlement_ids": [70, 71], "projects": [{"id": "seven", "product_id": 7, "title": "Seven"}]})";
  // Both paths serve the same reply, so the outcome doesn't depend on which of them the library
  // asks.
  sim.Fixture(R"([{"path": "/rvn-user/projects/client_data/.json", "json": )" + reply +
              R"(}, {"path": "/build-info/projects/client_data/.json", "json": )" + reply + "}]");
  // The overrides are in place before the library is initialized, and being scoped they are undone
  // at the end of the test.
  compat::ScopedEnvironment services("QUORIN_SERVICES_ROOT", sim.Url());
  compat::ScopedEnvironment buildInfo("QUORIN_BUILDINFO_ROOT", sim.BuildInfoUrl());
  compat::ScopedEnvironment pins("QUORIN_PUBLIC_KEY_PINS", sim.Pin());
  compat::ScopedEnvironment ca("QUORIN_CA_FILE", sim.CaFile());
  compat::TestFolder folder;
  GameHarness harness(folder.Path());
  LibraryApi& library = TesselcoreLibrary();
  // Replaces the harness's scripted library, so the refresh goes through the real one.
  harness.services.library = &library;
  library.Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  std::vector<std::string> crash;
  RVNManager::ClientInfoSettings settings;
  settings.cacheFile = folder / "gameinfo.cch";
  // No setUpCrashReporting hook is set, so the reply's database is passed over and the list holds
  // just the mode, "2".
  settings.setCrashReportingMode = [&](int mode, bool hangs) {
    crash.push_back(std::to_string(mode) + (hangs ? " hangs" : ""));
  };
  EProductErrorCode code = RVNManager::RefreshClientInfo(harness.services, &harness.Manager(), settings);
  // Comes before the first assertion, because a failing ASSERT returns from the test and would
  // leave the library running.
  library.Shutdown();
  ASSERT_EQ(code, EProductErrorCode_Success);
  EXPECT_EQ(harness.Manager().GetEntitlementIds(), (std::vector<uint64_t>{70, 71}));
  EXPECT_EQ(crash, std::vector<std::string>{"2"});
  AesKey key{}, counter{};
  ASSERT_TRUE(ParseAesKey(settings.cacheKey, key) && ParseAesKey(settings.cacheCounter, counter));
  std::vector<unsigned char> plain = ReadEncryptedFile(settings.cacheFile, key, counter);
  ASSERT_GT(plain.size(), 5u);
  // Drops the terminator that the reader adds, as it is no part of the compressed data.
  plain.pop_back();
  uint32_t length = plain[0] | plain[1] << 8 | plain[2] << 16 | static_cast<uint32_t>(plain[3]) << 24;
  std::vector<unsigned char> buffer(length);
  unsigned produced = length;
  ASSERT_EQ(ProductManager::DecompressData(plain.data() + 4, static_cast<unsigned>(plain.size() - 4), buffer.data(),
                                           produced),
            EProductErrorCode_Success);
  auto* root = Quorin::GameInfo::GetGameInfoCache(buffer.data());
  ASSERT_EQ(root->projects()->size(), 1u);
  EXPECT_EQ(root->projects()->Get(0)->id()->str(), "seven");
  EXPECT_EQ(root->projects()->Get(0)->product_id(), 7u);
}

}  // namespace
