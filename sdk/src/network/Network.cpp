/*
 * Connects a set of loops to the configured servers, feeds them posted jobs and turns connect
 * failures into SDK error codes. A Network builds its loops first and then starts their threads; a
 * loop opens its connections and asks the network for a job whenever it has none in hand.
 * Dispensing and error reports go through locks in the shared Network object. A loop ends on a
 * failed connect, a failed job or a stop request, then closes its connections and counts itself
 * finished. The threads must be joined before the Network's members are destroyed, because the
 * loops call into it until they end.
 */
#include "network/Network.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quor {

// ---- error translation ----

namespace {

struct CodePair {
  long long from;
  QuorError to;
};

// The scan is linear, so the order of rows does not matter. A row above 12186 would also need the
// range test in TranslateWinHttpError widened, or it would never be reached.
constexpr CodePair kWinHttpTable[] = {
    {12002, 9},   {12004, 391}, {12005, 4},   {12006, 5},   {12007, 10},  {12009, 392}, {12011, 393},
    {12012, 394}, {12015, 395}, {12017, 11},  {12018, 396}, {12019, 397}, {12029, 8},   {12030, 398},
    {12032, 399}, {12037, 418}, {12038, 419}, {12044, 400}, {12045, 420}, {12057, 421}, {12100, 401},
    {12101, 402}, {12102, 403}, {12103, 404}, {12150, 405}, {12152, 406}, {12153, 407}, {12154, 408},
    {12155, 409}, {12156, 410}, {12157, 422}, {12166, 412}, {12167, 413}, {12169, 423}, {12170, 424},
    {12172, 416}, {12175, 417}, {12176, 414}, {12177, 415}, {12178, 411}, {12179, 425}, {12180, 426},
    {12181, 427}, {12182, 428}, {12183, 429}, {12184, 430}, {12185, 431}, {12186, 432},
};

constexpr CodePair kSocketTable[] = {
    {6, 433},     {8, 434},     {87, 435},    {10004, 436}, {10013, 437}, {10014, 438}, {10022, 439},
    {10024, 440}, {10035, 441}, {10036, 442}, {10037, 443}, {10038, 444}, {10041, 445}, {10043, 446},
    {10044, 447}, {10047, 448}, {10048, 449}, {10049, 450}, {10050, 451}, {10051, 452}, {10055, 453},
    {10056, 454}, {10060, 455}, {10061, 456}, {10093, 457}, {10104, 458}, {10105, 459}, {10106, 460},
    {10109, 461}, {11001, 462}, {11002, 463}, {11003, 464}, {11004, 465},
};

// One value per thread, so loops that fail at the same moment do not overwrite each other's code.
// A successful Open leaves it as it was, so it only means something right after a failure.
thread_local uint32_t tLastWinHttpError = 0;

}  // namespace

// Zero stays zero and 12001 is answered before the table, which has no row for it. A number inside
// the range but without a row falls through to 1: 12003 gives 1, while 12002 gives 9.
QuorError TranslateWinHttpError(long long code) {
  if (code == 0) return 0;
  if (code == 12001) return 390;
  if (code >= 12002 && code <= 12186) {
    for (const CodePair& pair : kWinHttpTable) {
      if (pair.from == code) return pair.to;
    }
  }
  return 1;
}

QuorError TranslateSocketError(long long code) {
  if (code == 0) return 0;
  for (const CodePair& pair : kSocketTable) {
    if (pair.from == code) return pair.to;
  }
  return 1;
}

void SetLastWinHttpError(uint32_t code) { tLastWinHttpError = code; }
QuorError TranslateLastWinHttpError() { return TranslateWinHttpError(tLastWinHttpError); }

// Picks numbers that TranslateWinHttpError knows, so a status takes two steps to an SDK code:
// CannotConnect becomes 12029, which becomes 8. A value outside the enum ends up as 12004, hence
// 391.
uint32_t WinHttpErrorOf(compat::ConnectStatus status) {
  switch (status) {
    case compat::ConnectStatus::Ok:
      return 0;
    case compat::ConnectStatus::InvalidHost:
      return 12005;  // invalid URL
    case compat::ConnectStatus::NameNotResolved:
      return 12007;
    case compat::ConnectStatus::CannotConnect:
      return 12029;
    case compat::ConnectStatus::TimedOut:
      return 12002;
    case compat::ConnectStatus::Cancelled:
      return 12017;
    case compat::ConnectStatus::OutOfResources:
      return 12001;  // out of handles
  }
  return 12004;  // internal error
}

// ---- one session and connection ----

