/*
 * Tests the REST client in two layers: first the parts that need no transfer (server configuration
 * text, the version reply, the retry rule, the request list), then real transfers against a local
 * simulator. The fixture starts the simulator, the library's services and the network for every
 * simulator test, and stops them in the opposite order of need. A simulator test sets a canned
 * reply or a fault, runs a request, and then compares the result code, the stored reply and the
 * simulator's log of what was really sent. Requests run either on the test's own thread through
 * the polling helpers or inside a submitted task on the scheduler thread. The request list has no
 * lock, so a test that submits tasks leaves the list to that thread until they complete.
 */
#include "net/RequestManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Diagnostics.h"
#include "Logger.h"
#include "Platform.h"
#include "core/Allocator.h"
#include "core/PlatformInternal.h"
#include "net/NetworkSettings.h"
#include "net/SimulatorHarness.h"
#include "core/TestSupport.h"
#include "tasks/RVNTask.h"
#include "tasks/TestTasks.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskTimer.h"
#include "tasks/UserSession.h"

namespace Rovanel {
namespace {

using testing::Simulator;
using testing::TempFolder;

// ---- configuration text, no network ----

TEST(ServerConfiguration, ConfigurationLines) {
  // The server URLs are process-wide, so a test that reads them starts by putting the defaults
  // back; otherwise it would see what an earlier test had set.
  ResetServerDefaults();
  std::string before = GetAdminServerUrl();
  // The client name decides which key fills the admin URL. For this name it is "UserServerUrl:",
  // so the "AdminServerUrl:" line has no effect although it comes last, and the second
  // "UserServerUrl:" line wins over the first.
  ApplyConfigurationText(
      "UserServerUrl:https://first/\r\n"
      "# RVSUrl: https://rvs.example/\r\n"
      "BuildInfoUrl:https://bi/\n"
      "UserServerUrl:https://later/\r\n"
      "Unrelated: value\n"
      "TCSUrl:content.example\n"
      "AdminServerUrl:https://tools-only/",
      "Quorin Launcher");
  EXPECT_NE(before, "https://later/");
  EXPECT_EQ(GetAdminServerUrl(), "https://later/");       // later lines win, "\r" removed
  EXPECT_EQ(GetRVSServerUrl(), " https://rvs.example/");  // key found anywhere; the space is kept
  EXPECT_EQ(GetBuildInfoServerUrl(), "https://bi/");
  EXPECT_EQ(GetTCSServerUrl(), "http://content.example/");

  // Both names used from this point select the rule for tool clients, so "AdminServerUrl:" wins
  // although a "UserServerUrl:" line follows it.
  ApplyConfigurationText("AdminServerUrl:https://tools/\nUserServerUrl:https://user/", "RVN Upload Tool 2");
  EXPECT_EQ(GetAdminServerUrl(), "https://tools/");
  ApplyConfigurationText("UserServerUrl:https://user/", "Quorin Upload Tool");
  EXPECT_EQ(GetAdminServerUrl(), "");  // tool clients take only "AdminServerUrl:"

  SetTCSServerUrl("https://tcs.example/");
  EXPECT_EQ(GetTCSServerUrl(), "https://tcs.example/");
  SetTCSServerUrl("HTTPS://upper");
  EXPECT_EQ(GetTCSServerUrl(), "http://HTTPS://upper/");  // the scheme test is exact
  // Null and empty differ: null leaves the stored URL alone, while an empty text clears it and
  // gets neither a scheme nor a slash.
  SetTCSServerUrl(nullptr);
  EXPECT_EQ(GetTCSServerUrl(), "http://HTTPS://upper/");
  SetTCSServerUrl("");
  EXPECT_EQ(GetTCSServerUrl(), "");
}

// Goes through the file reader instead of handing over the text. The file is looked for in the
// program folder, which is why that folder is set before the first read.
TEST(ServerConfiguration, FileInProgramFolder) {
  TempFolder dir;
  SetProgramFolder(dir.Path());
  ResetServerDefaults();
  std::string defaults = GetAdminServerUrl();
  ReadConfigurationFile("Quorin Launcher");  // missing file: the defaults stay
  EXPECT_EQ(GetAdminServerUrl(), defaults);
  dir.Write("RVNCfg.cfg", "");
  ReadConfigurationFile("Quorin Launcher");  // empty file counts as absent
  EXPECT_EQ(GetAdminServerUrl(), defaults);
  dir.Write("RVNCfg.cfg", "UserServerUrl:https://from-file/\r\nRVSUrl:https://rvs-file/\r\n");
  ReadConfigurationFile("Quorin Launcher");
  EXPECT_EQ(GetAdminServerUrl(), "https://from-file/");
  EXPECT_EQ(GetRVSServerUrl(), "https://rvs-file/");
  // The program folder is process-wide as well; clearing it keeps later tests from reading a
  // configuration out of this test's temporary folder.
  SetProgramFolder("");
}

TEST(ServerConfiguration, CarriageReturns) {
  struct Case {
    const char* text;
    const char* admin;  // null: the line is ignored
  } cases[] = {
      {"UserServerUrl:https://crlf/\r\n", "https://crlf/"},
      {"UserServerUrl:https://last-line/\r", "https://last-line/"},
      {"UserServerUrl:https://plain/", "https://plain/"},
      {"UserServerUrl:https://a\rb/\n", nullptr},  // a CR inside the value: malformed
      {"UserServerUrl:https://two/\r\r\n", nullptr},
  };
  for (const Case& c : cases) {
    // Needed in every round: without it, the URL accepted in an earlier round would remain, and an
    // ignored line could not be told from one that was applied.
    ResetServerDefaults();
    std::string defaults = GetAdminServerUrl();
    ApplyConfigurationText(c.text, "Quorin Launcher");
    EXPECT_EQ(GetAdminServerUrl(), c.admin != nullptr ? c.admin : defaults) << c.text;
  }
}

TEST(VersionReply, ReadWhereItLies) {
  // The cases put the minimum at 1.23. Parts are compared from the left, so [1,22,9] fails on 22
  // whatever follows, and [2,0] passes on its first part. An object with a missing or oddly typed
  // version is parsed but unsupported, while anything that is not an object is not parsed. A
  // status line and header block in front of the body is skipped. The 100,000 open brackets must
  // be refused without the parser recursing that deep.
  struct Case {
    std::string reply;
    bool parsed;
    bool supported;
  } cases[] = {
      {"{\"VERSION\":[1,23,0]}", true, true},
      {"HTTP/1.1 200 OK\r\n\r\n{\"VERSION\":[2,0]}", true, true},
      {"{\"VERSION\":[1,22,9]}", true, false},
      {"{\"VERSION\":[1]}", true, false},
      {"{\"VERSION\":\"1.23.0\"}", true, false},
      {"{}", true, false},
      {"[1,23,0]", false, false},
      {"<html>sign in</html>", false, false},
      {"{\"VERSION\":" + std::string(100000, '['), false, false},
  };
  for (const Case& c : cases) {
    // Not terminated: the reader keeps to the bytes it is given.
    std::vector<char> bytes(c.reply.begin(), c.reply.end());
    // Starts as the opposite of the expected answer, so a reader that returns true without setting
    // it fails the check. After a failed parse the value is not looked at.
    bool supported = !c.supported;
    EXPECT_EQ(ParseServerVersionReply(bytes.data(), bytes.size(), supported), c.parsed) << c.reply.substr(0, 40);
    if (c.parsed) {
      EXPECT_EQ(supported, c.supported) << c.reply;
    }
  }
}

TEST(RetryRule, AttemptsAndCodes) {
  // The counter belongs to the caller. Three calls take it from 0 to 3 and answer true; the fourth
  // answers false and puts it back to 0, so the same request can go through a full round of
  // retries again.
  uint32_t attempts = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ShouldRetryRequest(EProductErrorCode_ConnectionFailure, attempts));
  EXPECT_EQ(attempts, 3u);
  EXPECT_FALSE(ShouldRetryRequest(EProductErrorCode_ConnectionFailure, attempts));
  EXPECT_EQ(attempts, 0u);  // ready for the next use
  for (EProductErrorCode code : {EProductErrorCode_HttpInitializationError, EProductErrorCode_TimedOut,
                                 EProductErrorCode_HostNotResolved, EProductErrorCode_AuthorizationError,
                                 EProductErrorCode_ServerInternalError}) {
    uint32_t n = 0;
    EXPECT_TRUE(ShouldRetryRequest(code, n)) << code;
  }
  for (EProductErrorCode code : {EProductErrorCode_Success, EProductErrorCode_ResourceNotFound,
                                 EProductErrorCode_BadRequest, EProductErrorCode_Aborted}) {
    // Starting at 1 instead of 0 shows that a code outside the retry rule leaves the counter
    // untouched: a reset to 0 would show up just as an increment to 2 would.
    uint32_t n = 1;
    EXPECT_FALSE(ShouldRetryRequest(code, n)) << code;
    EXPECT_EQ(n, 1u);
  }
}

TEST(RequestList, AParkedRequestLeavesTheListButCountsForItsTaskUntilRemoved) {
  // A manager of its own, separate from the process-wide one, so the counts start at zero and its
  // destructor runs at the end of the test.
  RequestManager manager;
  // Gives the list the owners 4, 4, 5 in that order; the index steps below depend on it.
  for (TaskHandle owner : {TaskHandle{4}, TaskHandle{4}, TaskHandle{5}}) manager.AddRequest()->owner = owner;
  // Taken before parking, because a parked request can no longer be reached by index, and
  // RemoveParkedRequest wants the pointer.
  HTTPRequest* first = manager.RequestAt(0);
  manager.ParkRequest(0);
  EXPECT_EQ(manager.RequestCount(), 2u);
  EXPECT_EQ(manager.ParkedCount(4), 1u);
  // Parking closed the gap, so index 0 now holds the second request of task 4. With that one gone
  // the list has nothing for the task, and HasRequest answers true through the parked request
  // alone.
  manager.RemoveRequestAt(0);  // the task's only listed request
  EXPECT_TRUE(manager.HasRequest(4));
  manager.RemoveParkedRequest(first);
  EXPECT_FALSE(manager.HasRequest(4));
  // A task's end removes its parked requests too (the leak check sees the rest).
  manager.ParkRequest(0);
  EXPECT_TRUE(manager.HasRequest(5));
  manager.RemoveTaskRequests(5);
  EXPECT_FALSE(manager.HasRequest(5));
  EXPECT_EQ(manager.ParkedCount(5), 0u);
  manager.AddRequest()->owner = 6;
  manager.ParkRequest(0);  // freed with the manager
}

// ---- against the simulator ----

class RestTest : public ::testing::Test {
 protected:
  // The order matters: the simulator comes first because its URLs, pin and CA file feed everything
  // after it, and the request manager is fetched last because it exists only once the network has
  // been started. manager_ is a borrowed pointer; a test that restarts the network has to fetch it
  // again.
  void SetUp() override {
    sim_ = std::make_unique<Simulator>();
    // The platform is configured before the network starts, as a host's
    // environment would: the service SDK's idle connections go to it too.
    setenv("QUORIN_SERVICES_ROOT", sim_->Url().c_str(), 1);
    setenv("QUORIN_BUILDINFO_ROOT", sim_->BuildInfoUrl().c_str(), 1);
    setenv("QUORIN_PUBLIC_KEY_PINS", sim_->Pin().c_str(), 1);
    setenv("QUORIN_CA_FILE", sim_->CaFile().c_str(), 1);
    Logger::Initialize();
    UserSession::CreateInstance();
    RVNTaskManager::CreateInstance();
    InitializeNetwork("Quorin Launcher", nullptr);
    SetAdminServerUrl(sim_->AdminUrl());
    SetRVSServerUrl(sim_->RvsUrl());
    SetBuildInfoServerUrl(sim_->BuildInfoUrl());
    SetExtraCAFile(sim_->CaFile());
    SetPublicKeyPins(sim_->Pin());
    SetPinningEnabled(true);
    SetFingerprint("0123456789ABCDEF0123456789ABCDEF01234567");
    manager_ = GetRequestManager();
    ASSERT_NE(manager_, nullptr);
  }

