#pragma once
// What the launcher knows of the player's computer: the processor, the system
// memory and the graphics adapters, each device with an estimated performance
// and the confidence of that estimate. A survey fills it from the display
// diagnostic tool's report (the command table's, built in on Linux) and keeps
// the last complete survey in "sysinfo.dat"; the page's requirement checks
// read it. One object, shared between the application and the survey thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EncryptedFile.h"
#include "HardwareDatabase.h"
#include "TelemetrySink.h"
#include "os/CommandTable.h"
#include "os/ToolProcess.h"

struct ProcessorRecord {
  std::string manufacturer;  // "Intel" or "AMD"; empty when not recognised
  std::string family;        // "Core i7"
  std::string modifier;      // upper-case letters, "K"
  uint32_t model = 0;        // 4770
  float frequency = 0;       // GHz
  uint32_t logicalCores = 0;
  uint32_t performance = 0;
  float confidence = 0;
};

struct AdapterRecord {
  std::string manufacturer;  // "NVIDIA", "AMD" or "Intel"
  std::string family;        // "GeForce GTX"
  std::string modifier;
  uint32_t model = 0;
  uint32_t memory = 0;  // megabytes
  uint32_t performance = 0;
  float confidence = 0;
};

struct SystemInformationSettings {
  // The launcher's working folder: "sysinfo.dat", "hardware.dch" and the
  // tool's "report.txt" live there.
  std::string workingFolder;
  std::string sysinfoKeyHex = "2b9e05d7c41f68a3e97c20b5d18f4a6e";
  std::string sysinfoCounterStartHex = "7f1d3c8eb56a92d40e8fb37a15c6d29b";
  // Its pack path is the working folder's "hardware.dch" when left empty.
  HardwareDatabaseSettings database;
  compat::ToolLimits toolLimits;
  // Neither the report nor "sysinfo.dat" is read when larger.
  uint64_t maxFileBytes = 64ull * 1024 * 1024;
};

// Everything the object reaches outside itself; each can be replaced in tests.
struct SystemInformationSources {
  compat::CommandTable commands = compat::CommandTable::Linux();
  TelemetrySink telemetry;
  // CPP_HardwareInfoUpdatedCallback: true when the survey found an adapter.
  std::function<void(bool success)> onSurveyFinished;
  std::function<uint32_t()> logicalCores;                     // hardware threads
  std::function<std::vector<uint64_t>()> volumeBytesAvailable;  // per mounted volume
  std::function<uint32_t()> osBits;                            // the system's width
};

// One entry of the requirement check's reply.
struct RequirementResult {
  std::string key;  // "disk_acceptable", "cpuPower_confidence", ...
  bool isConfidence = false;
  bool acceptable = false;
  double confidence = 0;
};

class SystemInformation {
 public:
  static constexpr const char* kSysinfoFileName = "sysinfo.dat";
  static constexpr const char* kReportFileName = "report.txt";
  static constexpr const char* kSurveyCommandLine = "dxdiag /dontskip /whql:off /treport.txt";

  // Reads "sysinfo.dat"; a missing or damaged file leaves the object empty.
  SystemInformation(SystemInformationSettings settings, SystemInformationSources sources);

  // The survey thread's function; the flag is not used.
  static void RunSurvey(std::shared_ptr<SystemInformation> info, std::string hardwareList, bool flag);
  // One survey on the calling thread, with the page's list or none; ends with
  // onSurveyFinished. True when it found an adapter.
  bool Survey(const std::string& hardwareList);
  bool IsSurveyRunning() const { return running_.load() != 0; }

  std::string GetCpuName() const;
  std::string GetGpuName() const;

  bool HasFreeDiskSpace(uint32_t gib) const;
  bool CheckOsBits(uint32_t bits) const;
  bool CheckCpuCores(uint32_t cores) const;
  bool CheckMemory(uint32_t megabytes) const;
  bool CheckCpuPower(uint32_t required, float& confidence) const;
  bool CheckGpuPower(uint32_t required, float& confidence) const;
  bool CheckGpuMemory(uint32_t megabytes) const;
  // The page's requirement dictionary, read through get (false: absent), in
  // the fixed order of the checks.
  std::vector<RequirementResult> CheckRequirements(const std::function<bool(const std::string&, int&)>& get) const;

  // Parses a report of the tool into the object with the given database;
  // false on the first failure (what was parsed before stays).
  bool ParseReport(const std::string& report, const HardwareDatabase& database);

  ProcessorRecord GetProcessor() const;
  std::vector<AdapterRecord> GetAdapters() const;
  uint32_t GetSystemMemory() const;

  // The power rule shared by the two power checks.
  static bool CheckPower(uint32_t required, uint32_t performance, float deviceConfidence, float& confidence);
  // The two parses of the survey; false when the name is not recognised.
  static bool ParseProcessorLine(const std::string& line, uint32_t logicalCores, const HardwareDatabase& database,
                                 ProcessorRecord& processor);
  static bool ParseCardLine(const std::string& line, uint32_t displayMemory, uint32_t dedicatedMemory,
                            const HardwareDatabase& database, AdapterRecord& adapter);

 private:
  bool RunTool(const std::string& reportPath);
  void Report(const std::string& message, int code, int detail, int line) const;
  const AdapterRecord* BestAdapter() const;  // under the mutex
  void ReadSysinfo();                        // under the mutex
  void WriteSysinfo() const;                 // under the mutex
  std::string Path(const char* name) const;

  std::atomic<int32_t> running_{0};
  mutable std::mutex mutex_;
  ProcessorRecord processor_;
  uint32_t systemMemory_ = 0;
  std::vector<AdapterRecord> adapters_;

  SystemInformationSettings settings_;
  SystemInformationSources sources_;
};
