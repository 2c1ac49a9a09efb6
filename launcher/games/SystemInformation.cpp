/*
 * Surveys the machine's hardware and answers whether it meets a game's requirements. A survey runs
 * the diagnostics tool, reads its text report, takes processor, memory and display adapters from
 * it and has the hardware database estimate their performance with a confidence. The result is
 * stored as encrypted JSON, which the constructor reads back, so the checks can work from an
 * earlier survey. mutex_ guards these records: public getters and checks take it themselves, while
 * the JSON reader, the JSON writer and the choice of the best adapter expect it to be held
 * already.
 */
#include "SystemInformation.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <charconv>
#include <cstdio>
#include <set>
#include <thread>

#include "ExtendedErrorCode.h"
#include "Logger.h"
#include "Platform.h"
#include "RVNFile.h"
#include "os/TextFile.h"

namespace {

// The search text is compared with a normalised name, so it must be lower case with blanks for
// hyphens. lettersFirst tells whether the letters stand before the model number, as in "q6600", or
// behind it, as in "3770k".
struct FamilyEntry {
  const char* search;
  const char* family;
  bool lettersFirst;
};

// Searched in order; a text that holds another comes before it.
const FamilyEntry kIntelProcessors[] = {
    {"core i7 cpu ", "Core i7", false},       {"core i7 ", "Core i7", false},
    {"core i5 cpu ", "Core i5", false},       {"core i5 ", "Core i5", false},
    {"core i3 cpu ", "Core i3", false},       {"core i3 ", "Core i3", false},
    {"pentium cpu ", "Pentium", true},        {"pentium ", "Pentium", true},
    {"core2 quad cpu ", "Core2 Quad", true},  {"core2 quad ", "Core2 Quad", true},
    {"core2 duo cpu ", "Core2 Duo", true},    {"core2 duo ", "Core2 Duo", true},
    {"celeron cpu ", "Celeron", true},        {"celeron ", "Celeron", true},
};
const FamilyEntry kAmdProcessors[] = {
    {"fx ", "FX", false},           {"phenom ii x6 ", "Phenom II X6", false},
    {"phenom ii x4 ", "Phenom II X4", false}, {"phenom ii x3 ", "Phenom II X3", false},
    {"athlon x4 ", "Athlon X4", false}, {"athlon ", "Athlon", false},
    {"sempron ", "Sempron", false}, {"a4 ", "A4", false},
    {"a6 ", "A6", false},           {"a8 ", "A8", false},
    {"a10 ", "A10", false},
};
// The order decides the result: for "geforce gtx titan black" the first entry leaves "black" as
// the modifier, while "geforce gtx " tried first would leave "titan black" and yield TITAN.
const FamilyEntry kNvidiaAdapters[] = {
    {"geforce gtx titan ", "GeForce GTX TITAN", false},
    {"geforce gtx ", "GeForce GTX", false},
    {"geforce gt ", "GeForce GT", false},
    {"geforce ", "GeForce", false},
    {"titan ", "TITAN", false},
};
const FamilyEntry kIntelAdapters[] = {{"hd graphics ", "HD Graphics", false}};
const FamilyEntry kAmdAdapters[] = {
    {"radeon r9 ", "Radeon R9", false},
    {"radeon r7 ", "Radeon R7", false},
    {"radeon hd ", "Radeon HD", false},
};

// The matched words are cut out of text as well, so the caller can go on with the model at that
// spot. The table's order decides, not the position in the text; without a match text is
// unchanged.
template <size_t N>
const FamilyEntry* FindFamily(const FamilyEntry (&table)[N], std::string& text) {
  for (const FamilyEntry& entry : table) {
    size_t at = text.find(entry.search);
    if (at != std::string::npos) {
      text.erase(at, std::strlen(entry.search));
      return &entry;
    }
  }
  return nullptr;
}

// After an erase the rest of the text has moved to the same position, so the search goes on there
// without a step forward.
void RemoveAll(std::string& text, const std::string& needle) {
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) text.erase(at, needle.size());
}

// The result tells whether the needle was there, which lets the card parser test for a maker and
// strip its name in one step.
bool RemoveFirst(std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return false;
  text.erase(at, needle.size());
  return true;
}

