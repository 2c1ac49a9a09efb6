/*
 * Drives the page's queued calls and compares the reply written back into the message with what
 * the library, the offline flag, the game manager and telemetry saw. The fixture tests run on one
 * thread: a test scripts how library tasks end, executes a call by name, then reads the reply, in
 * which entry 0 is the call id, entry 1 the result code and later entries the key or values. The
 * scripted answers must be in place before the call, because the sign-ins and fetches wait for
 * their tasks. Two further tests leave the fixture: one runs the real session thread with its
 * start-up hooks and queue, the other uses the real library against a local simulator.
 */
#include "games/QueuedCalls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <variant>

#include "browser/Value.h"
#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"

namespace {

using namespace Rovanel;

// Reads that hold for either form of the bridge's values.
template <typename V>
std::string TextOf(const V& value) {
  // The requires-expression picks the branch at compile time, so the same tests build whether a
  // value is a class with getters or a std::variant. A value of another type gives a marker text,
  // so a comparison fails readably instead of throwing.
  if constexpr (requires { value.GetString(); }) {
    return value.GetType() == compat::browser::EValueType::String ? value.GetString() : "<not text>";
  } else {
    const std::string* text = std::get_if<std::string>(&value);
    return text != nullptr ? *text : "<not text>";
  }
}

// Gives -1 for a value that is not an int. The tests expect no negative code, so a wrongly typed
// entry cannot pass as a result.
template <typename V>
int IntOf(const V& value) {
  if constexpr (requires { value.GetInt(); }) {
    return value.GetType() == compat::browser::EValueType::Int ? value.GetInt() : -1;
  } else {
    const int32_t* number = std::get_if<int32_t>(&value);
    return number != nullptr ? *number : -1;
  }
}

// The ids from index on: one list entry, or one entry each.
template <typename V>
std::vector<std::string> IdsFrom(const std::vector<V>& reply, size_t index) {
  std::vector<std::string> ids;
  // Where values can hold lists, a list at index supplies all the ids. If there is no such entry
  // or it holds no list, control falls through to the loop below, which reads one id from each
  // remaining entry.
  if constexpr (requires(const V& value) { value.GetList(); }) {
    if (index < reply.size() && reply[index].GetList() != nullptr) {
      const auto* list = reply[index].GetList();
      for (size_t i = 0; i < list->GetSize(); ++i) ids.push_back(list->GetString(i));
      return ids;
    }
  }
  for (size_t i = index; i < reply.size(); ++i) ids.push_back(TextOf(reply[i]));
  return ids;
}

std::string TextAt(const std::vector<ExtensionValue>& reply, size_t index) {
  return index < reply.size() ? TextOf(reply[index]) : "<none>";
}

// Entry 1 holds the result code, after the call id. A reply that was never extended past its id
// gives -1.
int CodeOf(const std::vector<ExtensionValue>& reply) { return reply.size() > 1 ? IntOf(reply[1]) : -1; }

// Holds one manager and one QueuedCalls per test over a harness that outlives both. Members are
// built in declaration order, so folder_ exists before harness_ takes its path and is removed
// after it.
class QueuedCallsTest : public ::testing::Test {
 protected:
  QueuedCallsTest() : harness_(folder_.Path()) {}
  void SetUp() override {
    Begin();
    harness_.library.SetCurrentUser("acc-1", "Jo", "jo@example.com");
    harness_.library.SetAccessToken("token-1");
  }
  // A session thread's state, as a new run of the launcher makes it.
  void Begin() {
    RVNManager::Settings settings;
    settings.game = harness_.settings;
    RVNManager::Initialize(false, harness_.services, settings);
    manager_ = RVNManager::sInstance;
    calls_ = std::make_unique<QueuedCalls>(*manager_);
  }
  // Initialize returns early while an instance exists, so the old manager must be destroyed first,
  // and calls_ before it because it was built on that manager. The harness stays, which lets a
  // test see what one run leaves for the next.
  void Restart() {
    calls_.reset();
    RVNManager::Destroy();
    Begin();
  }
  // The library is drained while the manager still exists; then calls_ and the manager go in the
  // same order as in Restart.
  void TearDown() override {
    harness_.library.Drain();
    calls_.reset();
    RVNManager::Destroy();
  }
  // Puts call id 41 in front, so a test's first argument becomes entry 1 of the message. Execute
  // overwrites the arguments with the reply, which is then returned. An unserved call is reported
  // under its name, and the test goes on.
  std::vector<ExtensionValue> Call(const std::string& name, std::vector<ExtensionValue> arguments = {}) {
    arguments.insert(arguments.begin(), ExtensionValue(int32_t(41)));
    ExtensionMessage message("ClientExtension" + name, std::move(arguments));
    EXPECT_TRUE(calls_->Execute(message)) << name;
    return message.Arguments();
  }
  // Scripts the end of later tasks of this type; calling it again for the same type changes the
  // outcome from then on. Body and headers are captured by value because the lambda runs after
  // this function has returned.
  void Answer(ERVNTaskType type, EProductErrorCode code, const std::string& body = "",
              const std::string& headers = "") {
    harness_.library.AutoComplete(type, code, [body, headers](ScriptedLibrary::Task& task) {
      task.body = body;
      task.headers = headers;
    });
  }
  GameManager& Games() { return manager_->GetGameManager(); }
  std::vector<ScriptedLibrary::Task> Tasks(ERVNTaskType type) { return harness_.library.TasksOf(type); }

