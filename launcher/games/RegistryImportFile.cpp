/*
 * Prepares registry text in memory and then writes it as a private file for import; the two steps
 * share no state, so the caller passes the text from the first on to the second.
 */
#include "games/RegistryImportFile.h"

#include "os/PrivateFolder.h"
#include "os/SafeFile.h"

bool PrepareRegistryImportText(const std::string& registryText, const std::string& installFolder, bool remove,
                               std::string& out) {
  // The explicit length 4 keeps the NUL in the search set; the bare literal would end before it.
  if (installFolder.find_first_of(std::string("\"\r\n\0", 4)) != std::string::npos) return false;
  std::string text;
  if (remove) {
    for (size_t at = 0; at < registryText.size();) {
      size_t equals = registryText.find('=', at);
      if (equals == std::string::npos) {
        text.append(registryText, at, std::string::npos);
        break;
      }
      text.append(registryText, at, equals + 1 - at);
      text += '-';
      size_t cr = registryText.find('\r', equals + 1);
      // The "\r" stays for the next pass, which copies it together with the following key, so
      // "a=1\r\nb=2" becomes "a=-\r\nb=-".
      at = cr == std::string::npos ? registryText.size() : cr;
    }
  } else {
    text = registryText;
  }
  std::string folder;
  for (char c : installFolder) {
    folder += c;
    if (c == '\\') folder += '\\';
  }
  static const std::string kPlaceholder = "%INSTALLDIR%";
  // The search resumes behind the inserted folder, so a folder that holds the placeholder itself
  // is not expanded again.
  for (size_t at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at + folder.size())) {
    text.replace(at, kPlaceholder.size(), folder);
  }
  out = std::move(text);
  return true;
}

std::string WriteRegistryImportFile(const std::string& folder, uint64_t productId, const std::string& text) {
  if (folder.empty() || !compat::EnsurePrivateFolder(folder) || !compat::IsPrivateFolder(folder)) return {};
  std::string path = folder + "/temp_" + std::to_string(productId) + ".reg";
  return compat::WriteFileReplacing(path, text, 0600) == 0 ? path : std::string();
}

std::string RegistryImportFolder(const std::string& appDataFolder) {
  return appDataFolder.empty() ? std::string() : appDataFolder + "/registry-import";
}