// The forms with a leading blank go first, so "Intel (R) Core" leaves one blank between the words
// and not two. "Intel(R) Core(TM) i7-3770K" becomes "intel core i7 3770k", the form the tables
// search for.
std::string Normalise(const std::string& name) {
  std::string text = LowerAscii(name);
  RemoveAll(text, " (r)");
  RemoveAll(text, "(r)");
  RemoveAll(text, " (tm)");
  RemoveAll(text, "(tm)");
  for (char& c : text) {
    if (c == '-') c = ' ';
  }
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// For a text of blanks alone the search gives npos, and the erase then empties the text.
void TrimLeadingBlanks(std::string& text) { text.erase(0, text.find_first_not_of(' ')); }

// The unsigned integer at the start of text (after blanks), saturated at
// 32 bits; pos moves past its digits.
uint32_t LeadingInteger(const std::string& text, size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  uint64_t value = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    value = value * 10 + static_cast<uint64_t>(text[pos++] - '0');
    // Held one above the limit, the value cannot overflow 64 bits however many digits follow, and
    // the return below still sees that it was too large.
    if (value > UINT32_MAX) value = UINT32_MAX + 1ull;
  }
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

uint32_t LeadingInteger(const std::string& text) {
  size_t pos = 0;
  return LeadingInteger(text, pos);
}

// Gives 0 for anything unusable: no number, a negative one or one above 1e9. The test is written
// as !(value >= 0) because a NaN fails every comparison and would slip past value < 0. from_chars
// takes a point as the decimal mark in any locale.
float LeadingDecimal(const std::string& text) {
  size_t pos = text.find_first_not_of(" \t");
  if (pos == std::string::npos) return 0;
  float value = 0;
  std::from_chars_result r = std::from_chars(text.data() + pos, text.data() + text.size(), value);
  if (r.ec != std::errc() || !(value >= 0) || value > 1e9f) return 0;
  return value;
}

// The text from pos to the next line feed, without a carriage return before it.
std::string LineAt(const std::string& text, size_t pos) {
  if (pos > text.size()) return {};
  size_t end = text.find('\n', pos);
  if (end == std::string::npos) end = text.size();
  if (end > pos && text[end - 1] == '\r') --end;
  return text.substr(pos, end - pos);
}

std::string ConfidenceText(float confidence) {
  // The longest float has 39 digits before the point; with sign, point, six decimals and the NUL
  // that is 48 characters.
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(confidence));
  return text;
}

// Records keep the spelling meant for display, such as "GeForce GTX"; the database is asked in
// lower case.
HardwareDevice DeviceOf(const std::string& manufacturer, const std::string& family, const std::string& modifier,
                        uint32_t model, float frequency) {
  return HardwareDevice{LowerAscii(manufacturer), LowerAscii(family), LowerAscii(modifier), model, frequency};
}

// Mount points hold "\040" for a blank and the like.
std::string UnescapeMount(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() + 0 && IsDigit(field[i + 1]) && IsDigit(field[i + 2]) &&
        IsDigit(field[i + 3])) {
      // The three digits are octal: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Bytes available to the user on each mounted volume. Kernel pseudo file
// systems are not volumes, and network ones are left out so a dead server
// never stalls the page's check.
std::vector<uint64_t> MountedVolumesAvailable() {
  static const std::set<std::string> skipped = {
      "proc",   "sysfs",    "devtmpfs", "devpts", "tmpfs",   "cgroup",   "cgroup2", "securityfs", "debugfs",
      "tracefs", "pstore",  "bpf",      "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs",   "binfmt_misc",
      "efivarfs", "nsfs",   "ramfs",    "rpc_pipefs", "squashfs", "nfs",    "nfs4",    "cifs",     "smb3",
      "smbfs",  "fuse.sshfs", "sshfs",  "overlay_ro"};
  std::vector<uint64_t> volumes;
  std::string text;
  if (!compat::ReadTextFile("/proc/self/mounts", text, 4 << 20)) return volumes;
  std::set<std::string> seen;
  for (const std::string& line : compat::SplitLines(text)) {
    // The first three blanks bound the fields: in "/dev/sda1 /home ext4 rw" the mount point lies
    // between a and b and the type between b and c. A missing blank carries npos through to c, and
    // the line is skipped.
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c == std::string::npos) continue;
    std::string mountPoint = UnescapeMount(line.substr(a + 1, b - a - 1));
    std::string type = line.substr(b + 1, c - b - 1);
    // The type is tested before statvfs is called, because that call is what could hang on a dead
    // server. A skipped type does not mark its mount point as seen, so a real volume mounted at
    // the same place still counts, once.
    if (skipped.count(type) != 0 || !seen.insert(mountPoint).second) continue;
    struct statvfs info {};
    if (::statvfs(mountPoint.c_str(), &info) != 0) continue;
    // f_bavail counts units of f_frsize. Both are widened first so that the product is formed in
    // 64 bits.
    volumes.push_back(static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize));
  }
  return volumes;
}

