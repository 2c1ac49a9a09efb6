/*
 * Checks the telemetry senders at two levels. The fixture tests run them against a scripted
 * library that records the tasks it is asked to start, so they compare the exact pairs and log
 * texts handed over, and they steer the account, the clock and the offline switch through plain
 * members. The last test uses the real library against a local simulator and compares the request
 * bodies that arrive there. Its environment is set before the library is initialised, and the
 * received log is read after polling, because not all of its sends are waited for.
 */
#include "games/Telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "games/OfflineMode.h"
#include "games/testing/GameTestSupport.h"
#include "games/testing/ScriptedLibrary.h"

namespace {

using namespace Rovanel;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// GoogleTest builds a new fixture for each test, so the clock, the account and the remembered
// session times start afresh.
class TelemetryTest : public ::testing::Test {
 protected:
  // Both lambdas read the members at each call, so a test changes the account or the time by plain
  // assignment and the next send sees it.
  TelemetryTest() : telemetry_(library_, offline_, [this] { return account_; }, [this] { return now_; }) {
    // Product 7 and branch 71 are the ids the library knows; product 8 and branch 99 below stand
    // for unknown ones.
    library_.AddProduct(7, "Seven", 71);
    library_.AddBranch(7, 71);
  }
  // What the library was handed, event by event.
  std::vector<ScriptedLibrary::Task> Events() { return library_.TasksOf(ERVNTaskType_RegisterLog); }
  // An empty list stands for no event, since back() on an empty vector is undefined. After a send
  // that was dropped this still returns the event before it.
  Pairs LastPairs() {
    auto events = Events();
    return events.empty() ? Pairs{} : events.back().pairs;
  }
  // A finished task of the library with what the test gives it.
  TaskHandle FinishedTask(const std::function<void(ScriptedLibrary::Task&)>& prepare) {
    // The task is started as a file download, which is why the task events below expect the id of
    // ERVNTaskType_DownloadFile.
    TaskHandle handle = kNoTask;
    EXPECT_EQ(library_.DownloadFile("https://x/y", nullptr, handle, nullptr, nullptr), EProductErrorCode_Success);
    library_.Complete(handle, EProductErrorCode_Success, prepare);
    return handle;
  }