  void TearDown() override {
    // The task manager goes first, as its scheduler thread runs stages that use the request
    // manager. The simulator goes last, so transfers still open during the shutdown have a peer.
    RVNTaskManager::DestroyInstance();
    ShutdownNetwork();
    UserSession::DestroyInstance();
    Logger::ShutDown();
    sim_.reset();
  }

  // Adds a request and runs a GET to its end on this thread.
  EProductErrorCode Get(const std::string& path, POSTAndGETRequestCommonParams options, HTTPRequest** out = nullptr) {
    // The request stays in the list after the call, and the pointer handed out is borrowed: it
    // holds until the request is removed, normally with RemoveNewestRequest. The options come by
    // value, so changes that the start and the polls make to them do not reach the caller's copy.
    HTTPRequest* request = manager_->AddRequest();
    request->relativePath = path;
    if (out != nullptr) *out = request;
    return Run(request, options);
  }

  // Runs the GET of the newest request to its end on this thread.
  EProductErrorCode Run(HTTPRequest* request, POSTAndGETRequestCommonParams options) {
    // The request must be the last in the list, since it is started by that index, and the polls
    // also work on the newest request.
    EProductErrorCode result = manager_->StartGetRequest(options, manager_->RequestCount() - 1);
    while (result == EProductErrorCode_Success || result == EProductErrorCode_Pending) {
      result = manager_->PollGetRequest(options);
      // A poll may answer Pending although the request has ended, so the request's own result
      // takes over. A failure then ends the loop through its condition, a success through the
      // break below. Success before the ended state means no more than that the transfer was
      // started, so the loop goes on.
      if (request->state == RequestState_Ended && result == EProductErrorCode_Pending) result = request->result;
      if (request->state == RequestState_Ended && result == EProductErrorCode_Success) break;
    }
    return result;
  }

  // One pass of a task's GET: the pump's answer, or the request's result once it has ended.
  EProductErrorCode PollTask(POSTAndGETRequestCommonParams& options, TaskHandle task) {
    // Makes a single pass, because it is called from a task stage: Pending goes back to the
    // scheduler, which runs the stage again later. The lookup can give null, in which case the
    // poll's answer stands.
    EProductErrorCode result = manager_->PollGetRequest(options);
    HTTPRequest* request = manager_->GetRequest(task);
    if (request != nullptr && request->state == RequestState_Ended && result == EProductErrorCode_Pending)
      return request->result;
    return result;
  }

  // Looks before it reads, because rapidjson's operator[] asserts on a missing member. The
  // "<absent>" text tells a header that was not sent from one sent with an empty value.
  std::string Header(const rapidjson::Value& entry, const char* name) {
    const rapidjson::Value& headers = entry["headers"];
    return headers.HasMember(name) ? headers[name].GetString() : "<absent>";
  }