// A 64-bit process proves a 64-bit system. A 32-bit one asks the kernel, whose machine name
// contains "64" on systems such as x86_64 or aarch64; if that fails the answer is 32.
uint32_t SystemBits() {
  if (sizeof(void*) == 8) return 64;
  struct utsname name {};
  if (::uname(&name) != 0) return 32;
  return std::strstr(name.machine, "64") != nullptr ? 64 : 32;
}

}  // namespace

// Sources left empty get the real system's functions, so the checks can call them without testing.
// The pack path needs settings_.workingFolder and is therefore set in the body, and the stored
// records are loaded last.
SystemInformation::SystemInformation(SystemInformationSettings settings, SystemInformationSources sources)
    : settings_(std::move(settings)), sources_(std::move(sources)) {
  if (settings_.database.packPath.empty()) settings_.database.packPath = Path(HardwareDatabase::kEntryName);
  if (!sources_.logicalCores) sources_.logicalCores = [] { return std::thread::hardware_concurrency(); };
  if (!sources_.volumeBytesAvailable) sources_.volumeBytesAvailable = MountedVolumesAvailable;
  if (!sources_.osBits) sources_.osBits = SystemBits;
  std::lock_guard<std::mutex> lock(mutex_);
  ReadSysinfo();
}

// If the checked join is refused, the bare name is returned in place of an error.
std::string SystemInformation::Path(const char* name) const {
  std::string path;
  if (Rovanel::RVNFile::JoinCheckedPath(settings_.workingFolder, name, path) != 0) return name;
  return path;
}

void SystemInformation::Report(const std::string& message, int code, int detail, int line) const {
  ReportLauncherFailure(sources_.telemetry, message, code, detail, 11, 7, line);
}

// Holding the shared pointer and the list by value keeps both alive until the survey ends,
// whatever the caller does meanwhile. A null pointer does nothing.
void SystemInformation::RunSurvey(std::shared_ptr<SystemInformation> info, std::string hardwareList, bool) {
  if (info) info->Survey(hardwareList);
}

// Succeeds only when the tool started, ended by itself and returned 0. If it does not start, Wait
// is skipped and the reported exit code stays 0.
bool SystemInformation::RunTool(const std::string& reportPath) {
  compat::ToolProcess process;
  int exitCode = 0;
  bool ok = process.Start(sources_.commands.Get(compat::SystemTool::DisplayDiagnostics), {reportPath}, -1,
                          settings_.workingFolder, settings_.toolLimits) &&
            process.Wait(nullptr, exitCode) == compat::ToolProcess::End::Exited && exitCode == 0;
  if (!ok) Report("Unable to launch DxDiag", 19, exitCode, 753);
  return ok;
}

bool SystemInformation::Survey(const std::string& hardwareList) {
  running_ = 1;
  Rovanel::Logger::Log((std::string("Launching DxDiag: ") + kSurveyCommandLine).c_str(), Rovanel::Logger::Info);
  const std::string reportPath = Path(kReportFileName);
  bool success = false;
  // The loop runs once; it lets each failure break out to the common end, where running_ is
  // cleared and the callback learns the outcome.
  do {
    if (!RunTool(reportPath)) break;
    // The tool can return 0 without leaving a report, so it gets one more run. If the file is
    // still missing after that, the size query below reports it.
    if (!Rovanel::PlatformPathExists(reportPath.c_str())) {
      Report("Unable to get output from 64bit dxdiag, trying without redirection", 19, 0, 814);
      if (!RunTool(reportPath)) break;
    }
    uint64_t size = 0;
    int result = Rovanel::PlatformGetFileSize(reportPath.c_str(), size);
    if (result != 0) {
      Report(std::string("Unable to find ") + kReportFileName, 19, result, 831);
      break;
    }
    std::string report;
    // A report over the limit takes the same path as a failed read, before memory is reserved for
    // it. An empty one is not read at all and fails later in ParseReport, where the first heading
    // is missing.
    if (size > settings_.maxFileBytes) {
      result = EFBIG;
    } else if (size > 0) {
      report.resize(static_cast<size_t>(size));
      result = Rovanel::RVNFile::FileRead(reportPath.c_str(), report.data(), static_cast<unsigned>(size));
    }
    if (result != 0) {
      Report(std::string("Unable to read ") + kReportFileName, 19, result, 843);
      Rovanel::RVNFile::FileDelete(reportPath.c_str());
      break;
    }
    HardwareDatabase database(settings_.database, sources_.telemetry);
    // Must come before ParseReport, which asks the database for estimates as it meets each device.
    database.Load(hardwareList);
    // The text is in memory by now. Deleting the file before parsing means that even a failed
    // parse leaves no old report for the next survey to take as its own.
    Rovanel::RVNFile::FileDelete(reportPath.c_str());
    success = ParseReport(report, database);
  } while (false);
  running_ = 0;
  // Called after ParseReport has released mutex_, so the callback may use the getters and checks.
  if (sources_.onSurveyFinished) sources_.onSurveyFinished(success);
  return success;
}

