#pragma once
// The process-wide record of the signed-in user. Sign-in steps write it on the
// scheduler thread while other threads read it, so every access copies under
// the record's mutex.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"

namespace Rovanel {

// Room for a session token and its NUL. The token lives in the record's own
// array, so a pointer to it stays valid while the session exists (a sign-out
// only empties it).
constexpr size_t kSessionTokenSize = 4096;

struct UserSessionRecord {
  char id[260];
  char email_address[260];
  char username[260];
  char avatar[1024];
  char session_token[kSessionTokenSize];

  UserSessionRecord();
};

class UserSession {
 public:
  // Created by Initialize when absent; destroyed by Shutdown.
  static void CreateInstance();
  static void DestroyInstance();
  static UserSession* GetInstance();
  // Zeroes the four account fields and empties the token.
  static void ClearCurrentUser();

  UserSessionRecord Record() const;
  void SetRecord(const UserSessionRecord& record);
  UserAccount Account() const;
  void SetAccount(const UserAccount& account);
  // The record's token array is the token's one home: it is read only under
  // the session's lock, appended to the caller's text (a header, a snapshot).
  // False, appending nothing, while the token is empty.
  bool AppendSessionToken(std::string& out) const;
  // False, leaving the token as it was, for one that does not fit its array.
  bool SetSessionToken(std::string_view token);
  // Signed in for sign-out: the id is set; for the install-state load: the token is.
  bool HasUserId() const;
  bool HasSessionToken() const;

  std::vector<uint64_t> Entitlements() const;
  void SetEntitlements(std::vector<uint64_t> ids);
  // Hands the list over (to the entitlement cache), leaving it empty.
  std::vector<uint64_t> TakeEntitlements();
  // Changes the record in one piece under its mutex, so a reader never sees
  // it half-written.
  template <typename Change>
  void Update(Change&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(*record_);
  }

  // The sign-ins, on the scheduler thread (their bodies live with the
  // workers). bandwidth receives the account's limit from the reply.
  EProductErrorCode Login(const char* userName, const char* password, uint64_t& bandwidth, TaskHandle task);
  EProductErrorCode LoginWithToken(const char* token, uint64_t& bandwidth, TaskHandle task);
  EProductErrorCode LoginOnDevice(const char* userName, const char* password, const char* deviceCode,
                                  uint64_t& bandwidth, TaskHandle task);

 private:
  UserSession();
  ~UserSession();
  void Clear();

  mutable std::mutex mutex_;
  UserSessionRecord* record_;
  std::vector<uint64_t> entitlements_;
  template <typename T>
  friend void LibDelete(T*);
  template <typename T, typename... Args>
  friend T* LibNew(Args&&...);
};

}  // namespace Rovanel
