/*
 * Carries out the commands that ParseHelperCommand has split into keyword and arguments. Handle
 * picks the method by keyword; the list of installed programs and the firewall records are changed
 * through RegistryStore::Edit on the machine-wide hive. A file named in a command first passes
 * OpenCheckedUserFile, and its bytes are then read only through the descriptor that gives:
 * ImportRegistry parses the text read from it, while RunProgram hands it to CopyIntoSealedImage
 * and starts the copy. user_ decides whose files are accepted; label_ only changes the firewall
 * key.
 */
#include "HelperActions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "RegFile.h"
#include "os/CommandLine.h"
#include "os/Process.h"
#include "os/RegistryStore.h"

using compat::RegistryHive;
using compat::RegistryStore;

namespace {

// Builds a string value as the registry keeps it, with the closing zero as part of the data:
// "Installed" becomes 10 bytes. RunProgram compares against such a value, so the zero matters
// there too.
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
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // there and be refused as control characters.
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Hashes the whole file with pread and an offset of its own, so the descriptor's position stays
// where it was and a caller can still read from the start. The digest comes out as 64 lower-case
// digits; hex is touched only once hashing has succeeded.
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
    // High half first: the byte 0xba gives "b", then "a".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return true;
}

bool IsSha256Text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The digests computed here are in lower case, so an expected digest in capitals has to be lowered
// before the two are compared: "BA78" becomes "ba78".
std::string LowerHex(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Hashes and copies each block from the same buffer, so the digest describes exactly the bytes in
// the copy, even if the file changes meanwhile. The order is fixed: compare the digest, seal, then
// reopen read-only. An empty result comes with the reason in why; on success why is left as it
// was.
compat::UniqueFd CopyIntoSealedImage(int fd, const std::string& expectedSha256, std::string& why) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxInstallerSize) {
    why = "not a regular file of a size an installer has";
    return {};
  }
  // Left open across exec: a "#!" installer's interpreter opens it by its
  // /proc/self/fd name.
  compat::UniqueFd image(static_cast<int>(syscall(SYS_memfd_create, "quorin-installer", MFD_ALLOW_SEALING)));
  if (!image) {
    why = "no in-memory copy can be made";
    return {};
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buffer(1 << 16);
  off_t offset = 0;
  while (ok) {
    ssize_t got = pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || offset + got > kMaxInstallerSize) ok = false;
    if (got <= 0) break;
    ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got)) == 1;
    // A write may take only part of the block, so done moves on by what was written. A result of 0
    // counts as a failure, which keeps the loop from going round forever.
    for (ssize_t done = 0; ok && done < got;) {
      ssize_t put = write(image.Get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ok = false;
      done += put > 0 ? put : 0;
    }
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest, &size) == 1;
  std::string hex;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; ok && i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  if (!ok) {
    why = "cannot be read";
  } else if (hex != LowerHex(expectedSha256)) {
    why = "digest differs";
    ok = false;
  } else if (fcntl(image.Get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    why = "the in-memory copy cannot be sealed";
    ok = false;
  }
  // A program open for writing cannot be run: what runs is a read-only
  // descriptor of the sealed copy.
  compat::UniqueFd readOnly(ok ? open(("/proc/self/fd/" + std::to_string(image.Get())).c_str(), O_RDONLY) : -1);
  if (ok && !readOnly) why = "the in-memory copy cannot be reopened";
  return readOnly;
}

// PKEXEC_UID counts only when the effective user is root, since anyone can set the variable for a
// process of their own. Text with anything after the number, or a number from 0xFFFFFFFF up, which
// is no user's number, falls back to the real user.
uid_t InvokingUser() {
  const char* pkexec = std::getenv("PKEXEC_UID");
  if (geteuid() == 0 && pkexec != nullptr && *pkexec != '\0') {
    char* end = nullptr;
    unsigned long uid = std::strtoul(pkexec, &end, 10);
    if (end != nullptr && *end == '\0' && uid < 0xFFFFFFFFul) return static_cast<uid_t>(uid);
  }
  return getuid();
}

