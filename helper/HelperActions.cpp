#include "HelperActions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "RegFile.h"
#include "os/CommandLine.h"
#include "os/Process.h"
#include "os/RegistryStore.h"

using compat::RegistryHive;
using compat::RegistryStore;

namespace {

compat::RegistryValue Text(const std::string& text) {
  compat::RegistryValue value;
  value.type = compat::kRegSz;
  value.data.assign(text.begin(), text.end());
  value.data.push_back(0);
  return value;
}

// A name that is one key of its own: not empty, no '\', no control character.
bool IsKeyName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool Sha256OfFile(int fd, std::string& hex) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
  unsigned char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t got = pread(fd, buffer, sizeof(buffer), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got)) != 1) return false;
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return false;
  static const char kHex[] = "0123456789abcdef";
  hex.clear();
  for (unsigned i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return true;
}

std::string LowerHex(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

uid_t InvokingUser() {
  const char* pkexec = std::getenv("PKEXEC_UID");
  if (geteuid() == 0 && pkexec != nullptr && *pkexec != '\0') {
    char* end = nullptr;
    unsigned long uid = std::strtoul(pkexec, &end, 10);
    if (end != nullptr && *end == '\0' && uid < 0xFFFFFFFFul) return static_cast<uid_t>(uid);
  }
  return getuid();
}

int OpenCheckedUserFile(const std::string& path, uid_t user, const std::string& expectedSha256, bool inheritable,
                        std::string& why) {
  if (path.empty() || path[0] != '/') {
    why = "not an absolute path";
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (inheritable ? 0 : O_CLOEXEC));
  if (fd < 0) {
    why = errno == ELOOP ? "a symbolic link" : "cannot be opened";
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "not a regular file";
  } else if (info.st_uid != user) {
    why = "owned by another user";
  } else if ((info.st_mode & 022) != 0) {
    why = "writable by other users";
  } else if (!expectedSha256.empty()) {
    std::string digest;
    if (!Sha256OfFile(fd, digest)) {
      why = "cannot be read";
    } else if (digest != LowerHex(expectedSha256)) {
      why = "digest differs";
    } else {
      why.clear();
    }
  } else {
    why.clear();
  }
  if (!why.empty()) {
    close(fd);
    return -1;
  }
  // Back to blocking reads for the callers.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string HelperActions::FirewallKey() const {
  std::string key = "Software\\Tarrow Studios\\Quorin";
  if (!label_.empty()) key += "-" + label_;
  return key + "\\Firewall";
}

bool HelperActions::Install(const std::string& name, const std::string& productId, const std::string& folder,
                            const std::string& launcherPath, const std::string& iconPath,
                            const std::string& supportLink) {
  if (!IsKeyName(name)) return false;
  std::string key = std::string(kUninstallKey) + "\\" + name;
  return RegistryStore::Edit(RegistryHive::LocalMachine, [&](compat::RegistryHiveData& data) {
    return data.SetValue(key, "DisplayName", Text(name)) && data.SetValue(key, "ProductId", Text(productId)) &&
           data.SetValue(key, "InstallLocation", Text(folder)) &&
           data.SetValue(key, "UninstallString", Text("\"" + launcherPath + "\"")) &&
           data.SetValue(key, "DisplayIcon", Text(iconPath)) && data.SetValue(key, "HelpLink", Text(supportLink)) &&
           data.SetValue(key, "Publisher", Text("Tarrow Studios"));
  });
}

bool HelperActions::Uninstall(const std::string& name) {
  if (!IsKeyName(name)) return false;
  std::string key = std::string(kUninstallKey) + "\\" + name;
  return RegistryStore::Edit(RegistryHive::LocalMachine,
                             [&](compat::RegistryHiveData& data) { return data.DeleteTree(key); });
}

bool HelperActions::RecordFirewallRule(bool add, const std::string& rule, const std::string& program) {
  if (rule.empty()) return false;
  return RegistryStore::Edit(RegistryHive::LocalMachine, [&](compat::RegistryHiveData& data) {
    return add ? data.SetValue(FirewallKey(), rule, Text(program)) : data.DeleteValue(FirewallKey(), rule);
  });
}

std::string HelperActions::RunProgram(const std::string& installer, const std::string& dependencyName,
                                      const std::string& arguments, const std::string& expectedSha256) {
  if (!IsKeyName(dependencyName)) return "failed";
  compat::RegistryValue status;
  if (RegistryStore::GetValue(RegistryHive::LocalMachine, std::string(kInstallerKey) + "\\" + dependencyName,
                              "Status", status) &&
      status == Text("Installed")) {
    return "alreadyinstalled";
  }
  std::string why;
  int fd = OpenCheckedUserFile(installer, user_, expectedSha256, true, why);
  if (fd < 0) return "failed";
  // Run what was checked: the open file itself, not whatever the path names now.
  compat::SpawnRequest request;
  request.path = "/proc/self/fd/" + std::to_string(fd);
  request.arguments = compat::SplitCommandLine(arguments);
  request.workingFolder = installer.substr(0, installer.find_last_of('/') + 1);
  compat::ProcessHandle child;
  int started = compat::SpawnProcess(request, child);
  close(fd);
  if (started != 0) return "failed";
  child.WaitForExit(-1);
  return child.ExitStatus() == 0 ? "installed" : "failed";
}

bool HelperActions::ImportRegistry(const std::string& path, bool removal) {
  std::string why;
  int fd = OpenCheckedUserFile(path, user_, "", false, why);
  if (fd < 0) return false;
  std::string text;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() + static_cast<size_t>(got) > kMaxRegFileSize) {
      ok = false;
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  std::vector<RegFileChange> changes;
  if (!ok || !ParseRegFile(text, changes, why)) return false;
  return ApplyRegFileChanges(changes, removal);
}

void HelperActions::Handle(const HelperCommand& command, std::string& reply, bool& hasReply, bool& stop) {
  const std::vector<std::string>& a = command.arguments;
  hasReply = false;
  stop = false;
  reply.clear();
  if (command.keyword == "-install") {
    Install(a[0], a[1], a[2], a[3], a[4], a[5]);
  } else if (command.keyword == "-uninstall") {
    Uninstall(a[0]);
  } else if (command.keyword == "-addfwprog" || command.keyword == "-remfwprog") {
    RecordFirewallRule(command.keyword == "-addfwprog", a[0], a[1]);
  } else if (command.keyword == "-runprog") {
    reply = RunProgram(a[0], a[1], a[2]);
    hasReply = true;
  } else if (command.keyword == "-importreg") {
    ImportRegistry(a[0], a[1] == "1");
  } else if (command.keyword == "-kill") {
    reply = "killed";
    hasReply = true;
    stop = true;
  }
}
