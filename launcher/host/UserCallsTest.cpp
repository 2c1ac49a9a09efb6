// The account, settings, language, legal-document, version and cached-text
// calls: reply layouts per call over real settings files and registry in a
// temporary folder, and the language change reaching every holder.

#include <gtest/gtest.h>

#include "games/LauncherSettings.h"
#include "host/testing/PageCallFixture.h"
#include "os/TestFolder.h"

namespace {

// The fixture runs the calls over a real settings holder but replaces the localization,
// change-posting and update-wake hooks with ones that only add a text to hooks_. A test compares
// that list whole, so a missing, doubled or misplaced hook call fails it.
class UserCallsTest : public PageCallFixture {
 protected:
  UserCallsTest() {
    // Created in the constructor body, after the member config_ has already pointed
    // XDG_CONFIG_HOME into the test folder.
    settings_ = std::make_unique<LauncherSettings>(folder_ / "user/settings.dat", "");
    // Hands out the raw pointer at the time of the call; the fixture stays the owner.
    application_.settings = [this] { return settings_.get(); };
    application_.setLocalizationLanguage = [this](unsigned index) {
      hooks_.push_back("localization " + std::to_string(index));
    };
    application_.postChangeLanguage = Record("post language");
    application_.wakeProductUpdateThread = Record("wake update");
  }

