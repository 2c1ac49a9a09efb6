#pragma once
// The launcher's telemetry senders. An event is an ordered list of name/value
// texts, sometimes with log texts, handed to the library's RegisterLog task,
// which adds the system, client, session and account fields and sends it.
// Operational events begin with ("rvn_event", name), business events with
// ("rvn_bi_event", name); the second pair is always the launcher's version.
// Senders never wait for delivery; while offline only the business and
// session events are handed over.
//
// Values that mean "not set" leave their pairs out: architecture 3, platform
// 3, region 4, error code 60. A text the library does not know goes out
// empty.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "games/TelemetrySink.h"

class LibraryApi;
class OfflineMode;

class Telemetry {
 public:
  static constexpr int kNotSetArchitecture = 3;
  static constexpr int kNotSetPlatform = 3;
  static constexpr int kNotSetRegion = 4;
  static constexpr int kNoErrorCode = Rovanel::EProductErrorCode_NoResult;
  // One "session" event per account per this many seconds.
  static constexpr int64_t kSessionInterval = 86400;

  // currentAccount: the game manager's current account id ("" when nobody is
  // signed in); now: seconds since 1970 (null: the system clock).
  Telemetry(LibraryApi& library, OfflineMode& offline, std::function<std::string()> currentAccount,
            std::function<int64_t()> now = nullptr);

  // The library's task handle, or 0xFFFFFFFF when nothing was sent (offline).
  uint32_t SendEvent(const std::string& name, const std::string& extendedCode = {}, const std::string& text1 = {},
                     const std::string& text2 = {});
  void SendProductEvent(const std::string& name, int architecture, uint64_t product, int platform, int region,
                        int code);
  void SendTaskEvent(const std::string& name, uint32_t task, int code);
  void SendHardwareEvent(const std::string& key, const std::string& value, const std::string& confidence = {},
                         const std::string& performance = {});
  void SendBIEvent(const std::string& name, const std::string& key1, uint64_t product, const std::string& value1,
                   const std::string& key2 = {}, const std::string& value2 = {});
  void SendDailySessionEvent();
  // The common report of a launcher failure: the event, then the warning line.
  void ReportError(const std::string& message, const std::string& extendedCode);

  // The senders as the rest of the launcher reaches them.
  TelemetrySink Sink();

  const std::string& Version() const { return version_; }

 private:
  LibraryApi& library_;
  OfflineMode& offline_;
  std::function<std::string()> currentAccount_;
  std::function<int64_t()> now_;
  std::string version_;
  // Account id -> the next time its "session" event may go out; for the run.
  std::mutex sessionMutex_;
  std::map<std::string, int64_t> nextSession_;
};