compat::UniqueFd OpenCheckedUserFile(const std::string& path, uid_t user, const std::string& expectedSha256,
                                     bool inheritable, std::string& why) {
  // A relative path would depend on the helper's current folder.
  if (path.empty() || path[0] != '/') {
    why = "not an absolute path";
    return {};
  }
  // O_NONBLOCK keeps the open from waiting on a named pipe without a writer; the regular-file
  // check then refuses the pipe. With O_NOFOLLOW a link as the last part of the path fails with
  // ELOOP.
  compat::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (inheritable ? 0 : O_CLOEXEC)));
  if (!fd) {
    why = errno == ELOOP ? "a symbolic link" : "cannot be opened";
    return {};
  }
  struct stat info {};
  // The checks look at the open descriptor, not the path, so they hold for the file that is read
  // later even if the name is moved to another one.
  if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "not a regular file";
  } else if (info.st_uid != user) {
    why = "owned by another user";
  } else if ((info.st_mode & 022) != 0) {
    // Octal 022 is the write bit of group and others: 0755 passes, 0770 leaves 020 and is refused.
    why = "writable by other users";
  } else if (!expectedSha256.empty()) {
    std::string digest;
    if (!Sha256OfFile(fd.Get(), digest)) {
      why = "cannot be read";
    } else if (digest != LowerHex(expectedSha256)) {
      why = "digest differs";
    } else {
      why.clear();
    }
  } else {
    // An empty why is what marks success below, so text left from an earlier call has to go.
    why.clear();
  }
  if (!why.empty()) return {};
  // Back to blocking reads for the callers.
  fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// With the label "beta" the product key gets "-beta" at its end before "\Firewall" follows, so
// each label has its own records.
std::string HelperActions::FirewallKey() const {
  std::string key = "Software\\Tarrow Studios\\Quorin";
  if (!label_.empty()) key += "-" + label_;
  return key + "\\Firewall";
}

bool HelperActions::Install(const std::string& name, const std::string& productId, const std::string& folder,
                            const std::string& launcherPath, const std::string& iconPath,
                            const std::string& supportLink) {
  // The name becomes the last part of the key path. A backslash in it would reach a deeper key,
  // and in Uninstall an empty name would aim DeleteTree at the parent of all entries.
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

// The rule is the value's name and the program its text, so adding a rule again replaces its
// program. Removal ignores program.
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
  // This comes before the digest check, so a dependency already marked as installed is answered
  // even without a digest. A successful run below does not set the marker itself.
  if (RegistryStore::GetValue(RegistryHive::LocalMachine, std::string(kInstallerKey) + "\\" + dependencyName,
                              "Status", status) &&
      status == Text("Installed")) {
    return "alreadyinstalled";
  }
  // Only the file the launcher fetched runs: without its digest nothing does.
  if (!IsSha256Text(expectedSha256)) return "failed";
  std::string why;
  // No digest is given here because CopyIntoSealedImage checks it on the copy, and the descriptor
  // is not inheritable, so the installer does not receive the user's file.
  compat::UniqueFd fd = OpenCheckedUserFile(installer, user_, "", false, why);
  if (!fd) return "failed";
  // The bytes are read once, through the descriptor opened above, into a
  // sealed in-memory copy that nobody can change; that copy is hashed and run.
  // The user's file itself could still be written after a check.
  compat::UniqueFd image = CopyIntoSealedImage(fd.Get(), expectedSha256, why);
  fd.Reset();
  if (!image) return "failed";
  compat::SpawnRequest request;
  request.path = "/proc/self/fd/" + std::to_string(image.Get());
  request.arguments = compat::SplitCommandLine(arguments);
  // The installer starts in the folder its file came from, not that of the copy: "/d/setup" gives
  // "/d/".
  request.workingFolder = installer.substr(0, installer.find_last_of('/') + 1);
  compat::ProcessHandle child;
  int started = compat::SpawnProcess(request, child);
  image.Reset();
  if (started != 0) return "failed";
  child.WaitForExit(-1);
  return child.ExitStatus() == 0 ? "installed" : "failed";
}

bool HelperActions::ImportRegistry(const std::string& path, bool removal) {
  std::string why;
  compat::UniqueFd fd = OpenCheckedUserFile(path, user_, "", false, why);
  if (!fd) return false;
  std::string text;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t got = read(fd.Get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    // Checked before the append, so text never grows past the limit; a file of exactly that size
    // still passes.
    if (got < 0 || text.size() + static_cast<size_t>(got) > kMaxRegFileSize) {
      ok = false;
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  fd.Reset();
  std::vector<RegFileChange> changes;
  // The whole file has to parse before the first change is applied, so a malformed line at its end
  // leaves the registry alone.
  if (!ok || !ParseRegFile(text, changes, why)) return false;
  return ApplyRegFileChanges(changes, removal);
}

// The arguments are indexed without a check: ParseHelperCommand lets through only commands with as
// many as their form has, and a command built by hand must keep to that. Results of commands
// without a reply are dropped. An unknown keyword does nothing.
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
    // The command carries the digest before the installer's arguments, RunProgram takes them the
    // other way round, hence a[3] before a[2].
    reply = RunProgram(a[0], a[1], a[3], a[2]);
    hasReply = true;
  } else if (command.keyword == "-importreg") {
    ImportRegistry(a[0], a[1] == "1");
  } else if (command.keyword == "-kill") {
    reply = "killed";
    hasReply = true;
    stop = true;
  }
}
