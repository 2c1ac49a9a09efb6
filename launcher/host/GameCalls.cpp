// The page calls that act on one game or on the download queue. They hand
// the work to the game manager; long work runs as game operations on the
// session thread and reaches the page later through the CPP_* callbacks.

#include "Logger.h"
#include "games/GameManager.h"
#include "host/ClientExtensionExecutors.h"
#include "host/ClientHandler.h"

using compat::browser::DictionaryValue;
using compat::browser::ListValue;
using compat::browser::Value;
using Rovanel::Logger;

namespace {

// Two codes tell the page what went wrong. Most calls answer 19 both for an unreadable id and for
// a missing game; ServeSwitchGameToBranch and ServeGetGameState answer 1 for an unreadable id, and
// the two background update calls answer 1 in either case.
constexpr int kBadArgument = Rovanel::EProductErrorCode_InvalidInputParameter;  // 1
constexpr int kRefused = Rovanel::EProductErrorCode_GenericFailure;             // 19

// The product id at entry 1; on failure the call answers code and false.
bool ReadProduct(ExtensionCall& call, uint64_t& product, int code = kRefused, size_t index = 1) {
  // A false return means the error is already set, so the caller only has to return Served.
  // ServeSwitchGameToBranch also uses this for its branch id, by passing index 2.
  if (call.ReadId(index, product)) return true;
  call.SetError(code);
  return false;
}

// Calls that only hand a product to the game manager.
template <typename Method>
ECallOutcome HandToManager(ExtensionCall& call, Method method) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  // No lock is taken around the method, unlike in ControlOperation. Without a manager the method
  // is skipped and the error stays 0.
  if (GameManager* games = call.Context().games) method(*games, product);
  return ECallOutcome::Served;
}

// Abort, pause and resume: the game's current operation accepts or the call
// answers 19, with a log line either way.
template <typename Action>
ECallOutcome ControlOperation(ExtensionCall& call, const char* done, const char* invalid, Action action) {
  // An unreadable id answers 19 before any log line is written; the lines below are for a missing
  // manager, a missing game and the action's own answer.
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  GameManager* games = call.Context().games;
  if (games == nullptr) {
    Logger::Log(invalid, "Invalid Game", Logger::Warning);
    call.SetError(kRefused);
    return ECallOutcome::Served;
  }
  // Held until return, so the lookup, the state name and the action all see the same game state.
  // The actions passed in therefore run under the write lock.
  WriteLock lock(games->Lock());
  std::shared_ptr<GameObject> game = games->GetGame(product);
  if (!game) {
    Logger::Log(invalid, "Invalid Game", Logger::Warning);
    call.SetError(kRefused);
    return ECallOutcome::Served;
  }
  // Taken before the action, which may change the state: the log names the state the request met,
  // not the one it led to.
  std::string state = game->GetStateName();
  if (action(*game)) {
    Logger::Log(done, state.c_str(), Logger::Info);
  } else {
    Logger::Log(invalid, state.c_str(), Logger::Warning);
    call.SetError(kRefused);
  }
  return ECallOutcome::Served;
}

// A reader's look at one game: its state name, or nothing without a game.
struct GameLook {
  // Stays false without a manager or a game. The other fields then keep their defaults, so callers
  // must test this before they take a zero or an empty state for a real value.
  bool exists = false;
  std::string state;
  std::string name;
  bool autoUpdate = false;
  float progress = 0.0f;
  uint64_t totalSize = 0;
  uint64_t speed = 0;
  uint64_t timeRemaining = 0;
};

// None fills only the state name and the auto-update flag; All adds the four operation figures.
enum class EFigures { None, All };

// Copies what the callers need while the read lock is held, so they can build their reply after it
// is released and never touch the game itself.
GameLook LookAt(const ExtensionCallContext& context, uint64_t product, EFigures figures = EFigures::None) {
  GameLook look;
  GameManager* games = context.games;
  if (games == nullptr) return look;
  ReadLock lock(games->Lock());
  std::shared_ptr<GameObject> game = games->GetGame(product);
  if (!game) return look;
  look.exists = true;
  look.state = game->GetStateName();
  look.autoUpdate = game->autoUpdate;
  if (figures == EFigures::All) {
    look.progress = game->GetOperationProgress();
    look.totalSize = game->GetOperationTotalSize();
    look.speed = game->GetOperationSpeed();
    look.timeRemaining = game->GetOperationTimeRemaining();
  }
  return look;
}

