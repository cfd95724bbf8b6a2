/*
 * Builds the server's parts in the order each needs the others, ties the pre-logon bounds to live
 * settings, starts and replaces the port listeners, and takes everything down in a fixed order.
 * The constructor gives each part what it uses: the log to the sessions, both to the codec, and
 * the context itself to the transport and the intake. StopReading is a gentle drain that runs
 * before the shutdown flag is set. Stop then sets the flag, closes the listeners, ends the
 * pre-logon sweep, disconnects the sessions and stops the send threads, and only after all that
 * joins the threads.
 */
#include "server/transport/server_context.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "server/base/connection.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/transport/inherited_sockets.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/link_deadlines.h"
#include "server/transport/link_poller.h"
#include "server/transport/listener.h"
#include "server/transport/pre_logon_links.h"
#include "server/transport/transport.h"
#include "server/transport/worker_threads.h"

namespace tavrel::server {
namespace {

// One poll thread serves the links of eight processors: a second one on eight made every
// delivery cost half as much again (two rounds sharing what one would batch, the lists' locks
// and cache lines passed back and forth) for no more deliveries a second.
std::size_t PollThreads(std::size_t asked) {
  // A nonzero request is taken as it is, with no 1 to 4 bound.
  if (asked > 0) return asked;
  cpu_set_t usable;
  CPU_ZERO(&usable);
  // The affinity mask counts only the processors this process may run on. When sched_getaffinity
  // fails, hardware_concurrency is used instead; if that gives 0, the clamp below lifts it to 1.
  const std::size_t processors = ::sched_getaffinity(0, sizeof usable, &usable) == 0
                                     ? static_cast<std::size_t>(CPU_COUNT(&usable))
                                     : std::thread::hardware_concurrency();
  // For example, 20 processors give 2 threads, 4 give 0 which is raised to 1, and 64 give 8 which
  // is cut to 4.
  return std::clamp<std::size_t>(processors / 8, 1, 4);
}

// The TCP timeout setting bounds a logon; a setting of none or next to none would shut every
// logon out.
constexpr std::size_t kMostPreLogonLinks = 16384;

std::chrono::milliseconds PreLogonTimeout(int setting) {
  // For example, a setting of 0 takes kDefaultTCPTimeout, while a setting of 200 becomes 1000 ms.
  if (setting <= 0) setting = kDefaultTCPTimeout;
  return std::chrono::milliseconds(std::max(setting, 1000));
}

std::size_t PreLogonTotal(std::size_t asked) {
  if (asked > 0) return asked;
  rlimit files{};
  // Reads the soft limit and assumes 1024 when getrlimit fails. It is read again at every call, so
  // a limit raised after start is seen.
  const rlim_t open = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  const rlim_t half = open == RLIM_INFINITY ? kMostPreLogonLinks : open / 2;
  // Examples: a soft limit of 1024 gives 512; 65536 gives 32768, cut to 16384; 300 gives 150,
  // raised to 256.
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<rlim_t>(half, kMostPreLogonLinks)), 256,
                                 kMostPreLogonLinks);
}

}  // namespace

// Members are built in the order they are declared. settings_ comes before log_, so the log gets
// settings that already exist.
ServerContext::ServerContext(ServerOptions options)
    : options_(std::move(options)),
      log_(std::make_unique<ServerLog>((std::filesystem::path(options_.program_folder) / kServerLogFileName).string(),
                                       settings_)),
      sessions_(std::make_unique<SessionTable>(*log_)),
      codec_(std::make_unique<ServerCodec>(*sessions_, *log_)),
      workers_(std::make_unique<WorkerThreads>()),
      transport_(std::make_unique<Transport>(*this)),
      intake_(std::make_unique<Intake>(*this)),
      poller_(std::make_unique<LinkPoller>(PollThreads(options_.poll_threads), options_.link_limits.idle_check)),
      link_deadlines_(std::make_unique<LinkDeadlines>()),
      handlers_{&default_logon_,    &default_directory_, &default_presence_, &default_channels_, &default_messages_,
                &default_chats_,    &default_console_,   &default_pipes_,    &default_audit_,     &default_mail_} {
  inherited_sockets_ = std::make_unique<InheritedSockets>(InheritedSockets::FromEnvironment());
  // The lambdas read the TCP timeout and the limits at every call rather than once here. A changed
  // timeout therefore applies at the next sweep, and a raised descriptor limit at the next
  // admission.
  pre_logon_links_ = std::make_unique<PreLogonLinks>(
      [this] { return PreLogonTimeout(settings_.TCPTimeout.load()); }, options_.link_limits.pre_logon_per_address,
      [this] { return PreLogonTotal(options_.link_limits.pre_logon_total); }, [this](const std::string& line) { log_->cWriteLog(line); });
}

