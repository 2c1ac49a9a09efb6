// The three sign-ins against the simulator's accounts: what each reply leaves
// in the session, the pending verifications, the device sign-in over several
// passes, the overall limit of a stalled sign-in, and no secret in any log.

#include <chrono>
#include <string>
#include <vector>

#include "catalogue/LibraryTestSupport.h"
#include "net/RequestManager.h"
#include "workers/WaitedRequest.h"

namespace Rovanel {
namespace {

using namespace testing;
using testing_tasks::CallbackLog;

constexpr const char* kPassword = "correct horse";
constexpr const char* kToken = "tok-player-5f0c";
constexpr const char* kOtp = "246810";
constexpr const char* kLumoKey = "lumo-key-77";

class SignIn : public LibraryTest {
 protected:
  void TearDown() override {
    SetSignInWaitLimit(std::chrono::seconds(60));
    LibraryTest::TearDown();
  }

  // One account of the simulator, on top of the default fields.
  void Account(const std::string& fields) { mSim->Control("PUT", "accounts", "{" + fields + "}"); }

  template <typename Submit>
  EProductErrorCode Run(Submit submit) {
    CallbackLog log;
    TaskHandle handle = kNoTask;
    EXPECT_EQ(submit(handle, &log), EProductErrorCode_Success);
    EXPECT_TRUE(log.WaitForCount(1)) << DrainLog();
    return log.Calls().empty() ? EProductErrorCode_GenericFailure : log.Calls()[0].second;
  }
  EProductErrorCode Password(const char* user, const char* password) {
    return Run([&](TaskHandle& h, CallbackLog* l) {
      return Manager().AuthorizeUser(user, password, h, &CallbackLog::Record, l);
    });
  }
  EProductErrorCode Token(const char* token) {
    return Run([&](TaskHandle& h, CallbackLog* l) {
      return Manager().AuthorizeUserWithAccessToken(token, h, &CallbackLog::Record, l);
    });
  }
  EProductErrorCode Device(const char* user, const char* password, const char* code) {
    return Run([&](TaskHandle& h, CallbackLog* l) {
      return Manager().AuthorizeUserOnTheDevice(user, password, code, h, &CallbackLog::Record, l);
    });
  }