// The four figure calls: results even with error 19, so the page can log them.
template <typename Write>
ECallOutcome ServeFigure(ExtensionCall& call, Write write) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  // The page gets back the id exactly as it sent it, not a number formatted again. An unreadable
  // id has already returned above with the error alone and no results.
  std::string idText = call.ReadText(1);
  GameLook look = LookAt(call.Context(), product, EFigures::All);
  // A missing game still gets a full set of results. For the size call that is error 19 with "0",
  // the id text and "unknown".
  if (!look.exists) {
    look.state = "unknown";
    call.SetError(kRefused);
  }
  // Runs after the error is set, so a writer can still replace it, as the time remaining call
  // does.
  write(call, look, idText);
  return ECallOutcome::Served;
}

}  // namespace

ECallOutcome ServeVerifyGame(ExtensionCall& call) {
  return HandToManager(call, [](GameManager& games, uint64_t product) { games.VerifyGame(product); });
}

ECallOutcome ServeCheckGameForUpdates(ExtensionCall& call) {
  return HandToManager(call, [](GameManager& games, uint64_t product) { games.CheckGameForUpdates(product); });
}

ECallOutcome ServeUninstallGame(ExtensionCall& call) {
  return HandToManager(call, [](GameManager& games, uint64_t product) { games.UninstallGame(product); });
}

ECallOutcome ServeLaunchGame(ExtensionCall& call) {
  // The configuration only when the page sent one: its low 32 bits, 0 when
  // it is not a number.
  uint32_t config = 0;
  // Entry 0 is the request number and entry 1 the product, so a count above 2 means that a
  // configuration entry exists.
  if (call.EntryCount() > 2) {
    uint64_t value = 0;
    // The cast keeps the low 32 bits: 4294967301 becomes 5. The later cast to int keeps the bits
    // as well, so 4294967295 reaches LaunchGame as -1.
    if (ParseDecimalId(call.ReadText(2), value)) config = static_cast<uint32_t>(value);
  }
  return HandToManager(call, [config](GameManager& games, uint64_t product) {
    games.LaunchGame(product, static_cast<int>(config));
  });
}

ECallOutcome ServeDownloadGame(ExtensionCall& call) {
  // The licence-agreement flag (entry 4) is not read.
  bool desktop = call.ReadBool(2);
  bool startMenu = call.ReadBool(3);
  std::string folder = call.ReadText(5);
  // Capturing by reference holds because HandToManager calls the method before it returns; a
  // method kept for later would need its own copies of these locals.
  return HandToManager(call, [&](GameManager& games, uint64_t product) {
    games.DownloadGame(product, desktop, startMenu, folder);
  });
}

ECallOutcome ServeFetchEula(ExtensionCall& call) {
  std::string idText = call.ReadText(1);
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  if (GameManager* games = call.Context().games) games->FetchEula(product);
  // The only result is the page's own id text, given with or without a manager. Nothing that was
  // fetched is part of this reply.
  call.AddResult(Value(idText));
  return ECallOutcome::Served;
}

ECallOutcome ServeAbortOperation(ExtensionCall& call) {
  // No check for a current operation is made here, unlike for pause and resume: RequestAbort alone
  // decides whether the call succeeds.
  return ControlOperation(call, "Operation Aborted", "Abort Called on Invalid Operation",
                          [](GameObject& game) { return game.RequestAbort(); });
}

ECallOutcome ServePauseOperation(ExtensionCall& call) {
  return ControlOperation(call, "Operation Paused", "Pause Called on Invalid Operation", [](GameObject& game) {
    // Without a current operation SetPaused is not called, and the false result makes
    // ControlOperation log the request as invalid and answer 19.
    return game.CurrentOperation() != nullptr && game.SetPaused(true);
  });
}

ECallOutcome ServeResumeOperation(ExtensionCall& call) {
  return ControlOperation(call, "Operation Resumed", "Resume Called on Invalid Operation", [](GameObject& game) {
    return game.CurrentOperation() != nullptr && game.SetPaused(false);
  });
}

ECallOutcome ServeSwitchGameToBranch(ExtensionCall& call) {
  uint64_t product = 0;
  uint64_t branch = 0;
  // Both ids must be readable before the manager is called. The product is checked first, and a
  // failure there leaves the branch unread.
  if (!ReadProduct(call, product, kBadArgument) || !ReadProduct(call, branch, kBadArgument, 2)) {
    return ECallOutcome::Served;
  }
  if (GameManager* games = call.Context().games) games->SwitchGameToBranch(product, branch);
  return ECallOutcome::Served;
}

