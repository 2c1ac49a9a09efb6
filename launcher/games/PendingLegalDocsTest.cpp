/*
 * Runs PendingLegalDocs against scripted replies, and once against the library from
 * TesselcoreLibrary talking to a simulated server. In the fixture tests a reply is scripted with
 * Answer or a list is loaded with ParseItems, then Retrieve or Accept is called. The checks read
 * what is left in the document list, the requests the scripted library recorded, the event lines
 * and the offline state. The last test needs a stricter order: environment first, then Initialize,
 * the calls, the log and Shutdown.
 */
#include "games/PendingLegalDocs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "games/testing/GameTestSupport.h"

namespace {

using namespace Rovanel;

// The service pointers are set in the constructor body, after docs_ has been built. The tests
// therefore rely on docs_ looking at services_ when it is called, not on construction.
class PendingLegalDocsTest : public ::testing::Test {
 protected:
  // The lambda reads country_ at call time, so a test may change it up to the moment it calls
  // Retrieve.
  PendingLegalDocsTest() : docs_(services_, [this] { return country_; }) {
    services_.library = &library_;
    services_.offline = &offline_;
    services_.telemetry = telemetry_.Sink();
  }
  // Service requests end with this code and body.
  void Answer(EProductErrorCode code, const std::string& body) {
    // The body is captured by value because the task completes after Answer has returned. Tests
    // that call Answer repeatedly rely on the newest script being the one used.
    library_.AutoComplete(ERVNTaskType_RVSRequest, code, [body](ScriptedLibrary::Task& task) { task.body = body; });
  }
  // Gives the service requests made since the fixture was built, not just those since the last
  // Answer.
  std::vector<ScriptedLibrary::Task> Requests() { return library_.TasksOf(ERVNTaskType_RVSRequest); }

  ScriptedLibrary library_;
  OfflineMode offline_;
  TelemetryRecorder telemetry_;
  LauncherServices services_;
  std::string country_ = "us";
  // Declared last so that it is built after, and destroyed before, the services and the country it
  // refers to.
  PendingLegalDocs docs_;
};

TEST_F(PendingLegalDocsTest, RetrieveAsksForTheRequiredDocumentsAndKeepsThemInOrder) {
  // One good entry, then damaged ones: a numeric text as id, a number as url, a negative id, a
  // fractional id, an entry that is no object, and a repeated id.
  Answer(EProductErrorCode_Success,
         R"({"items": [{"doctype": "tos", "full_name": "Terms", "id": 11, "url": "https://x/tos"},)"
         R"({"doctype": "pp", "id": "12", "url": 5}, {"id": -3}, {"id": 1.5}, 7, {"id": 11, "full_name": "Again"}]})");
  EXPECT_EQ(docs_.Retrieve(Platform_Windows, "de", 5, true), EProductErrorCode_Success);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "vestra_lumo/legal_documents/required?country=us&platform=Windows&lang=de");
  EXPECT_EQ(requests[0].requestType, HTTPRequestType_GET);
  EXPECT_FALSE(requests[0].userServiceBase);
  // The 5 and the true given to Retrieve travel beside the URL, not in its query.
  EXPECT_EQ(requests[0].requestValue, 5u);
  EXPECT_TRUE(requests[0].requestFlag);
  EXPECT_TRUE(requests[0].pairs.empty());
  // The start event follows the start; a quick task may end before it.
  auto events = telemetry_.Lines();
  // Once sorted, "complete" stands before "start" whichever was recorded first.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events,
            (std::vector<std::string>{"task legal_docs_retrieve_complete 0", "task legal_docs_retrieve_start 60"}));

  // A field of the wrong type falls back to 0 or empty by itself and its entry stays: "12" gives
  // id 0 while "pp" is kept. Even the bare 7 leaves an empty entry, so six items give six
  // documents.
  EXPECT_EQ(docs_.Documents(), (std::vector<LegalDocument>{{"tos", "Terms", 11, "https://x/tos"},
                                                           {"pp", "", 0, ""},
                                                           {"", "", 0, ""},
                                                           {"", "", 0, ""},
                                                           {"", "", 0, ""},
                                                           {"", "Again", 11, ""}}));
  EXPECT_EQ(docs_.GetIds(), (std::vector<uint64_t>{11, 0, 0, 0, 0, 11}));
  // Lookups take the first; so does a removal.
  EXPECT_EQ(docs_.Find(11)->full_name, "Terms");
  EXPECT_EQ(docs_.GetFirst()->doctype, "tos");
  docs_.Remove(11);
  // Removing 11 took "Terms" only, so the same lookup now reaches the sixth entry.
  EXPECT_EQ(docs_.Find(11)->full_name, "Again");
  EXPECT_FALSE(docs_.Find(99));
  docs_.Clear();
  EXPECT_FALSE(docs_.GetFirst());
}

