#pragma once
// The registry file of a launch configuration, as the helper program imports
// it: prepared from the configuration's registry text and written where no
// other user can replace it before the elevated helper reads it.

#include <cstdint>
#include <string>

// When removing, every value becomes a deletion: the text after each "=" up
// to the next "\r" (or the end) is replaced by "-". Then every "%INSTALLDIR%"
// becomes the install folder, its '\' doubled as registry files escape them.
// False (out untouched) when the folder holds a '"', a CR, an LF or a NUL:
// any of them would end the quoted value and let the folder's name add
// entries of its own.
bool PrepareRegistryImportText(const std::string& registryText, const std::string& installFolder, bool remove,
                               std::string& out);

// Writes "temp_<product id>.reg" into folder, which is made private (0700)
// when missing and must be private when it exists; the file is 0600 and
// replaces any earlier one. The file's path, or "" on failure.
std::string WriteRegistryImportFile(const std::string& folder, uint64_t productId, const std::string& text);

// The private folder for these files under the per-user application-data folder.
std::string RegistryImportFolder(const std::string& appDataFolder);
