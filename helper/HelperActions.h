#pragma once
// What the helper program does for each command, with administrator rights:
// - "-install" / "-uninstall": the game's entry in the machine's list of
//   installed programs (the machine-wide registry hive's Uninstall key);
// - "-addfwprog" / "-remfwprog": this platform has no firewall of that kind:
//   the rule is only recorded (machine-wide key ...\Quorin\Firewall), no
//   firewall is changed;
// - "-runprog": runs a dependency's installer, only with the SHA-256 digest
//   the launcher took of the file it fetched, and answers "installed",
//   "alreadyinstalled" (its installed marker is set already) or "failed";
// - "-importreg": imports a registry file.
// Nothing runs or is read that another user could have put in place: the
// installer and the registry file are opened without following links, must
// be regular files of the invoking user that nobody else may write. A
// registry file is read through that open file; an installer is read through
// it once into a sealed in-memory copy, which is hashed and is what runs.

#include <sys/types.h>

#include <string>

#include "HelperCommand.h"
#include "os/UniqueFd.h"

// The user the helper works for: PKEXEC_UID when pkexec started it as root,
// else the real user.
uid_t InvokingUser();

// Opens path for an elevated use: O_NOFOLLOW, a regular file owned by user,
// not writable by group or others, and, when expectedSha256 (64 hexadecimal
// digits) is given, with that SHA-256 digest. The descriptor, or none with
// the reason in why. inheritable leaves it open across exec (for running it).
compat::UniqueFd OpenCheckedUserFile(const std::string& path, uid_t user, const std::string& expectedSha256, bool inheritable,
                        std::string& why);

// No installer is larger.
inline constexpr off_t kMaxInstallerSize = off_t(4) << 30;

// Reads the open file once into a sealed in-memory file (no write, no change
// of size) and gives its descriptor, left open across exec, when the bytes
// have that SHA-256 digest; none with the reason in why otherwise.
compat::UniqueFd CopyIntoSealedImage(int fd, const std::string& expectedSha256, std::string& why);

class HelperActions {
 public:
  HelperActions(uid_t user, std::string environmentLabel) : user_(user), label_(std::move(environmentLabel)) {}

  // Carries out one command. reply is set (and hasReply) for the commands
  // that answer; stop is set by "-kill".
  void Handle(const HelperCommand& command, std::string& reply, bool& hasReply, bool& stop);

  bool Install(const std::string& name, const std::string& productId, const std::string& folder,
               const std::string& launcherPath, const std::string& iconPath, const std::string& supportLink);
  bool Uninstall(const std::string& name);
  bool RecordFirewallRule(bool add, const std::string& rule, const std::string& program);
  // The reply text; "failed" without a digest of 64 hexadecimal digits.
  std::string RunProgram(const std::string& installer, const std::string& dependencyName,
                         const std::string& arguments, const std::string& expectedSha256);
  bool ImportRegistry(const std::string& path, bool removal);

  static constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  static constexpr char kInstallerKey[] = "Software\\Tarrow Studios\\Quorin\\Installer";
  // The firewall record's key: the product key (with the label) and "\Firewall".
  std::string FirewallKey() const;

 private:
  uid_t user_;
  std::string label_;
};
