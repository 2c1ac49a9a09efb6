// Reports and free requests against the simulator: the exact bodies in
// member order as the services received them, where each request goes, the
// two reply buffers, and the endpoints that are refused.

#include <string>
#include <vector>

#include "catalogue/LibraryTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;
using testing_tasks::CallbackLog;

// The status and both reply buffers, read inside the callback.
struct Reply {
  // Filled last by Record, and what Status waits on.
  CallbackLog log;
  std::string first, second;
  // Matches the callback signature; self is the Reply that the test passed along at registration.
  // The sizes are asked for first, then the buffers are fetched to fit.
  static void Record(unsigned handle, EProductErrorCode status, void* self) {
    auto* reply = static_cast<Reply*>(self);
    RVNTaskParams params;
    ProductManager::sInstance->GetTaskParams(handle, params);
    // The extra byte keeps both vectors non-empty, so data() is a usable pointer even when a reply
    // size is 0.
    std::vector<char> first(params.first_reply_size + 1), second(params.second_reply_size + 1);
    ProductManager::sInstance->GetHTTPResponse(handle, first.data(), static_cast<unsigned>(first.size()),
                                               second.data(), static_cast<unsigned>(second.size()));
    // Cut to the reported size, which leaves the spare byte out of later comparisons but keeps any
    // NUL that the library counted.
    reply->first.assign(first.data(), params.first_reply_size);
    reply->second.assign(second.data(), params.second_reply_size);
    // Must stay the last step: once the call is logged, the waiting test may go on and read first
    // and second.
    CallbackLog::Record(handle, status, &reply->log);
  }
  // Waits for the callback. If none was logged, GenericFailure stands in for the status, so the
  // test fails on a comparison instead of reading an empty list.
  EProductErrorCode Status() {
    EXPECT_TRUE(log.WaitForCount(1));
    return log.Calls().empty() ? EProductErrorCode_GenericFailure : log.Calls()[0].second;
  }
};

// Stores the pointers without copying the text, so the strings must outlive the pair. The tests
// pass literals.
HTTPRequestNameValuePair Pair(const char* name, const char* value) {
  HTTPRequestNameValuePair pair;
  pair.name = name;
  pair.value = value;
  return pair;
}

// Helpers that register a task, check that it was accepted and wait for its callback. Because each
// one waits, the Reply can live on the stack although the callback writes to it.
class Reports : public LibraryTest {
 protected:
  std::string Fingerprint() const { return GetFingerprint(); }

  // The bodies the simulator received at path, in order.
  std::vector<std::string> Bodies(const std::string& path) {
    // Held in a named document while the loop runs, since the entries are references into it.
    const rapidjson::Document log = mSim->Log(path);
    std::vector<std::string> out;
    for (const auto& e : log["entries"].GetArray()) out.emplace_back(e["body"].GetString());
    return out;
  }
  // Returns a reference into the caller's document, so callers keep the log in a variable of their
  // own; a temporary would be gone before the entry is read.
  const rapidjson::Value& Only(const rapidjson::Document& log) {
    EXPECT_EQ(log["entries"].Size(), 1u);
    return log["entries"][0];
  }

  // The Reply stays local because a report's test looks at the status alone.
  EProductErrorCode Error(uint64_t code) {
    Reply reply;
    TaskHandle handle = kNoTask;
    EXPECT_EQ(Manager().RegisterError(code, handle, &Reply::Record, &reply), EProductErrorCode_Success);
    return reply.Status();
  }
  EProductErrorCode Log(const HTTPRequestNameValuePair* pairs, unsigned pairCount, const char** texts,
                        unsigned textCount) {
    Reply reply;
    TaskHandle handle = kNoTask;
    EXPECT_EQ(Manager().RegisterLog(pairs, pairCount, handle, &Reply::Record, &reply, texts, textCount),
              EProductErrorCode_Success);
    return reply.Status();
  }
  // The Reply comes from the caller, as the tests compare both of its buffers after the status.
  // The defaults describe a plain request: normal base, key 0, access token header sent.
  EProductErrorCode Free(Reply& reply, const char* endpoint, const HTTPRequestNameValuePair* pairs, unsigned count,
                         EHTTPRequestType type, bool alternate = false, uint64_t key = 0, bool noToken = false) {
    TaskHandle handle = kNoTask;
    EXPECT_EQ(Manager().RequestRVS(endpoint, pairs, count, type, handle, &Reply::Record, &reply, alternate, key, noToken),
              EProductErrorCode_Success);
    return reply.Status();
  }
};