QuorError WinHttpConnection::Open(const ConnectionInfo& info, const std::atomic<bool>* abort) {
  // The test is on the object, not on the state of its socket: a connection that has since dropped
  // still counts as open until Close is called.
  if (m_connection) return kAlreadyOpen;
  m_secure = info.secure;
  m_session = MakeUnique<compat::IdleSession>("quor");
  if (!m_session) {
    SetLastWinHttpError(12001);
    return TranslateLastWinHttpError();
  }
  m_session->SetSecureProtocols(kSecureProtocols);

  m_connection = MakeUnique<compat::IdleConnection>();
  // Preset so that a failed allocation, which skips the connect below, is reported as 12001 and so
  // as 390.
  compat::ConnectStatus status = compat::ConnectStatus::OutOfResources;
  if (m_connection) {
    const _impl::SdkString host = NarrowToUtf8(info.host.data(), info.host.size());
    status = m_connection->Open(std::string(host.data(), host.size()), info.port, abort);
  }
  if (status != compat::ConnectStatus::Ok) {
    SetLastWinHttpError(WinHttpErrorOf(status));
    const QuorError code = TranslateLastWinHttpError();
    // Drops the session as well as the connection, so the next Open starts afresh instead of
    // returning kAlreadyOpen.
    Close();
    return code;
  }
  m_connection->SetSecureProtocols(kSecureProtocols);
  return 0;
}

void WinHttpConnection::Close() {
  m_connection.reset();
  m_session.reset();
}

// ---- a network loop ----

NetworkLoop::NetworkLoop(const ConnectionInfo* infos, uint16_t enabledServers, uint32_t loopSleepMs,
                         Network* network)
    : m_enabled(enabledServers),
      m_sleepMs(loopSleepMs),
      m_dispenser(network),
      m_provider(this),
      m_network(network) {
  // Gives each enabled slot the index of an entry and each disabled one -1. If slots 0 and 1 name
  // the same server and slot 2 another, the indexes are 0, 0 and 1. Entries are added only here,
  // so the pointers GetConnection hands out stay valid as long as the loop lives.
  for (int slot = 0; slot < kServerCount; ++slot) {
    m_slotEntry[slot] = -1;
    if ((m_enabled & (1u << slot)) == 0) continue;
    const ConnectionInfo& info = infos[slot];
    int found = -1;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
      const ConnectionInfo& other = m_entries[i].info;
      if (other.host == info.host && other.port == info.port && other.secure == info.secure) {
        found = static_cast<int>(i);
        break;
      }
    }
    if (found < 0) {
      ConnectionEntry& entry = m_entries.emplace_back();
      entry.info = info;
      found = static_cast<int>(m_entries.size() - 1);
    }
    m_slotEntry[slot] = found;
  }
}

NetworkLoop::~NetworkLoop() { CloseAll(); }

void NetworkLoop::CloseAll() {
  for (ConnectionEntry& entry : m_entries) entry.connection.Close();
}

// A failure does not stop the walk: the remaining entries are still tried, and a later failure
// replaces the remembered one. The report to the network waits for OnUpdate.
void NetworkLoop::OnStart() {
  for (ConnectionEntry& entry : m_entries) {
    const QuorError code = entry.connection.Open(entry.info, &m_abort);
    if (code == 0) continue;
    Finish(code);
    m_lastFailure = code;
    const _impl::SdkString host = NarrowToUtf8(entry.info.host.data(), entry.info.host.size());
    m_lastFailureHost.Assign(host.c_str());
  }
}

void NetworkLoop::OnUpdate() {
  // Takes a job only when idle, so a busy loop leaves waiting jobs to the others, and a loop that
  // is done takes none it could not run.
  if (!IsDone() && RunningCount() == 0 && GetQueue().IsEmpty()) {
    UniquePtr<Job> job = m_dispenser->Dispense();
    if (job) AddJob(std::move(job));
  }
  Sequence<ta::ThreadSafe>::OnUpdate();
  if (m_stop.load(std::memory_order_acquire)) Cancel();
  // Listed before the loop counts itself finished below, so a caller woken by WaitForAllLoops
  // already finds the error.
  if (m_lastFailure != 0) {
    m_network->AddError(m_lastFailure, m_lastFailureHost.c_str());
    m_lastFailure = 0;
    m_lastFailureHost.Clear();
  }
  // m_counted keeps a further update from counting this loop twice, which would upset the
  // comparison with the thread count.
  if (IsFinished() && !m_counted) {
    CloseAll();
    m_counted = true;
    m_network->LoopFinished();
  }
}

// Running out of jobs is not enough: the loop must also be done, so an idle one keeps polling
// until a failure or a stop.
bool NetworkLoop::IsFinished() { return Sequence<ta::ThreadSafe>::IsFinished() && IsDone(); }

void NetworkLoop::AddJob(UniquePtr<Job> job) {
  if (IsDone()) return;
  Sequence<ta::ThreadSafe>::AddJob(std::move(job));
}

