// The call table: names and numbers, where each call is served, and the
// dispatcher's rules that hold for every call.

#include <gtest/gtest.h>

#include <set>

#include "games/TestFolder.h"
#include "games/testing/GameTestSupport.h"
#include "host/ClientHandler.h"

using compat::browser::EValueType;
using compat::browser::ListValue;
using compat::browser::Value;

namespace {

// Looks up every id from 0 to kClientExtensionCount - 1 and keeps those whose table entry names
// the given place. The std::set makes a comparison with a literal list independent of order.
std::set<int> CallsServed(EServedOn served) {
  std::set<int> numbers;
  for (int i = 0; i < kClientExtensionCount; ++i) {
    if (GetClientExtensionInfo(static_cast<ClientExtensionId>(i)).served == served) numbers.insert(i);
  }
  return numbers;
}

// The four fixed positions pin absolute numbers: the loop alone would still pass if the whole list
// were shifted or reordered consistently.
TEST(CallTable, NamesAndNumbers) {
  EXPECT_STREQ(ClientExtensionNames[0], "ClientExtensionAuthorizeUser");
  EXPECT_STREQ(ClientExtensionNames[31], "ClientExtensionDownloadGame");
  EXPECT_STREQ(ClientExtensionNames[117], "ClientExtensionUIReady");
  EXPECT_STREQ(ClientExtensionNames[127], "ClientExtensionSetHardwareListInfo");
  for (int i = 0; i < kClientExtensionCount; ++i) {
    EXPECT_EQ(FindClientExtensionId(ClientExtensionNames[i]), i);
    EXPECT_EQ(GetClientExtensionInfo(static_cast<ClientExtensionId>(i)).number, i);
  }
  // The lookup is exact. Empty text, an unlisted name, different case and a trailing blank each
  // give -1.
  for (const char* outside : {"", "ClientExtensionGetGamesInfo", "clientextensionuiready", "ClientExtensionUIReady "}) {
    EXPECT_EQ(FindClientExtensionId(outside), -1) << outside;
  }
}

// The three groups add up to the whole table, 21 queued + 2 runtime + 105 sync = 128, so moving a
// call to another group breaks two of these checks.
TEST(CallTable, QueuedAndImmediateSets) {
  EXPECT_EQ(CallsServed(EServedOn::Queued),
            (std::set<int>{0, 1, 2, 3, 12, 13, 20, 21, 22, 51, 60, 61, 62, 63, 64, 65, 76, 81, 83, 90, 91}));
  EXPECT_EQ(CallsServed(EServedOn::Runtime), (std::set<int>{4, 82}));
  EXPECT_EQ(CallsServed(EServedOn::Sync).size(), 105u);
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : harness_(folder_.Path()) {
    ClientHandler::Settings settings;
    settings.services = &harness_.services;
    settings.games = &harness_.Manager();
    // Both lambdas read the fixture through this when they are called, so a test can change ready_
    // or look at cleared_ after the handler has been built.
    settings.countryCodeReady = [this] { return ready_; };
    settings.clearPendingLegalDocs = [this] { ++cleared_; };
    client_ = std::make_shared<ClientHandler>(settings);
  }
  // [request number 9, the arguments]; true when answered.
  bool Run(int number, ListValue& list) { return client_->ExecuteExtensionCall(number, list); }

  // Declaration order matters: harness_ is built from the folder's path, and client_ holds
  // pointers into harness_, so it must be destroyed first.
  TestFolder folder_;
  GameHarness harness_;
  std::shared_ptr<ClientHandler> client_;
  bool ready_ = false;
  int cleared_ = 0;
};

TEST_F(DispatchTest, EveryCallIsAnsweredWithTheReplyLayoutOrQueuedUntouched) {
  // More arguments than any call reads, of every kind.
  ListValue arguments;
  arguments.SetInt(0, 9);
  arguments.SetString(1, "12");
  arguments.SetBool(2, true);
  arguments.SetInt(3, 1);
  arguments.SetDouble(4, 2.5);
  arguments.SetList(5, ListValue());
  arguments.Set(6, compat::browser::DictionaryValue());
  for (int i = 7; i < 12; ++i) arguments.SetString(static_cast<size_t>(i), "extra");
  for (int number = 0; number < kClientExtensionCount; ++number) {
    const ClientExtensionInfo& info = GetClientExtensionInfo(static_cast<ClientExtensionId>(number));
    // Each call gets a fresh copy, because an answered call overwrites its list with the reply.
    ListValue list = arguments;
    bool answered = Run(number, list);
    if (info.served == EServedOn::Queued) {
      EXPECT_FALSE(answered) << info.name;
    }
    if (!answered) {
      EXPECT_TRUE(list == arguments) << info.name << ": a queued call finds its list unchanged";
      continue;
    }
    EXPECT_NE(info.served, EServedOn::Queued) << info.name;
    ASSERT_GE(list.GetSize(), 3u) << info.name;
    EXPECT_EQ(list.GetInt(0), 9) << info.name;
    EXPECT_EQ(list.GetType(1), EValueType::Int) << info.name;
    EXPECT_EQ(list.GetType(2), EValueType::String) << info.name;
    // An upper bound, not an exact size, since a failed call may carry no results. With a
    // resultCount of 1, the 12 entries sent must shrink to 4 or fewer.
    EXPECT_LE(list.GetSize(), 3u + info.resultCount) << info.name << ": extra arguments are removed";
    int code = list.GetInt(1);
    // Bit n of immediateErrors permits code n, so 19 needs bit 19. The range is tested first
    // because shifting by a negative or too large count is undefined.
    bool listed = code > 0 && code < 64 && ((info.immediateErrors >> code) & 1u);
    // Outside the game family, 45 is accepted even when the call's mask does not list it.
    bool unavailable = code == 45 && std::string(info.family) != "game";
    EXPECT_TRUE(code == 0 || listed || unavailable) << info.name << " answered " << code;
  }
  // Without arguments a call still answers entries 0 to 2.
  ListValue bare;
  bare.SetInt(0, 3);
  ASSERT_TRUE(Run(kClientExtensionUIReady, bare));
  EXPECT_EQ(bare.GetSize(), 3u);
}

TEST_F(DispatchTest, RulesDecidedAtRunTime) {
  ListValue list;
  list.SetInt(0, 1);
  // Logout: nobody signed in answers 19 at once.
  ListValue logout = list;
  ASSERT_TRUE(Run(kClientExtensionLogout, logout));
  EXPECT_EQ(logout.GetInt(1), 19);
  EXPECT_EQ(cleared_, 0);
  harness_.SignIn();
  logout = list;
  EXPECT_FALSE(Run(kClientExtensionLogout, logout));
  EXPECT_EQ(cleared_, 1) << "the pending legal documents go before the sign-out is queued";

  // The country code: queued until the session thread's start-up is done.
  harness_.Manager().SetCountryCode("de");
  // The code is already known here and the call still queues, which shows that readiness decides
  // and not a missing value.
  ListValue country = list;
  EXPECT_FALSE(Run(kClientExtensionGetCountryCode, country));
  ready_ = true;
  ASSERT_TRUE(Run(kClientExtensionGetCountryCode, country));
  EXPECT_EQ(country.GetString(3), "de");

  // Refreshing every game's information always queues.
  ListValue refresh = list;
  EXPECT_FALSE(Run(kClientExtensionRefreshAllGameInfo, refresh));
}

// An unavailable library overrides the table: sync and runtime calls are queued as well.
TEST_F(DispatchTest, WithoutTheLibraryEveryCallIsQueued) {
  struct Unavailable : ScriptedLibrary {
    bool IsAvailable() override { return false; }
  } library;
  harness_.services.library = &library;
  for (int number = 0; number < kClientExtensionCount; ++number) {
    ListValue list;
    list.SetInt(0, 1);
    EXPECT_FALSE(Run(number, list)) << number;
  }
  // The local library dies with this test body while harness_ lives on until the fixture is torn
  // down, so the pointer must go back first.
  harness_.services.library = &harness_.library;
}

}  // namespace
