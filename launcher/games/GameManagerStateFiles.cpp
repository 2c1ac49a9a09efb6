// The game manager's side of the launcher's state files: what it reads from
// them and writes into them, and the offline sign-in check.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "Logger.h"
#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "games/LauncherStateFiles.h"
#include "games/JsonFields.h"
#include "games/LibraryApi.h"
#include "games/RecordText.h"
#include "os/PrivateFolder.h"

using namespace Rovanel;
using rapidjson::Value;

namespace {

// Texts of a map into a JSON object.
Value TextObject(const std::map<std::string, std::string>& map, rapidjson::Document::AllocatorType& allocator) {
  Value object(rapidjson::kObjectType);
  for (const auto& [key, value] : map) {
    // Names and values are copied into the document's allocator, so the JSON does not depend on
    // the map staying alive. The explicit sizes keep any zero bytes inside a text.
    object.AddMember(Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), allocator),
                     Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator), allocator);
  }
  return object;
}

// The text members of an object into a map (other members are skipped).
std::map<std::string, std::string> TextMap(const Value& object) {
  std::map<std::string, std::string> map;
  // The caller must have checked IsObject, which GetObject requires. When a name occurs twice, the
  // later text wins.
  for (const auto& member : object.GetObject()) {
    if (member.value.IsString()) map[JsonString(member.name)] = JsonString(member.value);
  }
  return map;
}

