#pragma once
// The built-in counterpart of the system's display diagnostic tool: a text
// report in that tool's layout (a "System Information" section with
// "Processor: " and "  Memory: " lines, a "Display Devices" section with one
// "Card name: ", "Display Memory: " and "Dedicated Memory: " group per
// adapter), made from /proc/cpuinfo, /proc/meminfo, cpufreq, the graphics
// cards under /sys/class/drm (else the PCI display controllers) and the PCI
// names that lspci knows.

#include <functional>
#include <string>
#include <vector>

namespace compat {

// Where the report reads; tests point each one at a folder of their own.
struct DisplayReportPaths {
  std::string cpuinfo = "/proc/cpuinfo";
  std::string cpufreq = "/sys/devices/system/cpu/cpu0/cpufreq";
  std::string meminfo = "/proc/meminfo";
  std::string drm = "/sys/class/drm";
  std::string pci = "/sys/bus/pci/devices";
};

class DisplayReport {
 public:
  // The device name of a PCI slot ("0000:01:00.0"), as lspci prints it
  // ("GM204 [GeForce GTX 970]"); empty when unknown.
  using DeviceNameLookup = std::function<std::string(const std::string& slot)>;

  explicit DisplayReport(DisplayReportPaths paths = {}, DeviceNameLookup deviceName = LspciDeviceName);

  std::string Build() const;
  // As a built-in tool: args[0] is the report file, written whole (0600).
  // Exit code 0, or 1 when the file cannot be written.
  int Write(const std::vector<std::string>& args, int out) const;

  // The lookup through the command table's lspci entry, bounded in time and size.
  static std::string LspciDeviceName(const std::string& slot);
  // The "Device:" value of `lspci -vmm` output.
  static std::string DeviceFromLspci(const std::string& output);

 private:
  DisplayReportPaths paths_;
  DeviceNameLookup deviceName_;
};

}  // namespace compat
