/*
 * Turns launcher happenings into lists of name and value pairs and hands them to the library's log
 * call. Each sender gathers its pairs, looking up readable names in the library where it has only
 * ids, and ends in Register, the one place that calls RegisterLog. The launcher version is read
 * once in the constructor and added to each event. The general, product, task and hardware senders
 * return early in offline mode; SendBIEvent and SendDailySessionEvent make no such check. The
 * session times are the state that changes between calls, and a mutex guards them.
 */
#include "games/Telemetry.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "Logger.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/RecordText.h"

using namespace Rovanel;

namespace {

// Bounds of what the library's counts may ask the senders to hold.
constexpr uint32_t kMaxErrorEntries = 256;
// A build that reports more depots than this gets no depot pairs at all, whereas a longer error
// list is cut to its bound and still sent.
constexpr unsigned kMaxDepots = 4096;
constexpr unsigned kCodeSize = 32;
constexpr unsigned kInformationSize = 780;

// Building a std::string from a null pointer is undefined, so a null from the library's string
// functions becomes an empty value here.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// The pairs of one event; the texts live here until RegisterLog has copied them.
class Pairs {
 public:
  void Add(std::string name, std::string value) { texts_.emplace_back(std::move(name), std::move(value)); }
  // The records point into texts_ and own nothing. They hold only while this object lives and no
  // further Add is made, since growth of the vector can move the strings.
  std::vector<HTTPRequestNameValuePair> Records() const {
    std::vector<HTTPRequestNameValuePair> records(texts_.size());
    for (size_t i = 0; i < texts_.size(); ++i) {
      records[i].name = texts_[i].first.c_str();
      records[i].value = texts_[i].second.c_str();
    }
    return records;
  }

 private:
  std::vector<std::pair<std::string, std::string>> texts_;
};

}  // namespace

Telemetry::Telemetry(LibraryApi& library, OfflineMode& offline, std::function<std::string()> currentAccount,
                     std::function<int64_t()> now)
    : library_(library), offline_(offline), currentAccount_(std::move(currentAccount)), now_(std::move(now)) {
  // Zero-filled, so a call that writes nothing leaves an empty version.
  char version[256] = {};
  library_.GetVersionString(1, 17, 1, "", version, sizeof(version));
  version_ = FieldText(version);
}

namespace {

// The pointers handed over belong to the records, the pairs and the caller's texts, all of which
// outlive the call. The handle starts as kNoTask, which is what comes back if the library does not
// set it. With no extra texts the list is passed as null with a count of 0.
uint32_t Register(LibraryApi& library, const Pairs& pairs, const std::vector<std::string>& texts = {}) {
  std::vector<HTTPRequestNameValuePair> records = pairs.Records();
  std::vector<const char*> textPointers;
  for (const std::string& text : texts) textPointers.push_back(text.c_str());
  TaskHandle handle = kNoTask;
  // A refusal (the library not started, say) is not reported: telemetry is
  // never a reason to fail.
  library.RegisterLog(records.data(), static_cast<unsigned>(records.size()), handle, nullptr, nullptr,
                      textPointers.empty() ? nullptr : textPointers.data(), static_cast<unsigned>(textPointers.size()));
  return handle;
}

// A failed lookup gives an empty name; the product and task senders still add the name pair then,
// with an empty value.
std::string ProductName(LibraryApi& library, uint64_t product) {
  ProductSpecification record;
  if (!library.GetProductSpecification(record, product)) return {};
  return FieldText(record.name);
}

}  // namespace

// Returns the log task's handle, or kNoTask when offline. Empty texts are left out rather than
// sent as blanks, so an empty text1 with text2 "x" arrives as a list of one, and position does not
// tell which argument a text came from.
uint32_t Telemetry::SendEvent(const std::string& name, const std::string& extendedCode, const std::string& text1,
                              const std::string& text2) {
  if (offline_.IsInOfflineMode()) return kNoTask;
  Pairs pairs;
  pairs.Add("rvn_event", name);
  pairs.Add("rvn_launcher_version", version_);
  if (!extendedCode.empty()) pairs.Add("rvn_error_extended_code", extendedCode);
  std::vector<std::string> texts;
  if (!text1.empty()) texts.push_back(text1);
  if (!text2.empty()) texts.push_back(text2);
  return Register(library_, pairs, texts);
}