bool NetworkLoop::IsServerEnabled(int slot) const {
  if (slot < 0 || slot >= kServerCount) throw std::out_of_range("invalid bitset<N> position");
  return (m_enabled & (1u << slot)) != 0;
}

WinHttpConnection* NetworkLoop::GetConnection(int slot) {
  const int entry = EntryOfSlot(slot);
  return entry >= 0 ? &m_entries[entry].connection : nullptr;
}

const ConnectionInfo* NetworkLoop::GetConnectionInfo(int slot) const {
  const int entry = EntryOfSlot(slot);
  return entry >= 0 ? &m_entries[entry].info : nullptr;
}

// Acts on the shared entry, so every slot that maps to it gets the new connection. Close comes
// first because Open refuses while a connection object exists.
QuorError NetworkLoop::Reconnect(int slot) {
  const int entry = EntryOfSlot(slot);
  if (entry < 0) return 1;
  ConnectionEntry& e = m_entries[entry];
  e.connection.Close();
  return e.connection.Open(e.info, &m_abort);
}

// m_abort is what a connect under way watches, while m_stop is read in OnUpdate. Neither is
// cleared again, so a stopped loop cannot be restarted.
void NetworkLoop::RequestStop() {
  m_abort.store(true, std::memory_order_release);
  m_stop.store(true, std::memory_order_release);
}

void NetworkLoop::ThreadBody(NetworkLoop* loop) {
  const auto pause = std::chrono::milliseconds(loop->m_sleepMs);
  while (!loop->Execute()) std::this_thread::sleep_for(pause);
}

// ---- the network object ----

Network::Network(const ConnectionInfo* infos, const SdkSettings& settings, UniquePtr<BaseCallback> statusHolder,
                 UniquePtr<BaseCallback>* httpHolder) {
  // Sockets need no start-up here; a requested version counts as started.
  m_winsockStarted = settings.socketVersion != 0;
  for (int slot = 0; slot < kServerCount; ++slot) {
    m_infos[slot] = infos[slot];
    m_loopInfos[slot] = infos[slot];
  }
  m_enabled = settings.enabledServers;
  m_sleepMs = settings.loopSleepMs;
  m_loopCount = settings.networkLoops < SdkSettings::kMaxLoops ? settings.networkLoops : SdkSettings::kMaxLoops;
  for (uint32_t i = 0; i < m_loopCount; ++i) {
    m_loops[i] = MakeUnique<NetworkLoop>(m_loopInfos, m_enabled, m_sleepMs, this);
  }
  m_status = std::move(statusHolder);
  m_http = httpHolder;
  m_callbackQueue = &m_callbacks;
  m_flag = settings.flag;

  for (uint32_t i = 0; i < m_loopCount; ++i) StartThread(i, settings);
  // Until now LoopFinished has only counted. With three loops, one that failed while a single
  // thread was counted would otherwise have matched 1 against 1 and declared them all finished.
  // The check below catches loops that all ended during start-up.
  m_starting.store(0);
  if (m_finishedLoops.load() == m_threadCount.load() && m_threadCount.load() > 0) {
    std::lock_guard<std::mutex> lock(m_finishedMutex);
    m_allFinished.store(1);
    m_finishedSignal.notify_all();
  }

  m_heap = MakeUnique<AcquirableFreeLessHeap>(kHeapSize);
  m_maxPumpExecutionTimeMs = MakeUnique<ConfigurationVariable<int>>("maxPumpExecutionTimeMs", 10);
}

Network::~Network() { Stop(); }

void* Network::ThreadEntry(void* argument) {
  auto* record = static_cast<ThreadRecord*>(argument);
  if (record->priority != 0) {
    // A higher priority is a lower nice value; refusals (no privilege) are
    // not an error.
    int nice = -record->priority;
    // Keeps the value in the range Linux accepts: a priority of 30 gives -30 and is cut to -20.
    // The thread id is taken here because only the new thread can ask for its own.
    nice = nice < -20 ? -20 : nice > 19 ? 19 : nice;
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
  }
  record->caller->Invoke();
  return nullptr;
}