  compat::TestFolder folder_;
  GameHarness harness_;
  RVNManager* manager_ = nullptr;
  std::unique_ptr<QueuedCalls> calls_;
};

// Each row prepares a state, makes one sign-in call and checks the reply together with the sign-in
// and offline state it leaves. The rows share one manager and harness, so the loop has to undo
// what the row before left behind.
TEST_F(QueuedCallsTest, TheSignInMatrix) {
  struct Case {
    const char* what;
    const char* call;
    std::vector<ExtensionValue> arguments;
    bool launcherOffline;
    // How the library's sign-in task ends. Rows that expect to be answered offline carry Success
    // here, so a task started by mistake would show up as an online sign-in.
    EProductErrorCode taskCode;
    bool savedCredentials;  // the same credentials signed in online before
    bool pendingDocuments;
    int reply;
    const char* key;
    // Not compared for AuthorizeUserFromOffline, whose rows begin with the user already signed in.
    bool signedIn;
    // The expected offline flag. After a reply of 0 it must also equal IsOfflineSignIn: a sign-in
    // that succeeds on a timed-out connection counts as an offline one.
    bool offlineAfter;
  };
  const std::vector<ExtensionValue> jo = {std::string("Jo"), std::string("pw")};
  const std::vector<ExtensionValue> al = {std::string("Al"), std::string("pw2")};
  const std::vector<Case> cases = {
      {"credentials", "AuthorizeUser", jo, false, EProductErrorCode_Success, false, false, 0, "", true, false},
      {"refused credentials", "AuthorizeUser", jo, false, EProductErrorCode_AuthorizationError, false, false, 26, "",
       false, false},
      {"no connection, known here", "AuthorizeUser", jo, false, EProductErrorCode_TimedOut, true, false, 0, "", true,
       true},
      {"no connection, unknown here", "AuthorizeUser", al, false, EProductErrorCode_TimedOut, false, false, 21,
       "error.authOfflineLogin", false, true},
      {"offline, known here", "AuthorizeUser", jo, true, EProductErrorCode_Success, true, false, 0, "", true, true},
      {"offline, unknown", "AuthorizeUser", al, true, EProductErrorCode_Success, false, false, 24,
       "error.authOfflineLogin", false, true},
      {"one-time code", "AuthorizeUserOnDevice", {std::string("Jo"), std::string("pw"), std::string("123456")}, false,
       EProductErrorCode_Success, false, false, 0, "", true, false},
      {"wrong one-time code", "AuthorizeUserOnDevice", {std::string("Jo"), std::string("pw"), std::string("1")},
       false, EProductErrorCode_AuthorizationError, false, false, 26, "", false, false},
      {"one-time code offline", "AuthorizeUserOnDevice", jo, true, EProductErrorCode_Success, true, false, 24,
       "error.connection", false, true},
      {"saved token", "AuthorizeFromToken", {}, false, EProductErrorCode_Success, true, false, 0, "", true, false},
      {"saved token, documents pending", "AuthorizeFromToken", {}, false, EProductErrorCode_Success, true, true, 56,
       "", false, false},
      {"saved token refused", "AuthorizeFromToken", {}, false, EProductErrorCode_AuthorizationError, true, false, 26,
       "", false, false},
      {"re-sign-in from offline", "AuthorizeUserFromOffline", jo, false, EProductErrorCode_Success, true, false, 0, "",
       false, false},
      {"re-sign-in refused", "AuthorizeUserFromOffline", jo, false, EProductErrorCode_AuthorizationError, true, false,
       26, "error.invalidSavedCredentials", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier row may have ended offline, and the preparing sign-in below has to reach the
    // scripted library.
    harness_.offline.SetOffline(false);
    Games().Logout();
    // The preparation differs by call. The token call needs a token that outlives a restart, so no
    // Logout comes between; the re-sign-in needs the user still signed in; the other calls sign
    // out again and keep only what is remembered about the credentials.
    if (c.savedCredentials) {
      Answer(ERVNTaskType_AuthorizeUser, EProductErrorCode_Success);
      ASSERT_EQ(CodeOf(Call("AuthorizeUser", jo)), 0);
      if (std::string(c.call) == "AuthorizeFromToken") {
        Restart();  // the token saved by the last run
      } else if (std::string(c.call) != "AuthorizeUserFromOffline") {
        Games().Logout();
      }
    }
    // Clearing the page and counting the logouts only now keeps the preparation's own messages and
    // sign-outs out of the checks below.
    harness_.page.Clear();
    int logouts = harness_.library.LogoutCount();
    // All three sign-in task types get the row's code, so the row need not say which task its call
    // starts.
    for (ERVNTaskType type : {ERVNTaskType_AuthorizeUser, ERVNTaskType_AuthorizeUserOnDevice,
                              ERVNTaskType_AuthorizeUserWithAccessToken}) {
      Answer(type, c.taskCode);
    }
    // A sign-in also asks for pending legal documents. An empty list lets it finish; one document
    // stops the token sign-in with 56.
    Answer(ERVNTaskType_RVSRequest, EProductErrorCode_Success,
           c.pendingDocuments ? R"({"items": [{"id": 5, "doctype": "tos"}]})" : R"({"items": []})");
    // Set last, since the preparation above had to run online.
    harness_.offline.SetOffline(c.launcherOffline);
    auto reply = Call(c.call, c.arguments);
    EXPECT_EQ(CodeOf(reply), c.reply);
    EXPECT_EQ(TextAt(reply, 2), c.key);
    // Id, code and key: the key entry is present even when it is empty.
    EXPECT_EQ(reply.size(), 3u);
    bool resign = std::string(c.call) == "AuthorizeUserFromOffline";
    if (!resign) {
      EXPECT_EQ(Games().IsSignedIn(), c.signedIn);
    }
    EXPECT_EQ(harness_.offline.Peek(), c.offlineAfter);
    if (c.reply == 0) {
      EXPECT_EQ(Games().IsOfflineSignIn(), c.offlineAfter);
    }
    // Pending documents leave a state in between: not signed in, but with the document's id
    // recorded and the access token kept.
    if (c.pendingDocuments) {
      EXPECT_EQ(manager_->LegalDocs().GetIds(), std::vector<uint64_t>{5});
      EXPECT_FALSE(Games().GetAccessToken().empty());
    }
    // A refused re-sign-in also reports the error to the page and signs the library out exactly
    // once more.
    if (resign && c.reply != 0) {
      EXPECT_TRUE(harness_.page.Has("error 0 rvn.error.invalidSavedCredentials 1 <> 1"));
      EXPECT_EQ(harness_.library.LogoutCount(), logouts + 1);
    }
  }
}

// Checks what reaches the library unchanged: names and passwords with spaces, a one-time code
// whose leading zeros would be lost as a number, and the entitlement ids as the mapping filter.
TEST_F(QueuedCallsTest, SignInsGiveTheLibraryWhatItNeeds) {
  Games().SetEntitlementIds({70, 71});
  Answer(ERVNTaskType_AuthorizeUserOnDevice, EProductErrorCode_Success);
  Call("AuthorizeUserOnDevice", {std::string("Jo Smith"), std::string("p w"), std::string("0042")});
  auto task = Tasks(ERVNTaskType_AuthorizeUserOnDevice).at(0);
  EXPECT_EQ(task.userName, "Jo Smith");
  EXPECT_EQ(task.password, "p w");
  EXPECT_EQ(task.code, "0042");
  EXPECT_EQ(harness_.library.MappingFilter(), (std::vector<uint64_t>{70, 71}));
  // The start event goes out after the start; a quick task may end before it.
  auto lines = harness_.telemetry.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "task auth_otp_start 60"), lines.end());