// Compares whole bodies as text, so a change in member order, spacing or escaping fails the test.
// The error code is expected as a quoted string.
TEST_F(Reports, ErrorReportBodyInMemberOrder) {
  UserAccount account;
  std::snprintf(account.id, sizeof account.id, "acc-1001");
  // The quotes in the name check the escaping: the body must hold them as \".
  std::snprintf(account.username, sizeof account.username, "player \"one\"");
  UserSession::GetInstance()->SetAccount(account);
  EXPECT_EQ(Error(3221225477u), EProductErrorCode_Success);
  // The fingerprint and the session id are asked from the library, as they are not fixed texts the
  // test could spell out.
  EXPECT_EQ(Bodies("/rvn-user/collect_errordata/.json"),
            std::vector<std::string>{R"({"system":"client","account_id":"acc-1001","account_username":"player \"one\"",)"
                                     R"("fingerprint":")" + Fingerprint() + R"(","error":"3221225477","session_id":")" +
                                     GetSessionId() + R"(","rvn_library_version":"1.17.1"})"});
  // Nobody signed in: empty account texts.
  UserSession::ClearCurrentUser();
  // Bodies returns everything logged at the path, so the first report has to go before the second
  // is compared as a list of one.
  mSim->ClearLog();
  EXPECT_EQ(Error(0), EProductErrorCode_Success);
  EXPECT_EQ(Bodies("/rvn-user/collect_errordata/.json"),
            std::vector<std::string>{R"({"system":"client","account_id":"","account_username":"","fingerprint":")" +
                                     Fingerprint() + R"(","error":"0","session_id":")" + GetSessionId() +
                                     R"(","rvn_library_version":"1.17.1"})"});
}

// Three reports cover pairs alone, one pair with texts, and neither. The counts rule, not the
// arrays: the second call passes 1 and sends just "event", and the third passes an array with
// count 0 and gets no "additional_info".
TEST_F(Reports, LogReportBodiesWithAndWithoutTexts) {
  SignIn("acc-9");
  const HTTPRequestNameValuePair pairs[] = {Pair("event", "launch"), Pair("game", "Seven")};
  // The tab has to arrive escaped as \t inside the JSON string.
  const char* texts[] = {"first line", "second\tline"};
  EXPECT_EQ(Log(pairs, 2, nullptr, 0), EProductErrorCode_Success);
  EXPECT_EQ(Log(pairs, 1, texts, 2), EProductErrorCode_Success);
  EXPECT_EQ(Log(nullptr, 0, texts, 0), EProductErrorCode_Success);
  // The shared start leaves both objects open, so each expected body adds its own members and then
  // the two closing braces.
  const std::string common = R"({"logdata":{"system":"client","account_id":"acc-9","session_id":")" + GetSessionId() +
                             R"(","account_username":"","fingerprint":")" + Fingerprint() +
                             R"(","rvn_library_version":"1.17.1")";
  EXPECT_EQ(Bodies("/rvn-user/collect_logdata/.json"),
            (std::vector<std::string>{
                common + R"(,"event":"launch","game":"Seven"}})",
                common + R"(,"event":"launch","additional_info":["first line","second\tline"]}})",
                common + "}}",
            }));
  // Reports go to the admin service with the library's headers.
  const rapidjson::Document log = mSim->Log("/rvn-user/collect_logdata/.json");
  EXPECT_EQ(std::string(log["entries"][0]["method"].GetString()), "POST");
  EXPECT_EQ(std::string(log["entries"][0]["headers"]["authorization"].GetString()), "Token token-of-user-1");
}

// Both report kinds must end with success while the switch is off.
TEST_F(Reports, ServerLoggingOffSendsNothingAndSucceeds) {
  Manager().EnableServerLogging(false);
  EXPECT_EQ(Error(5), EProductErrorCode_Success);
  EXPECT_EQ(Log(nullptr, 0, nullptr, 0), EProductErrorCode_Success);
  // The log is read without a path, so a request sent to any address would show up here.
  EXPECT_EQ(mSim->Log()["entries"].Size(), 0u);
  Manager().EnableServerLogging(true);
}