// For "Intel(R) Core(TM) i7-3770K CPU @ 3.50GHz (8 CPUs), ~3.5GHz" the text left after maker and
// family starts with "3770k", giving model 3770, modifier K and frequency 3.5. Fields are stored
// as they are found, so on false the record may be partly filled.
bool SystemInformation::ParseProcessorLine(const std::string& line, uint32_t logicalCores,
                                           const HardwareDatabase& database, ProcessorRecord& processor) {
  std::string text = Normalise(line);
  const FamilyEntry* family = nullptr;
  if (text.find("amd ") != std::string::npos) {
    processor.manufacturer = "AMD";
    RemoveFirst(text, "amd ");
    family = FindFamily(kAmdProcessors, text);
  } else if (text.find("intel ") != std::string::npos) {
    processor.manufacturer = "Intel";
    RemoveFirst(text, "intel ");
    family = FindFamily(kIntelProcessors, text);
  } else {
    return false;
  }
  if (family == nullptr) return false;
  processor.family = family->family;
  size_t pos = 0;
  // "Core2 Quad CPU Q6600" leaves "q6600" here: the letters give modifier Q, and the number behind
  // them gives model 6600.
  if (family->lettersFirst) {
    TrimLeadingBlanks(text);
    while (pos < text.size() && IsLetter(text[pos])) ++pos;
    processor.modifier = UpperAscii(text.substr(0, pos));
    text.erase(0, pos);
    TrimLeadingBlanks(text);
    pos = 0;
    processor.model = LeadingInteger(text, pos);
  } else {
    TrimLeadingBlanks(text);
    processor.model = LeadingInteger(text, pos);
    size_t end = pos;
    while (end < text.size() && IsLetter(text[end])) ++end;
    processor.modifier = UpperAscii(text.substr(pos, end - pos));
  }
  // 0 is what LeadingInteger gives when there are no digits, so it stands for a missing model.
  if (processor.model == 0) return false;
  size_t tilde = text.find('~');
  if (tilde == std::string::npos) return false;
  // Only the frequency behind the '~' counts. Cutting up to it drops the nominal "@ 3.50GHz",
  // which would otherwise be the first "ghz" found.
  text.erase(0, tilde + 1);
  size_t ghz = text.find("ghz");
  if (ghz != std::string::npos) text.erase(ghz);
  bool megahertz = false;
  size_t mhz = text.find("mhz");
  if (mhz != std::string::npos) {
    text.erase(mhz);
    megahertz = true;
  }
  processor.frequency = LeadingDecimal(text);
  // Frequencies are kept in GHz: "~2400MHz" becomes 2.4.
  if (megahertz) processor.frequency /= 1000.0f;
  // The count comes from the caller and not from the "(8 CPUs)" in the line.
  processor.logicalCores = logicalCores;
  processor.confidence = database.Estimate(
      DeviceOf(processor.manufacturer, processor.family, processor.modifier, processor.model, processor.frequency),
      "cpu", processor.performance);
  return true;
}

