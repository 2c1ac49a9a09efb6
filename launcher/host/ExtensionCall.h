#pragma once
// One page call as its executor sees it: the argument list it reads and the
// reply it writes into the same list. Arguments are entries 1 to n (entry 0
// is the request number, never touched); the reply is [0] unchanged, [1] the
// error code, [2] the error key without its "rvn.", [3 ...] the results, and
// nothing after the last result.
//
// The arguments are read as the session thread reads its calls' (PageArguments).

#include <cstdint>
#include <functional>
#include <string>

#include "browser/Value.h"
#include "games/ClientExtensionNames.h"
#include "games/PageArguments.h"
#include "games/RecordText.h"

class ClientHandler;
class GameManager;
struct LauncherServices;
struct PageApplication;

// What the executors reach: the launcher's services (library, telemetry,
// page), the game manager, the browser client for the page callbacks, and
// the few facts of the session thread they ask about.
struct ExtensionCallContext {
  LauncherServices* services = nullptr;
  GameManager* games = nullptr;
  ClientHandler* client = nullptr;
  // IsCountryCodeReady: the session thread has finished its start-up.
  std::function<bool()> countryCodeReady;
  // PendingLegalDocs::Clear of the session thread's list (empty: no list yet).
  std::function<void()> clearPendingLegalDocs;
  // The application's side of the system, window and settings calls (null: none).
  PageApplication* application = nullptr;
};

class ExtensionCall {
 public:
  ExtensionCall(const ExtensionCallContext& context, ClientExtensionId id, compat::browser::ListValue& list)
      : context_(context), id_(id), list_(list) {}

  const ExtensionCallContext& Context() const { return context_; }
  ClientExtensionId Id() const { return id_; }
  const compat::browser::ListValue& List() const { return list_; }

  // ---- arguments (index 1 is the page's first argument after its callback) ----
  // Made anew for each read: a result written meanwhile may have moved the list.
  PageArguments Arguments() const { return PageArguments(list_); }
  size_t EntryCount() const { return list_.GetSize(); }
  bool ReadId(size_t index, uint64_t& out) const { return Arguments().ReadId(index, out); }
  int32_t ReadInt(size_t index) const { return Arguments().ReadInt(index); }
  bool ReadBool(size_t index) const { return Arguments().ReadBool(index); }
  std::string ReadText(size_t index) const { return Arguments().ReadText(index); }
  const compat::browser::ListValue* ReadList(size_t index) const { return Arguments().ReadList(index); }
  const compat::browser::DictionaryValue* ReadDictionary(size_t index) const {
    return Arguments().ReadDictionary(index);
  }

  // ---- reply ----
  // Writes the next result (entries 3, 4, ...). Read every argument first:
  // results overwrite the entries they land on.
  void AddResult(compat::browser::Value value);
  void AddIdResult(uint64_t id) { AddResult(compat::browser::Value(DecimalText(id))); }
  void SetError(int code, std::string key = {}) {
    error_ = code;
    key_ = std::move(key);
  }
  int Error() const { return error_; }
  size_t NextResultEntry() const { return next_; }
  // The reply layout: entries after the last result go, then [1] and [2].
  void Finish();

 private:
  const ExtensionCallContext& context_;
  ClientExtensionId id_;
  compat::browser::ListValue& list_;
  int error_ = 0;
  std::string key_;
  size_t next_ = 3;
};

// What an executor answers: served here (the list holds the reply once the
// dispatcher has finished it), or left for the session thread's queue.
enum class ECallOutcome { Served, Queue };

// Calls that touch nothing but their arguments and the games, which they only
// read under the game manager's lock: they may be answered on any thread,
// as the session thread works on the same games under the same lock.
bool IsAnsweredOnAnyThread(int number);
