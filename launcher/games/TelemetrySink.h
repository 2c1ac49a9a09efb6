#pragma once
// Where the survey, the hardware database and the diagnostics report hand
// their telemetry. The launcher's telemetry senders fill it; each member may
// be left empty (nothing is sent). The senders decide about offline mode.

#include <functional>
#include <string>

struct TelemetrySink {
  // Telemetry::SendEvent: (name, extended code, first log text, second log
  // text); empty texts stand for none.
  std::function<void(const std::string& name, const std::string& extendedCode, const std::string& text1,
                     const std::string& text2)>
      sendEvent;
  // Telemetry::SendHardwareEvent: (key, value, confidence text, performance text).
  std::function<void(const std::string& key, const std::string& value, const std::string& confidence,
                     const std::string& performance)>
      sendHardwareEvent;

  void SendEvent(const std::string& name, const std::string& code, const std::string& text1 = {},
                 const std::string& text2 = {}) const {
    if (sendEvent) sendEvent(name, code, text1, text2);
  }
  void SendHardwareEvent(const std::string& key, const std::string& value, const std::string& confidence,
                         const std::string& performance) const {
    if (sendHardwareEvent) sendHardwareEvent(key, value, confidence, performance);
  }
};