ECallOutcome ServeUIReady(ExtensionCall& call) {
  if (GameManager* games = call.Context().games) games->OnUIReady();
  return ECallOutcome::Served;
}

ECallOutcome ServeConfirmUninstall(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  bool closeAfter = call.ReadBool(2);
  // Without a manager the client is still asked, with an empty title and canUninstall false. A
  // missing game leaves only the title empty.
  std::string title;
  bool canUninstall = false;
  if (GameManager* games = call.Context().games) {
    // The lock ends with this block, so it is no longer held when the client is called below; the
    // title is a copy for that reason.
    ReadLock lock(games->Lock());
    if (std::shared_ptr<GameObject> game = games->GetGame(product)) title = game->GetProductName();
    // True when the current user has a non-empty id. It does not depend on whether the game was
    // found.
    canUninstall = games->GetCurrentUser().id[0] != '\0';
  }
  if (ClientHandler* client = call.Context().client) client->ConfirmUninstall(product, title, canUninstall, closeAfter);
  return ECallOutcome::Served;
}

ECallOutcome ServeConfirmLaunch(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  // The game is not looked up here: any readable id is passed on to the client.
  if (ClientHandler* client = call.Context().client) client->ConfirmLaunch(product);
  return ECallOutcome::Served;
}

ECallOutcome ServeGetGameState(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadProduct(call, product, kBadArgument)) return ECallOutcome::Served;
  GameLook look = LookAt(call.Context(), product);
  // An unreadable id gives error 1 and no result, while an unknown game gives error 19 and an
  // empty state as the result.
  if (!look.exists) call.SetError(kRefused);
  call.AddResult(Value(look.state));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetProductOperationProgress(ExtensionCall& call) {
  return ServeFigure(call, [](ExtensionCall& c, const GameLook& look, const std::string& idText) {
    c.AddResult(Value(static_cast<double>(look.progress)));
    c.AddResult(Value(idText));
    c.AddResult(Value(look.state));
    // Sent as a double, which is exact only up to 2^53: 9007199254740993 would become
    // 9007199254740992. The size call sends the same figure as decimal text instead.
    c.AddResult(Value(static_cast<double>(look.totalSize)));
  });
}

ECallOutcome ServeGetProductOperationSize(ExtensionCall& call) {
  return ServeFigure(call, [](ExtensionCall& c, const GameLook& look, const std::string& idText) {
    c.AddResult(Value(DecimalText(look.totalSize)));
    c.AddResult(Value(idText));
    c.AddResult(Value(look.state));
  });
}

ECallOutcome ServeGetProductOperationSpeed(ExtensionCall& call) {
  return ServeFigure(call, [](ExtensionCall& c, const GameLook& look, const std::string& idText) {
    // A speed of 0 on an existing game is a normal answer with error 0, whereas a time remaining
    // of 0 counts as a failure.
    c.AddResult(Value(DecimalText(look.speed)));
    c.AddResult(Value(idText));
    c.AddResult(Value(look.state));
  });
}

ECallOutcome ServeGetProductOperationTimeRemaining(ExtensionCall& call) {
  return ServeFigure(call, [](ExtensionCall& c, const GameLook& look, const std::string& idText) {
    // No estimate yet counts as a failure too.
    if (look.timeRemaining == 0) c.SetError(kRefused);
    // The results follow even when the error was just set, so a game without an estimate answers
    // 19 with "0", the id text and its real state.
    c.AddResult(Value(DecimalText(look.timeRemaining)));
    c.AddResult(Value(idText));
    c.AddResult(Value(look.state));
  });
}

ECallOutcome ServeGetBackgroundUpdate(ExtensionCall& call) {
  uint64_t product = 0;
  GameLook look;
  // There is no early return on a bad id. An unreadable id and an unknown game end the same way,
  // with error 1 and the result false, so the page finds a result in every case.
  if (call.ReadId(1, product)) look = LookAt(call.Context(), product);
  if (!look.exists) call.SetError(kBadArgument);
  call.AddResult(Value(look.exists && look.autoUpdate));
  return ECallOutcome::Served;
}