// The result is built in a local record and moved out at the end, so adapter is untouched on
// false. "NVIDIA GeForce GTX 660 Ti" leaves "660 ti" after maker and family, giving model 660 and
// modifier TI.
bool SystemInformation::ParseCardLine(const std::string& line, uint32_t displayMemory, uint32_t dedicatedMemory,
                                      const HardwareDatabase& database, AdapterRecord& adapter) {
  std::string text = Normalise(line);
  AdapterRecord card;
  const FamilyEntry* family = nullptr;
  if (RemoveFirst(text, "amd ")) {
    card.manufacturer = "AMD";
    family = FindFamily(kAmdAdapters, text);
  } else if (RemoveFirst(text, "nvidia ")) {
    card.manufacturer = "NVIDIA";
    family = FindFamily(kNvidiaAdapters, text);
  } else if (RemoveFirst(text, "intel ")) {
    card.manufacturer = "Intel";
    family = FindFamily(kIntelAdapters, text);
  }
  if (family == nullptr) return false;
  card.family = family->family;
  // Intel's graphics here share the system's memory, so the dedicated amount would say little; the
  // other makers are judged by their dedicated memory.
  card.memory = card.manufacturer == "Intel" ? displayMemory : dedicatedMemory;
  TrimLeadingBlanks(text);
  size_t pos = 0;
  card.model = LeadingInteger(text, pos);
  while (pos < text.size() && (IsDigit(text[pos]) || text[pos] == ' ')) ++pos;
  // In "radeon hd 7900 series" the last word names a whole range and is no modifier, so it stays
  // empty. Only a rest that is exactly "series" is treated this way.
  if (text.compare(pos, std::string::npos, "series") != 0) {
    size_t end = pos;
    while (end < text.size() && IsLetter(text[end])) ++end;
    card.modifier = UpperAscii(text.substr(pos, end - pos));
  }
  card.confidence =
      database.Estimate(DeviceOf(card.manufacturer, card.family, card.modifier, card.model, 0.0f), "gpu", card.performance);
  adapter = std::move(card);
  return true;
}

// Each heading is searched from behind the one before, so the report's order is part of the format
// expected here. The numbers added to the positions are the lengths of the search texts, 18 for
// "System Information" and 11 for "Processor: ".
bool SystemInformation::ParseReport(const std::string& report, const HardwareDatabase& database) {
  size_t system = report.find("System Information");
  if (system == std::string::npos) {
    Report("Unable to find System Information text", 1, 0, 857);
    return false;
  }
  size_t processorAt = report.find("Processor: ", system + 18);
  if (processorAt == std::string::npos) {
    Report("Unable to find Processor text", 1, 0, 868);
    return false;
  }
  // Held to the end, so no check sees half a survey in progress. A failure further down keeps what
  // was stored up to then and skips WriteSysinfo, leaving the saved file as it was.
  std::lock_guard<std::mutex> lock(mutex_);
  processor_ = ProcessorRecord();
  const std::string processorLine = LineAt(report, processorAt + 11);
  bool known = ParseProcessorLine(processorLine, sources_.logicalCores(), database, processor_);
  // An unknown processor does not end the survey; it is reported and the rest is still read. A
  // confidence below 1 is reported the same way, as it means an estimate and not an exact match.
  if (!known || processor_.confidence < 1.0f) {
    std::string confidence = ConfidenceText(processor_.confidence);
    sources_.telemetry.SendHardwareEvent("rvn_cpu_unknown", processorLine, confidence,
                                         std::to_string(processor_.performance));
    Rovanel::Logger::Log(
        ("Unable to find an exact match to CPU, estimating performance with " + confidence + " confidence").c_str(),
        Rovanel::Logger::Info);
  }
  // The two leading blanks keep this from matching "Display Memory: " or "Dedicated Memory: ",
  // which have one blank before the word.
  size_t memoryAt = report.find("  Memory: ", processorAt + 11);
  if (memoryAt == std::string::npos) {
    Report("Unable to find Memory text", 1, 0, 893);
    return false;
  }
  // Only the number counts: "8192MB RAM" gives 8192.
  systemMemory_ = LeadingInteger(LineAt(report, memoryAt + 10));
  adapters_.clear();
  size_t display = report.find("Display Devices", memoryAt + 10);
  if (display == std::string::npos) {
    Report("Unable to find Display Devices text", 1, 0, 910);
    return false;
  }
  // Both memory texts are searched from the card's own name, and the next card from behind the
  // dedicated memory. A card without one of them ends the parse with false.
  for (size_t card = report.find("Card name: ", display + 15); card != std::string::npos;) {
    size_t displayMemory = report.find("Display Memory: ", card + 11);
    if (displayMemory == std::string::npos) {
      Report("Unable to find Display Memory text", 1, 0, 935);
      return false;
    }
    size_t dedicatedMemory = report.find("Dedicated Memory: ", card + 11);
    if (dedicatedMemory == std::string::npos) {
      Report("Unable to find Dedicated Memory text", 1, 0, 946);
      return false;
    }
    const std::string cardLine = LineAt(report, card + 11);
    AdapterRecord adapter;
    bool recognised = ParseCardLine(cardLine, LeadingInteger(LineAt(report, displayMemory + 16)),
                                    LeadingInteger(LineAt(report, dedicatedMemory + 18)), database, adapter);
    if (recognised) adapters_.push_back(adapter);
    // An unrecognised card is reported with zeros but not stored, so it can never become the best
    // adapter. A recognised one with a low confidence is both stored and reported.
    if (!recognised || adapter.confidence < 1.0f) {
      std::string confidence = recognised ? ConfidenceText(adapter.confidence) : "0";
      std::string performance = recognised ? std::to_string(adapter.performance) : "0";
      sources_.telemetry.SendHardwareEvent("rvn_gpu_unknown", cardLine, confidence, performance);
      Rovanel::Logger::Log(
          ("Unable to find an exact match to GPU, estimating performance with " + confidence + " confidence").c_str(),
          Rovanel::Logger::Info);
    }
    card = report.find("Card name: ", dedicatedMemory + 18);
  }
  // One recognised card is enough; a survey without any is treated as failed and not saved.
  if (adapters_.empty()) {
    Report("Unable to parse any DxDiag GPU info", 1, 0, 981);
    return false;
  }
  // WriteSysinfo takes no lock of its own: mutex_ is held here, and locking a std::mutex twice in
  // one thread is not allowed.
  WriteSysinfo();
  return true;
}

