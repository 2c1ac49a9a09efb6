#pragma once
// Where the launcher's code hands its telemetry. The launcher's telemetry
// senders fill it; each member may be left empty (nothing is sent). The
// senders decide about offline mode.

#include <cstdint>
#include <functional>
#include <string>

struct TelemetrySink {
  // Telemetry::SendEvent: (name, extended code, first log text, second log
  // text); empty texts stand for none.
  std::function<void(const std::string& name, const std::string& extendedCode, const std::string& text1,
                     const std::string& text2)>
      sendEvent;
  // The same sender where the caller waits for delivery: it returns the
  // library's task handle (0xFFFFFFFF when nothing was sent).
  std::function<uint32_t(const std::string& name, const std::string& extendedCode)> sendEventForTask;
  // Telemetry::SendHardwareEvent: (key, value, confidence text, performance text).
  std::function<void(const std::string& key, const std::string& value, const std::string& confidence,
                     const std::string& performance)>
      sendHardwareEvent;
  // Telemetry::SendTaskEvent: (name, task handle, error code; 60 for none).
  std::function<void(const std::string& name, uint32_t task, int code)> sendTaskEvent;
  // Telemetry::SendBIEvent: (name, first key, product id (0: none), first
  // value, second key, second value); empty texts stand for none.
  std::function<void(const std::string& name, const std::string& key1, uint64_t product, const std::string& value1,
                     const std::string& key2, const std::string& value2)>
      sendBIEvent;
  // Telemetry::SendProductEvent: (name, architecture, product, platform, region, error code).
  std::function<void(const std::string& name, int architecture, uint64_t product, int platform, int region, int code)>
      sendProductEvent;
  // Telemetry::SendDailySessionEvent: at most once a day by its own rule.
  std::function<void()> sendDailySessionEvent;

  void SendEvent(const std::string& name, const std::string& code, const std::string& text1 = {},
                 const std::string& text2 = {}) const {
    if (sendEvent) sendEvent(name, code, text1, text2);
  }
  uint32_t SendEventForTask(const std::string& name, const std::string& code = {}) const {
    if (sendEventForTask) return sendEventForTask(name, code);
    SendEvent(name, code);
    return 0xFFFFFFFFu;
  }
  void SendHardwareEvent(const std::string& key, const std::string& value, const std::string& confidence,
                         const std::string& performance) const {
    if (sendHardwareEvent) sendHardwareEvent(key, value, confidence, performance);
  }
  void SendTaskEvent(const std::string& name, uint32_t task, int code) const {
    if (sendTaskEvent) sendTaskEvent(name, task, code);
  }
  void SendBIEvent(const std::string& name, const std::string& key1, uint64_t product, const std::string& value1,
                   const std::string& key2 = {}, const std::string& value2 = {}) const {
    if (sendBIEvent) sendBIEvent(name, key1, product, value1, key2, value2);
  }
  void SendProductEvent(const std::string& name, int architecture, uint64_t product, int platform, int region,
                        int code) const {
    if (sendProductEvent) sendProductEvent(name, architecture, product, platform, region, code);
  }
  void SendDailySessionEvent() const {
    if (sendDailySessionEvent) sendDailySessionEvent();
  }
};