  // telemetry_ holds references to the library and the offline switch and reads the account and
  // clock, so it has to stay the last member: built after them and destroyed before them.
  ScriptedLibrary library_;
  OfflineMode offline_;
  std::string account_ = "acc-1";
  int64_t now_ = 1000000;
  Telemetry telemetry_;
};

TEST_F(TelemetryTest, PlainEventsAndTheirLogTexts) {
  uint32_t handle = telemetry_.SendEvent("launcher_startup");
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  // The sender returns the library's own handle, which is what lets a caller wait for delivery.
  EXPECT_EQ(handle, events[0].handle);
  EXPECT_EQ(events[0].pairs, (Pairs{{"rvn_event", "launcher_startup"}, {"rvn_launcher_version", "1.17.1"}}));
  EXPECT_TRUE(events[0].texts.empty());
  EXPECT_EQ(events[0].callback, nullptr);

  // The empty first text is dropped, not sent as a blank entry, so "second" ends up alone in the
  // list.
  telemetry_.SendEvent("Unable to open file: x", "2.1.0.4.4.1133", {}, "second");
  EXPECT_EQ(LastPairs(), (Pairs{{"rvn_event", "Unable to open file: x"},
                                {"rvn_launcher_version", "1.17.1"},
                                {"rvn_error_extended_code", "2.1.0.4.4.1133"}}));
  EXPECT_EQ(Events().back().texts, std::vector<std::string>{"second"});
  // Three pairs: the event name, the launcher version and the extended code.
  telemetry_.ReportError("Failed", "2.3");
  EXPECT_EQ(LastPairs().size(), 3u);

  // A refusal of the library leaves the handle as it was.
  library_.RefuseStarts(EProductErrorCode_InvalidTaskType);
  // A refused send and an offline send both return kNoTask, so a caller cannot tell them apart by
  // the handle.
  EXPECT_EQ(telemetry_.SendEvent("launcher_shutdown"), kNoTask);
}

TEST_F(TelemetryTest, ProductEventsLeaveOutWhatIsNotSet) {
  // The arguments 3, 3, 4 and 60 are the "not set" values for architecture, platform, region and
  // error code, which leaves just the two product pairs after the usual two.
  telemetry_.SendProductEvent("game_start_external", 3, 7, 3, 4, 60);
  EXPECT_EQ(LastPairs(), (Pairs{{"rvn_event", "game_start_external"},
                                {"rvn_launcher_version", "1.17.1"},
                                {"rvn_product_id", "7"},
                                {"rvn_product_name", "Seven"}}));
  // Code 0 is success and not "no code", so its pairs are sent. Product 8 is unknown: its id still
  // goes out, with an empty name.
  telemetry_.SendProductEvent("launch_error_fts_failed", 2, 8, 1, 1, 0);
  EXPECT_EQ(LastPairs(), (Pairs{{"rvn_event", "launch_error_fts_failed"},
                                {"rvn_launcher_version", "1.17.1"},
                                {"rvn_product_id", "8"},
                                {"rvn_product_name", ""},
                                {"rvn_architecture_id", "2"},
                                {"rvn_architecture_name", "Architecture_64bit"},
                                {"rvn_platform_id", "1"},
                                {"rvn_platform_name", "Platform_Windows"},
                                {"rvn_region_id", "1"},
                                {"rvn_region_name", library_.GetDepotRegionString(Region_NorthAmerica)},
                                {"rvn_error_code", "0"},
                                {"rvn_error_description", library_.GetErrorDescription(EProductErrorCode_Success)}}));
  // Texts the library does not have go out empty, never as a null.
  library_.SetNullTexts(true);
  telemetry_.SendProductEvent("x", 2, 7, 1, 1, 5);
  Pairs pairs = LastPairs();
  // Two leading pairs, two for the product and two each for architecture, platform, region and
  // error make 12.
  ASSERT_EQ(pairs.size(), 12u);
  // Indexes 5, 7, 9 and 11 hold the texts looked up from the library; index 3, the product name,
  // comes from the product's record and is not part of this check.
  for (size_t i = 5; i < pairs.size(); i += 2) EXPECT_EQ(pairs[i].second, "") << pairs[i].first;
}

TEST_F(TelemetryTest, TaskEventsNameWhatTheLibraryKnowsAndCarryTheErrorEntries) {
  // Build 700 has two depots and the task names the second, so a lookup that merely took the first
  // entry would fail.
  library_.AddDepot(700, 7000, "Depot A");
  library_.AddDepot(700, 7001, "Depot B");
  TaskHandle task = FinishedTask([](ScriptedLibrary::Task& t) {
    t.product = 7;
    t.branch = 71;
    t.build = 700;
    t.depot = 7001;
    t.errorText = "1.20.3";
    // The last information text is 900 characters long to make the cut visible: 779 of them are
    // expected to arrive.
    t.errors = {{"1.20.3", "first"}, {"1.21.0", "second"}, {"1.22.9", std::string(900, 'i')}};
  });
  // The error code 20 comes from the caller, while the extended code and the log texts come from
  // the task.
  telemetry_.SendTaskEvent("download_file_error", task, 20);
  auto event = Events().back();
  const std::string type = std::to_string(ERVNTaskType_DownloadFile);
  EXPECT_EQ(event.pairs, (Pairs{{"rvn_event", "download_file_error"},
                                {"rvn_launcher_version", "1.17.1"},
                                {"rvn_product_id", "7"},
                                {"rvn_product_name", "Seven"},
                                {"rvn_branch_id", "71"},
                                {"rvn_branch_name", ""},
                                {"rvn_depot_id", "7001"},
                                {"rvn_depot_name", "Depot B"},
                                {"rvn_task_id", type},
                                {"rvn_task_type", "TaskType" + type},
                                {"rvn_error_code", "20"},
                                {"rvn_error_description", library_.GetErrorDescription(
                                                              static_cast<EProductErrorCode>(20))},
                                {"rvn_error_extended_code", "1.20.3"}}));
  // Extended code and information alternate, each cut to its buffer.
  EXPECT_EQ(event.texts, (std::vector<std::string>{"1.20.3", "first", "1.21.0", "second", "1.22.9",
                                                   std::string(779, 'i')}));

  // Unknown branch and a depot outside the build's list: no such pairs; no
  // error pairs for code 60; code 0 has them.
  TaskHandle other = FinishedTask([](ScriptedLibrary::Task& t) {
    // The product is known, so its pairs stay even though the branch and the depot cannot be
    // resolved.
    t.product = 7;
    t.branch = 99;
    t.build = 700;
    t.depot = 7999;
  });
  telemetry_.SendTaskEvent("download_file_start", other, 60);
  EXPECT_EQ(LastPairs(), (Pairs{{"rvn_event", "download_file_start"},
                                {"rvn_launcher_version", "1.17.1"},
                                {"rvn_product_id", "7"},
                                {"rvn_product_name", "Seven"},
                                {"rvn_task_id", type},
                                {"rvn_task_type", "TaskType" + type}}));
  EXPECT_TRUE(Events().back().texts.empty());
  library_.SetNullTexts(true);
  telemetry_.SendTaskEvent("get_client_info_complete", other, 0);
  Pairs pairs = LastPairs();
  // Without branch and depot pairs the task type text moves to index 5, and the error code and its
  // description to 6 and 7.
  ASSERT_EQ(pairs.size(), 9u);
  EXPECT_EQ(pairs[5], (std::pair<std::string, std::string>{"rvn_task_type", ""}));
  EXPECT_EQ(pairs[6], (std::pair<std::string, std::string>{"rvn_error_code", "0"}));
  EXPECT_EQ(pairs[7], (std::pair<std::string, std::string>{"rvn_error_description", ""}));
}

TEST_F(TelemetryTest, HardwareAndBusinessEvents) {
  // A hardware event has no event name pair, so the version comes first. The empty confidence is
  // left out, the performance text is kept.
  telemetry_.SendHardwareEvent("rvn_cpu_unknown", "Some CPU", "", "high");
  EXPECT_EQ(LastPairs(), (Pairs{{"rvn_launcher_version", "1.17.1"},
                                {"rvn_cpu_unknown", "Some CPU"},
                                {"rvn_system_performance", "high"}}));
  // The product id 7 is turned into its name under the key "product"; the id itself is not sent.
  telemetry_.SendBIEvent("download", "status", 7, "success", "full", "1");
  EXPECT_EQ(LastPairs(), (Pairs{{"rvn_bi_event", "download"},
                                {"rvn_launcher_version", "1.17.1"},
                                {"product", "Seven"},
                                {"status", "success"},
                                {"full", "1"}}));
  // Product 0 means none, and the empty first value drops the "success" pair although its key is
  // given.
  telemetry_.SendBIEvent("launch", "success", 0, "", "external", "0");
  EXPECT_EQ(LastPairs(),
            (Pairs{{"rvn_bi_event", "launch"}, {"rvn_launcher_version", "1.17.1"}, {"external", "0"}}));
}

TEST_F(TelemetryTest, OfflineOnlyBusinessAndSessionEventsGoOut) {
  offline_.SetOffline(true);
  // This and the next three senders hand nothing over while offline; the business and session
  // events after them make up the two that are counted.
  EXPECT_EQ(telemetry_.SendEvent("launcher_shutdown"), kNoTask);
  telemetry_.SendProductEvent("game_stop", 2, 7, 1, 4, 60);
  telemetry_.SendTaskEvent("x_start", 0, 60);
  telemetry_.SendHardwareEvent("rvn_gpu_unknown", "g");
  EXPECT_TRUE(Events().empty());
  telemetry_.SendBIEvent("launch", "success", 7, "1");
  telemetry_.SendDailySessionEvent();
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(TelemetryTest, OneSessionEventPerAccountAndDay) {
  auto sessions = [&] {
    int count = 0;
    // The whole list is compared, so a session event with an additional pair would not be counted.
    for (const auto& event : Events()) count += event.pairs == Pairs{{"rvn_bi_event", "session"},
                                                                      {"rvn_launcher_version", "1.17.1"}};
    return count;
  };
  telemetry_.SendDailySessionEvent();
  // Ten seconds later is well inside the 86400 second interval, so the second call sends nothing.
  now_ += 10;
  telemetry_.SendDailySessionEvent();
  EXPECT_EQ(sessions(), 1);
  account_ = "acc-2";
  telemetry_.SendDailySessionEvent();
  // The time is kept per account: switching back to acc-1 does not reopen its interval, and the
  // total stays at two.
  account_ = "acc-1";
  telemetry_.SendDailySessionEvent();
  EXPECT_EQ(sessions(), 2);
  // The clock is now 1000010 + 86400 = 1086410, past the 1086400 at which acc-1 may send again.
  now_ += 86400;
  telemetry_.SendDailySessionEvent();
  EXPECT_EQ(sessions(), 3);
  // Nobody signed in: nothing, and no empty account remembered.
  account_ = "";
  telemetry_.SendDailySessionEvent();
  EXPECT_EQ(sessions(), 3);
}

TEST_F(TelemetryTest, TheSinkReachesEverySender) {
  TelemetrySink sink = telemetry_.Sink();
  sink.SendEvent("a", "");
  sink.SendProductEvent("b", 3, 7, 3, 4, 60);
  // The helper's download task is not a RegisterLog task, so it does not show up among the events
  // listed below.
  sink.SendTaskEvent("c", FinishedTask(nullptr), 60);
  sink.SendHardwareEvent("d", "v", "", "");
  sink.SendBIEvent("e", "", 0, "");
  sink.SendDailySessionEvent();
  // With this member left empty the sink would fall back to SendEvent and return 0xFFFFFFFF, so a
  // real handle shows that it was filled.
  EXPECT_NE(sink.SendEventForTask("f"), kNoTask);
  std::vector<std::string> names;
  // The hardware event's first pair is the version, hence "1.17.1" in fourth place.
  for (const auto& event : Events()) names.push_back(event.pairs[0].second);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "1.17.1", "e", "session", "f"}));
}

}  // namespace

