#include "tasks/UserSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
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

TEST_F(UserSessionTest, ReadersNeverSeeAHalfWrittenRecord) {
  UserSession* session = UserSession::GetInstance();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      UserSessionRecord record;
      const char* name = (i % 2) ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb";
      std::strcpy(record.id, name);
      std::strcpy(record.username, name);
      std::strcpy(record.session_token, name);
      session->SetRecord(record);
    }
    stop = true;
  });
  size_t reads = 0;
  while (!stop) {
    UserSessionRecord copy = session->Record();
    ASSERT_STREQ(copy.id, copy.username);
    ASSERT_STREQ(copy.session_token, copy.id);
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace Rovanel