  // No saved token: 26 at once, no task, nobody signed in.
  Games().Logout();
  // The task count is compared afterwards to prove that the refusal comes from the launcher itself
  // and not from a library task.
  size_t before = harness_.library.Tasks().size();
  auto reply = Call("AuthorizeFromToken");
  EXPECT_EQ(CodeOf(reply), 26);
  EXPECT_EQ(TextAt(reply, 2), "");
  EXPECT_EQ(harness_.library.Tasks().size(), before);
}

// The header name matches in any letter case but only as a whole, spaces around the value are
// dropped, and the value must be exactly two letters. "  FR  " gives "FR" with its case kept,
// while "usa" and "u1" give an empty code.
TEST_F(QueuedCallsTest, TheCountryCodeHeader) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/2 200\r\nx-geo-country: de\r\n\r\n", "de"},
      {"HTTP/1.1 200 OK\r\nX-Geo-Country:   FR  \r\nOther: 1\r\n", "FR"},
      {"X-Geo-Country: usa\r\n", ""},
      {"X-Geo-Country: u1\r\n", ""},
      {"X-Geo-Countryx: us\r\n", ""},
      {"Content-Type: text/plain\r\n", ""},
      {"", ""},
  };
  for (const auto& [headers, code] : cases) EXPECT_EQ(QueuedCalls::CountryFromHeaders(headers), code) << headers;

  Answer(ERVNTaskType_RVSRequest, EProductErrorCode_Success, "{}", "HTTP/2 200\r\nx-geo-country: pl\r\n");
  EXPECT_EQ(calls_->RefreshCountryCode(), EProductErrorCode_Success);
  EXPECT_EQ(Games().GetCountryCode(), "pl");
  auto request = Tasks(ERVNTaskType_RVSRequest).at(0);
  EXPECT_EQ(request.url, "status/services?name=qwa");
  EXPECT_TRUE(request.userServiceBase);
  EXPECT_EQ(request.requestType, HTTPRequestType_GET);
  EXPECT_EQ(CodeOf(Call("GetCountryCode")), 0);
  EXPECT_EQ(TextAt(Call("GetCountryCode"), 3), "pl");
  // Exactly one event after one refresh and two GetCountryCode calls: the page's call answers from
  // the stored code and starts no fetch.
  EXPECT_EQ(harness_.telemetry.Lines(), std::vector<std::string>{"task get_country_code_start 60"});
  // Without the header the code is empty.
  Answer(ERVNTaskType_RVSRequest, EProductErrorCode_Success, "{}", "HTTP/2 200\r\n");
  calls_->RefreshCountryCode();
  EXPECT_EQ(Games().GetCountryCode(), "");
  // When offline, the refresh returns a connection failure.
  harness_.offline.SetOffline(true);
  EXPECT_EQ(calls_->RefreshCountryCode(), EProductErrorCode_ConnectionFailure);
}

