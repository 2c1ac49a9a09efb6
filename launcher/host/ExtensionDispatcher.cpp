// The call table: each page call is served at once on the browser's UI
// thread, in place, or left for the session thread's queue.

#include <array>

#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "host/ClientExtensionExecutors.h"
#include "host/ClientHandler.h"

using compat::browser::ListValue;

namespace {

using Executor = ECallOutcome (*)(ExtensionCall&);

#define QUORIN_EXECUTOR_Sync(name) &Serve##name
#define QUORIN_EXECUTOR_Runtime(name) &Serve##name
#define QUORIN_EXECUTOR_Queued(name) nullptr
constexpr std::array<Executor, kClientExtensionCount> kExecutors = {
#define QUORIN_CLIENT_EXTENSION(number, name, served, family) QUORIN_EXECUTOR_##served(name),
#include "ClientExtensionList.inc"
#undef QUORIN_CLIENT_EXTENSION
};
#undef QUORIN_EXECUTOR_Sync
#undef QUORIN_EXECUTOR_Runtime
#undef QUORIN_EXECUTOR_Queued

}  // namespace

ECallOutcome NotAvailable(ExtensionCall& call) {
  call.SetError(Rovanel::EProductErrorCode_UnsupportedFeature);
  return ECallOutcome::Served;
}

// Logout: answered at once when nobody is signed in; otherwise the pending
// legal documents go before the session thread signs out.
ECallOutcome ServeLogout(ExtensionCall& call) {
  GameManager* games = call.Context().games;
  if (games == nullptr || !games->IsSignedIn()) {
    call.SetError(Rovanel::EProductErrorCode_GenericFailure);
    return ECallOutcome::Served;
  }
  if (call.Context().clearPendingLegalDocs) call.Context().clearPendingLegalDocs();
  return ECallOutcome::Queue;
}

// The country code is the session thread's until its start-up is done.
ECallOutcome ServeGetCountryCode(ExtensionCall& call) {
  const ExtensionCallContext& context = call.Context();
  if (!context.countryCodeReady || !context.countryCodeReady() || context.games == nullptr) return ECallOutcome::Queue;
  call.AddResult(compat::browser::Value(context.games->GetCountryCode()));
  return ECallOutcome::Served;
}

bool IsAnsweredOnAnyThread(int number) {
  switch (number) {
    case kClientExtensionGetGameState:
    case kClientExtensionGetProductOperationProgress:
    case kClientExtensionGetProductOperationSize:
    case kClientExtensionGetProductOperationSpeed:
    case kClientExtensionGetProductOperationTimeRemaining:
    case kClientExtensionGetBackgroundUpdate:
    case kClientExtensionGetQueueList:
    case kClientExtensionIsConnectionError:
    case kClientExtensionIsUnverifiedEmailError:
    case kClientExtensionIsUnverifiedDeviceError:
    case kClientExtensionIsUnacceptedLegalDocsError:
    case kClientExtensionIsUserAbortedError:
    case kClientExtensionIsProductionVersion:
    case kClientExtensionGetCachedGameString:
    case kClientExtensionGetAllCachedGameInfo:
    case kClientExtensionGetCachedUserString:
    case kClientExtensionGetAllCachedUserInfo:
    case kClientExtensionGetCachedUserGameString:
    case kClientExtensionGetAllCachedUserGameInfo:
    case kClientExtensionGetCachedGlobalGameString:
    case kClientExtensionGetAllCachedGlobalGameInfo:
      return true;
    default:
      return false;
  }
}

bool ClientHandler::ExecuteExtensionCall(int number, ListValue& arguments) {
  const ExtensionCallContext& context = CallContext();
  // Without the library's product manager every call goes to the session thread.
  if (context.services == nullptr || context.services->library == nullptr || !context.services->library->IsAvailable()) {
    return false;
  }
  if (number < 0 || number >= kClientExtensionCount) return false;
  if (number == kClientExtensionRefreshAllGameInfo && context.games != nullptr) context.games->SetForceCheck();
  Executor executor = kExecutors[static_cast<size_t>(number)];
  if (executor == nullptr) return false;
  // The executor reads from a copy, so that a call it leaves for the queue
  // finds the list unchanged.
  ListValue reply = arguments;
  ExtensionCall call(context, static_cast<ClientExtensionId>(number), reply);
  if (executor(call) == ECallOutcome::Queue) return false;
  call.Finish();
  arguments = std::move(reply);
  return true;
}
