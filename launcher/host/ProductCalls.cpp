// The page calls that read the signed-in player's products, branches,
// optional content and entitlements from the library's catalogue, and choose
// install folders.

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "RVNFile.h"
#include "games/GameManager.h"
#include "games/InstallFolder.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/LocalSystemSetting.h"
#include "games/RecordText.h"
#include "host/ClientExtensionExecutors.h"
#include "host/HostAccessors.h"
#include "host/PageApplication.h"
#include "host/RecordConverters.h"

using compat::browser::DictionaryValue;
using compat::browser::ListValue;
using compat::browser::Value;
using Rovanel::BranchSpecification;

namespace {

// Each call here reads its arguments from index 1 on, asks the library or the game list in the
// call's context, and adds results to the reply or sets an error code. The outcome is Served
// either way, so a refusal shows only in the code. Nothing is kept between calls. Counts and
// entitlements answer 0 or false without a library, while the branch lists refuse. The
// install-folder calls take folder names from the catalogue's installer record, and join them only
// through the checked join.
constexpr int kBadArgument = Rovanel::EProductErrorCode_InvalidInputParameter;  // 1
constexpr int kRefused = Rovanel::EProductErrorCode_GenericFailure;             // 19
constexpr int kCancelled = Rovanel::EProductErrorCode_Aborted;                  // 32

// Lists are sized by the library's own count; more than this is not a list
// the page can show and is refused like a list that grew meanwhile.
constexpr unsigned kMaxBranches = 4096;

LibraryApi* Library(const ExtensionCall& call) {
  LauncherServices* services = call.Context().services;
  return services != nullptr ? services->library : nullptr;
}

// On failure the error is already set, so the caller only has to return. The code is a parameter
// because the calls differ: the two count calls answer 1 for an unreadable id, most others 19.
bool ReadIdOr(ExtensionCall& call, size_t index, uint64_t& id, int code) {
  if (call.ReadId(index, id)) return true;
  call.SetError(code);
  return false;
}

void Replace(std::string& text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
}

// A count of branches, then the list of that many; false when the list call
// refuses.
template <typename Count, typename List>
bool ReadBranches(Count count, List list, std::vector<BranchSpecification>& out) {
  // Count and list are two separate library calls, so the catalogue can change between them. The
  // list call therefore gets n along with the buffer, and its refusal becomes false here; a count
  // of 1 for a product that now has two branches ends this way.
  unsigned n = count();
  if (n > kMaxBranches) return false;
  out.assign(n, BranchSpecification());
  return list(out.data(), n);
}

// The existing installation's folder from the installer's registry location
// ("[HKEY_CURRENT_USER\Software\Maker\Game\InstallPath]"), or nothing.
std::optional<std::string> FolderFromRegistry(std::string location) {
  // The two brackets are stripped independently, so a location without them reads the same. For
  // example, "[HKEY_CURRENT_USER/Software/Maker/Seven/InstallPath]" ends as the key
  // "Software\Maker\Seven" and the value name "InstallPath" under the current user's root.
  if (!location.empty() && location.front() == '[') location.erase(0, 1);
  if (!location.empty() && location.back() == ']') location.pop_back();
  // This has to come before the root is compared and the path is split, since both look for
  // backslashes only.
  Replace(location, '/', '\\');
  compat::RegistryHive root;
  static constexpr std::string_view kUser = "HKEY_CURRENT_USER\\";
  static constexpr std::string_view kMachine = "HKEY_LOCAL_MACHINE\\";
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // is case-sensitive.
  if (location.rfind(kUser, 0) == 0) {
    root = compat::RegistryHive::CurrentUser;
    location.erase(0, kUser.size());
  } else if (location.rfind(kMachine, 0) == 0) {
    root = compat::RegistryHive::LocalMachine;
    location.erase(0, kMachine.size());
  } else {
    // Any other root, such as HKEY_CLASSES_ROOT, yields nothing, and the caller goes on with the
    // suggested folder.
    return std::nullopt;
  }
  // The last component is the value name and everything before it the key.
  // "HKEY_CURRENT_USER\InstallPath" has no backslash left once its root is removed, so it names no
  // key and yields nothing.
  size_t split = location.rfind('\\');
  if (split == std::string::npos) return std::nullopt;
  LocalSystemSetting_Win registry(root, true);
  SettingValue value;
  if (!registry.GetValue(location.substr(0, split), location.substr(split + 1), "", value)) return std::nullopt;
  std::string folder = value.AsString();
  // The value must fit 260 wide characters with its terminator.
  size_t units = 0;
  // Counts UTF-16 units from UTF-8 bytes: continuation bytes add nothing, other bytes add one, and
  // a lead byte from 0xF0 up adds a second for the surrogate pair. A two-byte letter counts 1 and
  // a four-byte character 2. Up to 259 units pass. Quotes still count here, as they are removed
  // afterwards.
  for (unsigned char c : folder) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  if (units + 1 > 260) return std::nullopt;
  // The quotes go first because a trailing backslash sits inside the closing one: "C:\Games\Seven
  // Deluxe\" in quotes becomes C:\Games\Seven Deluxe.
  if (!folder.empty() && folder.front() == '"') folder.erase(0, 1);
  if (!folder.empty() && folder.back() == '"') folder.pop_back();
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return folder;
}

// Nothing comes back when there is no library or it has no installer for the product; both folder
// calls then carry on without a catalogue folder name.
std::optional<Rovanel::InstallerSpecification> Installer(const ExtensionCall& call, uint64_t product) {
  LibraryApi* library = Library(call);
  auto installer = std::make_unique<Rovanel::InstallerSpecification>();
  if (library == nullptr || !library->GetInstaller(*installer, product)) return std::nullopt;
  return *installer;
}

// The installer's folder name under a folder, through the checked join: a
// catalogue name is one name inside the folder or nothing.
std::optional<std::string> JoinInstallFolder(const std::string& folder, const std::string& name) {
  // Names such as "../../etc" or "/etc" are refused by the join. What follows is the caller's
  // choice: the suggested-folder call keeps its plain folder, the dialog call answers an error.
  std::string joined;
  if (Rovanel::RVNFile::JoinCheckedPath(folder, name, joined) != 0) return std::nullopt;
  return joined;
}

}  // namespace

