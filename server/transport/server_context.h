#pragma once
// The owner of the server's shared state: settings, log, sessions, codec, transport, intake,
// threads and the installed handler areas. Every part of the server reaches the others through
// it; nothing of the server lives in globals.
#include <array>
#include <chrono>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/base/handlers.h"
#include "server/base/server_settings.h"

namespace tavrel::server {

class Intake;
class LinkDeadlines;
class LinkPoller;
class ServerCodec;
class ServerLog;
class SessionTable;
class TServerListenThread;
class PreLogonLinks;
class InheritedSockets;
class Transport;
class WorkerThreads;

// What a link may hold of packets it has not finished, and of records it has staged.
struct LinkLimits {
  // Until its session has logged on, one link (a line and its unfinished packets each) and all
  // such links together: enough for the handshake records, not for a flood that pins the
  // server's memory. Past the total an address holding less than its even share still gets
  // room, so that others' links cannot shut its logon out.
  std::size_t pre_logon_link_bytes = 4u << 10;
  std::size_t pre_logon_total_bytes = 32u << 20;
  // Once logged on, a client, console or pipe link holds at most the largest record a client
  // sends: a message body at the server's limit, a quarter more and this reserve for the rest of
  // the record and its envelope. A server without a body limit takes the unlimited size as its limit.
  std::size_t record_reserve_bytes = 1u << 20;
  std::size_t unlimited_body_bytes = 64u << 20;
  // All logged-on links together, beyond the floor each keeps; never below what one
  // link may hold.
  std::size_t logged_on_total_bytes = 64u << 20;
  std::size_t logged_on_floor_bytes = 64u << 10;
  // What the logged-on client links served by the poll threads hold staged together (records
  // read and not handled yet, Messages whose commits are under way, as the budget counts them):
  // past it they read no more until the commits under way give room back.
  std::size_t staged_total_bytes = 64u << 20;
  // Links from one address that have not logged on yet; the oldest is closed for a new one.
  // Enough for an office behind one address starting at once.
  std::size_t pre_logon_per_address = 256;
  // Links from every address together that have not logged on yet; the oldest is closed for a
  // new one. 0 takes half the descriptors the process may open, within 256 to 16,384: enough
  // for a site starting at once, and the other half stays for the users logged on.
  std::size_t pre_logon_total = 0;
  // An unfinished packet untouched this long goes; looked for at least this often.
  std::chrono::milliseconds unfinished_idle{std::chrono::minutes(3)};
  std::chrono::milliseconds idle_check{std::chrono::seconds(30)};
  // A client link is served by the poll threads rather than by a thread of its own, from its
  // accept (where the poll threads can take it) or else from its logon; a console or pipe link
  // from its accept until its logon. Off: every link has a thread of its own.
  bool poll_logged_on = true;
};

struct ServerOptions {
  // Where the log file (and the tables) live.
  std::string program_folder = ".";
  // Milliseconds of a monotonic clock; the steady clock when empty.
  std::function<std::int64_t()> tick_count;
  LinkLimits link_limits{};
  // Threads serving the client links (and the others' until their logon); 0 takes one per eight
  // usable processors, 1 to 4.
  std::size_t poll_threads = 0;
};

enum class LinkPort { kClient = 0, kConsole = 1, kPipe = 2 };

class ServerContext {
 public:
  explicit ServerContext(ServerOptions options);
  // Stops everything still running before anything is freed.
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  ServerSettings& settings() { return settings_; }
  ServerLog& log() { return *log_; }
  SessionTable& sessions() { return *sessions_; }
  ServerCodec& codec() { return *codec_; }
  Transport& transport() { return *transport_; }
  Intake& intake() { return *intake_; }
  WorkerThreads& workers() { return *workers_; }
  LinkPoller& poller() { return *poller_; }
  PreLogonLinks& pre_logon_links() { return *pre_logon_links_; }
  // Deadlines of links in their handshake, watched by one thread until JoinThreads.
  LinkDeadlines& link_deadlines() { return *link_deadlines_; }
  InheritedSockets& inherited_sockets() { return *inherited_sockets_; }
  // The handler areas; replace an entry to install an area (before the listeners start).
  ServerHandlers& handlers() { return handlers_; }
  const std::string& program_folder() const { return options_.program_folder; }
  const LinkLimits& link_limits() const { return options_.link_limits; }

  std::int64_t TickCount() const;

  // Set first thing at shutdown: no received record is dispatched any more and the links skip
  // their end steps.
  bool ShuttingDown() const { return shutting_down_.load(); }
  void SetShutdown();
  // Before the shutdown flag: no link is read any more, and every record already read is
  // handled, for up to `limit`. Returns the links that had not handled what they read by then.
  std::size_t StopReading(std::chrono::milliseconds limit);

  // Starts the listener of a port with its connect handler; false when the port cannot be
  // bound or listened on, with the system's reason in `error` when given. Port 0 takes a free
  // port. With `retry` above 0 a port that could not be bound is tried again that often until
  // it binds, and `bound` is called then.
  bool StartListener(LinkPort which, int port, const std::string& bind_address = "0.0.0.0",
                     std::string* error = nullptr, std::chrono::milliseconds retry = std::chrono::milliseconds::zero(),
                     std::function<void()> bound = {});
  // The bound port of a running listener, 0 when there is none.
  int ListenerPort(LinkPort which) const;
  void CloseListeners();
  // Frees the closed listeners (shutdown, once the links are gone).
  void FreeListeners();

  // Ends every link of every session (sockets of connection threads and of client threads).
  void DisconnectSessions();
  // Waits for every connection, poll, send and deadline thread to end; call after the links are
  // closed.
  void JoinThreads();
  // The whole stop in a safe order: shutdown flag, listeners, links, send threads, threads.
  void Stop();

 private:
  ServerOptions options_;
  ServerSettings settings_;
  std::atomic<bool> shutting_down_{false};
  std::unique_ptr<ServerLog> log_;
  std::unique_ptr<SessionTable> sessions_;
  std::unique_ptr<ServerCodec> codec_;
  std::unique_ptr<WorkerThreads> workers_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Intake> intake_;
  std::unique_ptr<LinkPoller> poller_;
  // Before the listeners, which give their sockets back to it when they close.
  std::unique_ptr<InheritedSockets> inherited_sockets_;
  std::array<std::unique_ptr<TServerListenThread>, 3> listeners_;
  std::unique_ptr<PreLogonLinks> pre_logon_links_;
  std::unique_ptr<LinkDeadlines> link_deadlines_;

  LogonHandlers default_logon_;
  DirectoryService default_directory_;
  PresenceHandlers default_presence_;
  ChannelHandlers default_channels_;
  MessageHandlers default_messages_;
  ChatHandlers default_chats_;
  ConsoleLink default_console_;
  PipeLink default_pipes_;
  AuditLink default_audit_;
  MailGateway default_mail_;
  ServerHandlers handlers_;
};

}  // namespace tavrel::server