TEST_F(PendingLegalDocsTest, QueryValuesAreEscaped) {
  // Left raw, the & would end the country value and start a second lang parameter.
  country_ = "u s&lang=xx";
  Answer(EProductErrorCode_Success, R"({"items": []})");
  docs_.Retrieve(Platform_Mac, "p/l?#", 0, false);
  EXPECT_EQ(Requests().at(0).url,
            "vestra_lumo/legal_documents/required?country=u%20s%26lang%3Dxx&platform=Mac&lang=p%2Fl%3F%23");
}

TEST_F(PendingLegalDocsTest, RepliesThatGiveNoListAndFailedRequests) {
  const struct {
    const char* what;
    EProductErrorCode code;
    const char* body;
    // It is 0 in every row: a request that was made costs the old list, even when it fails or its
    // reply is unreadable.
    size_t left;  // documents left of the two that were there
    // The request's own code, so "<html>" with a successful request still counts as Success.
    EProductErrorCode result;
  } cases[] = {
      {"an empty list", EProductErrorCode_Success, R"({"items": []})", 0, EProductErrorCode_Success},
      {"not JSON", EProductErrorCode_Success, "<html>", 0, EProductErrorCode_Success},
      {"no items", EProductErrorCode_Success, R"({"other": 1})", 0, EProductErrorCode_Success},
      {"items not a list", EProductErrorCode_Success, R"({"items": {}})", 0, EProductErrorCode_Success},
      {"a failed request", EProductErrorCode_ServerInternalError, "", 0, EProductErrorCode_ServerInternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rapidjson::Document two;
    two.Parse(R"({"items": [{"id": 1}, {"id": 2}]})");
    // Fills the list without a request, which keeps the request counts below meaningful.
    docs_.ParseItems(two);
    ASSERT_EQ(docs_.GetIds().size(), 2u);
    Answer(c.code, c.body);
    EXPECT_EQ(docs_.Retrieve(Platform_Windows, "en", 0, false), c.result);
    EXPECT_EQ(docs_.GetIds().size(), c.left);
  }
  // Offline: 24 at once, the list as it was, no request.
  offline_.SetOffline(false);
  rapidjson::Document two;
  two.Parse(R"({"items": [{"id": 1}, {"id": 2}]})");
  docs_.ParseItems(two);
  // The rows above already made requests, so the offline call is measured against this count.
  size_t before = Requests().size();
  offline_.SetOffline(true);
  EXPECT_EQ(docs_.Retrieve(Platform_Windows, "en", 0, false), EProductErrorCode_ConnectionFailure);
  EXPECT_EQ(docs_.GetIds(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Requests().size(), before);
}

TEST_F(PendingLegalDocsTest, AcceptingADocument) {
  rapidjson::Document list;
  list.Parse(R"({"items": [{"id": 11}, {"id": 12}, {"id": 11, "url": "second"}]})");
  docs_.ParseItems(list);

  // Not pending: no request, the code as the caller set it.
  EProductErrorCode error = EProductErrorCode_GenericFailure;
  EXPECT_FALSE(docs_.Accept(99, 0, error));
  EXPECT_EQ(error, EProductErrorCode_GenericFailure);
  EXPECT_TRUE(Requests().empty());

  // Only a JSON true counts as acceptance; 1 and "true" do not. The accepting row comes last, so
  // the refused rows all run against the full list.
  const struct {
    EProductErrorCode code;
    const char* body;
    bool accepted;
  } cases[] = {
      {EProductErrorCode_Success, R"({"accepted": 1})", false},
      {EProductErrorCode_Success, R"({"accepted": "true"})", false},
      {EProductErrorCode_Success, R"({})", false},
      {EProductErrorCode_AuthorizationError, "", false},
      {EProductErrorCode_Success, R"({"accepted": true})", true},
  };
  for (const auto& c : cases) {
    Answer(c.code, c.body);
    EXPECT_EQ(docs_.Accept(11, 4, error), c.accepted) << c.body;
    // The code reports the request alone: the first three rows give Success although nothing was
    // accepted.
    EXPECT_EQ(error, c.code) << c.body;
  }
  auto requests = Requests();
  // One request per row; the call for 99 added none.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].url, "vestra_lumo/legal_documents/accept/11");
  EXPECT_EQ(requests[0].requestType, HTTPRequestType_POST);
  EXPECT_EQ(requests[0].requestValue, 4u);
  EXPECT_FALSE(requests[0].requestFlag);
  // Only the first of the two with that id went.
  EXPECT_EQ(docs_.Documents(), (std::vector<LegalDocument>{{"", "", 12, ""}, {"", "", 11, "second"}}));
  auto lines = telemetry_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "task legal_doc_accept_start 60"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "task legal_doc_accept_error 26"), lines.end());
  // The authorization error among the rows did not put the launcher offline, unlike the timeout in
  // the next test.
  EXPECT_TRUE(offline_.Peek() == false);
}