// An argument equal to its "not set" constant, or a code equal to kNoErrorCode, drops both the
// number and the readable text for it. The product pairs are added in every case.
void Telemetry::SendProductEvent(const std::string& name, int architecture, uint64_t product, int platform,
                                 int region, int code) {
  if (offline_.IsInOfflineMode()) return;
  Pairs pairs;
  pairs.Add("rvn_event", name);
  pairs.Add("rvn_launcher_version", version_);
  pairs.Add("rvn_product_id", std::to_string(product));
  pairs.Add("rvn_product_name", ProductName(library_, product));
  if (architecture != kNotSetArchitecture) {
    pairs.Add("rvn_architecture_id", std::to_string(architecture));
    pairs.Add("rvn_architecture_name",
              Text(library_.GetDepotArchitectureString(static_cast<EDepotArchitecture>(architecture))));
  }
  if (platform != kNotSetPlatform) {
    pairs.Add("rvn_platform_id", std::to_string(platform));
    pairs.Add("rvn_platform_name", Text(library_.GetDepotPlatformString(static_cast<EDepotPlatform>(platform))));
  }
  if (region != kNotSetRegion) {
    pairs.Add("rvn_region_id", std::to_string(region));
    pairs.Add("rvn_region_name", Text(library_.GetDepotRegionString(static_cast<EDepotRegion>(region))));
  }
  if (code != kNoErrorCode) {
    pairs.Add("rvn_error_code", std::to_string(code));
    pairs.Add("rvn_error_description", Text(library_.GetErrorDescription(static_cast<EProductErrorCode>(code))));
  }
  Register(library_, pairs);
}

// The caller gives only the name, the task and the code; product, branch, depot and error details
// are read from the library by task handle.
void Telemetry::SendTaskEvent(const std::string& name, uint32_t task, int code) {
  if (offline_.IsInOfflineMode()) return;
  RVNTaskParams params;
  library_.GetTaskParams(task, params);

  std::vector<std::string> texts;
  uint32_t entries = params.error_count;
  // A count of 300 is cut to 256, which bounds the buffers below at 256 * (32 + 780) = 207872
  // bytes.
  if (entries > kMaxErrorEntries) entries = kMaxErrorEntries;
  if (entries > 0) {
    // The outer vectors get their full size here and are not resized later, so the raw pointers
    // collected in the loop stay valid through GetTaskErrorList.
    std::vector<std::vector<char>> codes(entries, std::vector<char>(kCodeSize, '\0'));
    std::vector<std::vector<char>> informations(entries, std::vector<char>(kInformationSize, '\0'));
    std::vector<char*> codePointers, informationPointers;
    std::vector<unsigned> codeSizes(entries, kCodeSize), informationSizes(entries, kInformationSize);
    for (uint32_t i = 0; i < entries; ++i) {
      codePointers.push_back(codes[i].data());
      informationPointers.push_back(informations[i].data());
    }
    bool copied = library_.GetTaskErrorList(task, codePointers.data(), codeSizes.data(), informationPointers.data(),
                                            informationSizes.data(), entries);
    for (uint32_t i = 0; i < entries; ++i) {
      // Each entry yields two texts, code then information, so 3 entries give 6 texts. A failed
      // copy keeps that count with empty strings. The bounded length stops the read at the
      // buffer's end if a text fills it without a terminator.
      texts.push_back(copied ? std::string(codes[i].data(), strnlen(codes[i].data(), kCodeSize)) : std::string());
      texts.push_back(copied ? std::string(informations[i].data(), strnlen(informations[i].data(), kInformationSize))
                             : std::string());
    }
  }

  Pairs pairs;
  pairs.Add("rvn_event", name);
  pairs.Add("rvn_launcher_version", version_);
  pairs.Add("rvn_product_id", std::to_string(params.product_id));
  pairs.Add("rvn_product_name", ProductName(library_, params.product_id));
  if (params.branch_id != 0) {
    BranchSpecification branch;
    // The id is sent only together with a name, so a branch the library cannot describe adds
    // neither pair.
    if (library_.GetBranchSpecification(params.branch_id, branch)) {
      pairs.Add("rvn_branch_id", std::to_string(params.branch_id));
      pairs.Add("rvn_branch_name", FieldText(branch.name));
    }
  }
  uint64_t build = params.value_c;
  uint64_t depot = params.value_d;
  unsigned depots = 0;
  // The order of the tests matters: the ids are checked before the library is asked, and the count
  // is tested only after GetDepotCount has set it. value_c serves as the build and value_d as the
  // depot to find in it.
  if (depot != 0 && build != 0 && library_.GetDepotCount(build, depots) && depots > 0 && depots <= kMaxDepots) {
    std::vector<DepotSpecification> list(depots);
    if (library_.GetDepotList(build, list.data(), depots)) {
      for (const DepotSpecification& record : list) {
        if (record.id != depot) continue;
        pairs.Add("rvn_depot_id", std::to_string(depot));
        pairs.Add("rvn_depot_name", FieldText(record.name));
        // Stops at the first match, so a depot listed twice is still reported once.
        break;
      }
    }
  }
  pairs.Add("rvn_task_id", std::to_string(params.task_type));
  pairs.Add("rvn_task_type", Text(library_.GetTaskTypeString(static_cast<ERVNTaskType>(params.task_type))));
  // This test governs only the three code pairs; the texts from the task's error list are sent
  // whatever the code is.
  if (code != kNoErrorCode) {
    pairs.Add("rvn_error_code", std::to_string(code));
    pairs.Add("rvn_error_description", Text(library_.GetErrorDescription(static_cast<EProductErrorCode>(code))));
    pairs.Add("rvn_error_extended_code", FieldText(params.error_text));
  }
  Register(library_, pairs, texts);
}