ECallOutcome ServeGetProductsCount(ExtensionCall& call) {
  LibraryApi* library = Library(call);
  call.AddResult(Value(static_cast<int32_t>(library != nullptr ? library->GetUserProductsCount() : 0)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetBranchesCount(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadIdOr(call, 1, product, kBadArgument)) return ECallOutcome::Served;
  LibraryApi* library = Library(call);
  call.AddResult(Value(static_cast<int32_t>(library != nullptr ? library->GetUserBranchCount(product) : 0)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetActiveBranchesCount(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadIdOr(call, 1, product, kBadArgument)) return ECallOutcome::Served;
  LibraryApi* library = Library(call);
  call.AddResult(Value(static_cast<int32_t>(library != nullptr ? library->GetUserActiveBranchCount(product) : 0)));
  return ECallOutcome::Served;
}

ECallOutcome ServeEntitledToProduct(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadIdOr(call, 1, product, kRefused)) return ECallOutcome::Served;
  LibraryApi* library = Library(call);
  // The null test comes first, so a missing library answers false instead of being called.
  call.AddResult(Value(library != nullptr && library->IsEntitledToProduct(product)));
  return ECallOutcome::Served;
}

ECallOutcome ServeEntitledToBranch(ExtensionCall& call) {
  uint64_t branch = 0;
  uint64_t product = 0;
  // The branch is argument 1 and the product argument 2. Evaluation stops at the first unreadable
  // id, so the error is set once.
  if (!ReadIdOr(call, 1, branch, kRefused) || !ReadIdOr(call, 2, product, kRefused)) return ECallOutcome::Served;
  LibraryApi* library = Library(call);
  call.AddResult(Value(library != nullptr && library->IsEntitledToBranch(branch, product)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetProductSpec(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadIdOr(call, 1, product, kRefused)) return ECallOutcome::Served;
  auto record = std::make_unique<Rovanel::ProductSpecification>();
  // A product the catalogue does not hold answers the constructed record.
  if (LibraryApi* library = Library(call)) library->GetProductSpecification(*record, product);
  // The id comes from the record, not from the argument, so a product that was not found shows as
  // id "0" with an empty name.
  call.AddIdResult(record->id);
  call.AddResult(Value(FieldText(record->name)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetBranchSpecification(ExtensionCall& call) {
  uint64_t branch = 0;
  if (!ReadIdOr(call, 1, branch, kRefused)) return ECallOutcome::Served;
  auto record = std::make_unique<BranchSpecification>();
  // The result of the lookup is not checked: an unknown branch, or no library, sends the record as
  // constructed, with id "0".
  if (LibraryApi* library = Library(call)) library->GetBranchSpecification(branch, *record);
  call.AddResult(Value(BranchSpecificationToDictionary(*record)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetBranchesList(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadIdOr(call, 1, product, kRefused)) return ECallOutcome::Served;
  LibraryApi* library = Library(call);
  std::vector<BranchSpecification> branches;
  // The library is tested before ReadBranches runs, because both lambdas use it without a check of
  // their own.
  if (library == nullptr ||
      !ReadBranches([&] { return library->GetUserBranchCount(product); },
                    [&](BranchSpecification* out, unsigned n) { return library->GetUserBranchList(out, n, product); },
                    branches)) {
    call.SetError(kRefused);
    return ECallOutcome::Served;
  }
  call.AddResult(Value(BranchListToList(branches.data(), branches.size())));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetActiveBranchesList(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadIdOr(call, 1, product, kRefused)) return ECallOutcome::Served;
  LibraryApi* library = Library(call);
  std::vector<BranchSpecification> branches;
  // Count and list must both be the active variants; the count of one set would give the wrong
  // size for the other.
  if (library == nullptr ||
      !ReadBranches([&] { return library->GetUserActiveBranchCount(product); },
                    [&](BranchSpecification* out, unsigned n) {
                      return library->GetUserActiveBranchList(out, n, product);
                    },
                    branches)) {
    call.SetError(kRefused);
    return ECallOutcome::Served;
  }
  call.AddResult(Value(BranchListToList(branches.data(), branches.size())));
  return ECallOutcome::Served;
}

// Works in two stages: the game's state is copied under the read lock, then the library's active
// branches are filtered against that copy. The reply holds the list followed by the id of the
// branch in use.
ECallOutcome ServeGetMainBranchesList(ExtensionCall& call) {
  uint64_t product = 0;
  GameManager* games = call.Context().games;
  LibraryApi* library = Library(call);
  bool found = false;
  bool installed = false;
  uint64_t current = 0;
  // An unreadable id, no game list and an unknown game all leave found false and share one error
  // below. The lock ends with this block, before the library calls, which is why the values needed
  // later are copied out.
  if (call.ReadId(1, product) && games != nullptr) {
    ReadLock lock(games->Lock());
    if (std::shared_ptr<GameObject> game = games->GetGame(product)) {
      found = true;
      installed = game->installKind.load() == GameObject::kInstalled;
      current = game->GetEffectiveBranchId();
    }
  }
  if (!found || library == nullptr) {
    call.SetError(kBadArgument);
    return ECallOutcome::Served;
  }
  std::vector<BranchSpecification> branches;
  if (!ReadBranches([&] { return library->GetUserActiveBranchCount(product); },
                    [&](BranchSpecification* out, unsigned n) {
                      return library->GetUserActiveBranchList(out, n, product);
                    },
                    branches)) {
    return ECallOutcome::Served;
  }
  std::vector<BranchSpecification> kept;
  bool listed = false;
  for (const BranchSpecification& branch : branches) {
    // With active branches 71, 72 (a preload) and 73 (type 2), only 71 is kept.
    if (!branch.available || branch.preload || branch.branch_type != 1) continue;
    // Set only for branches that passed the filter, so a branch in use that was filtered out still
    // counts as unlisted and is added below.
    listed = listed || branch.id == current;
    kept.push_back(branch);
  }
  // The branch in use stays choosable even when it is a preload or a beta.
  if (!listed && installed) {
    auto record = std::make_unique<BranchSpecification>();
    // Appended after the loop, so the branch in use comes last. If the catalogue has no record of
    // it, the list stays as it is.
    if (library->GetBranchSpecification(current, *record)) kept.push_back(*record);
  }
  call.AddResult(Value(BranchListToList(kept.data(), kept.size())));
  call.AddResult(Value(static_cast<int32_t>(static_cast<uint32_t>(current))));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetOptionalContentInfo(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadIdOr(call, 1, product, kRefused)) return ECallOutcome::Served;
  ListValue list;
  // Without a game list the reply is still a success, with an empty list.
  if (GameManager* games = call.Context().games) {
    std::vector<BranchSpecification> branches = games->GetOptionalContentInfo(product);
    for (size_t i = 0; i < branches.size(); ++i) {
      DictionaryValue entry;
      entry.SetString("name", FieldText(branches[i].name));
      // Sent as decimal text, since a script number cannot hold every 64-bit id exactly.
      entry.SetString("branchId", DecimalText(branches[i].id));
      entry.SetBool("installed", branches[i].current_build_id != 0);
      list.SetDictionary(i, std::move(entry));
    }
  }
  // The id is written back from its parsed value, so an argument of "007" returns as "7".
  call.AddIdResult(product);
  call.AddResult(Value(std::move(list)));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetDefaultInstallFolder(ExtensionCall& call) {
  // Starts from the suggested folder and replaces it only with something better: the registry's
  // folder first, then the catalogue's name joined under the suggestion. An unreadable id is no
  // error here and leaves the suggestion with false.
  std::string folder = GetDefaultInstallFolder();
  bool fromRegistry = false;
  uint64_t product = 0;
  if (call.ReadId(1, product)) {
    if (auto installer = Installer(call, product)) {
      std::string registry = FieldText(installer->install_registry);
      std::optional<std::string> existing = registry.empty() ? std::nullopt : FolderFromRegistry(registry);
      if (existing) {
        folder = *existing;
        fromRegistry = true;
      } else if (auto joined = JoinInstallFolder(folder, FieldText(installer->install_folder))) {
        // No installation to reuse: the game's own folder under the suggested one.
        folder = *joined;
      }
    }
  }
  // The folder takes the launcher's one form here, as the page will hand it back.
  call.AddResult(Value(InstallFolder(folder).Text()));
  // True only when the folder came from the registry, which tells the page that it is an existing
  // installation's folder.
  call.AddResult(Value(fromRegistry));
  return ECallOutcome::Served;
}

ECallOutcome ServeBrowseFolder(ExtensionCall& call) {
  PageApplication* application = call.Context().application;
  // The hook is tested as well as the object, because calling an empty function would throw.
  if (application == nullptr || !application->browseFolder) {
    call.SetError(kRefused);
    return ECallOutcome::Served;
  }
  // The suggested folder exists before the dialog selects it.
  std::string initial = GetDefaultInstallFolder() + "/";
  std::error_code error;
  // The overload with an error code does not throw, and the code is not looked at: the dialog
  // opens even if the folder could not be made.
  std::filesystem::create_directories(initial, error);
  std::string chosen;
  int code = application->browseFolder(initial, chosen);
  // Cancelling keeps its own code, 32, so the page can tell it from a failure, which answers 19.
  if (code == kCancelled) {
    call.SetError(kCancelled);
    return ECallOutcome::Served;
  }
  // Success with an empty path counts as a failure too, since there is nothing to join or return.
  if (code != 0 || chosen.empty()) {
    call.SetError(kRefused);
    return ECallOutcome::Served;
  }
  std::string path = chosen;
  uint64_t product = 0;
  // The product is optional: without a readable id, an installer record or a folder name, the
  // chosen folder is returned as it is.
  if (call.ReadId(1, product)) {
    if (auto installer = Installer(call, product)) {
      std::string name = FieldText(installer->install_folder);
      if (!name.empty()) {
        auto joined = JoinInstallFolder(chosen, name);
        // A catalogue name that would leave the chosen folder is no folder.
        if (!joined) {
          call.SetError(kRefused);
          return ECallOutcome::Served;
        }
        path = *joined;
      }
    }
  }
  // The page and the game keep install folders in one form.
  call.AddResult(Value(InstallFolder(path).Text()));
  return ECallOutcome::Served;
}