ECallOutcome ServeSetBackgroundUpdate(ExtensionCall& call) {
  // The flag comes first and the product second here, the reverse of the other calls that take a
  // product and a flag.
  bool flag = call.ReadBool(1);
  uint64_t product = 0;
  if (!ReadProduct(call, product, kBadArgument, 2)) return ECallOutcome::Served;
  GameManager* games = call.Context().games;
  if (games == nullptr) {
    call.SetError(kBadArgument);
    return ECallOutcome::Served;
  }
  // The write lock covers the lookup and the change together, and keeps out LookAt, which reads
  // the same flag under the read lock.
  WriteLock lock(games->Lock());
  std::shared_ptr<GameObject> game = games->GetGame(product);
  if (!game) {
    call.SetError(kBadArgument);
    return ECallOutcome::Served;
  }
  game->autoUpdate = flag;
  games->MarkDirty();
  std::string line = std::string("Auto Update set to ") + (flag ? "1" : "0") + " on " + game->GetProductName();
  Logger::Log(line.c_str(), Logger::Info);
  return ECallOutcome::Served;
}

ECallOutcome ServeMoveQueueItem(ExtensionCall& call) {
  // Both entries are passed on as read, with no range check here, and the reply carries error 0
  // whatever the manager does with them.
  if (GameManager* games = call.Context().games) games->MoveQueueItem(call.ReadInt(1), call.ReadInt(2));
  return ECallOutcome::Served;
}

ECallOutcome ServeRemoveQueueItem(ExtensionCall& call) {
  if (GameManager* games = call.Context().games) games->RemoveQueueItem(call.ReadInt(1));
  return ECallOutcome::Served;
}

ECallOutcome ServeGetQueueList(ExtensionCall& call) {
  ListValue list;
  if (GameManager* games = call.Context().games) {
    // The ids are a snapshot taken before the lock below, so a game may be gone by the time it is
    // looked up.
    std::vector<uint64_t> ids = games->GetQueueList();
    ReadLock lock(games->Lock());
    for (size_t i = 0; i < ids.size(); ++i) {
      std::shared_ptr<GameObject> game = games->GetGame(ids[i]);
      // A game that has gone leaves its place unset.
      if (!game) continue;
      DictionaryValue entry;
      entry.SetString("name", game->GetProductName());
      entry.SetString("id", DecimalText(ids[i]));
      entry.SetString("state", game->GetStateName());
      entry.SetInt("queue_position", static_cast<int32_t>(i));
      // Stored at the queue index rather than appended, so that index and queue_position agree: of
      // three ids with the second gone, the entries sit at 0 and 2.
      list.SetDictionary(i, std::move(entry));
    }
  }
  // There is always one result, a list that is empty when the queue is empty or there is no
  // manager.
  call.AddResult(Value(std::move(list)));
  return ECallOutcome::Served;
}

ECallOutcome ServePreLaunchGame(ExtensionCall& call) {
  uint64_t product = 0;
  if (!ReadProduct(call, product)) return ECallOutcome::Served;
  // Only the low 32 bits, read as signed: 3000000000 is answered as -1294967296. It is written
  // before the configurations are known, so it is the first result on all three paths below.
  call.AddResult(Value(static_cast<int32_t>(static_cast<uint32_t>(product))));
  std::vector<std::string> names;
  std::vector<uint64_t> ids;
  GameManager* games = call.Context().games;
  // The count is 0 without a manager, which is why the single-configuration branch can use games
  // without testing it again.
  size_t count = games != nullptr ? games->GetLaunchConfigNames(product, names, ids) : 0;
  ListValue configs;
  // A single configuration is launched at once and the page gets an empty list. With several
  // nothing is launched, and the list gives the page each id and name.
  if (count == 1) {
    games->LaunchGame(product, static_cast<int>(static_cast<uint32_t>(ids[0])));
  } else if (count > 1) {
    // Relies on names and ids both holding at least count entries, with matching entries at the
    // same index.
    for (size_t i = 0; i < count; ++i) {
      DictionaryValue entry;
      entry.SetInt("id", static_cast<int32_t>(static_cast<uint32_t>(ids[i])));
      entry.SetString("name", names[i]);
      configs.SetDictionary(i, std::move(entry));
    }
  } else {
    // With no configuration the failure is reported twice: through the client, if there is one,
    // and as error 19 in this reply.
    if (ClientHandler* client = call.Context().client) {
      client->NotifyError(product, "rvn.error.launchConfig", true, "", false);
    }
    call.SetError(kRefused);
  }
  // Written on every path, so entry 4 of the reply is a list even when the call fails here with
  // 19.
  call.AddResult(Value(std::move(configs)));
  return ECallOutcome::Served;
}
