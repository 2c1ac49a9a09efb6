/*
 * Answers hardware queries by reading small kernel files and reshaping their text into the form
 * that the asked class and property use. Query branches on the class name and then on the
 * property; a file that gives no text becomes an absent value, so the query still succeeds. Disks
 * and display devices are taken as the first match in folder order, while network adapters are
 * ordered by interface index. Callers reach the source through CurrentHardwareSource, which
 * prefers the override pointer when one is set.
 */
#include "os/HardwareSource.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "os/TextFile.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace compat {
namespace {

// lstat looks at the link itself, so a "device" link counts even if its target cannot be reached.
bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Empty text stays Absent, so a blank file and a missing one give the same answer.
HardwareValue Text(const std::string& text) {
  HardwareValue v;
  if (!text.empty()) {
    v.kind = HardwareValue::Kind::Text;
    v.text = text;
  }
  return v;
}

HardwareValue Integer(int32_t value) {
  HardwareValue v;
  v.kind = HardwareValue::Kind::Integer;
  v.integer = value;
  return v;
}

// The value of "key : value" in the first processor block of cpuinfo.
std::string CpuinfoField(const std::string& path, const std::string& key) {
  std::string text;
  if (!ReadTextFile(path, text, 16 << 20)) return {};
  for (const std::string& line : SplitLines(text)) {
    if (TrimBlanks(line).empty()) break;  // end of the first processor
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The whole trimmed key must match, so "model" does not pick up "model name". The split is at
    // the first colon, which lets the value contain more of them.
    if (TrimBlanks(line.substr(0, colon)) == key) return TrimBlanks(line.substr(colon + 1));
  }
  return {};
}

std::vector<std::string> SortedEntries(const std::string& dir) { return ListFolder(dir); }

// The first block device backed by hardware (loop, ram and mapper devices
// have no "device" link).
std::string FirstDisk(const std::string& blockDir) {
  for (const auto& name : SortedEntries(blockDir)) {
    if (Exists(JoinPath(JoinPath(blockDir, name), "device"))) return name;
  }
  return {};
}

// The first PCI function whose class is a display controller (0x03xxxx).
std::string FirstDisplayDevice(const std::string& pciDir) {
  for (const auto& name : SortedEntries(pciDir)) {
    std::string cls = ReadFirstLine(JoinPath(JoinPath(pciDir, name), "class"));
    // A class of "0x030200" matches; "0x010802" does not.
    if (cls.rfind("0x03", 0) == 0) return name;
  }
  return {};
}

unsigned HexField(const std::string& path) {
  std::string text = ReadFirstLine(path);
  if (text.empty()) return 0;
  // Base 16 accepts the "0x" prefix, so "0x1002" gives 0x1002. An empty read gives 0, which is
  // later printed as 0000.
  return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 16));
}

// "MM/DD/YYYY" from DMI in the management classes' date form.
std::string DmiDate(const std::string& text) {
  int month = 0, day = 0, year = 0;
  char extra = 0;
  // The trailing %c catches leftover text: "01/02/2020" converts three fields and becomes
  // "20200102000000.000000+000", while "01/02/2020x" converts four and is returned unchanged.
  if (std::sscanf(text.c_str(), "%2d/%2d/%4d%c", &month, &day, &year, &extra) != 3) return text;
  char out[32];
  std::snprintf(out, sizeof(out), "%04d%02d%02d000000.000000+000", year, month, day);
  return out;
}

// Null means no override. The pointer is not owned, so nothing here deletes it.
std::atomic<HardwareSource*> gOverride{nullptr};

}  // namespace

// Readable cpuinfo alone decides this; the other folders may be missing and their properties are
// then absent.
bool LinuxHardwareSource::Connect() {
  std::string text;
  return ReadTextFile(paths_.cpuinfo, text, 16 << 20);
}