// Identifiers and sizes travel as decimal text because they can exceed the bridge's 32-bit
// integers: 123456789012 is well above 2147483647.
TEST_F(QueuedCallsTest, IdentifierArgumentsAndSizes) {
  harness_.library.SetBranchSize(71, 123456789012ull);
  auto reply = Call("GetBranchUncompressedSize", {std::string("71"), int32_t(2), int32_t(1), int32_t(-1),
                                                   ExtensionValue(), true});
  EXPECT_EQ(CodeOf(reply), 0);
  EXPECT_EQ(TextAt(reply, 3), "123456789012");
  // Empty text, trailing letters, a sign, and a number above the 64-bit maximum of
  // 18446744073709551615. A failed size call has three entries, so no size follows the key.
  for (const char* bad : {"", "12x", "-1", "99999999999999999999"}) {
    EXPECT_EQ(Call("GetBranchUncompressedSize", {std::string(bad)}).size(), 3u) << bad;
    EXPECT_EQ(CodeOf(Call("EnableBranchDownload", {std::string(bad), true})), 1) << bad;
    EXPECT_EQ(CodeOf(Call("SetRequestedBandwidth", {std::string(bad)})), 1) << bad;
    EXPECT_EQ(CodeOf(Call("AcceptPendingLegalDoc", {std::string(bad)})), 1) << bad;
  }
  EXPECT_EQ(CodeOf(Call("EnableBranchDownload", {std::string("71"), true})), 0);
  // The one recorded switch belongs to the good id, which shows that none of the refused ones
  // reached the library. The bandwidth list below proves the same.
  EXPECT_EQ(harness_.library.BranchDownloadSwitches(), (std::vector<std::pair<uint64_t, bool>>{{71, true}}));
  EXPECT_EQ(CodeOf(Call("SetRequestedBandwidth", {std::string("5000")})), 0);
  EXPECT_EQ(harness_.library.Bandwidths(), std::vector<uint64_t>{5000});

  // For a name it does not serve, Execute returns false, which the session thread takes as "send
  // no reply".
  ExtensionMessage unknown("ClientExtensionSomethingElse", {int32_t(1)});
  EXPECT_FALSE(calls_->Execute(unknown));
}