// Sets a final refusal against a passing failure. Status 400 ends the task with its own code after
// one send; status 503 leads to a second send.
TEST_F(Reports, ReportFailuresAreTheServicesCodes) {
  mSim->Fault(R"({"path": "/rvn-user/collect_errordata/.json", "status": 400, "body": "{\"detail\":\"no\"}"})");
  EXPECT_EQ(Error(7), EProductErrorCode_BadRequest);
  EXPECT_EQ(Bodies("/rvn-user/collect_errordata/.json").size(), 1u);  // a refusal is not sent again
  // A server error is sent again, and the retry's answer counts.
  mSim->ClearLog();
  mSim->Fault(R"({"path": "/rvn-user/collect_errordata/.json", "status": 503})");
  EXPECT_EQ(Error(7), EProductErrorCode_Success);
  // Two bodies and a success show that the task stayed pending across the retry instead of ending
  // with the first answer.
  EXPECT_EQ(Bodies("/rvn-user/collect_errordata/.json").size(), 2u);
}

// The three fixtures give different answers by path and method, so the reply shows which route a
// request took. The same endpoint, "events/", is used throughout.
TEST_F(Reports, FreeRequestsGoWhereTheirTypeSays) {
  SignIn();
  mSim->Fixture(R"({"path": "/rvn-user/rvs/events/", "method": "GET", "json": {"where": "user"}})");
  mSim->Fixture(R"({"path": "/events/", "method": "GET", "json": {"where": "rvs"}})");
  mSim->Fixture(R"({"path": "/rvn-user/rvs/events/", "method": "POST", "json": [1, 2]})");
  {
    Reply reply;
    EXPECT_EQ(Free(reply, "events/", nullptr, 0, HTTPRequestType_GET), EProductErrorCode_Success);
    // The appended NUL is part of the expected value, because the library counts it in the first
    // buffer's size.
    EXPECT_EQ(reply.first, std::string(R"({"where":"user"})") + '\0');
    const rapidjson::Document log1 = mSim->Log("/rvn-user/rvs/events/");
    const auto& entry = Only(log1);
    // Without pairs the body is empty, not an empty JSON object.
    EXPECT_EQ(entry["bodyLength"].GetInt(), 0);
    EXPECT_STREQ(entry["headers"]["x-access-token"].GetString(), "0");
  }
  {
    Reply reply;
    // With the alternate base the path loses its "/rvn-user/rvs" prefix. The key 99 must appear as
    // decimal text in its header, and the last argument drops the access token header.
    EXPECT_EQ(Free(reply, "events/", nullptr, 0, HTTPRequestType_GET, true, 99, true), EProductErrorCode_Success);
    EXPECT_EQ(reply.first, std::string(R"({"where":"rvs"})") + '\0');
    const rapidjson::Document log2 = mSim->Log("/events/");
    const auto& entry = Only(log2);
    EXPECT_STREQ(entry["headers"]["x-client-api-key"].GetString(), "99");
    EXPECT_FALSE(entry["headers"].HasMember("x-access-token"));
  }
  // The POST below uses the same path as the first GET, so without clearing, Only would find two
  // entries.
  mSim->ClearLog();
  {
    // "b" before "a" shows that the pairs keep the caller's order, and the inner quotes check the
    // escaping.
    const HTTPRequestNameValuePair pairs[] = {Pair("b", "2"), Pair("a", "one \"1\"")};
    Reply reply;
    EXPECT_EQ(Free(reply, "events/", pairs, 2, HTTPRequestType_POST), EProductErrorCode_Success);
    // A reply that starts with "[" counts as JSON as well, and its space is removed.
    EXPECT_EQ(reply.first, std::string("[1,2]") + '\0');
    const rapidjson::Document log3 = mSim->Log("/rvn-user/rvs/events/");
    const auto& entry = Only(log3);
    EXPECT_STREQ(entry["method"].GetString(), "POST");
    EXPECT_STREQ(entry["body"].GetString(), R"({"b":"2","a":"one \"1\""})");
  }
  mSim->ClearLog();
  {
    Reply reply;
    // The value 2 is neither GET nor POST. The endpoint is acceptable, so the failure comes from
    // the type check, before a request is added.
    EXPECT_EQ(Free(reply, "events/", nullptr, 0, static_cast<EHTTPRequestType>(2)), EProductErrorCode_GenericFailure);
    EXPECT_EQ(mSim->Log()["entries"].Size(), 0u);
  }
}

