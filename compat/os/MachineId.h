#pragma once
// The machine's stable identity: /etc/machine-id on Linux (the Windows machine
// GUID's counterpart). One source for the library and the service SDK.

#include <string>

namespace compat {

// The 32 hexadecimal digits of the machine id, or empty when it cannot be read.
std::string MachineIdText();

// Tests point the identity at a file of their own; an empty path restores
// /etc/machine-id (then /var/lib/dbus/machine-id).
void SetMachineIdPathForTesting(const std::string& path);

}  // namespace compat