  // Declared before settings_ and so destroyed after it: the redirected folder stays in force for
  // the whole life of the settings holder.
  compat::ScopedEnvironment config_{"XDG_CONFIG_HOME", folder_ / "config"};
  std::unique_ptr<LauncherSettings> settings_;
};

TEST_F(UserCallsTest, LanguagesAndRegion) {
  // Not a decimal number, or no language of the seven: 1, nothing changes.
  for (const char* bad : {R"(["x"])", R"(["7"])", R"(["4294967299"])", R"([3])", "[]"}) {
    // The valid indexes are 0 to 6, so "7" is one past the end. "4294967299" is 2^32 + 3: cut to
    // 32 bits it would become 3 and pass for German. A bare 3 is refused because the index must
    // come as a string.
    EXPECT_EQ(Call("ClientExtensionSetLanguage", bad), R"([5,1,""])") << bad;
  }
  // A refused index must be caught before the first hook runs, not undone afterwards.
  EXPECT_TRUE(hooks_.empty());
  EXPECT_EQ(Call("ClientExtensionGetLanguage"), R"([5,0,"",0])");

  EXPECT_EQ(Call("ClientExtensionSetLanguage", R"(["3"])"), R"([5,0,""])");
  // The localization switch has to come before the posted change, and each happens once.
  EXPECT_EQ(hooks_, (std::vector<std::string>{"localization 3", "post language"}));
  // The game manager keeps a language of its own, so it is checked apart from the hooks.
  EXPECT_EQ(harness_.Manager().Language(), Rovanel::Language_German);
  EXPECT_EQ(Call("ClientExtensionGetLanguage"), R"([5,0,"",3])");
  EXPECT_EQ(Call("ClientExtensionGetLanguageCode"), R"([5,0,"","de"])");
  EXPECT_EQ(Call("ClientExtensionGetLanguageList"),
            R"([5,0,"",["English","French","Italian","German","Spanish","Polish","Russian"]])");
  EXPECT_EQ(Call("ClientExtensionGetLanguageCodeList"), R"([5,0,"",["en","fr","it","de","es","pl","ru"]])");

  // The region is stored but always read as 0.
  EXPECT_EQ(Call("ClientExtensionSetRegion", R"(["2"])"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionGetRegion"), R"([5,0,"",0])");
  // Text that is no number gives 19 here, while the language call answers 1 for the same mistake.
  EXPECT_EQ(Call("ClientExtensionSetRegion", R"(["two"])"), R"([5,19,""])");
}

TEST_F(UserCallsTest, SettingsAreKeptByTheSettingsHolder) {
  EXPECT_EQ(Call("ClientExtensionGetRunsOnStartup"), R"([5,0,"",false])");
  EXPECT_EQ(Call("ClientExtensionSetRunsOnStartup", "[true]"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionGetRunsOnStartup"), R"([5,0,"",true])");
  EXPECT_EQ(Call("ClientExtensionSetLaunchesMinimized", "[true]"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionGetLaunchesMinimized"), R"([5,0,"",true])");
  // The quotes are escaped in the argument, plain in the stored name as the reread below shows,
  // and escaped again in the reply.
  EXPECT_EQ(Call("ClientExtensionSetSavedUserName", R"(["Player \"One\""])"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionGetSavedUserName"), R"([5,0,"","Player \"One\""])");
  // Saved at once: a new holder over the same file reads them back.
  LauncherSettings reread(folder_ / "user/settings.dat", "");
  EXPECT_TRUE(reread.GetLaunchMinimized());
  EXPECT_EQ(reread.GetSavedUserName(), "Player \"One\"");
  // An empty name is a valid value that replaces the stored one, which is how a saved name is
  // cleared.
  EXPECT_EQ(Call("ClientExtensionSetSavedUserName", R"([""])"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionGetSavedUserName"), R"([5,0,"",""])");

  // Without the settings holder the readers answer the defaults.
  application_.settings = nullptr;  // no holder hook at all
  // This was true a few lines above, so false can only be the default and not a remembered value.
  EXPECT_EQ(Call("ClientExtensionGetRunsOnStartup"), R"([5,0,"",false])");
  // A setter still answers 0 when there is no holder to write to.
  EXPECT_EQ(Call("ClientExtensionSetLaunchesMinimized", "[false]"), R"([5,0,""])");
}

TEST_F(UserCallsTest, PendingLegalDocuments) {
  // No list yet: nothing is pending.
  EXPECT_EQ(Call("ClientExtensionHasPendingLegalDocs"), R"([5,0,"",false])");
  EXPECT_EQ(Call("ClientExtensionGetFirstPendingLegalDoc"), R"([5,0,"",{}])");

  // The second id is 2^64 - 1, the largest 64-bit value. Ids travel as strings because a JSON
  // number read as a double would round it to 2^64.
  std::vector<LegalDocumentView> documents = {{"eula", "End User Licence", 5, "https://legal/5"},
                                              {"privacy", "Privacy \"Policy\"", 18446744073709551615u, "u"}};
  // Captured by reference, so each call sees the list as it is at that moment.
  application_.pendingLegalDocs = [&] { return documents; };
  EXPECT_EQ(Call("ClientExtensionHasPendingLegalDocs"), R"([5,0,"",true])");
  EXPECT_EQ(Call("ClientExtensionGetPendingLegalDocIDs"), R"([5,0,"",["5","18446744073709551615"]])");
  EXPECT_EQ(Call("ClientExtensionGetPendingLegalDoc", R"(["18446744073709551615"])"),
            R"([5,0,"",{"doctype":"privacy","full_name":"Privacy \"Policy\"","id":"18446744073709551615","url":"u"}])");
  EXPECT_EQ(Call("ClientExtensionGetFirstPendingLegalDoc"),
            R"([5,0,"",{"doctype":"eula","full_name":"End User Licence","id":"5","url":"https://legal/5"}])");
  // A well-formed id that is not in the list succeeds with an empty object; only text that is no
  // number, such as "6x", gives code 1.
  EXPECT_EQ(Call("ClientExtensionGetPendingLegalDoc", R"(["6"])"), R"([5,0,"",{}])");
  EXPECT_EQ(Call("ClientExtensionGetPendingLegalDoc", R"(["6x"])"), R"([5,1,""])");
}

TEST_F(UserCallsTest, AccountVersionAndAddresses) {
  // Being signed out is not an error: all fields are present and empty.
  EXPECT_EQ(Call("ClientExtensionGetUserAccountDetails"),
            R"([5,0,"",{"account_id":"","username":"","email":"","avatar":""}])");
  harness_.SignIn("acc-9", "Nine");
  auto reply = Call("ClientExtensionGetUserAccountDetails");
  // Only this part of the reply is matched, which leaves the avatar open.
  EXPECT_NE(reply.find(R"("account_id":"acc-9","username":"Nine","email":"Nine@example.com")"), std::string::npos)
      << reply;

  EXPECT_EQ(Call("ClientExtensionClientVersion"), R"([5,0,"","1.17.1"])");
  harness_.services.environmentLabel = "Staging";
  EXPECT_EQ(Call("ClientExtensionClientVersion"), R"([5,0,"","1.17.1 - Staging Environment"])");
  // The environment label set above changes the version text but not this answer.
  EXPECT_EQ(Call("ClientExtensionIsProductionVersion"), R"([5,0,"",true])");
  EXPECT_EQ(Call("ClientExtensionCheckForClientUpdate"), R"([5,0,""])");
  // The update check replies at once and only wakes the thread; none of the calls before it in
  // this test left a hook entry.
  EXPECT_EQ(hooks_, std::vector<std::string>{"wake update"});

  EXPECT_EQ(Call("ClientExtensionGetQWADataUrl"), R"([5,0,"","https://www.quorin.net/"])");
  EXPECT_EQ(Call("ClientExtensionGetRVSDataUrl"), R"([5,0,"","https://services.quorin.net/"])");
  EXPECT_EQ(Call("ClientExtensionGetAccountsUrl"), R"([5,0,"","https://accounts.quorin.net/"])");
  EXPECT_EQ(Call("ClientExtensionGetModsUrl"), R"([5,0,"","https://mods.quorin.net/"])");

  // The language table as the page's JSON; text that does not parse gives no result.
  EXPECT_EQ(Call("ClientExtensionGetAllLocalizedStrings"), R"([5,0,""])");
  std::string table = R"({"rvn.a":"A \u00e9","rvn.b":"B"})";
  application_.allLocalizedStrings = [&] { return table; };
  EXPECT_EQ(Call("ClientExtensionGetAllLocalizedStrings"), "[5,0,\"\",{\"rvn.a\":\"A \xC3\xA9\",\"rvn.b\":\"B\"}]");
  // The hook refers to this variable, so cutting the text here changes what the next call parses.
  table = "{\"rvn.a\":";
  EXPECT_EQ(Call("ClientExtensionGetAllLocalizedStrings"), R"([5,0,""])");
}

TEST_F(UserCallsTest, CachedStrings) {
  harness_.library.SetEntitled(7, true);
  harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
  // The rows run in order over one fixture: the writes come first and the reads depend on them, so
  // a row cannot be moved freely.
  struct Case {
    const char* call;
    const char* arguments;
    const char* reply;
  };
  // The four stores share the key "k" but hold different values, so a read from the wrong store
  // shows up in the reply.
  const Case cases[] = {
      // Product 8 has no game: its game strings are refused, its user-game strings kept.
      {"ClientExtensionCacheGameString", R"(["8","k","v"])", R"([5,1,""])"},
      {"ClientExtensionCacheUserGameString", R"(["8","k","user-8"])", R"([5,0,""])"},
      {"ClientExtensionCacheGameString", R"(["7","k","game-7"])", R"([5,0,""])"},
      {"ClientExtensionCacheGameString", R"(["x","k","v"])", R"([5,1,""])"},
      {"ClientExtensionCacheUserString", R"(["k","user"])", R"([5,0,""])"},
      {"ClientExtensionCacheGlobalGameString", R"(["k","global"])", R"([5,0,""])"},
      {"ClientExtensionGetCachedGameString", R"(["7","k"])", R"([5,0,"","game-7"])"},
      {"ClientExtensionGetCachedGameString", R"(["7","other"])", R"([5,0,"",""])"},
      {"ClientExtensionGetCachedGameString", R"(["7x","k"])", R"([5,1,""])"},
      {"ClientExtensionGetCachedUserGameString", R"(["8","k"])", R"([5,0,"","user-8"])"},
      {"ClientExtensionGetCachedUserGameString", R"([8,"k"])", R"([5,1,""])"},
      {"ClientExtensionGetCachedUserString", R"(["k"])", R"([5,0,"","user"])"},
      {"ClientExtensionGetCachedGlobalGameString", R"(["k"])", R"([5,0,"","global"])"},
      {"ClientExtensionGetAllCachedGameInfo", R"(["7"])", R"([5,0,"",{"k":"game-7"}])"},
      {"ClientExtensionGetAllCachedGameInfo", R"(["8"])", R"([5,0,"",{}])"},
      {"ClientExtensionGetAllCachedGameInfo", R"([])", R"([5,1,""])"},
      {"ClientExtensionGetAllCachedUserGameInfo", R"(["8"])", R"([5,0,"",{"k":"user-8"}])"},
      {"ClientExtensionGetAllCachedUserGameInfo", R"(["-8"])", R"([5,1,""])"},
      {"ClientExtensionGetAllCachedUserInfo", "[]", R"([5,0,"",{"k":"user"}])"},
      {"ClientExtensionGetAllCachedGlobalGameInfo", "[]", R"([5,0,"",{"k":"global"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.call, c.arguments), c.reply) << c.call << " " << c.arguments;
  }
}

}  // namespace