// The connection tests turn the library's findings into codes, and the internet test also moves
// the offline flag in both directions.
TEST_F(QueuedCallsTest, DiagnosticsCalls) {
  ScriptedLibrary::Diagnostics diagnostics;
  diagnostics.internet = false;
  diagnostics.rvs = false;
  diagnostics.plain = true;
  diagnostics.secure = false;
  diagnostics.issuer = "Test CA";
  diagnostics.subject = std::string(300, 's');  // does not fit: the buffer stays empty
  harness_.library.SetDiagnostics(diagnostics);
  EXPECT_EQ(CodeOf(Call("DiagnosticTestInternet")), 19);
  EXPECT_TRUE(harness_.offline.Peek());
  // The flag is already offline here, yet this test still runs and answers 0: diagnostics are not
  // cut short by offline mode.
  EXPECT_EQ(CodeOf(Call("DiagnosticTestEndpoint")), 0);
  EXPECT_EQ(CodeOf(Call("DiagnosticTestRVS")), 19);
  auto secure = Call("DiagnosticCanConnectSecurely");
  // A finding of "not secure" is a result and not a failure, so both answers come as values: entry
  // 3 for the plain connection, entry 4 for the secure one.
  ASSERT_EQ(secure.size(), 5u);
  EXPECT_EQ(secure[3], ExtensionValue(true));
  EXPECT_EQ(secure[4], ExtensionValue(false));
  auto certificate = Call("DiagnosticGetCertInfo");
  EXPECT_EQ(TextAt(certificate, 3), "Test CA");
  EXPECT_EQ(TextAt(certificate, 4), "");
  EXPECT_EQ(TextAt(certificate, 5), "");
  Call("DiagnosticSetSecureConnect", {false});
  EXPECT_EQ(harness_.library.InsecureSwitches(), std::vector<bool>{false});
  diagnostics.internet = true;
  harness_.library.SetDiagnostics(diagnostics);
  EXPECT_EQ(CodeOf(Call("DiagnosticTestInternet")), 0);
  EXPECT_FALSE(harness_.offline.Peek());
}

