// The product, branch, entitlement and install-folder calls over the
// scripted library: reply layouts per call, the branch lists and the
// folders that come from the catalogue, the registry and the folder dialog.

#include <gtest/gtest.h>

#include "games/LocalSystemSetting.h"
#include "host/HostAccessors.h"
#include "host/testing/PageCallFixture.h"

using compat::browser::ParseJson;

namespace {

class ProductCallsTest : public PageCallFixture {
 protected:
  ProductCallsTest() {
    // Product 7: main branch 71 (installed), a preload branch 72, optional
    // content 73, and 74 without an assigned build.
    harness_.library.SetEntitled(7, true);
    game_ = harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
    harness_.library.AddBranch(7, 72, 1, true);
    harness_.library.AddBranch(7, 73, 2);
    harness_.library.AddBranch(7, 74, 1);
    harness_.library.SetBranchActive(74, false);
  }

  // The "id" of each branch dictionary in result entry index of a reply.
  static std::vector<std::string> BranchIds(const std::string& reply, size_t index = 3) {
    std::vector<std::string> ids;
    auto parsed = ParseJson(reply);
    const compat::browser::ListValue* list = parsed.value.GetList() ? parsed.value.GetList()->GetList(index) : nullptr;
    for (size_t i = 0; list != nullptr && i < list->GetSize(); ++i) {
      ids.push_back(list->GetDictionary(i) ? list->GetDictionary(i)->GetString("id") : "?");
    }
    return ids;
  }

  static std::string Windows(std::string path) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }

  std::shared_ptr<GameObject> game_;
};

TEST_F(ProductCallsTest, ReplyLayoutsPerCall) {
  struct Case {
    const char* call;
    const char* arguments;
    const char* reply;
  };
  const Case cases[] = {
      {"ClientExtensionGetProductsCount", "[]", R"([5,0,"",1])"},
      {"ClientExtensionGetBranchesCount", R"(["7"])", R"([5,0,"",4])"},
      {"ClientExtensionGetBranchesCount", R"(["x"])", R"([5,1,""])"},
      {"ClientExtensionGetActiveBranchesCount", R"(["7"])", R"([5,0,"",3])"},
      {"ClientExtensionGetActiveBranchesCount", R"([7])", R"([5,1,""])"},
      {"ClientExtensionEntitledToProduct", R"(["7"])", R"([5,0,"",true])"},
      {"ClientExtensionEntitledToProduct", R"(["8"])", R"([5,0,"",false])"},
      {"ClientExtensionEntitledToProduct", R"(["-7"])", R"([5,19,""])"},
      {"ClientExtensionEntitledToBranch", R"(["71","7"])", R"([5,0,"",true])"},
      {"ClientExtensionEntitledToBranch", R"(["99","7"])", R"([5,0,"",false])"},
      {"ClientExtensionEntitledToBranch", R"(["71","x"])", R"([5,19,""])"},
      {"ClientExtensionEntitledToBranch", R"(["71"])", R"([5,19,""])"},
      {"ClientExtensionGetProductSpec", R"(["7"])", R"([5,0,"","7","Seven"])"},
      // A product the catalogue does not hold: the constructed record.
      {"ClientExtensionGetProductSpec", R"(["8"])", R"([5,0,"","0",""])"},
      {"ClientExtensionGetProductSpec", R"(["7x"])", R"([5,19,""])"},
      {"ClientExtensionGetBranchSpecification", R"(["x","7"])", R"([5,19,""])"},
      {"ClientExtensionGetBranchesList", R"(["x"])", R"([5,19,""])"},
      {"ClientExtensionGetActiveBranchesList", R"([])", R"([5,19,""])"},
      {"ClientExtensionGetMainBranchesList", R"(["8"])", R"([5,1,""])"},
      {"ClientExtensionGetMainBranchesList", R"(["x"])", R"([5,1,""])"},
      {"ClientExtensionGetOptionalContentInfo", R"(["007"])",
       R"([5,0,"","7",[{"name":"","branchId":"73","installed":false}]])"},
      {"ClientExtensionGetOptionalContentInfo", R"(["8"])", R"([5,0,"","8",[]])"},
      {"ClientExtensionGetOptionalContentInfo", R"([""])", R"([5,19,""])"},
      // Without the dialog's hook nothing can be chosen.
      {"ClientExtensionBrowseFolder", R"(["7"])", R"([5,19,""])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.call, c.arguments), c.reply) << c.call << " " << c.arguments;
  }
  EXPECT_TRUE(queued_.empty());
}

TEST_F(ProductCallsTest, BranchRecordsAndLists) {
  // A branch the catalogue does not hold answers the constructed record.
  auto unknown = ParseJson(Call("ClientExtensionGetBranchSpecification", R"(["999","7"])"));
  const compat::browser::DictionaryValue* record = unknown.value.GetList()->GetDictionary(3);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetString("id"), "0");
  EXPECT_TRUE(record->GetBool("available"));
  EXPECT_TRUE(record->GetBool("download_enabled"));
  EXPECT_EQ(BranchIds(Call("ClientExtensionGetBranchesList", R"(["7"])")),
            (std::vector<std::string>{"71", "72", "73", "74"}));
  EXPECT_EQ(BranchIds(Call("ClientExtensionGetActiveBranchesList", R"(["7"])")),
            (std::vector<std::string>{"71", "72", "73"}));

  // A list that grew past the count read just before is refused.
  struct Growing : ScriptedLibrary {
    unsigned GetUserBranchCount(uint64_t) override { return 1; }
  } growing;
  growing.AddProduct(7, "Seven", 71);
  growing.AddBranch(7, 71);
  growing.AddBranch(7, 72);
  harness_.services.library = &growing;
  EXPECT_EQ(Call("ClientExtensionGetBranchesList", R"(["7"])"), R"([5,19,""])");
  harness_.services.library = &harness_.library;
}