// Returns the maker alone, "Intel" or "AMD". CheckRequirements appends it to a requirement's name.
std::string SystemInformation::GetCpuName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processor_.manufacturer;
}

// The caller must hold mutex_ and use the pointer only while it does, because the next survey
// clears adapters_. An adapter with performance 0 is never chosen, the first of equals wins, and
// null means there is none.
const AdapterRecord* SystemInformation::BestAdapter() const {
  const AdapterRecord* best = nullptr;
  for (const AdapterRecord& adapter : adapters_) {
    if (adapter.performance > 0 && (best == nullptr || adapter.performance > best->performance)) best = &adapter;
  }
  return best;
}

std::string SystemInformation::GetGpuName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const AdapterRecord* best = BestAdapter();
  return best != nullptr ? best->manufacturer : std::string();
}

bool SystemInformation::HasFreeDiskSpace(uint32_t gib) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint64_t bytes : sources_.volumeBytesAvailable()) {
    // The divisions round down, so 49.9 GiB free counts as 49. One volume must have the space by
    // itself; volumes are not added up.
    if (bytes / 1024 / 1024 / 1024 >= gib) return true;
  }
  return false;
}

bool SystemInformation::CheckOsBits(uint32_t bits) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sources_.osBits() >= bits;
}

bool SystemInformation::CheckCpuCores(uint32_t cores) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processor_.logicalCores >= cores;
}

bool SystemInformation::CheckMemory(uint32_t megabytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return systemMemory_ >= megabytes;
}

// Full performance keeps the device's confidence. Down to 90 percent of the requirement still
// passes, but costs up to 0.2: with 1000 required, 950 loses 0.2 * 50 / 100 = 0.1 and 900 loses
// 0.2. Below that the check fails, with confidence still set to the device's value.
bool SystemInformation::CheckPower(uint32_t required, uint32_t performance, float deviceConfidence,
                                   float& confidence) {
  confidence = deviceConfidence;
  if (performance >= required) return true;
  uint32_t floor = static_cast<uint32_t>(static_cast<float>(required) * 0.9f);
  if (performance < floor) return false;
  // No division by zero is possible: performance is below required and at least floor at this
  // point, so required is above floor.
  confidence -= 0.2f * static_cast<float>(required - performance) / static_cast<float>(required - floor);
  if (confidence < 0.0f) confidence = 0.0f;
  return true;
}

bool SystemInformation::CheckCpuPower(uint32_t required, float& confidence) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckPower(required, processor_.performance, processor_.confidence, confidence);
}

