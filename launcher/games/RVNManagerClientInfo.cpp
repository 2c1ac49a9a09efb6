// The client information: fetched with the library, applied from the task's
// callback, and its projects kept in the encrypted game-information cache.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>

#include "GameInfoCache_generated.h"
#include "Logger.h"
#include "games/EncryptedFile.h"
#include "games/ExtendedErrorCode.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/RVNManager.h"
#include "games/TaskWaitContext.h"

using namespace Rovanel;

namespace {

// The client information is a few hundred projects at most.
constexpr uint32_t kMaxClientInfo = 32u << 20;

// Lives on the stack of RefreshClientInfo for one refresh. The callback reaches it through its key
// and fills the result and the ids, which the waiting thread reads after Wait.
struct ClientInfoContext : CallbackOwner {
  ClientInfoContext(LauncherServices& services, const RVNManager::ClientInfoSettings& settings, bool managerPresent)
      : wait(services, "get_client_info"), settings(settings), managerPresent(managerPresent) {}
  // A derived destructor's body runs before its members are destroyed, so callbacks are stopped
  // while wait and entitlementIds still exist.
  ~ClientInfoContext() { StopCallbacks(); }
  TaskWaitContext wait;
  const RVNManager::ClientInfoSettings& settings;
  bool managerPresent;
  // For the waiting thread, which applies them to the game manager.
  std::optional<std::vector<uint64_t>> entitlementIds;
};

// settings must be a JSON object, which ApplyClientInfo checks before the call. Either hook may be
// unset and is then skipped.
void ApplyCrashReportSettings(const rapidjson::Value& settings, const RVNManager::ClientInfoSettings& hooks) {
  auto database = settings.FindMember("database");
  if (database != settings.MemberEnd() && database->value.IsString() && database->value.GetStringLength() > 0 &&
      hooks.setUpCrashReporting) {
    hooks.setUpCrashReporting(std::string(database->value.GetString(), database->value.GetStringLength()));
  }
  auto mode = settings.FindMember("mode");
  auto hangs = settings.FindMember("detect_hangs");
  // A missing or non-integer mode counts as 1, and a detect_hangs that is no JSON boolean as
  // false: {"mode": "x", "detect_hangs": 1} gives 1 and false.
  int modeValue = mode != settings.MemberEnd() && mode->value.IsInt() ? mode->value.GetInt() : 1;
  bool detectHangs = hangs != settings.MemberEnd() && hangs->value.IsBool() && hangs->value.GetBool();
  if (hooks.setCrashReportingMode) hooks.setCrashReportingMode(modeValue, detectHangs);
}

// An entry without a string id or an unsigned product_id is skipped by itself, so the others are
// still stored. A product_id of "5" in quotes is dropped, for example.
std::vector<uint8_t> BuildCache(const rapidjson::Value& projects) {
  flatbuffers::FlatBufferBuilder builder;
  std::vector<flatbuffers::Offset<Quorin::GameInfo::GameInfoProject>> entries;
  for (const rapidjson::Value& project : projects.GetArray()) {
    if (!project.IsObject()) continue;
    auto id = project.FindMember("id");
    if (id == project.MemberEnd() || !id->value.IsString()) continue;
    std::string idText(id->value.GetString(), id->value.GetStringLength());
    rapidjson::Document copy;
    // A deep copy, because the removal changes the object and the parsed reply is const here.
    copy.CopyFrom(project, copy.GetAllocator());
    // The library's removal: the last member takes the place of "id".
    copy.RemoveMember("id");
    auto product = copy.FindMember("product_id");
    if (product == copy.MemberEnd() || !product->value.IsUint64()) continue;
    uint64_t productId = product->value.GetUint64();
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    copy.Accept(writer);
    std::vector<uint8_t> json(text.GetString(), text.GetString() + text.GetSize());
    // The zero counts in the vector's size, so a reader sees one byte more than the text.
    json.push_back(0);
    // FlatBuffers can't nest objects under construction: the vector, the inner table and the
    // string must be finished before the project that holds their offsets.
    auto jsonVector = builder.CreateVector(json);
    auto data = Quorin::GameInfo::CreateGameInfoData(builder, jsonVector);
    auto idString = builder.CreateString(idText);
    entries.push_back(Quorin::GameInfo::CreateGameInfoProject(builder, idString, productId, data));
  }
  auto list = builder.CreateVector(entries);
  builder.Finish(Quorin::GameInfo::CreateGameInfoCache(builder, list));
  return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// The plain content is four bytes of uncompressed length, then the compressed buffer. A failed
// compression or an unreadable key returns before the write, so the old file stays.
void WriteCache(LauncherServices& services, const RVNManager::ClientInfoSettings& settings,
                const std::vector<uint8_t>& buffer) {
  LibraryApi& library = *services.library;
  unsigned length = static_cast<unsigned>(buffer.size());
  std::vector<unsigned char> output(4 + buffer.size());
  // Goes in as the room and comes back as a size: the bytes needed after OutOfMemory, the bytes
  // produced after success.
  unsigned capacity = length;
  EProductErrorCode code = library.CompressData(buffer.data(), length, output.data() + 4, capacity);
  if (code == EProductErrorCode_OutOfMemory && capacity <= kMaxClientInfo) {
    output.resize(static_cast<size_t>(capacity) + 4);
    // data() is taken anew because the resize may have moved the buffer.
    code = library.CompressData(buffer.data(), length, output.data() + 4, capacity);
  }
  if (code != EProductErrorCode_Success) {
    std::string extended = BuildLauncherExtendedErrorCode(code, 0, 4, 4, 1133);
    services.telemetry.SendEvent("Unable to save dynamic game info.", extended);
    Logger::Log("Unable to save dynamic game info.", Logger::Warning);
    return;
  }
  // Lowest byte first: a length of 70000, hex 11170, is stored as 70 11 01 00.
  for (int i = 0; i < 4; ++i) output[static_cast<size_t>(i)] = static_cast<unsigned char>(length >> (8 * i));
  AesKey key{}, counter{};
  if (!ParseAesKey(settings.cacheKey, key) || !ParseAesKey(settings.cacheCounter, counter)) return;
  // The folder is joined without a separator, so programFolder has to end with one.
  std::string path = settings.cacheFile.empty() ? services.programFolder + "gameinfo.cch" : settings.cacheFile;
  WriteEncryptedFile(path, key, counter, output.data(), static_cast<size_t>(capacity) + 4);
}

// Runs inside the task's callback. An oversized, unparsable or non-object reply changes nothing,
// yet the refresh still returns the task's own code.
void ApplyClientInfo(unsigned task, ClientInfoContext& context) {
  LauncherServices& services = *context.wait.services;
  LibraryApi& library = *services.library;
  RVNTaskParams params;
  library.GetTaskParams(task, params);
  if (params.first_reply_size > kMaxClientInfo) return;
  std::string body(static_cast<size_t>(params.first_reply_size) + 1, '\0');
  library.GetHTTPResponse(task, body.data(), static_cast<unsigned>(body.size()), nullptr, 0);
  body.resize(body.find('\0'));
  rapidjson::Document document;
  document.Parse(body.c_str(), body.size());
  if (document.HasParseError() || !document.IsObject()) return;

  auto crash = document.FindMember("crash_report_settings");
  // Without a game manager the crash settings are left alone, while the mapping filter and the
  // cache are still updated.
  if (context.managerPresent && crash != document.MemberEnd() && crash->value.IsObject()) {
    ApplyCrashReportSettings(crash->value, context.settings);
  }
  auto ids = document.FindMember("entitlement_ids");
  if (ids != document.MemberEnd() && ids->value.IsArray()) {
    std::vector<uint64_t> list;
    for (const rapidjson::Value& id : ids->value.GetArray()) {
      if (id.IsUint64()) {
        list.push_back(id.GetUint64());
      } else if (id.IsInt64()) {
        // Negative ids wrap to the unsigned range: -1 becomes 18446744073709551615.
        list.push_back(static_cast<uint64_t>(id.GetInt64()));
      }
    }
    library.SetEntitlementIDsForMappingFilter(list.data(), static_cast<unsigned>(list.size()));
    // An empty array still engages the optional, so the manager's list is emptied; a missing array
    // leaves it alone. The move comes after the library's call, which needs the list.
    if (context.managerPresent) context.entitlementIds = std::move(list);
  }
  auto projects = document.FindMember("projects");
  if (projects != document.MemberEnd() && projects->value.IsArray()) {
    WriteCache(services, context.settings, BuildCache(projects->value));
  }
}

}  // namespace

// Blocks until the task has ended. While offline it starts no task, and a refused start returns
// its code without a wait or task events.
EProductErrorCode RVNManager::RefreshClientInfo(LauncherServices& services, GameManager* gameManager,
                                                const ClientInfoSettings& settings) {
  if (services.offline->IsInOfflineMode()) return EProductErrorCode_ConnectionFailure;
  ClientInfoContext context(services, settings, gameManager != nullptr);
  TaskHandle task = kNoTask;
  EProductErrorCode started = services.library->GetClientInfo(task, &RVNManager::OnClientInfo, context.CallbackKey());
  if (started != EProductErrorCode_Success) return started;
  TaskWaitContext::SendStartEvent(task, context.wait);
  // The ids and the result are read below without a lock, so the callback must have finished when
  // Wait returns.
  services.library->Wait(task);
  // Applied here, not in the callback: it takes the game manager's lock.
  if (gameManager != nullptr && context.entitlementIds) gameManager->SetEntitlementIds(*context.entitlementIds);
  return context.wait.result;
}

// The offline flag follows the code of a success as well as a failure, but the reply is applied
// only on success.
void RVNManager::OnClientInfo(unsigned task, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<ClientInfoContext>(key, "Client Info", [&](ClientInfoContext& context) {
    context.wait.services->offline->SetOfflineFromError(code);
    if (code == EProductErrorCode_Success) ApplyClientInfo(task, context);
    context.wait.result = code;
    TaskWaitContext::SendEndEvent(task, code, context.wait);
  });
}