TEST_F(ProductCallsTest, MainBranchesKeepTheBranchInUseLast) {
  // Only available main branches that are not preloads, with the current one.
  std::string reply = Call("ClientExtensionGetMainBranchesList", R"(["7"])");
  EXPECT_EQ(BranchIds(reply), (std::vector<std::string>{"71"}));
  EXPECT_EQ(reply.substr(reply.rfind(',')), ",71]");
  // Switching to the preload branch: it is still listed, last.
  game_->switchTarget.store(72);
  reply = Call("ClientExtensionGetMainBranchesList", R"(["7"])");
  EXPECT_EQ(BranchIds(reply), (std::vector<std::string>{"71", "72"}));
  EXPECT_EQ(reply.substr(reply.rfind(',')), ",72]");
  // A game that is not installed lists only the choosable branches.
  game_->installKind.store(GameObject::kDownloaded);
  EXPECT_EQ(BranchIds(Call("ClientExtensionGetMainBranchesList", R"(["7"])")), (std::vector<std::string>{"71"}));
}

TEST_F(ProductCallsTest, SuggestedInstallFolders) {
  const std::string games = Windows(GetDefaultInstallFolder());
  LocalSystemSetting_Win user(compat::RegistryHive::CurrentUser);
  SettingValue value;
  value.SetString("\"C:\\Games\\Seven Deluxe\\\"");
  ASSERT_TRUE(user.SetValue("Software\\Maker\\Seven", "InstallPath", "", value));

  struct Case {
    const char* folder;
    const char* registry;
    const char* id;
    std::string reply;
  };
  const Case cases[] = {
      {"", "", "x", "[5,0,\"\"," + compat::browser::WriteJson(games) + ",false]"},
      {"Seven Game", "", "7", "[5,0,\"\"," + compat::browser::WriteJson(games + "\\Seven Game") + ",false]"},
      // An existing installation's folder, without its quotes and trailing backslash.
      {"Seven Game", "[HKEY_CURRENT_USER/Software/Maker/Seven/InstallPath]", "7",
       R"([5,0,"","C:\\Games\\Seven Deluxe",true])"},
      // Another root, a value that is not there, no value name: the suggested folder.
      {"Seven Game", "[HKEY_CLASSES_ROOT\\Software\\Maker\\Seven\\InstallPath]", "7",
       "[5,0,\"\"," + compat::browser::WriteJson(games + "\\Seven Game") + ",false]"},
      {"Seven Game", "HKEY_LOCAL_MACHINE\\Software\\Maker\\Seven\\InstallPath", "7",
       "[5,0,\"\"," + compat::browser::WriteJson(games + "\\Seven Game") + ",false]"},
      {"Seven Game", "HKEY_CURRENT_USER\\InstallPath", "7",
       "[5,0,\"\"," + compat::browser::WriteJson(games + "\\Seven Game") + ",false]"},
      // A catalogue folder name that would leave the games folder is not used.
      {"../../etc", "", "7", "[5,0,\"\"," + compat::browser::WriteJson(games) + ",false]"},
      {"/etc", "", "7", "[5,0,\"\"," + compat::browser::WriteJson(games) + ",false]"},
  };
  for (const Case& c : cases) {
    harness_.library.SetInstallerLocation(7, c.folder, c.registry);
    EXPECT_EQ(Call("ClientExtensionGetDefaultInstallFolder", std::string("[\"") + c.id + "\"]"), c.reply)
        << c.folder << " " << c.registry;
  }
}

TEST_F(ProductCallsTest, FolderDialog) {
  harness_.library.SetInstallerLocation(7, "Seven Game", "");
  // The dialog's folder is made beside the test program: gone again afterwards.
  const std::string suggested = GetDefaultInstallFolder();
  struct Remove {
    std::string folder;
    ~Remove() {
      std::error_code ignored;
      if (!folder.empty()) std::filesystem::remove(folder, ignored);
    }
  } cleanup{std::filesystem::exists(suggested) ? std::string() : suggested};
  std::string initial;
  int answer = 0;
  std::string chosen;
  application_.browseFolder = [&](const std::string& folder, std::string& out) {
    initial = folder;
    out = chosen;
    return answer;
  };
  answer = 32;
  EXPECT_EQ(Call("ClientExtensionBrowseFolder", R"(["7"])"), R"([5,32,""])");
  // The dialog opens on the suggested folder, made when missing.
  EXPECT_EQ(initial, GetDefaultInstallFolder() + "/");
  EXPECT_TRUE(std::filesystem::is_directory(initial));
  answer = 19;
  EXPECT_EQ(Call("ClientExtensionBrowseFolder", R"(["7"])"), R"([5,19,""])");

  answer = 0;
  chosen = folder_ / "library";
  EXPECT_EQ(Call("ClientExtensionBrowseFolder", R"(["7"])"),
            "[5,0,\"\"," + compat::browser::WriteJson(Windows(chosen + "/Seven Game")) + "]");
  EXPECT_EQ(Call("ClientExtensionBrowseFolder", R"(["x"])"),
            "[5,0,\"\"," + compat::browser::WriteJson(Windows(chosen)) + "]");
  // The catalogue's name stays one folder inside the chosen one.
  harness_.library.SetInstallerLocation(7, "../outside", "");
  EXPECT_EQ(Call("ClientExtensionBrowseFolder", R"(["7"])"), R"([5,19,""])");
}

}  // namespace