  std::unique_ptr<Simulator> sim_;
  RequestManager* manager_ = nullptr;
};

TEST_F(RestTest, HeaderSetOfEachRequestKind) {
  manager_->SetCommonHeaders({"x-rvn-app: Quorin Launcher", "x-rvn-lib-ver: 1.17.1"});
  // All requests use the relative path "thing", and each server puts it under a different path.
  // The path found in the log therefore proves which base URL the operation chose.
  sim_->Fixture(R"([{"path":"/rvn-user/thing","json":{"ok":1}},{"path":"/rvn-user/rvs/thing","json":{"ok":1}},
                    {"path":"/thing","json":{"ok":1}},{"path":"/build-info/thing","json":{"ok":1}}])");
  // One row for each kind of request and sign-in state, with the header values expected at the
  // simulator. The token and the access token depend on being signed in, the API key does not: the
  // user service gets "0" for it either way. The common headers reach the admin server and the
  // user service, but not the RVS or build-info server.
  struct Case {
    const char* name;
    bool signedIn;
    std::function<EProductErrorCode(POSTAndGETRequestCommonParams&)> start;
    const char* path;
    const char* fingerprint;
    const char* app;
    const char* authorization;
    const char* accessToken;
    const char* apiKey;
  } cases[] = {
      {"admin, signed out", false, [this](auto& o) { return manager_->GetFromAdminServer(o); }, "/rvn-user/thing",
       "0123456789ABCDEF0123456789ABCDEF01234567", "Quorin Launcher", "<absent>", "<absent>", "<absent>"},
      {"admin, signed in", true, [this](auto& o) { return manager_->GetFromAdminServer(o); }, "/rvn-user/thing",
       "0123456789ABCDEF0123456789ABCDEF01234567", "Quorin Launcher", "Token secret-token", "<absent>", "<absent>"},
      {"user service, signed in", true, [this](auto& o) { return manager_->GetFromUserService(o); },
       "/rvn-user/rvs/thing", "0123456789ABCDEF0123456789ABCDEF01234567", "Quorin Launcher", "Token secret-token",
       "0", "0"},
      {"user service, signed out", false, [this](auto& o) { return manager_->GetFromUserService(o); },
       "/rvn-user/rvs/thing", "0123456789ABCDEF0123456789ABCDEF01234567", "Quorin Launcher", "<absent>",
       "<absent>", "0"},
      {"rvs, signed in", true, [this](auto& o) { return manager_->GetFromRVSServer(o); }, "/thing",
       "0123456789ABCDEF0123456789ABCDEF01234567", "<absent>", "Token secret-token", "0", "0"},
      {"build info: no custom headers", true, [this](auto& o) { return manager_->GetFromBuildInfoServer(o); },
       "/build-info/thing", "<absent>", "<absent>", "<absent>", "<absent>", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty token signs the session out. The session outlives the round, so both states are set
    // explicitly.
    UserSession::GetInstance()->SetSessionToken(c.signedIn ? "secret-token" : "");
    // Clears the previous round's entries; the check for exactly one log entry counts this round
    // alone.
    sim_->ClearLog();
    HTTPRequest* request = manager_->AddRequest();
    request->relativePath = "thing";
    POSTAndGETRequestCommonParams options;
    EProductErrorCode result = c.start(options);
    // Starting is not finishing: the loop polls until the request has ended or a poll reports an
    // error. As in Run, a last Pending is then replaced by the request's own result.
    while ((result == EProductErrorCode_Success || result == EProductErrorCode_Pending) &&
           request->state != RequestState_Ended)
      result = manager_->PollGetRequest(options);
    if (result == EProductErrorCode_Pending) result = request->result;
    ASSERT_EQ(result, EProductErrorCode_Success);
    rapidjson::Document log = sim_->Log(c.path);
    ASSERT_EQ(log["entries"].Size(), 1u);
    const rapidjson::Value& entry = log["entries"][0];
    EXPECT_EQ(Header(entry, "x-src-fp"), c.fingerprint);  // never twice: node would join them with ", "
    EXPECT_EQ(Header(entry, "x-rvn-app"), c.app);
    EXPECT_EQ(Header(entry, "authorization"), c.authorization);
    EXPECT_EQ(Header(entry, "x-access-token"), c.accessToken);
    EXPECT_EQ(Header(entry, "x-client-api-key"), c.apiKey);
    EXPECT_NE(Header(entry, "accept-encoding").find("gzip"), std::string::npos);
    manager_->RemoveNewestRequest();
  }
  // The version gate ran once, before the first admin request, with the fingerprint.
  rapidjson::Document version = sim_->Log("/rvn-user/version/.json");
  EXPECT_LE(version["entries"].Size(), 1u);
  EXPECT_FALSE(GetSessionId().empty());  // made before the first admin request
}

TEST_F(RestTest, StatusAndTransportMapping) {
  // 401 and 403 share one code, while 404 and 412 have their own. The other 4xx codes become
  // BadRequest, tried with 402 and with 499 at the top of the range, and 5xx becomes
  // ServerInternalError, tried with 500 and 503. 204 shows that success is not limited to 200.
  struct Case {
    int status;
    EProductErrorCode expected;
  } cases[] = {{401, EProductErrorCode_AuthorizationError}, {403, EProductErrorCode_AuthorizationError},
               {404, EProductErrorCode_ResourceNotFound},   {412, EProductErrorCode_ClientTooOld},
               {402, EProductErrorCode_BadRequest},         {499, EProductErrorCode_BadRequest},
               {500, EProductErrorCode_ServerInternalError}, {503, EProductErrorCode_ServerInternalError},
               {204, EProductErrorCode_Success}};
  for (const Case& c : cases) {
    std::string path = "/build-info/status" + std::to_string(c.status);
    sim_->Fixture("{\"path\":\"" + path + "\",\"status\":" + std::to_string(c.status) + ",\"body\":\"{}\"}");
    POSTAndGETRequestCommonParams options;
    // Setting the base URL and starting the GET directly skips the named operations, and with them
    // the version gate, so the simulator's status is the one thing that decides the result.
    options.serverBaseUrl = sim_->BuildInfoUrl();
    HTTPRequest* request = nullptr;
    // Retryable codes are sent four times in all; the answer stays the same.
    EXPECT_EQ(Get("status" + std::to_string(c.status), options, &request), c.expected) << c.status;
    manager_->RemoveNewestRequest();
  }
  // A stalled body ends through the stall limit (with a short limit here).
  sim_->Fault(R"({"path":"/build-info/slow","stall":true,"times":4})");
  sim_->Fixture(R"({"path":"/build-info/slow","body":"never sent"})");
  POSTAndGETRequestCommonParams stalled;
  stalled.serverBaseUrl = sim_->BuildInfoUrl();
  // A stall counts as a timeout after this many seconds below the speed limit. With the default of
  // 30, four stalled sends would take about two minutes; with 1 they take about four seconds.
  stalled.lowSpeedTime = 1;
  stalled.lowSpeedLimit = 1;
  EXPECT_EQ(Get("slow", stalled), EProductErrorCode_TimedOut);
  manager_->RemoveNewestRequest();
  // A connection reset in the middle of the body.
  sim_->Fixture(R"({"path":"/build-info/reset","body":"0123456789012345678901234567890123456789"})");
  // Cuts the connection after 10 of the 40 body bytes. Two codes are accepted, because the same
  // break can surface as a failed connection or as another transfer error.
  sim_->Fault(R"({"path":"/build-info/reset","reset":10,"times":4})");
  POSTAndGETRequestCommonParams reset;
  reset.serverBaseUrl = sim_->BuildInfoUrl();
  EProductErrorCode code = Get("reset", reset);
  EXPECT_TRUE(code == EProductErrorCode_ConnectionFailure || code == EProductErrorCode_GenericFailure) << code;
  manager_->RemoveNewestRequest();
  // Nothing listens: a connection failure.
  POSTAndGETRequestCommonParams closed;
  closed.serverBaseUrl = "https://127.0.0.1:1/";
  EXPECT_EQ(Get("x", closed), EProductErrorCode_ConnectionFailure);
}

TEST_F(RestTest, PinningRightWrongAndOff) {
  POSTAndGETRequestCommonParams options;
  options.serverBaseUrl = sim_->AdminUrl();
  options.pinning = true;
  EXPECT_EQ(Get("ping", options), EProductErrorCode_Success);
  // Neither pin is the simulator's, and a pin list passes when one entry matches. The request
  // before this succeeded against the same server, so a connection kept from it must not carry the
  // next one past the new pins.
  SetPublicKeyPins("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;sha256//BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=");
  EXPECT_NE(Get("ping", options), EProductErrorCode_Success);
  // Pinning needs both switches. With the wrong pins still set, this turns off the process-wide
  // one while the option stays on; the step after it does the reverse. Either one being off lets
  // the request through.
  SetPinningEnabled(false);
  EXPECT_EQ(Get("ping", options), EProductErrorCode_Success);
  SetPinningEnabled(true);
  options.pinning = false;
  EXPECT_EQ(Get("ping", options), EProductErrorCode_Success);
  // Without the simulator's CA the certificate is refused (on a new connection).
  ShutdownNetwork();
  InitializeNetwork("Quorin Launcher", nullptr);
  manager_ = GetRequestManager();
  // The pins set above are still the wrong ones, but pinning is off in the options, so the refusal
  // can come only from the check of the certificate chain.
  SetExtraCAFile("");
  options.serverBaseUrl = sim_->AdminUrl();
  EXPECT_EQ(Get("ping", options), EProductErrorCode_GenericFailure);  // libcurl 60: not a mapped code
}

// A resumed GET keeps the bytes it holds and asks for the rest; a transient
// server error (libcurl's "range not supported" after a non-206 reply) is
// retried like the same error without resume.
TEST_F(RestTest, ResumeKeepsTheBytesAlreadyHeld) {
  std::string body(3000, 'x');
  // A repeating alphabet makes a misplaced resume visible. Byte 1000 is 'm' (1000 % 26 = 12), so a
  // reply that began again at 'a' after the first 1000 bytes would not compare equal.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  sim_->Fixture("{\"path\":\"/build-info/file.bin\",\"body\":\"" + body + "\",\"gzip\":false}");
  for (unsigned serverErrors : {0u, 2u}) {
    SCOPED_TRACE(serverErrors);
    sim_->ClearLog();
    if (serverErrors > 0)
      sim_->Fault(R"({"path":"/build-info/file.bin","status":503,"times":)" + std::to_string(serverErrors) + "}");
    HTTPRequest* request = manager_->AddRequest();
    request->relativePath = "file.bin";
    // Stands for an earlier partial download: 1000 bytes are held, so the request has to ask for
    // "bytes=1000-" and append what comes.
    request->reply.assign(body.begin(), body.begin() + 1000);
    POSTAndGETRequestCommonParams options;
    options.serverBaseUrl = sim_->BuildInfoUrl();
    options.resume = true;
    EXPECT_EQ(Run(request, options), EProductErrorCode_Success);
    EXPECT_EQ(std::string(request->reply.begin(), request->reply.end()), body);
    rapidjson::Document log = sim_->Log("/build-info/file.bin");
    ASSERT_EQ(log["entries"].Size(), serverErrors + 1);
    // Every attempt asks from the same offset, the ones after a 503 included. An error body kept
    // in the reply would have moved the offset of the next attempt.
    for (const rapidjson::Value& entry : log["entries"].GetArray()) EXPECT_EQ(Header(entry, "range"), "bytes=1000-");
    manager_->RemoveNewestRequest();
  }
}

TEST_F(RestTest, RetriesThreeTimesThenGivesUp) {
  sim_->Fixture(R"({"path":"/build-info/flaky","body":"{\"done\":true}"})");
  // Three failures use up the three retries, and the fourth send succeeds, hence four log entries.
  // With four failures, further down, the number of sends is the same but the last one fails too.
  sim_->Fault(R"({"path":"/build-info/flaky","status":500,"times":3})");
  POSTAndGETRequestCommonParams options;
  options.serverBaseUrl = sim_->BuildInfoUrl();
  HTTPRequest* request = nullptr;
  EXPECT_EQ(Get("flaky", options, &request), EProductErrorCode_Success);
  EXPECT_EQ(sim_->Log("/build-info/flaky")["entries"].Size(), 4u);
  manager_->RemoveNewestRequest();

  sim_->ClearLog();
  sim_->Fault(R"({"path":"/build-info/flaky","status":500,"times":4})");
  EXPECT_EQ(Get("flaky", options, &request), EProductErrorCode_ServerInternalError);
  // Giving up puts the counter back to 0, as the retry rule does on its fourth call, so the same
  // request could be started again with its full number of retries.
  EXPECT_EQ(request->attempts, 0u);
  EXPECT_EQ(sim_->Log("/build-info/flaky")["entries"].Size(), 4u);
  manager_->RemoveNewestRequest();

  // 404 is not retried.
  sim_->ClearLog();
  EXPECT_EQ(Get("missing", options), EProductErrorCode_ResourceNotFound);
  EXPECT_EQ(sim_->Log("/build-info/missing")["entries"].Size(), 1u);
}

TEST_F(RestTest, RejectedSignInIsSentOnce) {
  sim_->Fixture(R"({"method":"POST","path":"/rvn-user/auth","status":401,"body":"{\"error\":\"bad password\"}"})");
  HTTPRequest* request = manager_->AddRequest();
  request->relativePath = "auth";
  request->body = R"({"username":"ann","password":"wrong"})";
  // The 401 maps to a code that the retry rule accepts, so a GET would be sent again; the single
  // log entry shows that a refused sign-in is not. With kNoTask the operation takes the newest
  // request in the list.
  EXPECT_EQ(manager_->PostToAdminServerAndWait(kNoTask), EProductErrorCode_AuthorizationError);
  EXPECT_EQ(sim_->Log("/rvn-user/auth")["entries"].Size(), 1u);
}

TEST_F(RestTest, BuildInfoFallsBackToTheAdminServer) {
  sim_->Fixture(R"({"path":"/rvn-user/projects/1/.json","json":{"id":1}})");
  POSTAndGETRequestCommonParams options;
  options.buildInfoFallback = true;
  HTTPRequest* request = manager_->AddRequest();
  request->relativePath = "projects/1/.json";
  EProductErrorCode result = manager_->GetFromBuildInfoServer(options);
  // The ended state alone is not enough: the request first ends with the build-info server's 404
  // and is then sent again to the admin server. The poll writes the new base URL into the options,
  // so both conditions together mark the end of the second attempt.
  while ((result == EProductErrorCode_Success || result == EProductErrorCode_Pending) &&
         !(request->state == RequestState_Ended && options.serverBaseUrl == GetAdminServerUrl()))
    result = manager_->PollGetRequest(options);
  EXPECT_EQ(request->result, EProductErrorCode_Success);
  EXPECT_EQ(std::string(request->reply.begin(), request->reply.end()), "{\"id\":1}");
  rapidjson::Document admin = sim_->Log("/rvn-user/projects/1/.json");
  ASSERT_EQ(admin["entries"].Size(), 1u);
  // The second attempt carries the fingerprint, which a build-info request does not; the fallback
  // changes the header set along with the server.
  EXPECT_EQ(Header(admin["entries"][0], "x-src-fp"), GetFingerprint());
  EXPECT_EQ(sim_->Log("/build-info/projects/1/.json")["entries"].Size(), 1u);

  // Without the fallback the build-info failure is the answer.
  POSTAndGETRequestCommonParams plain;
  manager_->AddRequest()->relativePath = "projects/2/.json";
  result = manager_->GetFromBuildInfoServer(plain);
  while (result == EProductErrorCode_Success || result == EProductErrorCode_Pending) {
    result = manager_->PollGetRequest(plain);
    if (manager_->GetRequest(kNoTask)->state == RequestState_Ended) break;
  }
  EXPECT_EQ(manager_->GetRequest(kNoTask)->result, EProductErrorCode_ResourceNotFound);
}

TEST_F(RestTest, VersionGate) {
  // The same minimum as in the parser's cases, this time through the whole gate: fetch, parse, and
  // ServerTooOld when the version is too low. [1,24] shows that a missing third part does no harm
  // once the second part has decided.
  struct Case {
    const char* version;
    EProductErrorCode expected;
  } cases[] = {{"[1,23,0]", EProductErrorCode_Success},
               {"[2,0]", EProductErrorCode_Success},
               {"[1,22,9]", EProductErrorCode_ServerTooOld},
               {"[1,24]", EProductErrorCode_Success}};
  for (const Case& c : cases) {
    ShutdownNetwork();  // a fresh manager forgets the answer
    InitializeNetwork("Quorin Launcher", nullptr);
    manager_ = GetRequestManager();
    SetAdminServerUrl(sim_->AdminUrl());
    sim_->SetVersion(c.version);
    EXPECT_EQ(manager_->CheckServerVersion(kNoTask), c.expected) << c.version;
    EXPECT_EQ(manager_->RequestCount(), 0u);  // the fetch's request is gone
  }
  // Once checked the answer holds: unsupported stays unsupported.
  sim_->SetVersion("[9,0,0]");
  EXPECT_EQ(manager_->CheckServerVersion(kNoTask), EProductErrorCode_Success);

  // A page that is not JSON is a failed fetch; the next check asks again.
  ShutdownNetwork();
  InitializeNetwork("Quorin Launcher", nullptr);
  manager_ = GetRequestManager();
  SetAdminServerUrl(sim_->AdminUrl());
  sim_->SetVersion("[1,23,0]");
  // The status is 200, so the transfer itself succeeds and the failure can come only from reading
  // the body, as with a sign-in page put in front of a network.
  sim_->Fault(R"({"path":"/rvn-user/version/.json","status":200,"body":"<html>sign in to the hotel wifi</html>"})");
  EXPECT_NE(manager_->CheckServerVersion(kNoTask), EProductErrorCode_Success);
  EXPECT_FALSE(manager_->VersionChecked());
  // The fault covered one request, and the failed fetch did not mark the version as checked. This
  // call therefore fetches again, reads [1,23,0] and passes.
  EXPECT_EQ(manager_->CheckServerVersion(kNoTask), EProductErrorCode_Success);

  // A deeply nested reply is malformed, not a stack overflow.
  sim_->Fault("{\"path\":\"/rvn-user/version/.json\",\"status\":200,\"body\":\"" + std::string(100000, '[') + "\"}");
  ShutdownNetwork();
  InitializeNetwork("Quorin Launcher", nullptr);
  manager_ = GetRequestManager();
  SetAdminServerUrl(sim_->AdminUrl());
  EXPECT_EQ(manager_->CheckServerVersion(kNoTask), EProductErrorCode_InvalidServerData);
  EXPECT_FALSE(manager_->VersionChecked());

  // A gated operation records the gate's refusal and sends nothing.
  ShutdownNetwork();
  InitializeNetwork("Quorin Launcher", nullptr);
  manager_ = GetRequestManager();
  SetAdminServerUrl(sim_->AdminUrl());
  sim_->SetVersion("[1,0,0]");
  sim_->ClearLog();
  manager_->AddRequest()->relativePath = "projects/client_data/.json";
  POSTAndGETRequestCommonParams options;
  EXPECT_EQ(manager_->GetFromAdminServer(options), EProductErrorCode_ServerTooOld);
  EXPECT_EQ(sim_->Log("/rvn-user/projects/client_data/.json")["entries"].Size(), 0u);
}

TEST_F(RestTest, ReplyHeadersStayOutOfTheBody) {
  // The header value contains braces on purpose: a reader that looked for the first "{" in headers
  // and body taken together would start at the note instead of the JSON.
  sim_->Fixture(R"({"path":"/build-info/odd","headers":{"x-note":"{not json}"},"json":{"a":[1,2]}})");
  POSTAndGETRequestCommonParams options;
  options.serverBaseUrl = sim_->BuildInfoUrl();
  HTTPRequest* request = nullptr;
  ASSERT_EQ(Get("odd", options, &request), EProductErrorCode_Success);
  EXPECT_EQ(std::string(request->reply.begin(), request->reply.end()), "{\"a\":[1,2]}");
  EXPECT_NE(request->replyHeaders.find("x-note: {not json}"), std::string::npos);
  // rfind with position 0 can match nowhere but at the start, so this checks that the header block
  // begins with the status line.
  EXPECT_EQ(request->replyHeaders.rfind("HTTP/", 0), 0u);
  std::vector<char> combined = request->CombinedReply();
  std::string text(combined.begin(), combined.end());
  // The combined form is plain concatenation. The header block brings its own closing blank line,
  // so nothing is inserted between the two parts.
  EXPECT_EQ(text, request->replyHeaders + "{\"a\":[1,2]}");
}

TEST_F(RestTest, Diagnostics) {
  EXPECT_TRUE(Diagnostics::TestEndpointConnection());
  EXPECT_TRUE(Diagnostics::TestRVSConnection());
  bool plain = false, secure = false;
  Diagnostics::TestSecureConnection(plain, secure);
  EXPECT_TRUE(plain);
  EXPECT_TRUE(secure);
  EXPECT_TRUE(Diagnostics::TestHeartbeatConnection(false));
  EXPECT_TRUE(Diagnostics::TestHeartbeatConnection(true));

  // 65 holds the 64 hex digits of a SHA-256 and the terminator. The 4-byte buffer has room for
  // three characters, too few for the subject.
  char issuer[512], subject[512], certificate[65], tiny[4];
  Diagnostics::GetServerCertificateInformation(issuer, sizeof(issuer), subject, sizeof(subject), certificate,
                                               sizeof(certificate));
  EXPECT_EQ(std::string(certificate), sim_->CertSha256());
  EXPECT_NE(std::string(subject), "");
  EXPECT_NE(std::string(issuer), "");
  // Filled beforehand, so that the empty text afterwards proves the call wrote to it. The same
  // call passes null with size 0 for the other two outputs, which must be tolerated.
  std::strcpy(tiny, "x");
  Diagnostics::GetServerCertificateInformation(nullptr, 0, tiny, sizeof(tiny), nullptr, 0);
  EXPECT_STREQ(tiny, "");  // does not fit: empty

  // A build-info server that answers with an HTTP error is still reachable.
  sim_->Fault(R"({"path":"/build-info/ping","status":403,"times":2})");
  // The fault covers two requests, one for each of these probes. The same 403 counts as reachable
  // for the heartbeat and as a failure for the endpoint test.
  EXPECT_TRUE(Diagnostics::TestHeartbeatConnection(false));
  EXPECT_FALSE(Diagnostics::TestEndpointConnection());
  // One that does not answer is not.
  SetBuildInfoServerUrl("https://127.0.0.1:1/");
  EXPECT_FALSE(Diagnostics::TestHeartbeatConnection(false));
  SetPublicKeyPins("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  // Both flags are still true from the first call, so the false in secure was written by this one.
  // Wrong pins make the pinned probe fail and leave the plain one alone.
  Diagnostics::TestSecureConnection(plain, secure);
  EXPECT_TRUE(plain);
  EXPECT_FALSE(secure);
}

// A task whose one stage runs a request through the pump on the scheduler thread.
class RequestTask : public RVNTask {
 public:
  // Called each time the scheduler runs the stage, and its answer becomes the task's status:
  // Pending brings another call, any other code is the task's result. It must not block for long,
  // because all tasks share the scheduler thread.
  std::function<EProductErrorCode(RVNTask&, TaskHandle)> step;
  TaskHandle handle = kNoTask;
  bool Run() override {
    SetStatus(step(*this, handle));
    return true;
  }
};

using testing_tasks::CallbackLog;

TaskHandle Submit(CallbackLog& completion, std::function<EProductErrorCode(RVNTask&, TaskHandle)> step) {
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  TaskHandle handle = tasks->CreateTask<RequestTask>();
  std::shared_ptr<RVNTask> task = tasks->PrepareTask(handle, ERVNTaskType_DownloadFile, &CallbackLog::Record,
                                                     &completion, 1);
  // The cast is sound because CreateTask made this very type a few lines above.
  auto* worker = static_cast<RequestTask*>(task.get());
  worker->step = std::move(step);
  worker->handle = handle;
  // The step and the handle must be in place before this call, since from here on the scheduler
  // thread may already be running the stage. The completion log is passed by address and has to
  // outlive the task.
  tasks->QueueTask(handle);
  return handle;
}

TEST_F(RestTest, TwoTasksWithHeadProbesEachKeepTheirLength) {
  // Without gzip, the length a HEAD announces is the length of the body itself, so the totals can
  // be compared with 1234 and 56789.
  sim_->Fixture(R"([{"path":"/build-info/small.bin","body":")" + std::string(1234, 's') + R"(","gzip":false},
                    {"path":"/build-info/large.bin","body":")" + std::string(56789, 'l') + R"(","gzip":false}])");
  CallbackLog completion;
  std::map<TaskHandle, uint64_t> totals;
  std::mutex totalsMutex;
  auto download = [this, &totals, &totalsMutex](const char* path) {
    // The step runs many times, and std::function may copy it, so what must last from one call to
    // the next lives behind shared pointers. Each call of download makes its own set, which keeps
    // the two tasks apart.
    auto options = std::make_shared<POSTAndGETRequestCommonParams>();
    auto started = std::make_shared<bool>(false);
    return [this, path, options, started, &totals, &totalsMutex](RVNTask& task, TaskHandle handle) {
      if (!*started) {
        *started = true;
        options->task = handle;
        options->serverBaseUrl = GetBuildInfoServerUrl();
        HTTPRequest* request = manager_->AddRequest();
        request->relativePath = path;
        // The owner ties the request to its task. With two tasks in the list at once, the lookup
        // by task in PollTask depends on it to find the right one.
        request->owner = handle;
        EProductErrorCode result = manager_->StartFileDownload(*options, &task.timer);
        {
          std::lock_guard<std::mutex> lock(totalsMutex);
          // Read straight after the start, because the HEAD probe has finished by then. A length
          // kept in shared state would give one task the other's total.
          totals[handle] = task.timer.Total();
        }
        // Success means that the download was started. Returned as it is, it would end the task
        // before the body arrived, so it is turned into Pending.
        return result == EProductErrorCode_Success ? EProductErrorCode_Pending : result;
      }
      return PollTask(*options, handle);
    };
  };
  TaskHandle small = Submit(completion, download("small.bin"));
  TaskHandle large = Submit(completion, download("large.bin"));
  ASSERT_TRUE(completion.WaitForCount(2, std::chrono::seconds(30)));
  EXPECT_EQ(completion.ResultOf(small), EProductErrorCode_Success);
  EXPECT_EQ(completion.ResultOf(large), EProductErrorCode_Success);
  EXPECT_EQ(totals[small], 1234u);
  EXPECT_EQ(totals[large], 56789u);
  EXPECT_EQ(sim_->Log("/build-info/large.bin")["entries"].Size(), 2u);  // a HEAD, then the GET
  EXPECT_EQ(std::string(sim_->Log("/build-info/large.bin")["entries"][0]["method"].GetString()), "HEAD");
}

// A pump pass may wait for activity only when the caller allows it: one that
// has more requests to start must not sit on a stalled transfer.
TEST_F(RestTest, PumpWaitsForActivityOnlyWhenAllowed) {
  sim_->Fault(R"({"path":"/build-info/still","stall":true})");
  sim_->Fixture(R"({"path":"/build-info/still","body":"never"})");
  POSTAndGETRequestCommonParams options;
  options.serverBaseUrl = GetBuildInfoServerUrl();
  HTTPRequest* request = manager_->AddRequest();
  request->relativePath = "still";
  ASSERT_EQ(manager_->StartGetRequest(options, manager_->RequestCount() - 1), EProductErrorCode_Success);
  // These passes may wait, which gives the connection time to be made; otherwise the timed passes
  // below would measure the handshake and not a stalled reply.
  for (int i = 0; i < 5; ++i) manager_->Pump(options);  // connected, the reply stalled
  auto from = std::chrono::steady_clock::now();
  // If these 20 passes waited up to 100 ms each, they would take about two seconds, well over the
  // 0.4 allowed below.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(manager_->Pump(options, false), EProductErrorCode_Pending);
  const double unwaited = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  from = std::chrono::steady_clock::now();
  // Five waits of 100 ms come to about half a second; the lower bound of 0.3 leaves room for a
  // wait that ends early.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(manager_->Pump(options), EProductErrorCode_Pending);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  EXPECT_EQ(request->state, RequestState_Started);
  EXPECT_LT(unwaited, 0.4) << "20 passes without waiting";
  EXPECT_GT(waited, 0.3) << "5 passes that may wait 100 ms each";
  // The transfer is still stalled on the multi handle, so it is taken off explicitly instead of
  // being left to the stall limit.
  manager_->AbortTaskTransfers(kNoTask);
}

TEST_F(RestTest, AbortedTaskEndsItsTransferWith32) {
  sim_->Fault(R"({"path":"/build-info/hang","stall":true})");
  sim_->Fixture(R"({"path":"/build-info/hang","body":"never"})");
  CallbackLog completion;
  // Written on the scheduler thread and read on the test's thread, hence atomic. It is set after
  // the start, so the abort reaches a transfer that is under way and not a task that has yet to
  // begin.
  std::atomic<bool> transferring{false};
  auto options = std::make_shared<POSTAndGETRequestCommonParams>();
  TaskHandle handle = Submit(completion, [this, options, &transferring](RVNTask&, TaskHandle h) {
    if (!transferring) {
      options->task = h;
      options->serverBaseUrl = GetBuildInfoServerUrl();
      HTTPRequest* request = manager_->AddRequest();
      request->relativePath = "hang";
      EProductErrorCode started = manager_->StartGetRequest(*options, manager_->RequestCount() - 1);
      transferring = true;
      return started == EProductErrorCode_Success ? EProductErrorCode_Pending : started;
    }
    return PollTask(*options, h);
  });
  while (!transferring) std::this_thread::yield();
  RVNTaskManager::GetInstance()->SetAbort(handle);
  ASSERT_TRUE(completion.WaitForCount(1, std::chrono::seconds(30)));
  EXPECT_EQ(completion.ResultOf(handle), EProductErrorCode_Aborted);
  EXPECT_FALSE(manager_->HasRequest(handle));  // the task's requests went with it
}

}  // namespace
}  // namespace Rovanel