Value TextValue(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
  return Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

std::string Compact(const Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  // Clearing the whole field first removes the rest of a longer old text and leaves the last byte
  // zero. With N = 4, "abcdef" is stored as "abc" and its terminator.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

// The folder from the settings comes before the platform's own. An empty result means there is no
// place for the file, and the callers then skip reading or writing it.
std::string GameManager::UserStateFilePath() {
  std::string folder = settings_.appDataFolder.empty()
                           ? platformInterface_->GetAppDataFolder(services_.environmentLabel)
                           : settings_.appDataFolder;
  return folder.empty() ? std::string() : folder + "/clientuser.dat";
}

void GameManager::LoadGameData() {
  WriteLock lock(lock_);
  rapidjson::Document data;
  // A file that cannot be read leaves the state in memory untouched.
  if (!ReadStateFile(Library(), settings_.gameStateFile, data)) {
    Logger::Log("LoadCFG", "Failed to open or find Client config file", Logger::Debug);
    return;
  }
  ParseGameData(data);
}

// Each section is optional: one that is missing or has the wrong type leaves the matching state as
// it was. The products come first because the queue holds just ids, which are resolved through
// GetGame. The caller must hold the write lock.
void GameManager::ParseGameData(const Value& data) {
  if (const Value* products = JsonMember(data, "products"); products != nullptr && products->IsArray()) {
    games_.clear();
    for (const Value& element : products->GetArray()) {
      const Value* id = JsonMember(element, "id");
      if (id == nullptr) continue;
      uint64_t productId = JsonHoldsUint64(*id) ? JsonUint64(*id) : 0;
      // An id that occurs twice is read into the same object, so the list does not end up with two
      // games for one product.
      std::shared_ptr<GameObject> game = GetGame(productId);
      if (!game) {
        game = std::make_shared<GameObject>(*this, productId);
        games_.push_back(game);
      }
      game->ReadGameValues(element);
    }
  }
  if (const Value* queue = JsonMember(data, "download_queue"); queue != nullptr && queue->IsArray()) {
    queue_.clear();
    for (const Value& element : queue->GetArray()) {
      const Value* id = JsonMember(element, "id");
      if (id == nullptr || !JsonHoldsUint64(*id) || JsonUint64(*id) == 0) continue;
      // The saved order is kept, and ids without a game are dropped.
      if (std::shared_ptr<GameObject> game = GetGame(JsonUint64(*id))) queue_.push_back(game);
    }
  }
  if (const Value* strings = JsonMember(data, "global_game_data"); strings != nullptr && strings->IsObject()) {
    globalStrings_ = TextMap(*strings);
  }
  if (const Value* urls = JsonMember(data, "cached_urls"); urls != nullptr && urls->IsObject()) {
    cachedUrls.clear();
    for (const auto& member : urls->GetObject()) cachedUrls[JsonString(member.name)] = member.value.IsTrue();
  }
  for (auto& game : games_) {
    // A game saved with a queued operation but absent from the saved queue is added at the end;
    // otherwise its operation would have no place in the queue.
    if (game->queuedOperation.load() != GameOperation::kNone && !IsQueued(*game)) queue_.push_back(game);
  }
  if (const Value* code = JsonMember(data, "country_code");
      code != nullptr && code->IsString() && code->GetStringLength() == 2) {
    countryCode_ = JsonString(*code);
  }
  if (const Value* ids = JsonMember(data, "entitlement_ids"); ids != nullptr && ids->IsArray()) {
    entitlementIds_.clear();
    for (const Value& id : ids->GetArray()) {
      if (JsonHoldsUint64(id)) entitlementIds_.push_back(JsonUint64(id));
    }
  }
  QueueBranchSwitches();
}

// Writes the members that ParseGameData reads, so a name or type changed here must be changed
// there too. They go under "data", beside a version number.
void GameManager::SaveGameData() {
  WriteLock lock(lock_);
  rapidjson::Document document(rapidjson::kObjectType);
  auto& allocator = document.GetAllocator();
  Value data(rapidjson::kObjectType);
  Value products(rapidjson::kArrayType);
  for (const auto& game : games_) {
    Value values;
    game->WriteGameValues(values, allocator);
    // PushBack moves the value and leaves values null, which is why a fresh one is made for each
    // game.
    products.PushBack(values, allocator);
  }
  data.AddMember("products", products, allocator);
  if (!queue_.empty()) {
    Value queue(rapidjson::kArrayType);
    for (const auto& game : queue_) {
      Value entry(rapidjson::kObjectType);
      entry.AddMember("id", Value(static_cast<uint64_t>(game->productId)), allocator);
      queue.PushBack(entry, allocator);
    }
    data.AddMember("download_queue", queue, allocator);
  }
  data.AddMember("global_game_data", TextObject(globalStrings_, allocator), allocator);
  Value urls(rapidjson::kObjectType);
  for (const auto& [url, stored] : cachedUrls) urls.AddMember(TextValue(url, allocator), Value(stored), allocator);
  data.AddMember("cached_urls", urls, allocator);
  Value ids(rapidjson::kArrayType);
  for (uint64_t id : entitlementIds_) ids.PushBack(Value(static_cast<uint64_t>(id)), allocator);
  data.AddMember("entitlement_ids", ids, allocator);
  // The same two-character rule applies on loading, so a code of another length is neither written
  // nor accepted.
  if (countryCode_.size() == 2) data.AddMember("country_code", TextValue(countryCode_, allocator), allocator);
  document.AddMember("version", 2, allocator);
  document.AddMember("data", data, allocator);
  // A failed write keeps the old file; the state is written again next time.
  WriteStateFile(Library(), settings_.gameStateFile, Compact(document));
  // Takes the write lock a second time on this thread. The inner lock finds a depth above zero and
  // does not wait for readers again.
  SaveUserData();
  dirty_.store(false);
}

// Rewrites the user file with the current user's record replaced and the other accounts' records
// carried over. With nobody signed in it returns early, so the saved accounts and access token
// stay on disk.
void GameManager::SaveUserData() {
  WriteLock lock(lock_);
  if (user_.id[0] == '\0') return;
  std::string path = UserStateFilePath();
  if (path.empty()) return;
  std::string account = FieldText(user_.id);

  rapidjson::Document document(rapidjson::kObjectType);
  auto& allocator = document.GetAllocator();
  // Must use the allocator of the document being written, since its result is moved into that
  // document. The cached texts are included on request, which is the case when a saved record is
  // replaced.
  auto userObject = [&](bool withTexts) {
    Value user(rapidjson::kObjectType);
    user.AddMember("name", TextValue(FieldText(user_.username), allocator), allocator);
    user.AddMember("account", TextValue(account, allocator), allocator);
    user.AddMember("email", TextValue(FieldText(user_.email_address), allocator), allocator);
    user.AddMember("avatar", TextValue(FieldText(user_.avatar), allocator), allocator);
    user.AddMember("offlineauth", TextValue(offlineAuth_, allocator), allocator);
    if (withTexts) {
      user.AddMember("user_data", TextObject(userStrings_, allocator), allocator);
      Value games(rapidjson::kObjectType);
      for (const auto& [product, texts] : userGameStrings_) {
        games.AddMember(TextValue(std::to_string(product), allocator), TextObject(texts, allocator), allocator);
      }
      user.AddMember("user_game_data", games, allocator);
    }
    return user;
  };

  Value users(rapidjson::kArrayType);
  bool matched = false;
  rapidjson::Document existing;
  if (ReadStateFile(Library(), path, existing)) {
    if (const Value* saved = JsonMember(existing, "users"); saved != nullptr && saved->IsArray()) {
      for (const Value& user : saved->GetArray()) {
        const Value* id = JsonMember(user, "account");
        // Just the first record of the account is replaced; a second one is copied as it stands.
        // SelectSavedUser also stops at the first match, so it finds the updated record.
        if (!matched && id != nullptr && id->IsString() && JsonString(*id) == account) {
          users.PushBack(userObject(true), allocator);
          matched = true;
        } else {
          // A deep copy is needed because the record belongs to the other document's allocator and
          // PushBack would otherwise need to move it.
          users.PushBack(Value(user, allocator), allocator);
        }
      }
    }
  }
  // Reached for a new account and also when the old file is missing or unreadable; the list then
  // holds at least this user.
  if (!matched) users.PushBack(userObject(false), allocator);

  Value data(rapidjson::kObjectType);
  data.AddMember("access", TextValue(accessToken_, allocator), allocator);
  data.AddMember("users", users, allocator);
  document.AddMember("version", 2, allocator);
  document.AddMember("data", data, allocator);
  size_t slash = path.find_last_of('/');
  // For "/a/b/clientuser.dat" the folder is "/a/b". If it cannot be made private, nothing is
  // written.
  if (slash != std::string::npos && !compat::EnsurePrivateFolder(path.substr(0, slash))) return;
  WriteStateFile(Library(), path, Compact(document));
}

// Loads the first saved user whose member named key holds exactly value. The access token is taken
// over before the search, so it can change even when the result is false; CheckOfflineLogin puts
// it back in that case.
bool GameManager::SelectSavedUser(const std::string& key, const std::string& value) {
  WriteLock lock(lock_);
  std::string path = UserStateFilePath();
  rapidjson::Document data;
  if (path.empty() || !ReadStateFile(Library(), path, data)) return false;
  if (const Value* access = JsonMember(data, "access"); access != nullptr && access->IsString()) {
    accessToken_ = JsonString(*access);
  }
  const Value* users = JsonMember(data, "users");
  if (users == nullptr || !users->IsArray()) return false;
  for (const Value& user : users->GetArray()) {
    const Value* field = JsonMember(user, key.c_str());
    if (field == nullptr || !field->IsString() || JsonString(*field) != value) continue;
    auto text = [&](const char* name, auto& out) {
      // A member that is missing or not a text leaves the field with its earlier content.
      if (const Value* member = JsonMember(user, name); member != nullptr && member->IsString()) {
        CopyField(out, JsonString(*member));
      }
    };
    text("account", user_.id);
    text("name", user_.username);
    text("email", user_.email_address);
    text("avatar", user_.avatar);
    if (const Value* auth = JsonMember(user, "offlineauth"); auth != nullptr && auth->IsString()) {
      offlineAuth_ = JsonString(*auth);
    }
    if (const Value* texts = JsonMember(user, "user_data"); texts != nullptr && texts->IsObject()) {
      userStrings_ = TextMap(*texts);
    }
    if (const Value* games = JsonMember(user, "user_game_data"); games != nullptr && games->IsObject()) {
      userGameStrings_.clear();
      for (const auto& member : games->GetObject()) {
        uint64_t product = 0;
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        // The JSON names are product ids in decimal, as SaveUserData writes them. A name that does
        // not parse, or a value that is not an object, is skipped without losing the rest.
        if (!ParseDecimalId(name, product) || !member.value.IsObject()) continue;
        userGameStrings_[product] = TextMap(member.value);
      }
    }
    return true;
  }
  return false;
}

// Takes just the access token from the file, not a user. If the file cannot be read, the token
// already in memory is returned.
std::string GameManager::LoadUserData() {
  WriteLock lock(lock_);
  std::string path = UserStateFilePath();
  rapidjson::Document data;
  if (!path.empty() && ReadStateFile(Library(), path, data)) {
    if (const Value* access = JsonMember(data, "access"); access != nullptr && access->IsString()) {
      accessToken_ = JsonString(*access);
    }
  }
  return accessToken_;
}

// Hashes the name and password and looks for a saved user whose "offlineauth" equals the result,
// which also loads that user. The plain form is tried first, then the fingerprint form.
bool GameManager::CheckOfflineLogin(const std::string& name, const std::string& password) {
  WriteLock lock(lock_);
  // A check that fails leaves the manager as it was, signed out included.
  UserAccount user = user_;
  std::string offlineAuth = offlineAuth_;
  std::string accessToken = accessToken_;
  auto userStrings = userStrings_;
  auto userGameStrings = userGameStrings_;
  // Moves the saved maps back instead of copying them, so it may run just once.
  auto restore = [&] {
    user_ = user;
    offlineAuth_ = offlineAuth;
    accessToken_ = accessToken;
    userStrings_ = std::move(userStrings);
    userGameStrings_ = std::move(userGameStrings);
  };

  std::string plain = HashOfflineCredentials(Library(), name, password, OfflineHashForm::kPlain);
  // An empty hash means hashing failed and must not be searched for, as it would match a record
  // whose "offlineauth" is empty.
  bool found = !plain.empty() && SelectSavedUser("offlineauth", plain);
  if (!found) {
    std::string fingerprint = HashOfflineCredentials(Library(), name, password, OfflineHashForm::kFingerprint);
    found = !fingerprint.empty() && SelectSavedUser("offlineauth", fingerprint);
  }
  // The matching record must also carry the name that was typed in. By this point SelectSavedUser
  // may have replaced the user, token and texts, so each failure goes through restore.
  if (!found || name != FieldText(user_.username)) {
    restore();
    return false;
  }
  // Runs after the match, because it needs the account id that SelectSavedUser has just put into
  // user_.
  Library().LoadUserEntitlements(user_.id);
  return true;
}