// The bodies that reach the telemetry service, through the real library over
// HTTPS against the platform simulator.
#include "SimulatorHarness.h"
#include "os/TestFolder.h"

namespace {

TEST(TelemetryWithLibrary, TheServiceReceivesThePairsInOrder) {
  Rovanel::testing::Simulator sim;
  // Service addresses, key pin and CA file all come from the simulator and are in place before
  // Initialize runs.
  compat::ScopedEnvironment services("QUORIN_SERVICES_ROOT", sim.Url());
  compat::ScopedEnvironment buildInfo("QUORIN_BUILDINFO_ROOT", sim.BuildInfoUrl());
  compat::ScopedEnvironment pins("QUORIN_PUBLIC_KEY_PINS", sim.Pin());
  compat::ScopedEnvironment ca("QUORIN_CA_FILE", sim.CaFile());
  LibraryApi& library = TesselcoreLibrary();
  library.Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  OfflineMode offline;
  Telemetry telemetry(library, offline, [] { return std::string(); });

  // The quotes in the first text check that it survives the trip through JSON unchanged.
  library.Wait(telemetry.SendEvent("Unable to open file: x", "2.1.0.4.4.1133", "first \"quoted\"", "second"));
  telemetry.SendProductEvent("game_stop", 2, 7, 1, 4, 60);
  telemetry.SendBIEvent("launch", "success", 0, "1", "external", "0");
  library.Wait(telemetry.SendEvent("launcher_shutdown"));
  // The two middle events are not waited for by handle, so the log is polled until all four
  // entries are there.
  ASSERT_TRUE(Eventually([&] { return sim.Log("/rvn-user/collect_logdata/.json")["entries"].Size() == 4; }));
  rapidjson::Document log = sim.Log("/rvn-user/collect_logdata/.json");
  library.Shutdown();

  std::vector<std::string> bodies;
  for (const auto& entry : log["entries"].GetArray()) {
    rapidjson::Document body;
    body.Parse(entry["body"].GetString());
    // rapidjson requires a member to exist before it is indexed, so a malformed body has to stop
    // the test here.
    ASSERT_TRUE(body.IsObject() && body.HasMember("logdata"));
    const auto& data = body["logdata"];
    // The library's own fields come first, then the launcher's in its order.
    std::vector<std::string> names;
    std::string tail;
    for (const auto& member : data.GetObject()) {
      names.push_back(member.name.GetString());
      // The first six names are the library's own and are checked by name alone; the tail starts
      // with the seventh.
      if (names.size() <= 6) continue;
      tail += std::string(member.name.GetString()) + "=";
      if (member.value.IsString()) {
        tail += member.value.GetString();
      } else {
        // Brackets around each text keep the boundaries visible, as in [first "quoted"][second].
        for (const auto& text : member.value.GetArray()) tail += std::string("[") + text.GetString() + "]";
      }
      tail += ";";
    }
    // Without this check a shorter body would make begin() + 6 run past the end.
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
              (std::vector<std::string>{"system", "account_id", "session_id", "account_username", "fingerprint",
                                        "rvn_library_version"}));
    bodies.push_back(tail);
  }
  // Sends may overlap, so arrival order is not fixed. Sorting gives a stable one: "rvn_bi_event"
  // precedes "rvn_event", and "Unable" precedes the lower-case names.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies,
            (std::vector<std::string>{
                "rvn_bi_event=launch;rvn_launcher_version=1.17.1;success=1;external=0;",
                "rvn_event=Unable to open file: x;rvn_launcher_version=1.17.1;rvn_error_extended_code=2.1.0.4.4.1133;"
                "additional_info=[first \"quoted\"][second];",
                "rvn_event=game_stop;rvn_launcher_version=1.17.1;rvn_product_id=7;rvn_product_name=;"
                "rvn_architecture_id=2;rvn_architecture_name=Architecture_64bit;rvn_platform_id=1;"
                "rvn_platform_name=Platform_Windows;",
                "rvn_event=launcher_shutdown;rvn_launcher_version=1.17.1;",
            }));
}

}  // namespace
