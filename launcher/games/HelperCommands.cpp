/*
 * Builds the command texts for the helper program, takes the digest of a file, and turns the
 * helper's reply to an installer run into the launcher's next step. The builders append their
 * arguments to a local text through Quoted and Bare and hand it over only when every argument was
 * accepted. A reply passes through ClassifyHelperReply and then DependencyStepForReply. Nothing is
 * kept between calls.
 */
#include "games/HelperCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace {

bool Quoted(const std::string& value, std::string& out) {
  // The explicit length 2 keeps the NUL in the search set; without it the literal would end there
  // and only the quote would be looked for. Backslashes are accepted and sent as they are.
  if (value.find_first_of(std::string("\"\0", 2)) != std::string::npos) return false;
  out += " \"";
  out += value;
  out += '"';
  return true;
}

// Without quotes, blanks inside the value separate arguments. That suits an installer's argument
// list and does not arise for numbers.
bool Bare(const std::string& value, std::string& out) {
  if (value.find('\0') != std::string::npos) return false;
  out += ' ';
  out += value;
  return true;
}

}  // namespace

std::string HelperPipeBaseName(const std::string& environmentLabel) { return "QuorinHelperPipe" + environmentLabel; }

std::vector<std::string> HelperCommandLine(const std::string& pipeName, const std::string& environmentLabel) {
  std::vector<std::string> line = {"-pipehandle", pipeName};
  if (!environmentLabel.empty()) {
    line.push_back("-environmentlabel");
    line.push_back(environmentLabel);
  }
  return line;
}

bool BuildHelperInstallCommand(const std::string& productName, uint64_t productId, const std::string& installFolder,
                               const std::string& launcherPath, const std::string& iconPath,
                               const std::string& supportLink, std::string& out) {
  // A later argument can be refused after earlier ones were appended, so the text grows in a local
  // and out stays untouched. The || chain runs left to right, which fixes the order of the
  // arguments.
  std::string text = "-install";
  if (!Quoted(productName, text) || !Bare(std::to_string(productId), text) || !Quoted(installFolder, text) ||
      !Quoted(launcherPath, text) || !Quoted(iconPath, text) || !Quoted(supportLink, text)) {
    return false;
  }
  out = std::move(text);
  return true;
}

bool BuildHelperUninstallCommand(const std::string& productName, std::string& out) {
  std::string text = "-uninstall";
  if (!Quoted(productName, text)) return false;
  out = std::move(text);
  return true;
}

bool BuildHelperFirewallCommand(bool add, const std::string& ruleName, const std::string& programPath,
                                std::string& out) {
  std::string text = add ? "-addfwprog" : "-remfwprog";
  if (!Quoted(ruleName, text) || !Quoted(programPath, text)) return false;
  out = std::move(text);
  return true;
}

bool BuildHelperRunProgramCommand(const std::string& installerPath, const std::string& dependencyName,
                                  const std::string& installerSha256, const std::string& arguments,
                                  std::string& out) {
  std::string text = "-runprog";
  // The digest is tested separately because Quoted accepts an empty value and would send it as "".
  if (installerSha256.empty() || !Quoted(installerPath, text) || !Quoted(dependencyName, text) ||
      !Quoted(installerSha256, text) || !Bare(arguments, text)) {
    return false;
  }
  out = std::move(text);
  return true;
}

bool BuildHelperImportRegistryCommand(const std::string& registryFilePath, bool remove, std::string& out) {
  std::string text = "-importreg";
  if (!Quoted(registryFilePath, text) || !Bare(remove ? "1" : "0", text)) return false;
  out = std::move(text);
  return true;
}

std::string FileSha256Hex(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. Checking and
  // reading through the one descriptor means both concern the same file, even if the path is
  // replaced meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  struct stat info {};
  // Directories, devices and pipes are turned away; a context that could not be allocated ends the
  // chain before it is used.
  bool ok = context && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buffer(1 << 16);
  while (ok) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is repeated. End of file (0) leaves ok true, while an error
    // clears it, so a partly read file yields no digest.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got)) == 1;
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (!ok || EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    // High half first: the byte 0xAB becomes "ab", and the 32 bytes of SHA-256 become 64
    // characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

HelperReply ClassifyHelperReply(bool readOk, const std::string& reply) {
  if (!readOk) return HelperReply::None;
  // The comparison is exact: "Installed" or "installed" with a line end counts as Other.
  if (reply == "installed") return HelperReply::Installed;
  if (reply == "alreadyinstalled") return HelperReply::AlreadyInstalled;
  if (reply == "failed") return HelperReply::Failed;
  return HelperReply::Other;
}

DependencyStep DependencyStepForReply(HelperReply reply) {
  switch (reply) {
    case HelperReply::Installed:
    case HelperReply::AlreadyInstalled:
      return DependencyStep::DeleteInstallerAndGoOn;
    case HelperReply::Other:
      return DependencyStep::KeepInstallerAndGoOn;
    case HelperReply::Failed:
    case HelperReply::None:
      return DependencyStep::Fail;
  }
  // Reached only by a value outside the enumerators, which counts as a failure.
  return DependencyStep::Fail;
}