void Network::StartThread(uint32_t index, const SdkSettings& settings) {
  NetworkLoop* loop = m_loops[index].get();
  if (loop == nullptr) return;
  ThreadRecord& record = m_threads[index];
  record.caller = MakeUnique<Caller<void (*)(NetworkLoop*), NetworkLoop*>>(&NetworkLoop::ThreadBody, loop);
  if (!record.caller) return;
  record.priority = settings.threadPriority[index];

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackSize);
  // Counted before the thread exists, so the finished count can never run ahead of it; a failed
  // create takes the count back. The caller and priority are set earlier because the thread may
  // read them at once.
  m_threadCount.fetch_add(1);
  if (pthread_create(&record.handle, &attributes, &Network::ThreadEntry, &record) != 0) {
    m_threadCount.fetch_sub(1);
    pthread_attr_destroy(&attributes);
    return;
  }
  pthread_attr_destroy(&attributes);
  record.running = true;
  pthread_setname_np(record.handle, "quor-network");  // tells the threads apart in tools

  // Bit n stands for CPU n, so 0x5 allows CPUs 0 and 2. All bits set leaves the inherited affinity
  // alone.
  const uint32_t mask = settings.threadAffinity[index];
  if (mask != 0xFFFFFFFFu) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu = 0; cpu < 32; ++cpu) {
      if (mask & (1u << cpu)) CPU_SET(cpu, &cpus);
    }
    pthread_setaffinity_np(record.handle, sizeof(cpus), &cpus);
  }
}

// Signals every loop before joining the first, so they wind down side by side and not one after
// another. The running flag keeps a second call from joining a thread twice, which pthreads does
// not allow.
void Network::Stop() {
  for (uint32_t i = 0; i < m_loopCount; ++i) {
    if (m_loops[i]) m_loops[i]->RequestStop();
  }
  for (uint32_t i = 0; i < m_loopCount; ++i) {
    if (!m_threads[i].running) continue;
    pthread_join(m_threads[i].handle, nullptr);
    m_threads[i].running = false;
  }
}

// Hands out the consumer side by index and swaps only once that batch is used up. With three jobs
// posted, the first call swaps and returns job 0, the next two return 1 and 2, and the fourth
// clears the emptied slots before swapping again. The swap may bring nothing, hence the second
// size test.
UniquePtr<Job> Network::Dispense() {
  std::lock_guard<_impl::CriticalSection> lock(m_dispenseLock);
  if (m_dispenseIndex >= m_jobs.Consumer().size()) {
    m_jobs.Consumer().clear();
    m_dispenseIndex = 0;
    m_jobs.Swap();
  }
  auto& consumer = m_jobs.Consumer();
  if (m_dispenseIndex < consumer.size()) return std::move(consumer[m_dispenseIndex++]);
  return UniquePtr<Job>();
}

bool Network::IsServerEnabled(int slot) const {
  if (m_loopCount == 0) {
    if (slot < 0 || slot >= kServerCount) throw std::out_of_range("invalid bitset<N> position");
    return (m_enabled & (1u << slot)) != 0;
  }
  return m_loops[0]->IsServerEnabled(slot);
}

// Loop 0 answers for the whole network. All loops map slots alike, but each has connections of its
// own, so this is not the one another loop uses.
WinHttpConnection* Network::GetConnection(int slot) {
  return m_loopCount > 0 ? m_loops[0]->GetConnection(slot) : nullptr;
}

const ConnectionInfo* Network::GetConnectionInfo(int slot) const {
  return m_loopCount > 0 ? m_loops[0]->GetConnectionInfo(slot) : nullptr;
}

uint8_t Network::GetAbortFlag() const { return m_loopCount > 0 ? m_loops[0]->GetAbortFlag() : 0; }

QuorError Network::Reconnect(int slot) { return m_loopCount > 0 ? m_loops[0]->Reconnect(slot) : 1; }

void Network::AddError(QuorError code, const char* text) {
  std::lock_guard<_impl::CriticalSection> lock(m_errorLock);
  ErrorEntry& entry = m_errors.emplace_back();
  entry.code = code;
  entry.text.Assign(text);
}

std::size_t Network::ErrorCount() const {
  std::lock_guard<_impl::CriticalSection> lock(m_errorLock);
  return m_errors.size();
}

// Returns a copy made under the lock, since a reference could dangle once another loop adds an
// error. An index past the end gives an entry with code 0.
Network::ErrorEntry Network::Error(std::size_t index) const {
  std::lock_guard<_impl::CriticalSection> lock(m_errorLock);
  return index < m_errors.size() ? m_errors[index] : ErrorEntry();
}

void Network::LoopFinished() {
  const uint32_t finished = m_finishedLoops.fetch_add(1) + 1;
  if (m_starting.load() == 0 && finished == m_threadCount.load()) m_allFinished.store(1);
  // The flag is set before the lock is taken. A waiter that tested it too early is therefore
  // already waiting when the signal comes and cannot miss it.
  std::lock_guard<std::mutex> lock(m_finishedMutex);
  m_finishedSignal.notify_all();
}

// The predicate guards against spurious wake-ups. If no thread could be started, the flag stays 0
// and this runs to the time-out.
bool Network::WaitForAllLoops(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_finishedMutex);
  return m_finishedSignal.wait_for(lock, timeout, [this] { return AllLoopsFinished(); });
}

}  // namespace quor