namespace Rovanel {
namespace {

TEST_F(RestTest, PausedTransferGoesOnPromptlyAfterResume) {
  sim_->Fixture(R"({"path":"/build-info/big.bin","generate":{"size":3145728,"seed":"pause"}})");
  manager_->SetRequestedBandwidthLimit(1 << 20);  // about three seconds in all
  CallbackLog completion;
  auto options = std::make_shared<POSTAndGETRequestCommonParams>();
  auto started = std::make_shared<bool>(false);
  TaskHandle handle = Submit(completion, [this, options, started](RVNTask& task, TaskHandle h) {
    if (!*started) {
      *started = true;
      options->task = h;
      options->serverBaseUrl = GetBuildInfoServerUrl();
      HTTPRequest* request = manager_->AddRequest();
      request->relativePath = "big.bin";
      request->owner = h;
      EProductErrorCode result = manager_->StartFileDownload(*options, &task.timer);
      return result == EProductErrorCode_Success ? EProductErrorCode_Pending : result;
    }
    return PollTask(*options, h);
  });
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // 256 KiB is about a quarter of a second at the capped rate, which proves that the transfer is
  // running. The deadline keeps a transfer that never starts from hanging the test.
  while (tasks->GetProgressBytes(handle) < 256 * 1024 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(tasks->Pause(handle), EProductErrorCode_Success);
  // Gives the pause time to take hold, so bytes already on their way are part of the reading below
  // and not of the growth measured after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t paused = tasks->GetProgressBytes(handle);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // At the capped rate, 700 ms would bring about 734,000 bytes; 131,072 allows for what is still
  // in buffers and no more.
  EXPECT_LE(tasks->GetProgressBytes(handle) - paused, 128u * 1024) << "a paused task's transfer went on";
  // A transfer that had already finished would pass the check above without proving anything, so
  // the count must still be short of the full size.
  EXPECT_LT(paused, 3145728u);
  auto resumed = std::chrono::steady_clock::now();
  tasks->Resume(handle);
  ASSERT_TRUE(completion.WaitForCount(1, std::chrono::seconds(30)));
  EXPECT_EQ(completion.ResultOf(handle), EProductErrorCode_Success);
  // The rest arrives at the capped rate, with no long stall after the resume.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
  // At most about three seconds of transfer are left at the capped rate. The bound is loose enough
  // for a slow machine and tight enough to catch a transfer that waits for its stall limit.
  EXPECT_LT(seconds, 8.0);
}

}  // namespace
}  // namespace Rovanel

namespace Rovanel {
namespace {

// The library's headers (fingerprint, token, key) go only where they came from.
TEST_F(RestTest, RedirectsStayWithinTheOrigin) {
  // A second simulator without TLS is the target of the step from https to http; its log shows
  // whether a request ever reached it.
  Simulator plain({"--http"});
  const std::string same = sim_->BuildInfoUrl() + "target";
  // The same port under another host name. A request would arrive at the same simulator, so a
  // refusal shows that the origin is judged by the URL and not by the machine behind it.
  const std::string otherHost = "https://localhost:" + std::to_string(sim_->Port()) + "/build-info/target";
  const std::string clearText = plain.BuildInfoUrl() + "target";
  sim_->Fixture(R"({"path":"/build-info/target","json":{"arrived":true}})");
  plain.Fixture(R"({"path":"/build-info/target","json":{"arrived":true}})");
  UserSession::GetInstance()->SetSessionToken("secret-token");
  struct Case {
    const char* name;
    std::string location;
    bool followed;
  } cases[] = {
      {"same origin", same, true},
      {"relative", "/build-info/target", true},
      {"another host", otherHost, false},
      {"https to http", clearText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearLog();
    plain.ClearLog();
    sim_->Fault(R"({"path":"/build-info/moved","status":302,"headers":{"location":")" + c.location + R"("}})");
    POSTAndGETRequestCommonParams options;
    options.serverBaseUrl = sim_->BuildInfoUrl();
    // Fingerprint and token are switched on so that the request carries headers worth protecting;
    // the followed cases check that the fingerprint still travels within the origin.
    options.fingerprintHeaders = true;
    options.authorization = true;
    HTTPRequest* request = nullptr;
    EProductErrorCode result = Get("moved", options, &request);
    rapidjson::Document target = sim_->Log("/build-info/target");
    if (c.followed) {
      EXPECT_EQ(result, EProductErrorCode_Success);
      EXPECT_EQ(std::string(request->reply.begin(), request->reply.end()), "{\"arrived\":true}");
      ASSERT_EQ(target["entries"].Size(), 1u);
      EXPECT_EQ(Header(target["entries"][0], "x-src-fp"), GetFingerprint());
    } else {
      EXPECT_EQ(result, EProductErrorCode_InvalidServerData);
      EXPECT_EQ(target["entries"].Size(), 0u);
      // Asks for the whole log and not for one path, so any request that reached the other server
      // counts as a failure.
      EXPECT_EQ(plain.Log()["entries"].Size(), 0u);
    }
    manager_->RemoveNewestRequest();
  }
  // The probes share the rule.
  plain.ClearLog();
  sim_->Fault(R"({"path":"/build-info/ping","status":302,"headers":{"location":")" + plain.BuildInfoUrl() + R"(ping"}})");
  EXPECT_EQ(PingBuildInfoServer(), EProductErrorCode_InvalidServerData);
  EXPECT_EQ(plain.Log()["entries"].Size(), 0u);
}

// A request holds at most its bound, counted in decoded bytes; an announced
// length sizes nothing beyond it.
TEST_F(RestTest, RepliesHaveABound) {
  POSTAndGETRequestCommonParams options;
  options.serverBaseUrl = sim_->BuildInfoUrl();
  HTTPRequest* request = nullptr;
  // About 530 KB on the wire, 512 MiB inflated.
  EXPECT_EQ(Get("limits/gzip-bomb/512", options, &request), EProductErrorCode_InvalidServerData);
  // Checks the capacity and not the size, because a buffer that doubles as it grows could take
  // more memory than the bound while holding less.
  EXPECT_LE(request->reply.capacity(), kDefaultReplyBound);
  manager_->RemoveNewestRequest();

  // A bound set by the owner, as a chunk's catalogue size: at it arrives, past it does not.
  sim_->Fixture(R"({"path":"/build-info/chunk","generate":{"size":4096,"seed":"chunk"}})");
  // The body has 4096 bytes, so one round sits exactly on the bound and the other one byte below
  // it; an off-by-one in the comparison fails one of the two.
  for (uint64_t bound : {4096u, 4095u}) {
    request = manager_->AddRequest();
    request->relativePath = "chunk";
    request->replyBound = bound;
    EXPECT_EQ(Run(request, options), bound == 4096 ? EProductErrorCode_Success : EProductErrorCode_InvalidServerData)
        << bound;
    EXPECT_LE(request->reply.capacity(), bound);
    manager_->RemoveNewestRequest();
  }

  // A HEAD that announces more than 4 GiB: the total is kept, the room is not taken.
  const uint64_t huge = (uint64_t{1} << 32) + 4096;
  request = manager_->AddRequest();
  request->relativePath = "limits/file/" + std::to_string(huge);
  TaskTimer timer;
  POSTAndGETRequestCommonParams download = options;
  ASSERT_EQ(manager_->StartFileDownload(download, &timer), EProductErrorCode_Success);
  // The total is 4,294,971,392. Cut to 32 bits it would read 4096, so this also shows that the
  // length stays 64 bits wide from the HEAD to the timer.
  EXPECT_EQ(timer.Total(), huge);
  EXPECT_LE(request->reply.capacity(), kDefaultReplyBound);
  EXPECT_EQ(Run(request, download), EProductErrorCode_InvalidServerData);  // held in memory: bounded
}

// A body that goes to disk: written as it arrives, resumed from the file's
// length, at offsets past 4 GiB.
TEST_F(RestTest, BodyToAFile) {
  TempFolder dir;
  POSTAndGETRequestCommonParams options;
  options.serverBaseUrl = sim_->BuildInfoUrl();
  // A fresh body replaces what the file held.
  dir.Write("small.bin", std::string(5000000, 'x'));
  HTTPRequest* request = manager_->AddRequest();
  request->relativePath = "limits/file/3000000";
  request->replyFilePath = dir / "small.bin";
  request->replyBound = 1000;  // the bound is for memory; the file takes it all
  ASSERT_EQ(Run(request, options), EProductErrorCode_Success);
  EXPECT_TRUE(request->reply.empty());
  EXPECT_EQ(request->BodyBytes(), 3000000u);
  std::string written = testing::ReadAll(dir / "small.bin");
  ASSERT_EQ(written.size(), 3000000u);
  // The simulator's byte at offset i is i % 251. Since 251 is prime, the pattern does not line up
  // with power-of-two buffers, and a block that was lost or written twice shifts the values;
  // sampling every 4999 bytes is enough to see it.
  for (size_t i = 0; i < written.size(); i += 4999) ASSERT_EQ(static_cast<unsigned char>(written[i]), i % 251) << i;
  manager_->RemoveNewestRequest();

  // A file of 4 GiB (sparse) resumes with the last 4096 bytes.
  const uint64_t four = uint64_t{1} << 32;
  const std::string path = dir / "large.bin";
  uint64_t position = 0;
  // Sets the length without writing 4 GiB of data; to the resume, that length is the number of
  // bytes already held.
  ASSERT_EQ(PlatformSetFileSize(path.c_str(), four, position), 0);
  request = manager_->AddRequest();
  request->relativePath = "limits/file/" + std::to_string(four + 4096);
  request->replyFilePath = path;
  options.resume = true;
  TaskTimer timer;
  ASSERT_EQ(manager_->StartFileDownload(options, &timer), EProductErrorCode_Success);
  EXPECT_EQ(timer.Total(), four + 4096);
  ASSERT_EQ(Run(request, options), EProductErrorCode_Success);
  uint64_t size = 0;
  ASSERT_EQ(PlatformGetFileSize(path.c_str(), size), 0);
  EXPECT_EQ(size, four + 4096);
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fseeko(file, static_cast<off_t>(four), SEEK_SET), 0);
  unsigned char tail[4096];
  ASSERT_EQ(std::fread(tail, 1, sizeof(tail), file), sizeof(tail));
  std::fclose(file);
  // 2^32 % 251 is 123, so the first of these bytes must be 123. Had the server sent the file from
  // its beginning, it would be 0.
  for (size_t i = 0; i < sizeof(tail); ++i) ASSERT_EQ(tail[i], (four + i) % 251) << i;
  rapidjson::Document log = sim_->Log("/build-info/limits/file/" + std::to_string(four + 4096));
  ASSERT_EQ(log["entries"].Size(), 2u);  // the HEAD, then the GET
  // An offset cut to 32 bits would ask for "bytes=0-". The second entry is the one to look at,
  // because the first is the HEAD.
  EXPECT_EQ(Header(log["entries"][1], "range"), "bytes=4294967296-");
}

// A failed allocation in a callback ends that transfer with 23; no exception
// goes through libcurl, and the next transfer works.
TEST_F(RestTest, AllocationFailureInACallbackEndsThatTransfer) {
  sim_->Fixture(R"({"path":"/build-info/three.bin","generate":{"size":3145728,"seed":"three"}})");
  POSTAndGETRequestCommonParams options;
  options.serverBaseUrl = sim_->BuildInfoUrl();
  EProductErrorCode result;
  {
    struct Hooks {
      // A member initializer runs before the constructor's body, so this saves the hook in force
      // before the failing one replaces it.
      AllocFunction original = CurrentAllocFunction();
      Hooks() {
        // Refuses single allocations above 2 MiB. The body has 3 MiB, so setting up the transfer
        // and receiving the first part still work, and the failure comes while the reply grows
        // inside the callback.
        SetAllocatorHooks([](unsigned size) -> void* { return size > (2u << 20) ? nullptr : std::malloc(size); },
                          nullptr);
      }
      // The hook is process-wide; restoring it at the end of the block lets the second, successful
      // transfer below allocate normally.
      ~Hooks() { SetAllocatorHooks(original, nullptr); }
    } failing;
    result = Get("three.bin", options);
  }
  EXPECT_EQ(result, EProductErrorCode_OutOfMemory);
  manager_->RemoveNewestRequest();
  HTTPRequest* request = nullptr;
  EXPECT_EQ(Get("three.bin", options, &request), EProductErrorCode_Success);
  EXPECT_EQ(request->reply.size(), 3145728u);
}

// A failed transfer's URL is logged without user information, query and fragment.
TEST_F(RestTest, LoggedUrlKeepsNoSecrets) {
  // Enlarged so that the messages of the transfer are still in the buffer when they are read at
  // the end.
  Logger::SetInternalBufferSize(1 << 20);
  char drain[65536];
  // Empties the log of what the start-up wrote, so the search below covers only this test's
  // transfer.
  while (Logger::GetInstance()->GetOutput(drain, sizeof(drain))) {
  }
  const std::string plainUrl = sim_->BuildInfoUrl() + "nothing";
  const std::string url = "https://user:pa55word@" + plainUrl.substr(8) + "?signature=s3cret#frag";
  CallbackLog completion;
  auto options = std::make_shared<POSTAndGETRequestCommonParams>();
  TaskHandle handle = Submit(completion, [this, options, url](RVNTask&, TaskHandle h) {
    // An unset task marks the first call, so no separate flag is needed; the later calls go
    // straight to the poll.
    if (options->task == kNoTask) {
      options->task = h;
      // The request's relative path stays empty, so the URL goes out as built. No fixture matches
      // "nothing", and the 404 is what makes the failure reach the log.
      options->serverBaseUrl = url;
      manager_->AddRequest()->owner = h;
      EProductErrorCode started = manager_->StartGetRequest(*options, manager_->RequestCount() - 1);
      return started == EProductErrorCode_Success ? EProductErrorCode_Pending : started;
    }
    return PollTask(*options, h);
  });
  ASSERT_TRUE(completion.WaitForCount(1, std::chrono::seconds(30)));
  EXPECT_EQ(completion.ResultOf(handle), EProductErrorCode_ResourceNotFound);
  std::string log;
  while (Logger::GetInstance()->GetOutput(drain, sizeof(drain))) log += drain;
  // The rest of the URL has to be there. A log that left the URL out altogether would pass the
  // check for secrets and be of no use in finding the failed request.
  EXPECT_NE(log.find(plainUrl), std::string::npos) << log;
  for (const char* secret : {"pa55word", "s3cret", "frag"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

}  // namespace
}  // namespace Rovanel