// The caller's key is itself the name of a pair, and no "rvn_event" pair is added. The value is
// sent even when empty, while confidence and performance are then left out.
void Telemetry::SendHardwareEvent(const std::string& key, const std::string& value, const std::string& confidence,
                                  const std::string& performance) {
  if (offline_.IsInOfflineMode()) return;
  Pairs pairs;
  pairs.Add("rvn_launcher_version", version_);
  pairs.Add(key, value);
  if (!confidence.empty()) pairs.Add("rvn_system_confidence", confidence);
  if (!performance.empty()) pairs.Add("rvn_system_performance", performance);
  Register(library_, pairs);
}

void Telemetry::SendBIEvent(const std::string& name, const std::string& key1, uint64_t product,
                            const std::string& value1, const std::string& key2, const std::string& value2) {
  Pairs pairs;
  pairs.Add("rvn_bi_event", name);
  pairs.Add("rvn_launcher_version", version_);
  if (product != 0) pairs.Add("product", ProductName(library_, product));
  // A pair needs both its key and its value; if either is empty it is skipped, and the second pair
  // does not depend on the first.
  if (!key1.empty() && !value1.empty()) pairs.Add(key1, value1);
  if (!key2.empty() && !value2.empty()) pairs.Add(key2, value2);
  Register(library_, pairs);
}

// Sends at most one session event per account in each interval. A missing account function counts
// as no account, and without an account nothing is sent or recorded.
void Telemetry::SendDailySessionEvent() {
  std::string account = currentAccount_ ? currentAccount_() : std::string();
  if (account.empty()) return;
  int64_t now = now_ ? now_() : static_cast<int64_t>(std::time(nullptr));
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // A new account starts at 0, so its first call passes for any positive time. At now = 1000 the
    // next time becomes 1000 + kSessionInterval, and calls up to and including that moment return.
    int64_t& next = nextSession_[account];
    if (now <= next) return;
    // Stored under the same lock as the test, so of two threads arriving together only one sends.
    // The library is called after the lock is released. A refused log call does not reset the
    // time.
    next = now + kSessionInterval;
  }
  Pairs pairs;
  pairs.Add("rvn_bi_event", "session");
  pairs.Add("rvn_launcher_version", version_);
  Register(library_, pairs);
}

// The message serves as the event's name. The warning is logged in offline mode too, when
// SendEvent returns without sending.
void Telemetry::ReportError(const std::string& message, const std::string& extendedCode) {
  SendEvent(message, extendedCode);
  Logger::Log(message.c_str(), Logger::Warning);
}

// Each function in the sink captures this object's address, and copies of the sink share it, so
// none may be called after this object is gone.
TelemetrySink Telemetry::Sink() {
  TelemetrySink sink;
  sink.sendEvent = [this](const std::string& name, const std::string& code, const std::string& text1,
                          const std::string& text2) { SendEvent(name, code, text1, text2); };
  // Unlike sendEvent above, this passes the handle back, for a caller that needs the log task
  // itself.
  sink.sendEventForTask = [this](const std::string& name, const std::string& code) { return SendEvent(name, code); };
  sink.sendHardwareEvent = [this](const std::string& key, const std::string& value, const std::string& confidence,
                                  const std::string& performance) {
    SendHardwareEvent(key, value, confidence, performance);
  };
  sink.sendTaskEvent = [this](const std::string& name, uint32_t task, int code) { SendTaskEvent(name, task, code); };
  sink.sendBIEvent = [this](const std::string& name, const std::string& key1, uint64_t product,
                            const std::string& value1, const std::string& key2, const std::string& value2) {
    SendBIEvent(name, key1, product, value1, key2, value2);
  };
  sink.sendProductEvent = [this](const std::string& name, int architecture, uint64_t product, int platform,
                                 int region, int code) {
    SendProductEvent(name, architecture, product, platform, region, code);
  };
  sink.sendDailySessionEvent = [this] { SendDailySessionEvent(); };
  return sink;
}