bool SystemInformation::CheckGpuPower(uint32_t required, float& confidence) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const AdapterRecord* best = BestAdapter();
  // Without a usable adapter the check runs with performance 0 and confidence 0.
  return CheckPower(required, best != nullptr ? best->performance : 0, best != nullptr ? best->confidence : 0.0f,
                    confidence);
}

bool SystemInformation::CheckGpuMemory(uint32_t megabytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const AdapterRecord* best = BestAdapter();
  // Memory may fall short by a tenth, because adapters often report a little less than their
  // nominal size: for 2048 the limit is 1843.2, so 1844 passes.
  return 0.9f * static_cast<float>(megabytes) <= static_cast<float>(best != nullptr ? best->memory : 0);
}

// get tells whether a requirement is given and puts its number into value; those not given produce
// no result. No lock is taken here, since each check and getter locks for itself and a second lock
// in the same thread would not be allowed.
std::vector<RequirementResult> SystemInformation::CheckRequirements(
    const std::function<bool(const std::string&, int&)>& get) const {
  std::vector<RequirementResult> results;
  auto flag = [&](const std::string& base, bool acceptable) {
    results.push_back(RequirementResult{base + "_acceptable", false, acceptable, 0});
  };
  auto confidence = [&](const std::string& base, float value) {
    results.push_back(RequirementResult{base + "_confidence", true, false, static_cast<double>(value)});
  };
  int value = 0;
  if (get("disk", value)) flag("disk", HasFreeDiskSpace(static_cast<uint32_t>(value)));
  if (get("osBit", value)) flag("osBit", CheckOsBits(static_cast<uint32_t>(value)));
  if (get("cpuNumCores", value)) flag("cpuNumCores", CheckCpuCores(static_cast<uint32_t>(value)));
  if (get("cpuMemory", value)) flag("cpuMemory", CheckMemory(static_cast<uint32_t>(value)));
  // A requirement given for this machine's maker wins over the general one.
  auto lookup = [&](const std::string& base, const std::string& maker) {
    // On an Intel machine "cpuPowerIntel" is asked before "cpuPower". Before any survey the maker
    // is empty and both questions are the same.
    return get(base + maker, value) || get(base, value);
  };
  const std::string cpu = GetCpuName();
  if (lookup("cpuPower", cpu)) {
    float c = 0;
    // The check has to run first, as it fills c for the confidence result that follows.
    flag("cpuPower", CheckCpuPower(static_cast<uint32_t>(value), c));
    confidence("cpuPower", c);
  }
  const std::string gpu = GetGpuName();
  if (lookup("gpuMemory", gpu)) flag("gpuMemory", CheckGpuMemory(static_cast<uint32_t>(value)));
  if (lookup("gpuPower", gpu)) {
    float c = 0;
    flag("gpuPower", CheckGpuPower(static_cast<uint32_t>(value), c));
    confidence("gpuPower", c);
  }
  return results;
}

ProcessorRecord SystemInformation::GetProcessor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processor_;
}

// Returns a copy, so the caller can go through the list while a new survey replaces the original.
std::vector<AdapterRecord> SystemInformation::GetAdapters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return adapters_;
}

uint32_t SystemInformation::GetSystemMemory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return systemMemory_;
}

// The caller must hold mutex_. Names, kinds and nesting must stay in step with ReadSysinfo, which
// stops at the first member that does not fit.
void SystemInformation::WriteSysinfo() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto text = [&](const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  };
  w.StartObject();
  w.Key("systemmem");
  w.Uint(systemMemory_);
  w.Key("cpu-info");
  // The processor is written as an array with one element, the shape the reader loops over.
  w.StartArray();
  w.StartObject();
  text("manufacturer", processor_.manufacturer);
  text("family", processor_.family);
  w.Key("model");
  w.Uint(processor_.model);
  text("modifier", processor_.modifier);
  w.Key("frequency");
  // Written as a double so that even a whole number keeps its decimal point, as in 3.0; the reader
  // accepts only a double here.
  w.Double(static_cast<double>(processor_.frequency));
  w.Key("logicalcores");
  w.Uint(processor_.logicalCores);
  w.Key("performance");
  w.Uint(processor_.performance);
  w.Key("confidence");
  w.Double(static_cast<double>(processor_.confidence));
  w.EndObject();
  w.EndArray();
  w.Key("gpu-info");
  w.StartArray();
  for (const AdapterRecord& a : adapters_) {
    w.StartObject();
    text("manufacturer", a.manufacturer);
    text("family", a.family);
    w.Key("model");
    w.Uint(a.model);
    text("modifier", a.modifier);
    w.Key("memory");
    w.Uint(a.memory);
    w.Key("performance");
    w.Uint(a.performance);
    w.Key("confidence");
    w.Double(static_cast<double>(a.confidence));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  AesKey key{}, counter{};
  ParseAesKey(settings_.sysinfoKeyHex, key);
  ParseAesKey(settings_.sysinfoCounterStartHex, counter);
  WriteEncryptedFile(Path(kSysinfoFileName), key, counter, buffer.GetString(), buffer.GetSize());
}

