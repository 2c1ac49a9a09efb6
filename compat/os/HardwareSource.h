#pragma once
// Hardware identity of this machine, answered in the terms of the Windows
// management classes (class "Win32_Processor", property "Name", ...) from what
// Linux exposes: /proc/cpuinfo, /sys/class/dmi/id, /sys/block, the display
// devices under /sys/bus/pci, the network adapters under /sys/class/net, and
// CPUID. Serves the device identity and the hardware survey.

#include <cstdint>
#include <string>

namespace compat {

struct HardwareValue {
  enum class Kind { Absent, Integer, Text, Other };
  Kind kind = Kind::Absent;
  int32_t integer = 0;
  std::string text;  // UTF-8
};

struct CpuidRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class HardwareSource {
 public:
  virtual ~HardwareSource() = default;
  // Whether the property store can be reached at all.
  virtual bool Connect() = 0;
  // The property of the first object of a class. False when the query itself
  // fails (unknown class or property); a property this machine lacks answers
  // true with an absent value.
  virtual bool Query(const std::string& className, const std::string& property, HardwareValue& value) = 0;
  // One CPUID leaf (sub-leaf 0); false where the processor has no CPUID.
  virtual bool Cpuid(uint32_t leaf, CpuidRegisters& out) = 0;
  // The serial number of the system volume.
  virtual bool SystemVolumeSerial(uint32_t& serial) = 0;
  // The name of the first physical network adapter; loopback, bridges and
  // every other virtual interface are skipped so containers coming and going
  // do not change it. Empty when there is none.
  virtual std::string FirstNetworkAdapterName() = 0;
};

// Where the Linux source reads; tests point each one at a folder of their own.
struct LinuxHardwarePaths {
  std::string cpuinfo = "/proc/cpuinfo";
  std::string cpufreq = "/sys/devices/system/cpu/cpu0/cpufreq";
  std::string dmi = "/sys/class/dmi/id";
  std::string block = "/sys/block";
  std::string pci = "/sys/bus/pci/devices";
  std::string net = "/sys/class/net";
  std::string systemRoot = "/";
};

class LinuxHardwareSource : public HardwareSource {
 public:
  explicit LinuxHardwareSource(LinuxHardwarePaths paths = {}) : paths_(std::move(paths)) {}
  bool Connect() override;
  bool Query(const std::string& className, const std::string& property, HardwareValue& value) override;
  bool Cpuid(uint32_t leaf, CpuidRegisters& out) override;
  bool SystemVolumeSerial(uint32_t& serial) override;
  std::string FirstNetworkAdapterName() override;

 private:
  LinuxHardwarePaths paths_;
};

// The source in use: the Linux one unless a test has put its own in place.
HardwareSource& CurrentHardwareSource();
// Null restores the Linux source. The caller keeps the object alive.
void SetHardwareSourceForTesting(HardwareSource* source);

}  // namespace compat