// Follows the calls that turn page arguments into web requests or files, first online and at the
// end offline, where they answer 24.
TEST_F(QueuedCallsTest, LegalDocumentsVerificationAndDownloads) {
  Answer(ERVNTaskType_RVSRequest, EProductErrorCode_Success, R"({"items": [{"id": 5}, {"id": 6}]})");
  auto reply = Call("RetrievePendingLegalDocs", {std::string("x"), true});
  EXPECT_EQ(CodeOf(reply), 0);
  EXPECT_EQ(IdsFrom(reply, 3), (std::vector<std::string>{"5", "6"}));
  auto retrieve = Tasks(ERVNTaskType_RVSRequest).back();
  // The text "x" is no number, yet the call succeeds and the request carries 0, unlike the
  // identifiers that are refused with 1.
  EXPECT_EQ(retrieve.requestValue, 0u);
  EXPECT_TRUE(retrieve.requestFlag);
  EXPECT_NE(retrieve.url.find("&lang=en"), std::string::npos);

  Answer(ERVNTaskType_RVSRequest, EProductErrorCode_Success, R"({"accepted": true})");
  reply = Call("AcceptPendingLegalDoc", {std::string("5")});
  EXPECT_EQ(CodeOf(reply), 0);
  EXPECT_EQ(TextAt(reply, 3), "5");
  EXPECT_EQ(reply.at(4), ExtensionValue(true));
  EXPECT_EQ(Tasks(ERVNTaskType_RVSRequest).back().requestValue, 0u);
  // Document 9 is not among the retrieved 5 and 6, so the reply says false although the scripted
  // answer still reads accepted.
  reply = Call("AcceptPendingLegalDoc", {std::string("9"), std::string("3")});
  EXPECT_EQ(reply.at(4), ExtensionValue(false));

  // The user name is one escaped path segment.
  Answer(ERVNTaskType_RVSRequest, EProductErrorCode_Success, "{}");
  EXPECT_EQ(CodeOf(Call("ResendEmailVerification", {std::string("jo/../x?y=1")})), 0);
  // Slashes, the question mark and the equals sign are escaped. The two dots stay, but without a
  // real slash beside them they cannot climb to another path.
  EXPECT_EQ(Tasks(ERVNTaskType_RVSRequest).back().url, "vestra_lumo/accounts/resend_verification/jo%2F..%2Fx%3Fy%3D1");
  size_t requests = Tasks(ERVNTaskType_RVSRequest).size();
  // An empty name is refused before a request is made, as the unchanged count shows.
  EXPECT_EQ(CodeOf(Call("ResendEmailVerification", {std::string("")})), 1);
  EXPECT_EQ(Tasks(ERVNTaskType_RVSRequest).size(), requests);

  Answer(ERVNTaskType_DownloadFile, EProductErrorCode_HostNotResolved);
  EXPECT_EQ(CodeOf(Call("DownloadFile", {std::string("https://x/f"), std::string("cache/f.bin")})), 25);
  // A relative target is placed under the program folder. The unresolved host also switches the
  // launcher offline.
  EXPECT_EQ(Tasks(ERVNTaskType_DownloadFile).at(0).target, folder_ / "program/cache/f.bin");
  EXPECT_TRUE(harness_.offline.Peek());
  // Back online, so that the next two calls are refused for their paths and not for the
  // connection: one climbs out of the program folder, the other is absolute.
  harness_.offline.SetOffline(false);
  EXPECT_EQ(CodeOf(Call("DownloadFile", {std::string("https://x/f"), std::string("../outside")})), 1);
  EXPECT_EQ(CodeOf(Call("DownloadFile", {std::string("https://x/f"), std::string("/etc/x")})), 1);
  harness_.offline.SetOffline(true);
  EXPECT_EQ(CodeOf(Call("DownloadFile", {std::string("https://x/f"), std::string("f")})), 24);
  EXPECT_EQ(CodeOf(Call("ResendEmailVerification", {std::string("jo")})), 24);
  EXPECT_EQ(CodeOf(Call("RefreshEntitlements")), 24);
  // Still only the first download: neither the bad paths nor the offline call started a task.
  EXPECT_EQ(Tasks(ERVNTaskType_DownloadFile).size(), 1u);
}

// The product is added after the sign-in, so only the refresh can bring game 7 into the manager.
// Signing out must then reach the library once.
TEST_F(QueuedCallsTest, SignOutAndEntitlementRefresh) {
  Answer(ERVNTaskType_AuthorizeUser, EProductErrorCode_Success);
  Call("AuthorizeUser", {std::string("Jo"), std::string("pw")});
  ASSERT_TRUE(Games().IsSignedIn());
  harness_.library.AddProduct(7, "Seven", 71);
  Answer(ERVNTaskType_RefreshEntitlements, EProductErrorCode_Success);
  EXPECT_EQ(CodeOf(Call("RefreshEntitlements")), 0);
  EXPECT_NE(Games().GetGame(7), nullptr);
  EXPECT_EQ(CodeOf(Call("Logout")), 0);
  EXPECT_FALSE(Games().IsSignedIn());
  EXPECT_EQ(harness_.library.LogoutCount(), 1);
}

}  // namespace