  size_t Requests(const std::string& path) {
    const rapidjson::Document log = mSim->Log(path);
    return log["entries"].Size();
  }
  static UserAccount Current() { return UserSession::GetInstance()->Account(); }
  static uint64_t AccountLimit() { return GetRequestManager()->EffectiveSpeedCap(); }
};

// Every sign-in reply the services can give and what it leaves behind.
TEST_F(SignIn, ReplyTable) {
  const std::string fingerprints = "/rvn-user/rvs/vestra_lumo/accounts/acc-1001/fingerprints";
  struct Case {
    const char* name;
    std::string fields;
    EProductErrorCode result;
    bool signedIn;  // the account's details were read
    uint64_t limit;          // the account bandwidth limit afterwards
    std::vector<uint64_t> entitlements;
  } cases[] = {
      {"signed in", R"("state": "verified")", EProductErrorCode_Success, true, kNoSpeedCap, {0}},
      {"new device", R"("state": 20300)", EProductErrorCode_DeviceNotAuthorized, false, kNoSpeedCap, {}},
      {"legal documents", R"("state": 20301)", EProductErrorCode_LegalDocumentsPending, false, kNoSpeedCap, {}},
      {"e-mail", R"("state": 20302)", EProductErrorCode_EmailNotVerified, false, kNoSpeedCap, {}},
      {"other code", R"("state": 12345)", EProductErrorCode_RVSPendingVerification, false, kNoSpeedCap, {}},
      {"negative code is no code", R"("state": -1)", EProductErrorCode_Success, true, kNoSpeedCap, {0}},
      {"no session keys", R"("omit": ["token", "session_id", "bandwidth", "lumo_client_api_key"])",
       EProductErrorCode_AuthorizationError, false, kNoSpeedCap, {}},
      {"one session key is enough", R"("omit": ["session_id", "bandwidth", "lumo_client_api_key"])",
       EProductErrorCode_Success, true, kNoSpeedCap, {0}},
      {"no lumo_token", R"("omit": ["lumo_token"])", EProductErrorCode_AuthorizationError, false, kNoSpeedCap, {}},
      {"bandwidth null", R"("bandwidth": null)", EProductErrorCode_Success, true, kNoSpeedCap, {0}},
      {"bandwidth 0", R"("bandwidth": 0)", EProductErrorCode_Success, true, kNoSpeedCap, {0}},
      {"bandwidth 500000", R"("bandwidth": 500000)", EProductErrorCode_Success, true, 500000, {0}},
      {"entitlement ids", R"("entitlement_ids": [5, 0, 7])", EProductErrorCode_Success, true, kNoSpeedCap, {0, 5, 7}},
      {"id with a slash", R"("id": "acc/../admin", "state": 20300)", EProductErrorCode_AuthorizationError, false,
       kNoSpeedCap, {}},
      {"id with a blank", R"("id": "acc 1")", EProductErrorCode_AuthorizationError, false, kNoSpeedCap, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSession::ClearCurrentUser();
    GetRequestManager()->SetAccountBandwidthLimit(123);  // any earlier limit
    Impl().Entitlements().SetEntitlements({99});
    Account(c.fields);
    mSim->ClearLog();
    EXPECT_EQ(Password("player", kPassword), c.result);
    const UserAccount account = Current();
    EXPECT_STREQ(account.username, "player");  // set before the request
    EXPECT_EQ(std::string(account.email_address), c.signedIn ? "player@example.test" : "");
    if (c.result == EProductErrorCode_Success) {
      EXPECT_EQ(AccountLimit(), c.limit);
      EXPECT_EQ(Impl().Entitlements().GetEntitlements(), c.entitlements);
      EXPECT_TRUE(UserSession::GetInstance()->Entitlements().empty());  // handed over
    } else {
      EXPECT_EQ(AccountLimit(), 123u);  // a failed sign-in leaves the limit
    }
    // Only a new device with an acceptable id is registered.
    EXPECT_EQ(Requests(fingerprints), c.result == EProductErrorCode_DeviceNotAuthorized ? 1u : 0u);
    EXPECT_EQ(Requests("/rvn-user/rvs/vestra_lumo/accounts/me"), c.signedIn ? 1u : 0u);
  }
  // The fingerprint travels in its header.
  Account(R"("state": 20300)");
  mSim->ClearLog();
  EXPECT_EQ(Password("player", kPassword), EProductErrorCode_DeviceNotAuthorized);
  const rapidjson::Document log = mSim->Log(fingerprints);
  ASSERT_EQ(log["entries"].Size(), 1u);
  EXPECT_EQ(std::string(log["entries"][0]["headers"]["x-src-fp"].GetString()), GetFingerprint());
  EXPECT_EQ(std::string(log["entries"][0]["body"].GetString()), "{}");
  EXPECT_EQ(std::string(Current().id), "acc-1001");  // kept from the reply
}

TEST_F(SignIn, PasswordSignInFillsTheSessionAndSendsItsBodyInOrder) {
  EXPECT_EQ(Password("player", kPassword), EProductErrorCode_Success);
  const UserAccount account = Current();
  EXPECT_STREQ(account.id, "acc-1001");
  EXPECT_STREQ(account.username, "player");
  EXPECT_STREQ(account.email_address, "player@example.test");
  EXPECT_EQ(std::string(account.avatar), mSim->Url() + "avatars/player.svg");
  EXPECT_STREQ(Manager().GetCurrentUserAccessToken(), kToken);
  EXPECT_EQ(GetRVNLumoKey(), kLumoKey);
  const rapidjson::Document log = mSim->Log("/rvn-user/auth");
  ASSERT_EQ(log["entries"].Size(), 1u);
  EXPECT_EQ(std::string(log["entries"][0]["body"].GetString()),
            R"({"username":"player","password":"correct horse","session_id":")" + GetSessionId() + R"("})");
  // The account request carries the new token.
  const rapidjson::Document me = mSim->Log("/rvn-user/rvs/vestra_lumo/accounts/me");
  ASSERT_EQ(me["entries"].Size(), 1u);
  EXPECT_EQ(std::string(me["entries"][0]["headers"]["authorization"].GetString()), std::string("Token ") + kToken);
}

TEST_F(SignIn, RefusalsAndBadInput) {
  // A wrong password is refused by the service and sent once.
  EXPECT_NE(Password("player", "wrong"), EProductErrorCode_Success);
  EXPECT_EQ(Requests("/rvn-user/auth"), 1u);
  EXPECT_EQ(Manager().GetCurrentUserAccessToken(), nullptr);
  // Empty inputs: 1, and nothing is sent.
  mSim->ClearLog();
  EXPECT_EQ(Password("player", ""), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(Password("", kPassword), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(Token(""), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(Device("player", kPassword, ""), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(Device("player", kPassword, nullptr), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(mSim->Log()["entries"].Size(), 0u);
  // An unknown token is refused with 26.
  EXPECT_EQ(Token("not-a-token"), EProductErrorCode_AuthorizationError);
  // A reply that is no JSON object.
  mSim->Fixture(R"({"path": "/rvn-user/auth", "method": "POST", "body": "<html>busy</html>"})");
  EXPECT_EQ(Password("player", kPassword), EProductErrorCode_AuthorizationError);
}

TEST_F(SignIn, TokenSignInReadsTheAccountWithTheToken) {
  Account(R"("bandwidth": 500000, "entitlement_ids": [9, 3])");
  EXPECT_EQ(Token(kToken), EProductErrorCode_Success);
  EXPECT_STREQ(Current().id, "acc-1001");
  EXPECT_STREQ(Manager().GetCurrentUserAccessToken(), kToken);
  EXPECT_EQ(AccountLimit(), 500000u);
  EXPECT_EQ(Impl().Entitlements().GetEntitlements(), (std::vector<uint64_t>{0, 3, 9}));
  const rapidjson::Document log = mSim->Log("/rvn-user/verify/.json");
  ASSERT_EQ(log["entries"].Size(), 1u);
  EXPECT_EQ(std::string(log["entries"][0]["headers"]["authorization"].GetString()), std::string("Token ") + kToken);
  EXPECT_EQ(std::string(log["entries"][0]["body"].GetString()), R"({"session_id":")" + GetSessionId() + R"("})");
  // The account reply's id is held to the same characters.
  UserSession::ClearCurrentUser();
  Account(R"("id": "acc?x=1")");
  EXPECT_EQ(Token(kToken), EProductErrorCode_AuthorizationError);
  EXPECT_STREQ(Current().id, "");
  EXPECT_STREQ(Current().email_address, "");
}

// A new device: the password sign-in registers it (55); the device sign-in
// sends the one-time code without blocking, polls it over several scheduler
// passes, then signs in.
TEST_F(SignIn, DeviceSignInOverSeveralPasses) {
  Account(R"("username": "dana", "password": "pw-dana-1", "id": "acc-7", "new_device": true, "otp": "135790")");
  EXPECT_EQ(Password("dana", "pw-dana-1"), EProductErrorCode_DeviceNotAuthorized);
  // The code's reply is slow, so the first passes find it still running;
  // slow enough that a loaded machine cannot hold the first pass past it.
  mSim->Fault(R"({"path": "/rvn-user/rvs/vestra_lumo/accounts/fingerprints/*", "delayMs": 2000})");
  mSim->ClearLog();
  DrainLog();
  EXPECT_EQ(Device("dana", "pw-dana-1", "135790"), EProductErrorCode_Success);
  EXPECT_STREQ(Current().id, "acc-7");
  const std::string verify = "/rvn-user/rvs/vestra_lumo/accounts/fingerprints/" + GetFingerprint() + "/verify";
  const rapidjson::Document log = mSim->Log(verify);
  ASSERT_EQ(log["entries"].Size(), 1u);  // polled, never sent again
  EXPECT_EQ(std::string(log["entries"][0]["body"].GetString()), R"({"otp":"135790"})");
  EXPECT_EQ(Requests("/rvn-user/auth"), 1u);
  // One Info line per pass.
  const std::string lines = DrainLog();
  size_t passes = 0;
  for (size_t at = lines.find("Authorize User on Device: dana"); at != std::string::npos;
       at = lines.find("Authorize User on Device: dana", at + 1))
    ++passes;
  EXPECT_GE(passes, 2u) << lines;

  // A wrong code ends the device sign-in without a password sign-in.
  Account(R"("username": "eve", "password": "pw-eve", "id": "acc-8", "new_device": true)");
  EXPECT_EQ(Password("eve", "pw-eve"), EProductErrorCode_DeviceNotAuthorized);
  mSim->ClearLog();
  const EProductErrorCode wrong = Device("eve", "pw-eve", "000000");
  EXPECT_NE(wrong, EProductErrorCode_Success);
  EXPECT_NE(wrong, EProductErrorCode_AuthorizationError);  // kind 22 keeps its code
  EXPECT_EQ(Requests("/rvn-user/auth"), 0u);
}

// A stalled service ends a waited sign-in at the overall limit, so the
// scheduler thread is free again for the next task.
TEST_F(SignIn, StalledSignInEndsAtTheOverallLimit) {
  SetSignInWaitLimit(std::chrono::milliseconds(1500));
  mSim->Fault(R"({"path": "/rvn-user/auth", "stall": true})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Password("player", kPassword), EProductErrorCode_TimedOut);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  // The next sign-in runs normally (with the usual limit: a slow build may
  // need more than the short one for a whole sign-in).
  SetSignInWaitLimit(std::chrono::seconds(60));
  EXPECT_EQ(Password("player", kPassword), EProductErrorCode_Success);
  // A stalled account request too.
  SetSignInWaitLimit(std::chrono::milliseconds(1500));
  mSim->Fault(R"({"path": "/rvn-user/rvs/vestra_lumo/accounts/me", "stall": true})");
  EXPECT_EQ(Token(kToken), EProductErrorCode_TimedOut);
}

// Each task's error texts, read inside its callback while the task exists.
struct ErrorsSeen {
  CallbackLog log;
  std::vector<std::string>* texts;
  static void Record(unsigned handle, EProductErrorCode status, void* self) {
    auto* seen = static_cast<ErrorsSeen*>(self);
    for (const std::string& error : testing_tasks::TaskErrorTexts(handle)) seen->texts->push_back(error);
    CallbackLog::Record(handle, status, &seen->log);
  }
};

// The whole log of every kind of sign-in, failed ones included, and every
// error text on record, holds no password, device code, token or client key.
TEST_F(SignIn, NoSecretInAnyLog) {
  Account(R"("username": "sam", "password": "Pa55-w0rd-sam", "id": "acc-5", "token": "tok-SECRET-991",
             "lumo_client_api_key": "lumo-SECRET-key", "new_device": true, "otp": "864209")");
  Logger::SetDefaultLogFilePath((mFolder / "library.log").c_str());
  DrainLog();
  std::vector<std::string> errors;
  auto run = [&](auto submit) {
    ErrorsSeen seen{{}, &errors};
    TaskHandle handle = kNoTask;
    EXPECT_EQ(submit(handle, &seen), EProductErrorCode_Success);
    EXPECT_TRUE(seen.log.WaitForCount(1));
    return seen.log.Calls().empty() ? EProductErrorCode_GenericFailure : seen.log.Calls()[0].second;
  };
  auto password = [&](const char* pw) {
    return run([&](TaskHandle& h, ErrorsSeen* s) { return Manager().AuthorizeUser("sam", pw, h, &ErrorsSeen::Record, s); });
  };
  auto device = [&](const char* code) {
    return run([&](TaskHandle& h, ErrorsSeen* s) {
      return Manager().AuthorizeUserOnTheDevice("sam", "Pa55-w0rd-sam", code, h, &ErrorsSeen::Record, s);
    });
  };
  auto token = [&](const char* t) {
    return run([&](TaskHandle& h, ErrorsSeen* s) {
      return Manager().AuthorizeUserWithAccessToken(t, h, &ErrorsSeen::Record, s);
    });
  };
  EXPECT_EQ(password("Pa55-w0rd-sam"), EProductErrorCode_DeviceNotAuthorized);
  EXPECT_NE(device("000000"), EProductErrorCode_Success);
  EXPECT_EQ(device("864209"), EProductErrorCode_Success);
  EXPECT_EQ(token("tok-SECRET-991"), EProductErrorCode_Success);
  EXPECT_STREQ(Current().id, "acc-5");
  EXPECT_NE(token("tok-SECRET-bad"), EProductErrorCode_Success);
  EXPECT_NE(password("Pa55-wrong"), EProductErrorCode_Success);

  const std::string buffered = DrainLog();
  Logger::SetDefaultLogFilePath("");
  const std::string file = ReadAll(mFolder / "library.log");
  EXPECT_NE(buffered.find("Authorize User: sam"), std::string::npos);  // the log was captured
  EXPECT_NE(file.find("Authorize User on Device: sam"), std::string::npos);
  std::string all = buffered + file;
  for (const std::string& e : errors) all += e + "\n";
  for (const char* secret : {"Pa55-w0rd-sam", "Pa55-wrong", "864209", "000000", "tok-SECRET", "lumo-SECRET"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
}

}  // namespace
}  // namespace Rovanel