// Called from the constructor with mutex_ held. If there is no data, or it is not a JSON object,
// the records keep their initial values and the checks work with those until a survey succeeds.
void SystemInformation::ReadSysinfo() {
  AesKey key{}, counter{};
  ParseAesKey(settings_.sysinfoKeyHex, key);
  ParseAesKey(settings_.sysinfoCounterStartHex, counter);
  std::vector<unsigned char> data = ReadEncryptedFile(Path(kSysinfoFileName), key, counter, settings_.maxFileBytes);
  if (data.empty()) return;
  rapidjson::Document doc;
  doc.Parse(reinterpret_cast<const char*>(data.data()), data.size() - 1);
  if (doc.HasParseError() || !doc.IsObject()) return;
  // Reading stops at the first member that is missing or of the wrong kind;
  // what was read before it stays.
  auto member = [](const rapidjson::Value& object, const char* name) -> const rapidjson::Value* {
    // FindMember may only be called on an object, so an array element of another kind must be
    // turned away first.
    if (!object.IsObject()) return nullptr;
    auto m = object.FindMember(name);
    return m == object.MemberEnd() ? nullptr : &m->value;
  };
  auto text = [&](const rapidjson::Value& o, const char* name, std::string& out) {
    const rapidjson::Value* v = member(o, name);
    if (v == nullptr || !v->IsString()) return false;
    out.assign(v->GetString(), v->GetStringLength());
    return true;
  };
  auto integer = [&](const rapidjson::Value& o, const char* name, uint32_t& out) {
    const rapidjson::Value* v = member(o, name);
    if (v == nullptr || !v->IsUint()) return false;
    out = v->GetUint();
    return true;
  };
  auto fraction = [&](const rapidjson::Value& o, const char* name, float& out) {
    const rapidjson::Value* v = member(o, name);
    // A number without a decimal point is no double to the parser and is refused, which is why the
    // writer uses Double for these members.
    if (v == nullptr || !v->IsDouble()) return false;
    out = static_cast<float>(v->GetDouble());
    return true;
  };
  const rapidjson::Value* memory = member(doc, "systemmem");
  if (memory == nullptr || !memory->IsUint()) return;
  systemMemory_ = memory->GetUint();
  const rapidjson::Value* cpus = member(doc, "cpu-info");
  if (cpus == nullptr || !cpus->IsArray()) return;
  for (const rapidjson::Value& e : cpus->GetArray()) {
    // Each element fills the same record, so with several in the array the last one stays.
    ProcessorRecord& p = processor_;
    if (!(text(e, "manufacturer", p.manufacturer) && text(e, "family", p.family) && integer(e, "model", p.model) &&
          text(e, "modifier", p.modifier) && fraction(e, "frequency", p.frequency) &&
          integer(e, "logicalcores", p.logicalCores) && integer(e, "performance", p.performance) &&
          fraction(e, "confidence", p.confidence))) {
      return;
    }
  }
  const rapidjson::Value* gpus = member(doc, "gpu-info");
  if (gpus == nullptr || !gpus->IsArray()) return;
  for (const rapidjson::Value& e : gpus->GetArray()) {
    // The record is appended first and filled in place, so an element that breaks off midway
    // remains in the list with the fields read up to then.
    adapters_.emplace_back();
    AdapterRecord& a = adapters_.back();
    if (!(text(e, "manufacturer", a.manufacturer) && text(e, "family", a.family) && integer(e, "model", a.model) &&
          text(e, "modifier", a.modifier) && integer(e, "memory", a.memory) &&
          integer(e, "performance", a.performance) && fraction(e, "confidence", a.confidence))) {
      return;
    }
  }
}