TEST_F(PendingLegalDocsTest, AConnectionErrorPutsTheLauncherOffline) {
  Answer(EProductErrorCode_TimedOut, "");
  EXPECT_EQ(docs_.Retrieve(Platform_Windows, "en", 0, false), EProductErrorCode_TimedOut);
  EXPECT_TRUE(offline_.Peek());
}

}  // namespace

#include "SimulatorHarness.h"
#include "os/TestFolder.h"

namespace {

TEST(LegalDocsWithLibrary, RetrieveAndAcceptThroughTheLibrary) {
  Rovanel::testing::Simulator sim;
  sim.Fixture(R"([{"path": "/rvn-user/rvs/vestra_lumo/legal_documents/required", "json": {"items": [)"
              R"({"doctype": "tos", "full_name": "Terms", "id": 11, "url": "https://x/tos"}]}},)"
              R"({"path": "/rvn-user/rvs/vestra_lumo/legal_documents/accept/11", "method": "POST",)"
              R"( "json": {"accepted": true}}])");
  // These variables direct the library to the simulator and its certificate, and are set before
  // Initialize so that they are in place when the library starts.
  compat::ScopedEnvironment services("QUORIN_SERVICES_ROOT", sim.Url());
  compat::ScopedEnvironment buildInfo("QUORIN_BUILDINFO_ROOT", sim.BuildInfoUrl());
  compat::ScopedEnvironment pins("QUORIN_PUBLIC_KEY_PINS", sim.Pin());
  compat::ScopedEnvironment ca("QUORIN_CA_FILE", sim.CaFile());
  LibraryApi& library = TesselcoreLibrary();
  library.Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  OfflineMode offline;
  TelemetryRecorder telemetry;
  LauncherServices launcher;
  launcher.library = &library;
  launcher.offline = &offline;
  launcher.telemetry = telemetry.Sink();
  // The blank in the country has to be escaped for the request to reach the simulator intact.
  PendingLegalDocs docs(launcher, [] { return std::string("d e"); });
  EProductErrorCode retrieved = docs.Retrieve(Platform_Windows, "de", 0, false);
  EProductErrorCode accepted = EProductErrorCode_GenericFailure;
  bool took = docs.Accept(11, 0, accepted);
  rapidjson::Document log = sim.Log();
  library.Shutdown();
  // Collected as text so that a failed check prints what the simulator was actually asked.
  std::string paths;
  for (const auto& entry : log["entries"].GetArray()) {
    paths += std::string(entry["method"].GetString()) + " " + entry["path"].GetString() + "\n";
  }
  EXPECT_EQ(retrieved, EProductErrorCode_Success) << paths;
  EXPECT_TRUE(took) << paths;
  EXPECT_EQ(accepted, EProductErrorCode_Success);
  // The accepted document was the only one, so its removal empties the list.
  EXPECT_TRUE(docs.Empty());
  EXPECT_NE(paths.find("GET /rvn-user/rvs/vestra_lumo/legal_documents/required"), std::string::npos) << paths;
}

}  // namespace