// Stop runs in the destructor body, so every thread has ended before the members it reaches
// through this are destroyed.
ServerContext::~ServerContext() { Stop(); }

std::int64_t ServerContext::TickCount() const {
  // tick_count, when set, replaces the steady clock entirely.
  if (options_.tick_count) return options_.tick_count();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ServerContext::StartListener(LinkPort which, int port, const std::string& bind_address, std::string* error,
                                  std::chrono::milliseconds retry, std::function<void()> bound) {
  TServerListenThread::ConnectHandler handler;
  TServerListenThread::AdoptHandler adopt;
  // Each port gets a connect handler and an adopt handler, both routed to the intake with that
  // port's session kind.
  switch (which) {
    case LinkPort::kClient:
      handler = [this](const std::shared_ptr<Connection>& c) { intake_->cUserNewConnect(c); };
      adopt = [this](const std::shared_ptr<Connection>& c) { return intake_->AdoptLink(c, kSessionClient); };
      break;
    case LinkPort::kConsole:
      handler = [this](const std::shared_ptr<Connection>& c) { intake_->cConsoleNewConnect(c); };
      adopt = [this](const std::shared_ptr<Connection>& c) { return intake_->AdoptLink(c, kSessionConsole); };
      break;
    case LinkPort::kPipe:
      handler = [this](const std::shared_ptr<Connection>& c) { intake_->cPipeNewConnect(c); };
      adopt = [this](const std::shared_ptr<Connection>& c) { return intake_->AdoptLink(c, kSessionIncomingPipe); };
      break;
  }
  auto& slot = listeners_[static_cast<std::size_t>(which)];
  // A listener already in the slot is closed before it is replaced, so a restart never leaves two
  // listeners on one slot.
  if (slot) slot->Close();
  slot = std::make_unique<TServerListenThread>(*this, port, std::move(handler), bind_address, std::move(adopt));
  if (slot->Start(retry, std::move(bound))) return true;
  // The reason is copied from the failed listener before the slot may be reset below.
  if (error != nullptr) *error = slot->error();
  // A listener that keeps trying its port stays.
  if (retry <= std::chrono::milliseconds::zero()) slot.reset();
  return false;
}

int ServerContext::ListenerPort(LinkPort which) const {
  const auto& slot = listeners_[static_cast<std::size_t>(which)];
  return slot ? slot->port() : 0;
}

void ServerContext::SetShutdown() {
  shutting_down_.store(true);
  intake_->ReleaseStopped();
}

std::size_t ServerContext::StopReading(std::chrono::milliseconds limit) {
  CloseListeners();
  // One deadline covers both stages. left() never goes below zero, so if the thread stage uses it
  // all, the poller gets zero.
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds::zero());
  };
  // The links on threads first: one that logs on meanwhile goes to the poller, which then
  // takes it without reading it.
  const std::size_t on_threads = intake_->StopReading(left());
  // Once the poll threads read no more, no link waits for its turn to read either.
  return on_threads + poller_->StopReading(left(), [this] { intake_->OpenStaging(); });
}

void ServerContext::CloseListeners() {
  // The listener objects are kept, so ListenerPort still sees a slot and StartListener closes it
  // again before replacing it.
  for (auto& listener : listeners_) {
    if (listener) listener->Close();
  }
}

void ServerContext::FreeListeners() {
  for (auto& listener : listeners_) {
    if (listener) listener->Close();
    listener.reset();
  }
}

void ServerContext::DisconnectSessions() {
  auto lock = sessions_->Lock();
  // Runs under the table lock, from the last index down to 0. The `i-- > 0` form does nothing when
  // Count() is 0.
  for (std::size_t i = sessions_->Count(); i-- > 0;) {
    TSession& session = sessions_->At(i);
    // A session may have both a server-side socket and a client thread with a TCP client of its
    // own; only the ones still connected are disconnected.
    if (session.ServerThread && session.ServerThread->connected()) session.ServerThread->Disconnect();
    if (session.ClientThread) {
      if (auto client = session.ClientThread->TcpClient(); client && client->connected()) client->Disconnect();
    }
  }
}

void ServerContext::JoinThreads() {
  // Links made after the sessions were closed (an accept racing the shutdown) end here too.
  transport_->DisconnectAll();
  poller_->Stop();
  workers_->JoinAll();
  link_deadlines_->Stop();
}

void ServerContext::Stop() {
  SetShutdown();
  CloseListeners();
  pre_logon_links_->Stop();
  DisconnectSessions();
  transport_->StopSendThreads();
  JoinThreads();
}

}  // namespace tavrel::server