namespace {

// The calls as the session thread runs them, with the hooks the application gives it.
TEST(QueuedCallsSessionTest, TheSessionThreadFetchesAtStartAndAnswersQueuedCalls) {
  compat::TestFolder folder;
  GameHarness harness(folder.Path());
  harness.library.AutoComplete(ERVNTaskType_GetClientInfo, EProductErrorCode_Success, [](ScriptedLibrary::Task& task) {
    task.body = R"({"entitlement_ids": [70], "projects": []})";
  });
  harness.library.AutoComplete(ERVNTaskType_RVSRequest, EProductErrorCode_Success, [](ScriptedLibrary::Task& task) {
    task.headers = "HTTP/2 200\r\nx-geo-country: DE\r\n";
  });
  RVNManager::Settings settings;
  settings.game = harness.settings;
  QueuedCalls::Settings calls;
  calls.clientInfo.cacheFile = folder / "gameinfo.cch";
  settings.hooks = QueuedCalls::SessionHooks(calls);
  // The instance must exist before the thread starts, since the thread's body reads sInstance.
  RVNManager::Initialize(false, harness.services, std::move(settings));
  std::thread thread([] { RVNManager::Run(RVNManager::sInstance, nullptr, 0); });
  // WaitUntilRunning would be too early here: sRunning is set before the client information and
  // the country code are fetched, sStartupComplete after both.
  ASSERT_TRUE(Eventually([] { return RVNManager::sStartupComplete.load(); }));
  EXPECT_EQ(RVNManager::sInstance->GetGameManager().GetCountryCode(), "DE");
  EXPECT_EQ(RVNManager::sInstance->GetGameManager().GetEntitlementIds(), std::vector<uint64_t>{70});
  EXPECT_TRUE(std::filesystem::exists(folder / "gameinfo.cch"));

  ExtensionRequest request;
  request.message = std::make_shared<ExtensionMessage>("ClientExtensionGetCountryCode",
                                                       std::vector<ExtensionValue>{int32_t(7)});
  // From here the call takes the full path: queue, session thread, executor hook, and the reply
  // through the page client.
  RVNManager::sInstance->QueueRequest(request);
  ASSERT_TRUE(harness.page.WaitForReplies(1));
  EXPECT_EQ(TextAt(harness.page.replies[0]->Arguments(), 3), "DE");
  // The thread uses the manager until it ends, so the stop and the join come before Destroy.
  RVNManager::RequestStop();
  thread.join();
  RVNManager::Destroy();
  harness.library.Drain();
}

}  // namespace

#include "SimulatorHarness.h"

namespace {

// The country code and a verification resend through the real library.
TEST(QueuedCallsWithLibrary, CountryCodeAndVerificationResend) {
  Rovanel::testing::Simulator sim;
  sim.Fixture(R"([{"path": "/status/services", "json": {"status": "ok"}, "headers": {"x-geo-country": " gb "}},)"
              R"({"path": "/rvn-user/rvs/vestra_lumo/accounts/resend_verification/*", "json": {}}])");
  // The service addresses, pin and certificate file are set before Initialize, which starts the
  // library.
  compat::ScopedEnvironment services("QUORIN_SERVICES_ROOT", sim.Url());
  compat::ScopedEnvironment buildInfo("QUORIN_BUILDINFO_ROOT", sim.BuildInfoUrl());
  compat::ScopedEnvironment pins("QUORIN_PUBLIC_KEY_PINS", sim.Pin());
  compat::ScopedEnvironment ca("QUORIN_CA_FILE", sim.CaFile());
  compat::TestFolder folder;
  GameHarness harness(folder.Path());
  // Replaced before the manager is built, as the constructor copies this pointer into the
  // monitor's hooks.
  harness.services.library = &TesselcoreLibrary();
  RVNManager::Settings settings;
  settings.game = harness.settings;
  RVNManager::Initialize(false, harness.services, std::move(settings));
  {
    QueuedCalls calls(*RVNManager::sInstance);
    EXPECT_EQ(calls.RefreshCountryCode(), EProductErrorCode_Success);
    EXPECT_EQ(RVNManager::sInstance->GetGameManager().GetCountryCode(), "gb");
    ExtensionMessage resend("ClientExtensionResendEmailVerification",
                            {ExtensionValue(int32_t(3)), ExtensionValue(std::string("Jo Smith/x"))});
    ASSERT_TRUE(calls.Execute(resend));
    EXPECT_EQ(CodeOf(resend.Arguments()), 0);
  }
  rapidjson::Document log = sim.Log();
  // No session thread runs here, so ShutdownThread never shuts the library down and the test does
  // it itself.
  harness.services.library->Shutdown();
  RVNManager::Destroy();
  std::string paths;
  for (const auto& entry : log["entries"].GetArray()) paths += std::string(entry["path"].GetString()) + "\n";
  // The simulator logs the path it received: the space as %20 and the slash as %2F.
  EXPECT_NE(paths.find("vestra_lumo/accounts/resend_verification/Jo%20Smith%2Fx"), std::string::npos) << paths;
}

}  // namespace