// The value is reset first, so a reused object cannot carry over an earlier answer. Each branch
// returns true for a property it knows, even with nothing to report, and false for one it does
// not.
bool LinuxHardwareSource::Query(const std::string& className, const std::string& property, HardwareValue& value) {
  value = HardwareValue();
  const std::string& dmi = paths_.dmi;
  // Serial numbers under DMI are readable only by root; they stay absent so
  // the answers do not depend on who asks.
  if (className == "Win32_Processor") {
    if (property == "UniqueID") return true;
    if (property == "ProcessorID") {
      CpuidRegisters r;
      // Leaf 1 is written as EDX then EAX, eight hex digits each: EDX 0x178BFBFF and EAX
      // 0x00A20F10 give "178BFBFF00A20F10". With the terminator that fills the 17 bytes exactly.
      if (Cpuid(1, r)) {
        char text[17];
        std::snprintf(text, sizeof(text), "%08X%08X", r.edx, r.eax);
        value = Text(text);
      }
      return true;
    }
    if (property == "Name") return value = Text(CpuinfoField(paths_.cpuinfo, "model name")), true;
    if (property == "Manufacturer") return value = Text(CpuinfoField(paths_.cpuinfo, "vendor_id")), true;
    if (property == "MaxClockSpeed") {
      std::string khz = ReadFirstLine(JoinPath(paths_.cpufreq, "cpuinfo_max_freq"));
      // cpufreq reports kHz and the property is in MHz, so 3600000 becomes 3600.
      if (!khz.empty()) value = Integer(static_cast<int32_t>(std::strtoul(khz.c_str(), nullptr, 10) / 1000));
      return true;
    }
    return false;
  }
  if (className == "Win32_BIOS") {
    if (property == "Manufacturer") return value = Text(ReadFirstLine(JoinPath(dmi, "bios_vendor"))), true;
    if (property == "SMBIOSBIOSVersion") return value = Text(ReadFirstLine(JoinPath(dmi, "bios_version"))), true;
    if (property == "ReleaseDate") {
      std::string date = ReadFirstLine(JoinPath(dmi, "bios_date"));
      if (!date.empty()) value = Text(DmiDate(date));
      return true;
    }
    // These three are known but not looked up, so they answer true with an absent value.
    return property == "IdentificationCode" || property == "SerialNumber" || property == "Version";
  }
  if (className == "Win32_DiskDrive") {
    const bool known = property == "Model" || property == "Manufacturer" || property == "Signature" ||
                       property == "TotalHeads";
    if (!known) return false;
    std::string disk = FirstDisk(paths_.block);
    if (disk.empty()) return true;
    const std::string device = JoinPath(JoinPath(paths_.block, disk), "device");
    // Signature and TotalHeads match neither line and stay absent.
    if (property == "Model") value = Text(ReadFirstLine(JoinPath(device, "model")));
    if (property == "Manufacturer") value = Text(ReadFirstLine(JoinPath(device, "vendor")));
    return true;
  }
  if (className == "Win32_BaseBoard") {
    if (property == "Manufacturer") return value = Text(ReadFirstLine(JoinPath(dmi, "board_vendor"))), true;
    return property == "Model" || property == "Name" || property == "SerialNumber";
  }
  if (className == "Win32_VideoController") {
    const bool known = property == "VideoProcessor" || property == "Name" || property == "AdapterDACType" ||
                       property == "Caption" || property == "AdapterRAM" || property == "AdapterCompatibility";
    if (!known) return false;
    std::string device = FirstDisplayDevice(paths_.pci);
    if (device.empty()) return true;
    if (property == "Name" || property == "Caption") {
      const std::string dir = JoinPath(paths_.pci, device);
      char text[64];
      // The subsystem device comes before the subsystem vendor, the reverse of the VEN and DEV
      // order. Missing subsystem files show as SUBSYS_00000000.
      std::snprintf(text, sizeof(text), "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X", HexField(JoinPath(dir, "vendor")),
                    HexField(JoinPath(dir, "device")), HexField(JoinPath(dir, "subsystem_device")), HexField(JoinPath(dir, "subsystem_vendor")));
      value = Text(text);
    }
    return true;
  }
  return false;
}

bool LinuxHardwareSource::Cpuid(uint32_t leaf, CpuidRegisters& out) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaves above the highest basic one are refused, because a processor may answer them with
  // another leaf's data. Extended leaves from 0x80000000 up exceed that limit and are refused too.
  if (leaf > static_cast<uint32_t>(__get_cpuid_max(0, nullptr))) return false;
  __cpuid_count(leaf, 0, a, b, c, d);
  out = CpuidRegisters{a, b, c, d};
  return true;
#else
  (void)leaf;
  (void)out;
  return false;
#endif
}

bool LinuxHardwareSource::SystemVolumeSerial(uint32_t& serial) {
  struct statvfs st {};
  if (::statvfs(paths_.systemRoot.c_str(), &st) != 0) return false;
  // The cast keeps the low 32 bits of the file system id.
  serial = static_cast<uint32_t>(st.f_fsid);
  return true;
}

std::string LinuxHardwareSource::FirstNetworkAdapterName() {
  struct Adapter {
    long index;
    std::string name;
  };
  std::vector<Adapter> adapters;
  for (const auto& name : SortedEntries(paths_.net)) {
    const std::string dir = JoinPath(paths_.net, name);
    // Physical adapters have a "device" link; loopback, bridges, veth pairs
    // and tunnels do not.
    if (!Exists(JoinPath(dir, "device")) || Exists(JoinPath(dir, "bridge"))) continue;
    if (ReadFirstLine(JoinPath(dir, "type")) == "772") continue;  // loopback
    std::string index = ReadFirstLine(JoinPath(dir, "ifindex"));
    // An adapter with no readable index gets the largest 32-bit signed value, so it sorts behind
    // those with ordinary indexes but can still be chosen.
    adapters.push_back({index.empty() ? 0x7fffffffL : std::strtol(index.c_str(), nullptr, 10), name});
  }
  if (adapters.empty()) return {};
  // Index 5 wins over index 6 whatever the names are; equal indexes keep their folder order.
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
  return adapters.front().name;
}

HardwareSource& CurrentHardwareSource() {
  static LinuxHardwareSource linuxSource;
  // Acquire pairs with the release in SetHardwareSourceForTesting, so a thread that sees the
  // pointer also sees the object built before it was stored.
  HardwareSource* source = gOverride.load(std::memory_order_acquire);
  return source != nullptr ? *source : linuxSource;
}

// References handed out earlier still point to the former source; a change shows at the next
// CurrentHardwareSource call.
void SetHardwareSourceForTesting(HardwareSource* source) { gOverride.store(source, std::memory_order_release); }

}  // namespace compat
