#include "tasks/UserSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace Rovanel {
namespace {

class UserSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { UserSession::CreateInstance(); }
  void TearDown() override { UserSession::DestroyInstance(); }
};

TEST_F(UserSessionTest, ClearEmptiesTheAccountAndToken) {
  UserSession* session = UserSession::GetInstance();
  ASSERT_NE(session, nullptr);
  UserSession::CreateInstance();
  EXPECT_EQ(UserSession::GetInstance(), session);
  EXPECT_FALSE(session->HasUserId());
  UserAccount account;
  std::strcpy(account.id, "42");
  std::strcpy(account.username, "ann");
  session->SetAccount(account);
  session->SetSessionToken("secret-token");
  session->SetEntitlements({1, 2, 3});
  EXPECT_TRUE(session->HasUserId());
  EXPECT_TRUE(session->HasSessionToken());
  EXPECT_STREQ(session->Account().username, "ann");
  EXPECT_EQ(session->TakeEntitlements(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(session->Entitlements().empty());
  UserSession::ClearCurrentUser();
  EXPECT_FALSE(session->HasUserId());
  EXPECT_FALSE(session->HasSessionToken());
  EXPECT_STREQ(session->Record().username, "");
}

// The writer goes on until the reader has read many times while it wrote:
// on a loaded machine either thread may get no time for a while.
TEST_F(UserSessionTest, ReadersNeverSeeAHalfWrittenRecord) {
  UserSession* session = UserSession::GetInstance();
  std::atomic<int> reads{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 || reads < 2000; ++i) {
      UserSessionRecord record;
      const char* name = (i % 2) ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb";
      std::strcpy(record.id, name);
      std::strcpy(record.username, name);
      std::strcpy(record.session_token, name);
      session->SetRecord(record);
    }
    stop = true;
  });
  std::string torn;
  while (!stop && torn.empty()) {
    UserSessionRecord copy = session->Record();
    if (std::strcmp(copy.id, copy.username) != 0 || std::strcmp(copy.session_token, copy.id) != 0)
      torn = std::string(copy.id) + " " + copy.username + " " + copy.session_token;
    ++reads;
  }
  reads = 2000;  // a torn read ends the reader early: the writer stops waiting for it
  writer.join();
  EXPECT_EQ(torn, "");
}

}  // namespace
}  // namespace Rovanel
