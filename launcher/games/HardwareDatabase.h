#pragma once
// The database of known processors and graphics adapters that the hardware
// survey compares a device with to estimate its performance. It lives for one
// survey: loaded from the pack "hardware.dch" (one entry of the same name, a
// JSON array of records), optionally replaced by the page's list and saved back.

#include <cstdint>
#include <string>
#include <vector>

#include "EncryptedFile.h"
#include "TelemetrySink.h"

struct HardwareRecord {
  // All texts lower-cased when read.
  std::string family;
  std::string modifier;
  std::string manufacturer;
  std::string type;  // "cpu" or "gpu"
  uint32_t model = 0;
  float frequency = 0;  // GHz; 0 for adapters
  uint32_t performance = 0;
};

struct HardwareDatabaseSettings {
  std::string packPath;  // "hardware.dch" in the launcher's working folder
  // The launcher's pack key and counter start; settings, not code.
  std::string keyHex = "0c59e7a2b4d18f63c05e9a7d2f41b8c6";
  std::string counterStartHex = "97b2d4f0e6a31c58b94e2d07a5e1cb38";
  // Neither the pack's entry nor the page's list may announce more.
  uint64_t maxTextBytes = 64ull * 1024 * 1024;
  // A larger pack is not opened (its index would be read whole) and is
  // replaced when the page's list is saved.
  uint64_t maxPackBytes = 64ull * 1024 * 1024;
};

// What the estimate compares: manufacturer, family and modifier lower-cased.
struct HardwareDevice {
  std::string manufacturer;
  std::string family;
  std::string modifier;
  uint32_t model = 0;
  float frequency = 0;
};

class HardwareDatabase {
 public:
  static constexpr const char* kEntryName = "hardware.dch";

  HardwareDatabase(HardwareDatabaseSettings settings, TelemetrySink telemetry);

  // Reads the pack's entry; a non-empty list replaces the records and is saved
  // into the pack. Failures are reported and leave what was there.
  void Load(const std::string& hardwareList);
  // sourceName null: the page's list, named nowhere in the messages.
  void Parse(const char* text, size_t length, const char* sourceName);
  // Sets performance and returns the confidence, 0 to 1.
  float Estimate(const HardwareDevice& device, const std::string& type, uint32_t& performance) const;

  const std::vector<HardwareRecord>& Records() const { return records_; }
  void SetRecords(std::vector<HardwareRecord> records) { records_ = std::move(records); }
  // The compact JSON array stored in the pack.
  std::string ToJson() const;

 private:
  HardwareDatabaseSettings settings_;
  TelemetrySink telemetry_;
  std::vector<HardwareRecord> records_;
};

// ASCII lower case, as every comparison of the survey uses it.
std::string LowerAscii(std::string text);
