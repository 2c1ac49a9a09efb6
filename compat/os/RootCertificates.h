#pragma once
// The machine's trusted root certificates (the Windows "ROOT" store's
// counterpart): the system CA bundle plus an optional extra CA file.

#include <string>
#include <vector>

namespace compat {

// The DER encodings of every certificate found in the system bundle and in
// extraCAFile (when not empty). Unreadable files and malformed entries are skipped.
std::vector<std::vector<unsigned char>> RootCertificatesDer(const std::string& extraCAFile);

// The system bundle's path; tests may point it elsewhere (empty restores it).
void SetSystemBundlePathForTesting(const std::string& path);

}  // namespace compat
