/*
 * Makes a plain-text report of processor, memory and graphics adapters from the kernel's text
 * files and writes it to the file named by the first argument. Build gathers the facts through the
 * helpers and formats them; Write calls it before it opens the output, so a failed build leaves an
 * existing file as it was. Adapter names come from the lookup given to the constructor.
 * LspciDeviceName is such a lookup and runs the PCI tool of the CommandTable. Facts that cannot be
 * read become zeros or placeholder names.
 */
#include "os/DisplayReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "os/CommandTable.h"
#include "os/TextFile.h"
#include "os/ToolProcess.h"
#include "os/FailureLog.h"

namespace compat {
namespace {

// Parsing stops at the first character that is no digit, so "16384 kB" gives 16384. Base 16 also
// takes a "0x" prefix, and a text without digits gives 0.
unsigned long long Number(const std::string& text, int base) {
  if (text.empty()) return 0;
  return std::strtoull(text.c_str(), nullptr, base);
}

struct CpuFacts {
  std::string name;
  unsigned count = 0;
  unsigned long long mhz = 0;
};

// Counts every "processor" line, but takes name and clock from the first processor's block alone.
CpuFacts ReadCpu(const DisplayReportPaths& paths) {
  CpuFacts facts;
  std::string text;
  ReadTextFile(paths.cpuinfo, text, 16 << 20);
  bool first = true;
  for (const std::string& line : SplitLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // A line without a colon, such as the blank one between blocks, ends the first block, but
      // not before a processor was seen.
      if (facts.count > 0) first = false;
      continue;
    }
    std::string key = TrimBlanks(line.substr(0, colon));
    std::string value = TrimBlanks(line.substr(colon + 1));
    if (key == "processor") ++facts.count;
    if (!first) continue;
    if (key == "model name" && facts.name.empty()) facts.name = value;
    // Adding 0.5 rounds to the nearest whole number: 2399.998 becomes 2400.
    if (key == "cpu MHz" && facts.mhz == 0) facts.mhz = static_cast<unsigned long long>(std::strtod(value.c_str(), nullptr) + 0.5);
  }
  // The rated maximum, as the system's tool reports it, where the kernel tells it.
  unsigned long long khz = Number(ReadFirstLine(JoinPath(paths.cpufreq, "cpuinfo_max_freq")), 10);
  // Replaces the momentary clock read above; 4200000 kHz gives 4200 MHz.
  if (khz > 0) facts.mhz = (khz + 500) / 1000;
  // If no "processor" line was found, one is assumed, so the report never shows 0 CPUs.
  if (facts.count == 0) facts.count = 1;
  return facts;
}

unsigned long long MemoryMegabytes(const DisplayReportPaths& paths) {
  std::string text;
  ReadTextFile(paths.meminfo, text, 1 << 20);
  for (const std::string& line : SplitLines(text)) {
    // The value is in kB and is rounded down: 16384256 kB gives 16000 MB.
    if (line.rfind("MemTotal:", 0) == 0) return Number(TrimBlanks(line.substr(9)), 10) / 1024;
  }
  return 0;
}

// The folder is kept because Build reads the adapter's memory size from it later. An id that could
// not be read is 0.
struct Adapter {
  std::string slot;
  std::string folder;
  unsigned vendor = 0;
  unsigned device = 0;
};

Adapter AdapterAt(const std::string& folder, const std::string& slot) {
  Adapter a;
  a.slot = slot;
  a.folder = folder;
  a.vendor = static_cast<unsigned>(Number(ReadFirstLine(JoinPath(folder, "vendor")), 16));
  a.device = static_cast<unsigned>(Number(ReadFirstLine(JoinPath(folder, "device")), 16));
  return a;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Accepts "card0" but not a connector such as "card0-HDMI-A-1" or a render node such as
// "renderD128".
bool IsCardName(const std::string& name) {
  if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The graphics cards the kernel drives, else every PCI display controller.
std::vector<Adapter> FindAdapters(const DisplayReportPaths& paths) {
  std::vector<Adapter> adapters;
  std::set<std::string> seen;
  for (const std::string& name : ListFolder(paths.drm)) {
    if (!IsCardName(name)) continue;
    std::string link = JoinPath(JoinPath(paths.drm, name), "device");
    char resolved[4096];
    // The resolved link ends in the device's own folder, whose last part serves as the slot, such
    // as 0000:01:00.0. A card whose link does not resolve is left out.
    if (::realpath(link.c_str(), resolved) == nullptr) continue;
    std::string folder = resolved;
    // Two card entries that lead to the same device are listed once.
    if (!seen.insert(folder).second) continue;
    adapters.push_back(AdapterAt(folder, BaseName(folder)));
  }
  if (!adapters.empty()) return adapters;
  for (const std::string& slot : ListFolder(paths.pci)) {
    std::string folder = JoinPath(paths.pci, slot);
    // Class 03 is the display group: both 0x030000 (VGA) and 0x030200 (3D controller) match.
    if (ReadFirstLine(JoinPath(folder, "class")).rfind("0x03", 0) != 0) continue;
    adapters.push_back(AdapterAt(folder, slot));
  }
  return adapters;
}

std::string VendorName(unsigned vendor) {
  switch (vendor) {
    case 0x10de:
      return "NVIDIA";
    case 0x1002:
    case 0x1022:
      return "AMD";
    case 0x8086:
      return "Intel";
    default: {
      // Seven characters of text, up to eight hex digits and the NUL just fit in 16.
      char text[16];
      std::snprintf(text, sizeof(text), "Vendor %04x", vendor);
      return text;
    }
  }
}

// "GM204 [GeForce GTX 970]" names the product in its last brackets.
std::string MarketingName(const std::string& device) {
  // The opening bracket is sought backwards from the last closing one. Without a pair, or with
  // nothing between them, the whole text is used.
  size_t close = device.rfind(']');
  size_t open = close == std::string::npos ? std::string::npos : device.rfind('[', close);
  if (open != std::string::npos && close > open + 1) return TrimBlanks(device.substr(open + 1, close - open - 1));
  return TrimBlanks(device);
}

// Goes on after a short write and repeats an interrupted one; any other error, or a write of
// nothing, ends it with false.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

DisplayReport::DisplayReport(DisplayReportPaths paths, DeviceNameLookup deviceName)
    : paths_(std::move(paths)), deviceName_(std::move(deviceName)) {}

std::string DisplayReport::Build() const {
  CpuFacts cpu = ReadCpu(paths_);
  unsigned long long memory = MemoryMegabytes(paths_);
  // Takes formatted numbers and ids only. Names have no known length and are appended to text
  // directly, where nothing cuts them.
  char line[512];
  std::string text;
  text += "------------------\nSystem Information\n------------------\n";
  std::string processor = cpu.name.empty() ? "Unknown processor" : cpu.name;
  std::snprintf(line, sizeof(line), " (%u CPU%s)", cpu.count, cpu.count == 1 ? "" : "s");
  processor += line;
  if (cpu.mhz >= 1000) {
    // Rounds to tenths of a GHz: 3650 MHz gives 37, printed as 3.7GHz. Below 1000 the MHz are
    // printed, and 0 leaves the clock out.
    unsigned long long tenths = (cpu.mhz + 50) / 100;
    std::snprintf(line, sizeof(line), ", ~%llu.%lluGHz", tenths / 10, tenths % 10);
    processor += line;
  } else if (cpu.mhz > 0) {
    std::snprintf(line, sizeof(line), ", ~%lluMHz", cpu.mhz);
    processor += line;
  }
  text += "           Processor: " + processor + "\n";
  std::snprintf(line, sizeof(line), "              Memory: %lluMB RAM\n", memory);
  text += line;
  text += "\n---------------\nDisplay Devices\n---------------\n";
  for (const Adapter& adapter : FindAdapters(paths_)) {
    std::string vendor = VendorName(adapter.vendor);
    std::string device = deviceName_ ? MarketingName(deviceName_(adapter.slot)) : std::string();
    // Reached without a lookup or when it found no name; the card is then shown by its hex device
    // id.
    if (device.empty()) {
      std::snprintf(line, sizeof(line), "Device %04x", adapter.device);
      device = line;
    }
    // Dedicated memory where the driver tells it; the shared part is half the
    // system memory, as the system's tool counts it.
    unsigned long long dedicated = Number(ReadFirstLine(JoinPath(adapter.folder, "mem_info_vram_total")), 10) / (1024 * 1024);
    // With 16000 MB of memory and 4294967296 bytes on the card, this gives 4096 dedicated, 8000
    // shared and 12096 in total.
    unsigned long long shared = memory / 2;
    text += "           Card name: " + vendor + " " + device + "\n";
    text += "        Manufacturer: " + vendor + "\n";
    std::snprintf(line, sizeof(line), "      Display Memory: %llu MB\n    Dedicated Memory: %llu MB\n       Shared Memory: %llu MB\n\n",
                  dedicated + shared, dedicated, shared);
    text += line;
  }
  return text;
}

// Returns an exit code, 0 for success. The descriptor goes unused, since the report is written to
// the named file.
int DisplayReport::Write(const std::vector<std::string>& args, int) const {
  if (args.empty() || args[0].empty()) return 1;
  std::string text;
  // An exception becomes exit code 1 here, so the caller sees a failed tool.
  try {
    text = Build();
  } catch (...) {
    LogFailure("the display report was not made");
    return 1;
  }
  int fd = ::open(args[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 1;
  bool ok = WriteAll(fd, text);
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : 1;
}

std::string DisplayReport::DeviceFromLspci(const std::string& output) {
  for (const std::string& line : SplitLines(output)) {
    // Matches at the start of the line only, so "SDevice:", the subsystem's name, is not taken for
    // it.
    if (line.rfind("Device:", 0) == 0) return TrimBlanks(line.substr(7));
  }
  return {};
}

std::string DisplayReport::LspciDeviceName(const std::string& slot) {
  ToolLimits limits;
  limits.timeout = std::chrono::seconds(10);
  limits.maxOutputBytes = 64 * 1024;
  std::string output;
  // Built on the first call and kept, as Get returns a reference into the table.
  static const CommandTable table = CommandTable::Linux();
  // On failure the empty name makes Build fall back to the device id.
  if (!RunToolForOutput(table.Get(SystemTool::PciDeviceInfo), {slot}, limits, output)) return {};
  return DeviceFromLspci(output);
}

}  // namespace compat
