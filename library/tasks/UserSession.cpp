/*
 * Keeps one signed-in user's account, token and entitlements for the whole process. CreateInstance
 * publishes the session through an atomic pointer, and callers fetch it with GetInstance, which
 * gives null before creation and after DestroyInstance. The instance methods then copy data in or
 * out under the session's mutex, so no caller gets a reference to the shared record.
 */
#include "tasks/UserSession.h"

#include <atomic>
#include <cstring>

#include "core/Allocator.h"
#include "core/TextCopy.h"

namespace Rovanel {
namespace {

// The atomic covers the pointer only; it does not keep the session alive for a thread that has
// already fetched it.
std::atomic<UserSession*> gInstance{nullptr};

}  // namespace

// Zeroes every array, so a fresh record reads as five empty strings.
UserSessionRecord::UserSessionRecord() : id{}, email_address{}, username{}, avatar{}, session_token{} {}

// The allocation may give null. CreateInstance checks for that before publishing, which is why the
// other methods use record_ unchecked.
UserSession::UserSession() : record_(LibNew<UserSessionRecord>()) {}

UserSession::~UserSession() { LibDelete(record_); }

void UserSession::CreateInstance() {
  if (gInstance.load() != nullptr) return;
  UserSession* session = LibNew<UserSession>();
  if (session != nullptr && session->record_ == nullptr) {
    LibDelete(session);  // no record, no session
    session = nullptr;
  }
  gInstance.store(session);
}

// The pointer is swapped out before the delete, so GetInstance already gives null while the
// session is being destroyed.
void UserSession::DestroyInstance() { LibDelete(gInstance.exchange(nullptr)); }

UserSession* UserSession::GetInstance() { return gInstance.load(); }

void UserSession::ClearCurrentUser() {
  if (UserSession* session = GetInstance()) session->Clear();
}

// Fills whole arrays rather than just the first character, so no old text stays behind the
// terminator. The entitlement list is not touched.
void UserSession::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::memset(record_->id, 0, sizeof(record_->id));
  std::memset(record_->email_address, 0, sizeof(record_->email_address));
  std::memset(record_->username, 0, sizeof(record_->username));
  std::memset(record_->avatar, 0, sizeof(record_->avatar));
  std::memset(record_->session_token, 0, sizeof(record_->session_token));
}

UserSessionRecord UserSession::Record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return *record_;
}

void UserSession::SetRecord(const UserSessionRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  CopyTextBounded(record_->id, record.id);
  CopyTextBounded(record_->email_address, record.email_address);
  CopyTextBounded(record_->username, record.username);
  CopyTextBounded(record_->avatar, record.avatar);
  CopyTextBounded(record_->session_token, record.session_token);
}

UserAccount UserSession::Account() const {
  std::lock_guard<std::mutex> lock(mutex_);
  UserAccount account;
  CopyTextBounded(account.id, record_->id);
  CopyTextBounded(account.email_address, record_->email_address);
  CopyTextBounded(account.username, record_->username);
  CopyTextBounded(account.avatar, record_->avatar);
  return account;
}

// Leaves the session token as it is, unlike SetRecord.
void UserSession::SetAccount(const UserAccount& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  CopyTextBounded(record_->id, account.id);
  CopyTextBounded(record_->email_address, account.email_address);
  CopyTextBounded(record_->username, account.username);
  CopyTextBounded(record_->avatar, account.avatar);
}

bool UserSession::AppendSessionToken(std::string& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (record_->session_token[0] == '\0') return false;
  out += record_->session_token;
  return true;
}

bool UserSession::SetSessionToken(std::string_view token) {
  // The longest token accepted has 4095 characters, leaving one byte for the NUL. An embedded NUL
  // is refused because AppendSessionToken would stop there and hand out a shortened token.
  if (token.size() >= sizeof(record_->session_token) || token.find('\0') != std::string_view::npos) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(record_->session_token, token.data(), token.size());
  // Terminates the token and also erases the tail of a longer earlier one.
  std::memset(record_->session_token + token.size(), 0, sizeof(record_->session_token) - token.size());
  return true;
}

bool UserSession::HasUserId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_->id[0] != '\0';
}

bool UserSession::HasSessionToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_->session_token[0] != '\0';
}

std::vector<uint64_t> UserSession::Entitlements() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entitlements_;
}

void UserSession::SetEntitlements(std::vector<uint64_t> ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  entitlements_ = std::move(ids);
}

// The swap reads and empties the list under one lock, so a list set by another thread in between
// cannot be lost.
std::vector<uint64_t> UserSession::TakeEntitlements() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint64_t> ids;
  ids.swap(entitlements_);
  return ids;
}

}  // namespace Rovanel