// The bytes before the JSON go to the second buffer after the reply's header
// block; a reply without JSON goes there whole, with its zero byte.
TEST_F(Reports, FreeRequestReplySplitsIntoTwoBuffers) {
  // The spaces inside the JSON are there to show that it is written again in compact form, not
  // copied.
  mSim->Fixture(R"({"path": "/rvn-user/rvs/prefixed", "body": "abc{ \"x\" : [ 1, 2 ] }"})");
  mSim->Fixture(R"({"path": "/rvn-user/rvs/plain", "body": "no json here"})");
  {
    Reply reply;
    EXPECT_EQ(Free(reply, "prefixed", nullptr, 0, HTTPRequestType_GET), EProductErrorCode_Success);
    EXPECT_EQ(reply.first, std::string(R"({"x":[1,2]})") + '\0');
    EXPECT_EQ(reply.second.rfind("HTTP/", 0), 0u) << reply.second;
    // Stops the test on a short buffer, where size() - 7 would wrap round and substr would throw.
    ASSERT_GE(reply.second.size(), 7u);
    // Seven bytes: the four that end the header block, then "abc" directly after them.
    EXPECT_EQ(reply.second.substr(reply.second.size() - 7), "\r\n\r\nabc");
  }
  {
    Reply reply;
    EXPECT_EQ(Free(reply, "plain", nullptr, 0, HTTPRequestType_GET), EProductErrorCode_Success);
    EXPECT_EQ(reply.first, "");
    // Thirteen bytes: the 12 of the text and the NUL added behind it. The explicit length 12
    // leaves out the literal's own terminator.
    EXPECT_EQ(reply.second.substr(reply.second.size() - 13), std::string("no json here", 12) + '\0');
  }
  {
    // A failed request leaves both buffers empty and ends with its code.
    Reply reply;
    EXPECT_EQ(Free(reply, "missing", nullptr, 0, HTTPRequestType_GET), EProductErrorCode_ResourceNotFound);
    EXPECT_EQ(reply.first, "");
    EXPECT_EQ(reply.second, "");
  }
}

// The endpoint may come from the page: it must stay a relative path of the service.
TEST_F(Reports, FreeRequestEndpointsThatLeaveTheServiceAreRefused) {
  // The wildcard answers any path under the service, so an accepted endpoint cannot fail for want
  // of a fixture.
  mSim->Fixture(R"({"path": "/rvn-user/rvs/*", "json": {}})");
  // One flag gives both expectations: the status, and whether a request reached the simulator. The
  // accepted cases include a colon in a query, single dots and an empty endpoint; "file:relative"
  // is refused although it has no slashes.
  struct Case {
    const char* endpoint;
    bool sent;
  } cases[] = {
      {"events/", true},
      {"vestra_lumo/accounts/me?x=a:b", true},
      {"a.b-c_d/e.json", true},
      {"", true},
      {"../admin", false},
      {"a/../../b", false},
      {"a/..", false},
      {"/etc/passwd", false},
      {"\\\\host\\share", false},
      {"https://elsewhere.test/x", false},
      {"file:relative", false},
      {"a\nb", false},
      {"a\rHost: x", false},
      {"tab\there", false},
      {"del\x7f", false},
  };
  for (const Case& c : cases) {
    // Names the endpoint in any failure, since all cases share the same checks.
    SCOPED_TRACE(c.endpoint);
    // Clearing for each case makes the count at the end belong to this endpoint alone.
    mSim->ClearLog();
    Reply reply;
    const EProductErrorCode status = Free(reply, c.endpoint, nullptr, 0, HTTPRequestType_GET);
    EXPECT_EQ(status, c.sent ? EProductErrorCode_Success : EProductErrorCode_InvalidInputParameter);
    // A refused endpoint must leave no entry at all, which shows that the check comes before the
    // launch.
    EXPECT_EQ(mSim->Log()["entries"].Size(), c.sent ? 1u : 0u);
  }
}

}  // namespace
}  // namespace Rovanel
