/*
 * Runs the load scenarios against a Tavrel server, a Mosquitto broker or an XMPP server, and turns
 * what they measure into Result figures. Each Run function opens a Target (a server started for
 * the scenario, or one already listening), launches its clients in bursts on a WorkerPool through
 * a fleet, checks that they logged on, then starts a Meter, sets its role's go flag and lets the
 * senders pump. The roles hold the counters and per-message time stamps that the workers'
 * callbacks update and that the main thread polls with WaitFor until a total is reached, a drop is
 * seen or the deadline passes. After the load, fences (a tracking record or a ping per client)
 * show that the server handled what came before; the fleet stops before the Target's Finish checks
 * the server and stops it. The federation scenario links three servers and holds its idle sessions
 * in helper processes of this same program, which answer through their output files and are
 * signalled by files in a shared folder.
 */
#include "bench/loadgen/scenarios.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "bench/loadgen/event_loop.h"
#include "bench/loadgen/mqtt_client.h"
#include "bench/loadgen/processes.h"
#include "bench/loadgen/tavrel_client.h"
#include "bench/loadgen/wire.h"
#include "bench/loadgen/xmpp_client.h"
#include "platform/sqlite/sqlite_database.h"
#include "protocol/status_record.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"

namespace tavrel::loadgen {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Status codes: each client announces kOnline once approved, and a status carrying kOffline is
// what the roles skip when they look for a user seen online.
constexpr std::int32_t kOnline = 1;
constexpr std::int32_t kOffline = 2;
constexpr auto kSettle = 2s;      // lets the server's freed memory and ended threads settle

// Steady-clock nanoseconds, comparable only with other NowNs values of this process; the send and
// receive stamps use it, and a stamp of 0 stands for one never taken.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The scenario's time limit from now, in whole milliseconds: a time_limit of 60 gives now + 60000
// ms.
Clock::time_point Deadline(const Options& options) {
  return Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(options.time_limit * 1000));
}

// Polls every 2 ms and checks the predicate before the clock, so a predicate already true returns
// true even past the deadline; false comes only when the deadline passed with the predicate still
// false.
template <class Predicate>
bool WaitFor(Predicate predicate, Clock::time_point deadline) {
  while (!predicate()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A fresh random number for RunIds, so that each fleet (two in RunDrainBesideRelay) makes its own
// users, channels and message ids.
std::uint32_t RandomRun() {
  std::random_device device;
  return device();
}

// The display name of client `index`; also put in messages as the receiver's name.
std::string Identity(std::uint64_t index) { return "Load " + std::to_string(index); }

// Holds the senders of a paced run to a fixed rate in all: sender k of n sends its i-th message
// at start + (i + k/n) * n/rate, so that the senders take turns instead of sending together.
class Pacer {
 public:
  // At least one sender, so that Allowed never divides by zero; a rate of zero or less means
  // unpaced.
  Pacer(double rate, std::uint64_t senders) : rate_(rate), senders_(std::max<std::uint64_t>(1, senders)) {}
  bool paced() const { return rate_ > 0; }
  // Must run before the senders pump: StartPacer calls it just before the scenario sets go, and
  // the start is atomic because every worker reads it.
  void Start() { start_ns_.store(NowNs()); }
  // Messages sender `slot` may have sent by now; no bound when not paced.
  std::uint64_t Allowed(std::uint64_t slot) const {
    if (!paced()) return UINT64_MAX;
    const auto n = static_cast<double>(senders_);
    // Example: rate 1000/s, 4 senders, slot 1, 10 ms after the start: 0.01 * 1000 / 4 - 1/4 = 2.25
    // intervals, so 3 messages allowed.
    const double intervals = static_cast<double>(NowNs() - start_ns_.load()) / 1e9 * rate_ / n -
                             static_cast<double>(slot % senders_) / n;
    // Before a slot's first turn the value is negative and nothing is allowed; at the start slot 0
    // has 0 intervals and may send its first message at once.
    return intervals < 0 ? 0 : static_cast<std::uint64_t>(intervals) + 1;
  }
  // How often the load threads look for sends that are due: the time between two sends in all,
  // kept within 100 us and 1 ms.
  std::chrono::nanoseconds Tick() const {
    // Example: 500/s gives 2 ms, held to 1 ms; 50000/s gives 20 us, raised to 100 us.
    const double ns = paced() ? 1e9 / rate_ : 1e6;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::clamp(ns, 1e5, 1e6)));
  }

 private:
  const double rate_;
  const std::uint64_t senders_;
  std::atomic<std::int64_t> start_ns_{0};
};

// Starts `count` clients with at most `burst` of them connecting or logging on at once (0: all
// at once): a listen backlog that overflows drops connections, which then hang or retry late.
// False when the time ran out.
template <class Role, class LaunchOne>
bool LaunchInBursts(std::uint64_t count, int burst, Role& role, Clock::time_point deadline, LaunchOne launch_one) {
  // Only clients finishing during this call count: a role reused for several launches (the drain's
  // recipient, sender and reader) already holds earlier ready and failed counts.
  const std::uint64_t base = role.ready.load() + role.failed.load();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (burst > 0) {
      // Launched minus finished: with a burst of 100, the 101st launch waits until one of the
      // first 100 is ready or has failed.
      const auto in_flight = [&] { return i - (role.ready.load() + role.failed.load() - base); };
      if (!WaitFor([&] { return in_flight() < static_cast<std::uint64_t>(burst); }, deadline)) return false;
    }
    launch_one(i);
  }
  // Waits until every client of this call has become ready or failed; callers check which with
  // CheckFleet.
  return WaitFor([&] { return role.ready.load() + role.failed.load() - base >= count; }, deadline);
}

// A paced run's load threads tick; its clock starts as the senders are let go.
void StartPacer(Pacer& pacer, WorkerPool& pool) {
  // An unpaced run keeps the pool's own tick; a paced one sets the tick first and starts the clock
  // after, and callers set go only then, so the first Allowed counts from here.
  if (!pacer.paced()) return;
  pool.SetTick(pacer.Tick());
  pacer.Start();
}

// p50 and p99 in milliseconds of the samples (0 means none).
std::pair<double, double> PercentilesOf(std::vector<std::int64_t> taken) {
  // Empty gives 0 and 0, the same as a zero latency.
  if (taken.empty()) return {0, 0};
  std::sort(taken.begin(), taken.end());
  const auto at = [&](double q) {
    // The index q * n held to n - 1: 100 samples give index 50 for p50 and 99 (the largest) for
    // p99; 2 samples give index 1 for p50.
    const auto i = std::min(taken.size() - 1, static_cast<std::size_t>(q * static_cast<double>(taken.size())));
    // Nanoseconds to milliseconds.
    return static_cast<double>(taken[i]) / 1e6;
  };
  return {at(0.50), at(0.99)};
}

// The server (or broker) under load: started fresh for the scenario, or one already running.
class Target {
 public:
  // With a server program, a fresh server is started, with "/SYNC_COMMITS=0" after the data folder
  // when commits are unsynced; otherwise the given port and process id of a running one are used,
  // and a pid of 0 leaves Sample not ok.
  static std::unique_ptr<Target> Open(const Options& options, Result& result) {
    auto target = std::unique_ptr<Target>(new Target());
    if (!options.server_program.empty()) {
      std::string error;
      target->server_ = ServerUnderTest::Start(options.server_program, options.cipher, error, options.keep, {},
                                               options.sync_commits ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{"/SYNC_COMMITS=0"},
                                               options.server_environment);
      if (!target->server_) {
        result.Fail(error);
        return nullptr;
      }
      target->port_ = target->server_->port();
      target->pid_ = target->server_->pid();
    } else {
      target->port_ = options.port;
      target->pid_ = options.pid;
    }
    // A port of zero or less (no --server and no --port) fails the result before any client
    // starts.
    if (target->port_ <= 0) {
      result.Fail("no server: give --server or --port");
      return nullptr;
    }
    return target;
  }
  // Always starts a fresh Mosquitto broker; there is no running broker to attach to.
  static std::unique_ptr<Target> OpenBroker(const Options& options, Result& result) {
    auto target = std::unique_ptr<Target>(new Target());
    std::string error;
    target->broker_ = BrokerUnderTest::Start(options.mosquitto, error);
    if (!target->broker_) {
      result.Fail(error);
      return nullptr;
    }
    target->port_ = target->broker_->port();
    target->pid_ = target->broker_->pid();
    return target;
  }

  // The program follows the kind; tree_ makes every sample sum the process and its live
  // descendants.
  static std::unique_ptr<Target> OpenXmpp(const Options& options, XmppServerKind kind, Result& result) {
    auto target = std::unique_ptr<Target>(new Target());
    std::string error;
    target->xmpp_ = XmppServerUnderTest::Start(
        kind, kind == XmppServerKind::kProsody ? options.prosody : options.ejabberd, error, options.keep);
    if (!target->xmpp_) {
      result.Fail(error);
      return nullptr;
    }
    target->port_ = target->xmpp_->port();
    target->pid_ = target->xmpp_->pid();
    target->tree_ = true;
    return target;
  }

  int port() const { return port_; }
  // The data folder of our own server started for the run; empty otherwise.
  std::string data_folder() const { return server_ ? server_->data_folder() : std::string(); }
  // Our own server started for the run: its syncs are counted.
  pid_t own_server() const { return server_ ? pid_ : 0; }
  ProcSample Sample() const {
    // No process id: a sample that is not ok, which Meter::ServerCpu turns into -1.
    if (pid_ <= 0) return ProcSample{};
    return tree_ ? SampleProcessTree(pid_) : SampleProcess(pid_);
  }

  // Checks that the server lived through the load and logged no exception, then stops it.
  void Finish(Result& result) {
    // Only a server started for the scenario is checked: that it still runs, how many exception
    // lines its log holds (up to five printed), and that it stops with exit code 0.
    if (server_) {
      if (!server_->running()) result.Fail("the server ended during the scenario");
      const auto exceptions = server_->ExceptionLines();
      result.Set("server_exceptions", static_cast<double>(exceptions.size()));
      for (std::size_t i = 0; i < exceptions.size() && i < 5; ++i) std::printf("  server log: %s\n", exceptions[i].c_str());
      if (!server_->Stop()) result.Fail("the server did not stop cleanly");
      server_.reset();
    }
    if (broker_) {
      // The broker's stop result does not affect the result.
      broker_->Stop();
      broker_.reset();
    }
    if (xmpp_) {
      if (!xmpp_->running()) result.Fail("the XMPP server ended during the scenario");
      // A peer that needs to be killed at the end has still done the measured work.
      if (!xmpp_->Stop()) result.Set("server_killed_at_stop", 1);
      xmpp_.reset();
    }
  }

 private:
  Target() = default;
  std::unique_ptr<ServerUnderTest> server_;
  std::unique_ptr<BrokerUnderTest> broker_;
  std::unique_ptr<XmppServerUnderTest> xmpp_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool tree_ = false;  // the server runs under wrapper processes
};

// Wall time, server CPU and our own CPU over one phase.
class Meter {
 public:
  // Keeps a reference: the Target must outlive the Meter.
  explicit Meter(const Target& target) : target_(target) {}
  void Start() {
    // Syncs are counted only for a server started for the scenario; the counter starts before the
    // clock and the samples, so its start-up falls outside the phase's time.
    if (const pid_t server = target_.own_server()) syncs_ = SyncCounter::Start(server);
    start_ = Clock::now();
    server_ = target_.Sample();
    own_ = OwnCpuSeconds();
  }
  // Sets "syncs" and "<what>_per_sync" of `count` over the phase where its syncs were counted.
  void SetSyncs(Result& result, double count, const std::string& what) {
    // Stops perf once; a later call, or a phase without a counter, sets nothing. Example: 1000
    // messages over 250 syncs give messages_per_sync 4.
    if (!syncs_) return;
    const auto syncs = syncs_->Stop();
    syncs_.reset();
    if (!syncs) return;
    result.Set("syncs", *syncs);
    if (*syncs > 0) result.Set(what + "_per_sync", count / *syncs);
  }
  double Seconds() const { return SecondsSince(start_); }
  // Negative when the server's CPU cannot be read (no process id).
  double ServerCpu() const {
    const ProcSample now = target_.Sample();
    // -1 when either sample failed, for example an existing server given without --pid.
    return now.ok && server_.ok ? now.cpu_seconds - server_.cpu_seconds : -1;
  }
  double OwnCpu() const { return OwnCpuSeconds() - own_; }

 private:
  const Target& target_;
  Clock::time_point start_{};
  ProcSample server_;
  double own_ = 0;
  std::unique_ptr<SyncCounter> syncs_;
};

// Counts what every scenario needs of its clients: logged on, announced (the server has taken
// the client's own status: the answer to tracking our own user comes back), failed, dropped,
// and fences (a later tracking answer proves everything sent before it was handled).
class FleetRole : public Role {
 public:
  // When track_self is false (the storm), no tracking is sent at approval, and a client becomes
  // ready on the first status of its own uid that reaches it by other means.
  explicit FleetRole(bool track_self) : track_self_(track_self) {}

  // Set from the workers, read by the main thread: approved counts approvals, ready the first
  // status of a client's own uid, fences each later one.
  std::atomic<std::uint64_t> approved{0};
  std::atomic<std::uint64_t> ready{0};
  std::atomic<std::uint64_t> failed{0};
  // Closes of ready clients that were neither leaving nor closed after stopping was set.
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> fences{0};
  // Set before the fleet stops, so the closes of shutdown are not counted as drops.
  std::atomic<bool> stopping{false};

  std::string first_failure() {
    std::lock_guard guard(lock_);
    return first_failure_;
  }

  // Tracking its own uid makes the server answer with the client's status, which OnRecord counts
  // as a fence once the client is ready.
  static void Fence(TavrelClient& client) { client.Send(MakeTracking(client.uid())); }

  // Announces the client online, then (when tracking itself) asks for its own status, whose answer
  // marks the client ready; the subclass's Approved runs after.
  void OnApproved(TavrelClient& client) final {
    ++approved;
    client.Send(MakeStatus(client.uid(), client.identity(), kOnline));
    if (track_self_) client.Send(MakeTracking(client.uid()));
    Approved(client);
  }
  void OnRecord(TavrelClient& client, std::int32_t number, TaggedRecord& record) final {
    // Every status of the client's own uid after the first one counts as a fence, whether or not a
    // fence asked for it.
    if (number == msg::kStatus && StringOf(record, tag::kStatusUID) == client.uid()) {
      if (!client.ready) {
        client.ready = true;
        ++ready;
        Ready(client);
      } else {
        ++fences;
      }
    }
    // The subclass sees every record, the own statuses included.
    Record(client, number, record);
  }
  void OnClosed(TavrelClient& client) final {
    // A client closed before it was ready counts as failed, and the first failure's text is kept
    // under the lock because several workers may close clients at once.
    if (client.stage() != TavrelClient::Stage::kReady) {
      ++failed;
      std::lock_guard guard(lock_);
      if (first_failure_.empty()) first_failure_ = client.failure();
    } else if (!stopping.load() && !client.leaving) {
      ++dropped;
    }
    Closed(client);
  }

 protected:
  virtual void Approved(TavrelClient&) {}
  virtual void Ready(TavrelClient&) {}
  virtual void Record(TavrelClient&, std::int32_t, TaggedRecord&) {}
  virtual void Closed(TavrelClient&) {}

 private:
  const bool track_self_;
  std::mutex lock_;
  std::string first_failure_;
};

// The workers and what every client of one run shares.
class Fleet {
 public:
  // One pool of options.workers threads; address_ is the default server, on the loopback.
  Fleet(const Options& options, int port, const RunIds& ids)
      : pool_(options.workers), ids_(ids), address_(Loopback(port)) {}
  // Stopping the workers before a fleet is gone keeps them from calling into roles and clients
  // that follow it.
  ~Fleet() { pool_.Stop(); }

  // The user id of client `index`, made from the fleet's RunIds; the same index gives the same
  // uid, which is how a drain's reader logs on as its recipient.
  std::string Uid(std::uint64_t index) const { return ids_.Make(id_kind::kUser, index); }
  TavrelClient* Launch(std::uint64_t index, const std::string& uid, std::int32_t status_mode, Role& role,
                       std::size_t worker) {
    return Launch(index, uid, status_mode, role, worker, address_);
  }
  // The same on another server (linked servers share one fleet).
  TavrelClient* Launch(std::uint64_t index, const std::string& uid, std::int32_t status_mode, Role& role,
                       std::size_t worker, const sockaddr_in& address) {
    ClientSettings settings{uid, Identity(index), status_mode};
    // Every client of a fleet shares the same keys; ownership passes to the worker, and the raw
    // pointer is what scenarios keep to post work to the client later.
    auto client = std::make_unique<TavrelClient>(pool_.at(worker), std::move(settings), keys_, role, index);
    TavrelClient* raw = client.get();
    pool_.at(worker).Adopt(std::move(client), address);
    return raw;
  }
  // Launches clients first..first+count-1 with at most `burst` handshakes under way at once
  // (0: all at once); false when the time ran out.
  template <class LaunchOne>
  bool LaunchAll(std::uint64_t count, int burst, FleetRole& role, Clock::time_point deadline, LaunchOne launch_one) {
    return LaunchInBursts(count, burst, role, deadline, launch_one);
  }
  void Stop() { pool_.Stop(); }
  std::uint64_t sends() const { return pool_.sends(); }
  WorkerPool& pool() { return pool_; }

 private:
  WorkerPool pool_;
  SharedKeys keys_;
  const RunIds& ids_;
  sockaddr_in address_;
};

// Sends a fence on every client and waits for the answers.
bool FenceAll(const std::vector<TavrelClient*>& clients, FleetRole& role, Clock::time_point deadline) {
  // Each fence is posted to the client's own worker, since a client is driven from that worker;
  // the wait ends when the shared fence count has grown by the number of clients.
  const std::uint64_t before = role.fences.load();
  for (TavrelClient* c : clients) c->worker().Post([c] { FleetRole::Fence(*c); });
  return WaitFor([&] { return role.fences.load() - before >= clients.size(); }, deadline);
}

void StartPumping(const std::vector<TavrelClient*>& clients) {
  // Pumping is switched on from each client's worker; the role's Pump then runs there.
  for (TavrelClient* c : clients) c->worker().Post([c] { c->SetPumping(true); });
}

void CheckFleet(Result& result, FleetRole& role, std::uint64_t expected) {
  // Failed logons are reported before late ones: "3 of 20 logons failed (first: ...)" wins over
  // "only 17 of 20 clients were ready in time".
  if (role.failed.load() > 0) {
    result.Fail(std::to_string(role.failed.load()) + " of " + std::to_string(expected) +
                " logons failed (first: " + role.first_failure() + ")");
  } else if (role.ready.load() < expected) {
    result.Fail("only " + std::to_string(role.ready.load()) + " of " + std::to_string(expected) +
                " clients were ready in time");
  }
}

// ---- relay 1:1 ----

class RelayRole : public FleetRole {
 public:
  // Client 2p sends to client 2p + 1; the stamp vectors hold per_pair slots for each pair, message
  // n of pair p at p * per_pair + n, and the pacer has one slot per pair.
  RelayRole(const Options& options, const RunIds& ids, Fleet& fleet)
      : FleetRole(true),
        ids_(ids),
        fleet_(fleet),
        pairs_(static_cast<std::size_t>(options.relay_pairs)),
        per_pair_(static_cast<std::uint64_t>(options.relay_messages)),
        window_(static_cast<std::uint64_t>(options.relay_window)),
        channel_per_message_(options.channel_per_message),
        body_(static_cast<std::size_t>(options.payload), 'x'),
        delivered_(pairs_),
        send_ns_(pairs_ * per_pair_),
        latency_ns_(pairs_ * per_pair_),
        pacer(options.rate, pairs_) {}

  // Set by the main thread once the Meter runs; until then Pump returns at once.
  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> delivered_total{0};
  const std::vector<std::atomic<std::int64_t>>& latencies() const { return latency_ns_; }
  // When each message was sent (0 for one not sent).
  const std::vector<std::atomic<std::int64_t>>& sent_at() const { return send_ns_; }

  void Pump(TavrelClient& sender) override {
    // Only the even client of a pair sends.
    if (!go.load() || sender.index() % 2 != 0) return;
    const std::uint64_t pair = sender.index() / 2;
    const std::string receiver = fleet_.Uid(pair * 2 + 1);
    const std::uint64_t allowed = pacer.Allowed(pair);
    // Three bounds: the pair's total, the pacer's allowance, and the window of messages sent but
    // not yet delivered: with a window of 10, 25 sent and 16 delivered, one more may go.
    while (sender.sent < per_pair_ && sender.sent < allowed && sender.sent - delivered_[pair].load() < window_) {
      const std::uint64_t index = pair * per_pair_ + sender.sent;
      const std::string channel = ids_.Make(id_kind::kChannel, channel_per_message_ ? index : pair);
      // Stamped before the records are queued, so the latency includes the client's own sending.
      send_ns_[index].store(NowNs());
      // A channel per message means Join, Message and LeaveAll for each one, which with the
      // receipt gives the records_per_delivery of 4 against 2.
      if (channel_per_message_) sender.Send(MakeJoin(channel, {receiver}));
      sender.Send(MakeMessage(channel, ids_.Make(id_kind::kMessage, index), sender.uid(), sender.identity(), receiver,
                              Identity(pair * 2 + 1), body_));
      if (channel_per_message_) sender.Send(MakeLeaveAll(channel));
      ++sender.sent;
    }
    // After the pair's last message the worker stops calling Pump for this sender.
    if (sender.sent >= per_pair_) sender.SetPumping(false);
  }

 protected:
  void Ready(TavrelClient& client) override {
    // A standing channel is joined once; the sender's later records are handled after it.
    if (!channel_per_message_ && client.index() % 2 == 0) {
      const std::uint64_t pair = client.index() / 2;
      client.Send(MakeJoin(ids_.Make(id_kind::kChannel, pair), {fleet_.Uid(pair * 2 + 1)}));
    }
  }
  // Any client receiving a message of this run's ids answers with its receipt; ids that do not
  // parse or lie beyond the vectors are left alone.
  void Record(TavrelClient& receiver, std::int32_t number, TaggedRecord& record) override {
    if (number != msg::kMessage) return;
    const std::string mid = StringOf(record, tag::kMID);
    const auto index = ids_.IndexOf(mid, id_kind::kMessage);
    if (!index || *index >= send_ns_.size()) return;
    receiver.Send(MakeReceipt(mid, receiver.uid(), receiver.identity()));
    // At least 1, so a delivered message is never read as 0, the value of one undelivered.
    latency_ns_[*index].store(std::max<std::int64_t>(1, NowNs() - send_ns_[*index].load()));
    // Per pair, which opens that sender's window again.
    ++delivered_[*index / per_pair_];
    ++delivered_total;
  }

 private:
  const RunIds& ids_;
  Fleet& fleet_;
  const std::size_t pairs_;
  const std::uint64_t per_pair_;
  const std::uint64_t window_;
  const bool channel_per_message_;
  const Bytes body_;
  std::vector<std::atomic<std::uint64_t>> delivered_;
  std::vector<std::atomic<std::int64_t>> send_ns_;
  std::vector<std::atomic<std::int64_t>> latency_ns_;

 public:
  Pacer pacer;
};

// ---- federation: three servers linked by pipes ----

// The servers stand in a line, the ends dialling the middle (0 -> 1 <- 2). Pair p sends from
// server p % 3 to server (p / 3) % 3: every ordered pair of servers, so the pipes crossed (0, 1
// or 2) follow from the pair.
constexpr int kLinked = 3;
// The stop grace of each federation server.
constexpr auto kFederationStopGrace = 600s;
constexpr double kQuietCpuShare = 0.1;  // CPU-seconds a second of a server counted as idle
// Example: pair 5 sends from server 2 to server 1 and crosses one pipe; pair 6 goes from 0 to 2
// and crosses two; pair 4 stays on server 1; nine pairs cover each of the nine ordered pairs of
// servers once.
int SenderServer(std::uint64_t pair) { return static_cast<int>(pair % kLinked); }
int ReceiverServer(std::uint64_t pair) { return static_cast<int>(pair / kLinked % kLinked); }
int PipesCrossed(std::uint64_t pair) { return std::abs(SenderServer(pair) - ReceiverServer(pair)); }

// The relay between linked servers; before it starts, every sender tracks its receiver and
// waits to see it online through the pipes.
class FederationRole final : public RelayRole {
 public:
  // seen_ has one flag per pair, set when the pair's sender first sees its receiver online.
  FederationRole(const Options& options, const RunIds& ids, Fleet& fleet)
      : RelayRole(options, ids, fleet), fleet_(fleet), seen_(static_cast<std::size_t>(options.relay_pairs)) {}

  std::atomic<std::uint64_t> receivers_seen{0};

 protected:
  void Record(TavrelClient& client, std::int32_t number, TaggedRecord& record) override {
    // The relay's bookkeeping runs first; what follows only marks receivers seen.
    RelayRole::Record(client, number, record);
    const std::uint64_t pair = client.index() / 2;
    // Only the even client of a pair looks, and only until its receiver has been seen once.
    if (client.index() % 2 != 0 || pair >= seen_.size() || seen_[pair]) return;
    const auto seen = [&](const TaggedRecord& status) {
      // The receiver's uid with any status code but kOffline counts.
      if (StringOf(status, tag::kStatusUID) != fleet_.Uid(client.index() + 1) ||
          status.cGetInteger(tag::kStatusCode) == kOffline) {
        return false;
      }
      seen_[pair] = true;
      ++receivers_seen;
      return true;
    };
    if (number == msg::kStatus) {
      seen(record);
    } else if (number == msg::kStatusBatch) {
      if (const auto items = ReadStatusBatch(record)) {
        for (const Bytes& item : *items) {
          // The first matching item of a batch is enough.
          if (seen(TaggedRecord(item))) break;
        }
      }
    }
  }

 private:
  Fleet& fleet_;
  std::vector<char> seen_;  // per pair, touched only by its sender's worker
};

// ---- fan-out 1:N ----

class FanoutRole final : public FleetRole {
 public:
  // Client 0 sends, clients 1..N receive; the latency of message s at receiver r sits at s * N +
  // (r - 1), and the pacer has a single slot.
  FanoutRole(const Options& options, const RunIds& ids, Fleet& fleet, int receivers)
      : FleetRole(true),
        ids_(ids),
        fleet_(fleet),
        receivers_(static_cast<std::uint64_t>(receivers)),
        messages_(static_cast<std::uint64_t>(options.fanout_messages)),
        window_(static_cast<std::uint64_t>(options.fanout_window)),
        body_(static_cast<std::size_t>(options.payload), 'x'),
        got_(messages_),
        send_ns_(messages_),
        latency_ns_(messages_ * receivers_),
        pacer(options.rate, 1) {}

  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> delivered{0};
  // Messages that every receiver has got; this, not deliveries, moves the sender's window.
  std::atomic<std::uint64_t> completed{0};
  // Set before go, so that a receiver completing a message can wake the sender's worker.
  std::atomic<Worker*> sender_worker{nullptr};
  const std::vector<std::atomic<std::int64_t>>& latencies() const { return latency_ns_; }
  std::string Channel() const { return ids_.Make(id_kind::kChannel, 0); }

  void Pump(TavrelClient& sender) override {
    if (!go.load() || sender.index() != 0) return;
    const std::uint64_t allowed = pacer.Allowed(0);
    // Example: a window of 8 with 20 sent and 12 completed lets nothing more go until another
    // message reaches every receiver.
    while (sender.sent < messages_ && sender.sent < allowed && sender.sent - completed.load() < window_) {
      const std::uint64_t seq = sender.sent;
      send_ns_[seq].store(NowNs());
      sender.Send(MakeMessage(Channel(), ids_.Make(id_kind::kMessage, seq), sender.uid(), sender.identity(),
                              fleet_.Uid(1), Identity(1), body_));
      ++sender.sent;
    }
    if (sender.sent >= messages_) sender.SetPumping(false);
  }

 protected:
  // The sender's join names every receiver; the run launches the receivers first.
  void Ready(TavrelClient& client) override {
    if (client.index() != 0) return;
    std::vector<std::string> members;
    for (std::uint64_t r = 1; r <= receivers_; ++r) members.push_back(fleet_.Uid(r));
    client.Send(MakeJoin(Channel(), members));
  }
  void Record(TavrelClient& receiver, std::int32_t number, TaggedRecord& record) override {
    // The sender's own copies are not counted.
    if (number != msg::kMessage || receiver.index() == 0) return;
    const std::string mid = StringOf(record, tag::kMID);
    const auto seq = ids_.IndexOf(mid, id_kind::kMessage);
    if (!seq || *seq >= messages_) return;
    receiver.Send(MakeReceipt(mid, receiver.uid(), receiver.identity()));
    const std::uint64_t slot = *seq * receivers_ + (receiver.index() - 1);
    latency_ns_[slot].store(std::max<std::int64_t>(1, NowNs() - send_ns_[*seq].load()));
    ++delivered;
    // The receiver that completes a message wakes the sender's worker, so the freed window is
    // filled.
    if (++got_[*seq] == receivers_) {
      ++completed;
      if (Worker* w = sender_worker.load()) w->Wake();
    }
  }

 private:
  const RunIds& ids_;
  Fleet& fleet_;
  const std::uint64_t receivers_;
  const std::uint64_t messages_;
  const std::uint64_t window_;
  const Bytes body_;
  std::vector<std::atomic<std::uint64_t>> got_;
  std::vector<std::atomic<std::int64_t>> send_ns_;
  std::vector<std::atomic<std::int64_t>> latency_ns_;

 public:
  Pacer pacer;
};

// ---- logon storm ----

class StormRole final : public FleetRole {
 public:
  // One Held per client, each with a flag per client, so a client is complete after seeing every
  // client online, itself included.
  StormRole(const RunIds& ids, std::uint64_t clients) : FleetRole(false), ids_(ids), clients_(clients), held_(clients) {
    for (auto& h : held_) h.seen.assign(clients, false);
  }

  std::atomic<std::uint64_t> statuses{0};
  std::atomic<std::uint64_t> complete{0};
  std::atomic<std::uint64_t> batches{0};

 protected:
  // Each client asks for statuses as soon as it is approved.
  void Approved(TavrelClient& client) override { client.Send(BuildRequestStatus()); }
  void Record(TavrelClient& client, std::int32_t number, TaggedRecord& record) override {
    if (number == msg::kStatus) {
      Hold(client, record);
    } else if (number == msg::kStatusBatch) {
      ++batches;
      if (const auto items = ReadStatusBatch(record)) {
        for (const Bytes& item : *items) Hold(client, TaggedRecord(item));
      }
    }
  }

 private:
  struct Held {
    std::vector<bool> seen;
    std::uint64_t count = 0;
  };
  void Hold(TavrelClient& client, const TaggedRecord& status) {
    // Every status seen counts, fences and duplicates included; RunStorm subtracts the fences.
    ++statuses;
    const auto index = ids_.IndexOf(StringOf(status, tag::kStatusUID), id_kind::kUser);
    // Unknown uids, indexes beyond the storm and offline statuses do not fill a client's set.
    if (!index || *index >= clients_ || status.cGetInteger(tag::kStatusCode) == kOffline) return;
    Held& held = held_[client.index()];
    if (held.seen[*index]) return;
    held.seen[*index] = true;
    // Each client completes once: the count reaches clients_ only on a new uid.
    if (++held.count == clients_) ++complete;
  }

  const RunIds& ids_;
  const std::uint64_t clients_;
  std::vector<Held> held_;  // each entry touched only by its client's worker
};

// ---- stored drain ----

class DrainRole final : public FleetRole {
 public:
  // Fixed client indexes: the recipient logs on once and leaves, the sender writes to it, and the
  // reader logs on later as the recipient's user.
  static constexpr std::uint64_t kRecipient = 0, kSender = 1, kReader = 2;
  // Every 500 messages, and after the last, the sender sends an Inform with its count to a channel
  // of its own.
  static constexpr std::uint64_t kPingEvery = 500;
  // Messages the sender may have sent beyond the last count echoed back.
  static constexpr std::uint64_t kWindow = 4000;

  // `recipient`: the user the messages are for, when not the fleet's recipient (a client program).
  DrainRole(const Options& options, const RunIds& ids, Fleet& fleet, std::string recipient = {})
      : FleetRole(true),
        ids_(ids),
        fleet_(fleet),
        messages_(static_cast<std::uint64_t>(options.drain_messages)),
        body_(static_cast<std::size_t>(options.payload), 'x'),
        recipient_(std::move(recipient)) {}

  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> stored{0};  // acknowledged by the sender's pings
  // Message ids the reader was listed; drained counts the stored messages it received and
  // receipted.
  std::atomic<std::uint64_t> items{0};
  std::atomic<std::uint64_t> drained{0};
  std::atomic<std::uint64_t> recipient_gone{0};

  void Pump(TavrelClient& sender) override {
    if (!go.load() || sender.index() != kSender) return;
    const std::string recipient = Recipient();
    while (sender.sent < messages_ && sender.sent - stored.load() < kWindow) {
      sender.Send(MakeMessage(Channel(), ids_.Make(id_kind::kMessage, sender.sent), sender.uid(), sender.identity(),
                              recipient, Identity(kRecipient), body_));
      ++sender.sent;
      // Example: 1200 messages give counts at 500, 1000 and 1200, so stored ends at the total.
      if (sender.sent % kPingEvery == 0 || sender.sent == messages_) {
        sender.Send(MakeInform(Ping(), std::to_string(sender.sent)));
      }
    }
    if (sender.sent >= messages_) sender.SetPumping(false);
  }

 protected:
  // The sender joins the message channel with the recipient and the ping channel with only itself;
  // the reader asks for the messages waiting for it.
  void Ready(TavrelClient& client) override {
    if (client.index() == kSender) {
      client.Send(MakeJoin(Channel(), {Recipient()}));
      client.Send(MakeJoin(Ping(), {client.uid()}));
    } else if (client.index() == kReader) {
      client.Send(MakeMessageCheck(client.uid()));
    }
  }
  void Record(TavrelClient& client, std::int32_t number, TaggedRecord& record) override {
    if (client.index() == kSender && number == msg::kInform) {
      // The echoed Inform's text is the count; text that is not a number reads as 0.
      stored.store(std::strtoull(StringOf(record, tag::kText).c_str(), nullptr, 10));
    } else if (client.index() == kReader && number == msg::kMessageItems) {
      // Every kMID of the listing is asked for in a single get.
      std::vector<std::string> mids;
      record.ForEachPair([&](std::int32_t t, ByteView value) {
        if (t == tag::kMID) mids.emplace_back(value);
        return true;
      });
      items += mids.size();
      client.Send(MakeMessageGet(mids));
    } else if (client.index() == kReader && number == msg::kMessage) {
      const std::string mid = StringOf(record, tag::kMID);
      // Messages with other ids are neither receipted nor counted.
      if (!ids_.IndexOf(mid, id_kind::kMessage)) return;
      client.Send(MakeReceipt(mid, client.uid(), client.identity()));
      ++drained;
    }
  }
  void Closed(TavrelClient& client) override {
    // Lets the run wait until the recipient is offline before anything is stored for it.
    if (client.index() == kRecipient) ++recipient_gone;
  }

 private:
  std::string Channel() const { return ids_.Make(id_kind::kChannel, 0); }
  std::string Ping() const { return ids_.Make(id_kind::kPing, 0); }
  // A client program's uid when given (RunClientDrain), otherwise the fleet's user 0.
  std::string Recipient() const { return recipient_.empty() ? fleet_.Uid(kRecipient) : recipient_; }

  const RunIds& ids_;
  Fleet& fleet_;
  const std::uint64_t messages_;
  const Bytes body_;
  const std::string recipient_;
};

// ---- flood ----

// Every link but the recipient's (0) writes messages for the recipient, gone offline, as fast as
// the server reads them, each link on a channel of its own; an Inform to itself follows every
// batch, and its echo, which comes once the batch's commits have ended, says how many the server
// has taken from the link.
class FloodRole final : public FleetRole {
 public:
  static constexpr std::uint64_t kRecipient = 0;
  static constexpr std::uint64_t kPingEvery = 8;
  // Messages a link has sent beyond those taken: more than a link may hold staged, so that the
  // server, not the window, holds the link back.
  static constexpr std::uint64_t kWindow = 4096;
  // Bytes a link keeps waiting in the generator for the socket to take.
  static constexpr std::size_t kQueued = 64 * 1024;

  // One slot per client index, so writers 1..links index it directly; slot 0, the recipient's,
  // stays unused.
  FloodRole(const Options& options, const RunIds& ids, Fleet& fleet, std::uint64_t links)
      : FleetRole(true), ids_(ids), fleet_(fleet), body_(static_cast<std::size_t>(options.payload), 'x'), taken_(links + 1) {}

  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> recipient_gone{0};
  std::uint64_t Taken(std::uint64_t index) const { return taken_[index].load(); }

  void Pump(TavrelClient& sender) override {
    if (!go.load() || sender.index() == kRecipient) return;
    const std::uint64_t index = sender.index();
    // Bounded by the bytes a writer keeps waiting and by its window; there is no total, so writers
    // go on until go is cleared.
    while (sender.pending() < kQueued && sender.sent - taken_[index].load() < kWindow) {
      // The link index in the high bits keeps message ids of different links apart: link 3's sixth
      // message gets 3 * 2^24 + 5, while a link sends fewer than 2^24.
      sender.Send(MakeMessage(ids_.Make(id_kind::kChannel, index), ids_.Make(id_kind::kMessage, (index << 24) | sender.sent),
                              sender.uid(), sender.identity(), fleet_.Uid(kRecipient), Identity(kRecipient), body_));
      // Every 8th message is followed by the count on the link's own ping channel.
      if (++sender.sent % kPingEvery == 0) sender.Send(MakeInform(ids_.Make(id_kind::kPing, index), std::to_string(sender.sent)));
    }
  }

 protected:
  void Ready(TavrelClient& client) override {
    if (client.index() == kRecipient) return;
    client.Send(MakeJoin(ids_.Make(id_kind::kChannel, client.index()), {fleet_.Uid(kRecipient)}));
    client.Send(MakeJoin(ids_.Make(id_kind::kPing, client.index()), {client.uid()}));
  }
  void Record(TavrelClient& client, std::int32_t number, TaggedRecord& record) override {
    if (number == msg::kInform && client.index() != kRecipient) {
      // The echo carries the count sent before it; it becomes what the server has taken from that
      // link.
      taken_[client.index()].store(std::strtoull(StringOf(record, tag::kText).c_str(), nullptr, 10));
    }
  }
  void Closed(TavrelClient& client) override {
    if (client.index() == kRecipient) ++recipient_gone;
  }

 private:
  const RunIds& ids_;
  Fleet& fleet_;
  const Bytes body_;
  std::vector<std::atomic<std::uint64_t>> taken_;
};

// ---- MQTT ----

class MqttFleetRole : public MqttRole {
 public:
  // The same counts as FleetRole for MQTT clients; a ping response is the fence.
  std::atomic<std::uint64_t> ready{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> fences{0};
  std::atomic<bool> stopping{false};

  void OnReady(MqttClient&) override { ++ready; }
  void OnPingResponse(MqttClient&) override { ++fences; }
  void OnClosed(MqttClient& client) override {
    // A client closed before it was ready failed; a ready one counts as dropped unless the run is
    // stopping.
    if (!client.ready()) ++failed;
    else if (!stopping.load()) ++dropped;
  }
};

Bytes IndexedPayload(std::uint64_t index, int size) {
  // At least 8 bytes: the index goes in the first 8, lowest byte first, the rest is 'x'. Example:
  // index 258 gives bytes 2, 1, then six zeros.
  Bytes payload(static_cast<std::size_t>(std::max(size, 8)), 'x');
  for (int i = 0; i < 8; ++i) payload[static_cast<std::size_t>(i)] = static_cast<char>((index >> (8 * i)) & 0xFF);
  return payload;
}

std::uint64_t PayloadIndex(ByteView payload) {
  std::uint64_t index = 0;
  // Reads only the bytes present, so a payload shorter than 8 bytes gives a partial index.
  for (int i = 0; i < 8 && static_cast<std::size_t>(i) < payload.size(); ++i) {
    index |= static_cast<std::uint64_t>(static_cast<unsigned char>(payload[static_cast<std::size_t>(i)])) << (8 * i);
  }
  return index;
}

class MqttRelayRole final : public MqttFleetRole {
 public:
  // Client 2p publishes on topic "load/p", client 2p + 1 subscribes to it; indexes and windows as
  // in RelayRole.
  explicit MqttRelayRole(const Options& options)
      : pairs_(static_cast<std::size_t>(options.relay_pairs)),
        per_pair_(static_cast<std::uint64_t>(options.relay_messages)),
        window_(static_cast<std::uint64_t>(options.relay_window)),
        payload_size_(options.payload),
        delivered_(pairs_),
        send_ns_(pairs_ * per_pair_),
        latency_ns_(pairs_ * per_pair_),
        pacer(options.rate, pairs_) {}

  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> delivered_total{0};
  const std::vector<std::atomic<std::int64_t>>& latencies() const { return latency_ns_; }
  static std::string Topic(std::uint64_t pair) { return "load/" + std::to_string(pair); }

  void Pump(MqttClient& publisher) override {
    if (!go.load() || publisher.index() % 2 != 0) return;
    const std::uint64_t pair = publisher.index() / 2;
    const std::string topic = Topic(pair);
    const std::uint64_t allowed = pacer.Allowed(pair);
    while (publisher.sent < per_pair_ && publisher.sent < allowed && publisher.sent - delivered_[pair].load() < window_) {
      const std::uint64_t index = pair * per_pair_ + publisher.sent;
      send_ns_[index].store(NowNs());
      publisher.Publish(topic, IndexedPayload(index, payload_size_));
      ++publisher.sent;
    }
    if (publisher.sent >= per_pair_) publisher.SetPumping(false);
  }
  void OnPublish(MqttClient&, ByteView, ByteView payload) override {
    // Publications whose index lies beyond the stamps are ignored.
    const std::uint64_t index = PayloadIndex(payload);
    if (index >= send_ns_.size()) return;
    latency_ns_[index].store(std::max<std::int64_t>(1, NowNs() - send_ns_[index].load()));
    ++delivered_[index / per_pair_];
    ++delivered_total;
  }

 private:
  const std::size_t pairs_;
  const std::uint64_t per_pair_;
  const std::uint64_t window_;
  const int payload_size_;
  std::vector<std::atomic<std::uint64_t>> delivered_;
  std::vector<std::atomic<std::int64_t>> send_ns_;
  std::vector<std::atomic<std::int64_t>> latency_ns_;

 public:
  Pacer pacer;
};

class MqttFanoutRole final : public MqttFleetRole {
 public:
  MqttFanoutRole(const Options& options, int receivers)
      : receivers_(static_cast<std::uint64_t>(receivers)),
        messages_(static_cast<std::uint64_t>(options.fanout_messages)),
        window_(static_cast<std::uint64_t>(options.fanout_window)),
        payload_size_(options.payload),
        got_(messages_),
        send_ns_(messages_),
        latency_ns_(messages_ * receivers_),
        pacer(options.rate, 1) {}

  static constexpr char kTopic[] = "load/fan";
  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<Worker*> publisher_worker{nullptr};
  const std::vector<std::atomic<std::int64_t>>& latencies() const { return latency_ns_; }

  void Pump(MqttClient& publisher) override {
    if (!go.load() || publisher.index() != 0) return;
    const std::uint64_t allowed = pacer.Allowed(0);
    while (publisher.sent < messages_ && publisher.sent < allowed && publisher.sent - completed.load() < window_) {
      send_ns_[publisher.sent].store(NowNs());
      publisher.Publish(kTopic, IndexedPayload(publisher.sent, payload_size_));
      ++publisher.sent;
    }
    if (publisher.sent >= messages_) publisher.SetPumping(false);
  }
  void OnPublish(MqttClient& receiver, ByteView, ByteView payload) override {
    const std::uint64_t seq = PayloadIndex(payload);
    // The publisher's own copies, if any, are not counted.
    if (seq >= messages_ || receiver.index() == 0) return;
    latency_ns_[seq * receivers_ + (receiver.index() - 1)].store(std::max<std::int64_t>(1, NowNs() - send_ns_[seq].load()));
    ++delivered;
    if (++got_[seq] == receivers_) {
      ++completed;
      if (Worker* w = publisher_worker.load()) w->Wake();
    }
  }

 private:
  const std::uint64_t receivers_;
  const std::uint64_t messages_;
  const std::uint64_t window_;
  const int payload_size_;
  std::vector<std::atomic<std::uint64_t>> got_;
  std::vector<std::atomic<std::int64_t>> send_ns_;
  std::vector<std::atomic<std::int64_t>> latency_ns_;

 public:
  Pacer pacer;
};

// Rates of a delivery phase, the same names for both systems.
void SetDeliveryFigures(Result& result, double deliveries, double seconds, double server_cpu, double own_cpu,
                        const std::vector<std::atomic<std::int64_t>>& latencies) {
  // Only stamped slots count, so messages never delivered are left out of the percentiles.
  std::vector<std::int64_t> taken;
  taken.reserve(latencies.size());
  for (const auto& s : latencies)
    if (const std::int64_t v = s.load(std::memory_order_relaxed); v > 0) taken.push_back(v);
  SetRelayFigures(result, deliveries, seconds, server_cpu, own_cpu, std::move(taken));
}

// ", paced at N/s" for a paced run.
std::string Paced(const Options& options) {
  // The rate is truncated: 500.7 gives ", paced at 500/s".
  return options.rate > 0 ? ", paced at " + std::to_string(static_cast<long long>(options.rate)) + "/s" : "";
}

// ---- XMPP ----

constexpr char kXmppPassword[] = "load-password";

// User "load<i>" on the XMPP server's domain; XMPP fleets have no RunIds, so names repeat from run
// to run.
std::string XmppUser(std::uint64_t index) { return "load" + std::to_string(index); }
std::string XmppJid(std::uint64_t index) { return XmppUser(index) + "@" + XmppServerUnderTest::kDomain; }

// The message body carries its index first ("m<index>-xxx..."), so that a receiver knows it
// whatever the server does with the stanza's id on the way.
std::string XmppBody(std::uint64_t index, int size) {
  // Example: index 42 with size 10 gives "m42-xxxxxx"; when the prefix alone is longer than size,
  // nothing is added.
  std::string body = "m" + std::to_string(index) + "-";
  if (static_cast<int>(body.size()) < size) body.append(static_cast<std::size_t>(size) - body.size(), 'x');
  return body;
}

std::optional<std::uint64_t> XmppIndex(std::string_view text) {
  // Parses the digits right after 'm' up to the first non-digit: "m42-x" gives 42, "mx" and "m"
  // give nothing.
  if (text.size() < 2 || text[0] != 'm') return std::nullopt;
  std::uint64_t value = 0;
  std::size_t i = 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (i == 1) return std::nullopt;
  return value;
}

// The index of a message with a body, or nothing.
std::optional<std::uint64_t> BodyIndex(const XmlElement& stanza) {
  if (stanza.name != "message") return std::nullopt;
  const XmlElement* body = stanza.Child("body");
  return body ? XmppIndex(body->text) : std::nullopt;
}

// The index of the message a receipt is for, or nothing.
std::optional<std::uint64_t> ReceiptIndex(const XmlElement& stanza) {
  if (stanza.name != "message") return std::nullopt;
  // The receipt's id is the "m<index>" the sender gave the message.
  const XmlElement* received = stanza.Child("received", "urn:xmpp:receipts");
  return received ? XmppIndex(received->Attribute("id")) : std::nullopt;
}

class XmppFleetRole : public XmppRole {
 public:
  std::atomic<std::uint64_t> ready{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> fences{0};
  std::atomic<bool> stopping{false};

  std::string first_failure() {
    std::lock_guard guard(lock_);
    return first_failure_;
  }

  // Readiness comes from the client itself; the subclass hook follows.
  void OnReady(XmppClient& client) override {
    ++ready;
    Ready(client);
  }
  void OnPong(XmppClient&) override { ++fences; }
  void OnClosed(XmppClient& client) override {
    if (!client.ready()) {
      ++failed;
      std::lock_guard guard(lock_);
      // A failure without text is recorded as "connection closed".
      if (first_failure_.empty()) first_failure_ = client.failure().empty() ? "connection closed" : client.failure();
    } else if (!stopping.load() && !client.leaving) {
      ++dropped;
    }
    Closed(client);
  }
  // Stanzas are ignored unless a subclass takes them.
  void OnStanza(XmppClient&, const XmlElement&) override {}

 protected:
  virtual void Ready(XmppClient&) {}
  virtual void Closed(XmppClient&) {}

 private:
  std::mutex lock_;
  std::string first_failure_;
};

// The clients of one XMPP run on a few workers.
class XmppFleet {
 public:
  // No shared keys or ids: XMPP clients are named by their index alone.
  XmppFleet(const Options& options, int port) : pool_(options.workers), address_(Loopback(port)) {}
  ~XmppFleet() { pool_.Stop(); }

  XmppClient* Launch(std::uint64_t index, XmppAccount account, XmppRole& role, std::size_t worker) {
    auto client = std::make_unique<XmppClient>(pool_.at(worker), role, index, XmppServerUnderTest::kDomain,
                                               std::move(account));
    XmppClient* raw = client.get();
    pool_.at(worker).Adopt(std::move(client), address_);
    return raw;
  }
  // A new account, registered in-band on its first logon.
  XmppClient* LaunchNew(std::uint64_t index, XmppRole& role, std::size_t worker) {
    return Launch(index, XmppAccount{XmppUser(index), kXmppPassword, "load", true, true}, role, worker);
  }
  // Launches count clients with at most `burst` logons under way at once (0: all at once);
  // false when the time ran out.
  template <class LaunchOne>
  bool LaunchAll(std::uint64_t count, int burst, XmppFleetRole& role, Clock::time_point deadline, LaunchOne launch_one) {
    return LaunchInBursts(count, burst, role, deadline, launch_one);
  }
  void Stop() { pool_.Stop(); }
  WorkerPool& pool() { return pool_; }

 private:
  WorkerPool pool_;
  sockaddr_in address_;
};

// The server's figures once its resident memory has stopped moving (bounded: 30 s).
ProcSample SettledSample(const Target& target) {
  // Sleeps kSettle, then samples once a second until two samples differ by less than 0.5% of
  // resident memory: at 200000 kB, a change under 1000 kB. At most 30 more seconds.
  std::this_thread::sleep_for(kSettle);
  ProcSample last = target.Sample();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(1s);
    const ProcSample now = target.Sample();
    // The max with 1 keeps the bound positive when the last sample read 0.
    const bool steady = std::abs(now.rss_kb - last.rss_kb) * 200 < std::max<std::int64_t>(1, last.rss_kb);
    last = now;
    if (steady) break;
  }
  return last;
}

bool XmppFenceAll(const std::vector<XmppClient*>& clients, XmppFleetRole& role, Clock::time_point deadline) {
  // Pings go from each client's own worker; the pongs are the fences.
  const std::uint64_t before = role.fences.load();
  for (XmppClient* c : clients) c->worker().Post([c] { c->Ping(); });
  return WaitFor([&] { return role.fences.load() - before >= clients.size(); }, deadline);
}

void CheckXmppFleet(Result& result, XmppFleetRole& role, std::uint64_t expected) {
  if (role.failed.load() > 0) {
    result.Fail(std::to_string(role.failed.load()) + " of " + std::to_string(expected) +
                " logons failed (first: " + role.first_failure() + ")");
  } else if (role.ready.load() < expected) {
    result.Fail("only " + std::to_string(role.ready.load()) + " of " + std::to_string(expected) +
                " clients were ready in time");
  }
}

// Relay 1:1: client 2p sends to 2p+1, which answers every message with its receipt; the
// receipts travel back to the sender (counted: a message with its receipt).
class XmppRelayRole final : public XmppFleetRole {
 public:
  // latency_ns_ is sized from send_ns_, so send_ns_ must stay declared before it.
  explicit XmppRelayRole(const Options& options)
      : per_pair_(static_cast<std::uint64_t>(options.relay_messages)),
        window_(static_cast<std::uint64_t>(options.relay_window)),
        payload_(options.payload),
        receipts_wanted_(options.xmpp_receipts),
        delivered_(static_cast<std::size_t>(options.relay_pairs)),
        send_ns_(static_cast<std::size_t>(options.relay_pairs) * per_pair_),
        latency_ns_(send_ns_.size()),
        pacer(options.rate, static_cast<std::uint64_t>(options.relay_pairs)) {}

  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> delivered_total{0};
  std::atomic<std::uint64_t> receipts{0};
  const std::vector<std::atomic<std::int64_t>>& latencies() const { return latency_ns_; }

  void Pump(XmppClient& sender) override {
    if (!go.load() || sender.index() % 2 != 0) return;
    const std::uint64_t pair = sender.index() / 2;
    const std::string to = XmppJid(pair * 2 + 1);
    const std::uint64_t allowed = pacer.Allowed(pair);
    while (sender.sent < per_pair_ && sender.sent < allowed && sender.sent - delivered_[pair].load() < window_) {
      const std::uint64_t index = pair * per_pair_ + sender.sent;
      send_ns_[index].store(NowNs());
      // The stanza id and the body both carry "m<index>"; receipts are asked for when the option
      // says so.
      sender.SendMessage(to, "m" + std::to_string(index), XmppBody(index, payload_), "chat", receipts_wanted_);
      ++sender.sent;
    }
    if (sender.sent >= per_pair_) sender.SetPumping(false);
  }
  void OnStanza(XmppClient& client, const XmlElement& stanza) override {
    // Senders count receipts; the rest of the stanzas are for receivers.
    if (client.index() % 2 == 0) {
      if (const auto index = ReceiptIndex(stanza); index && *index < send_ns_.size()) ++receipts;
      return;
    }
    const auto index = BodyIndex(stanza);
    if (!index || *index >= send_ns_.size()) return;
    // The receipt goes to the stanza's sender with the message's index, which ReceiptIndex reads
    // back there.
    if (receipts_wanted_) client.SendReceipt(stanza.Attribute("from"), "m" + std::to_string(*index));
    latency_ns_[*index].store(std::max<std::int64_t>(1, NowNs() - send_ns_[*index].load()));
    ++delivered_[*index / per_pair_];
    ++delivered_total;
  }

 private:
  const std::uint64_t per_pair_;
  const std::uint64_t window_;
  const int payload_;
  const bool receipts_wanted_;
  std::vector<std::atomic<std::uint64_t>> delivered_;
  std::vector<std::atomic<std::int64_t>> send_ns_;
  std::vector<std::atomic<std::int64_t>> latency_ns_;

 public:
  Pacer pacer;
};

// Fan-out: client 0 and N receivers are occupants of one group chat room; client 0 sends
// groupchat messages asking for receipts; every receiver sends its receipt to the sender.
class XmppFanoutRole final : public XmppFleetRole {
 public:
  XmppFanoutRole(const Options& options, int receivers)
      : receivers_(static_cast<std::uint64_t>(receivers)),
        messages_(static_cast<std::uint64_t>(options.fanout_messages)),
        window_(static_cast<std::uint64_t>(options.fanout_window)),
        payload_(options.payload),
        receipts_wanted_(options.xmpp_receipts),
        got_(messages_),
        send_ns_(messages_),
        latency_ns_(messages_ * receivers_),
        pacer(options.rate, 1) {}

  // The room "bench@" on the MUC domain; each client's nickname is "n" with its index.
  static std::string Room() { return std::string("bench@") + XmppServerUnderTest::kMucDomain; }
  static std::string Occupant(std::uint64_t index) { return Room() + "/n" + std::to_string(index); }

  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> joined{0};
  std::atomic<std::uint64_t> room_failures{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> receipts{0};
  std::atomic<Worker*> sender_worker{nullptr};
  const std::vector<std::atomic<std::int64_t>>& latencies() const { return latency_ns_; }

  static void Join(XmppClient& client) {
    // Asks for no history, so a joiner gets no earlier messages from the room.
    client.SendRaw("<presence to='" + Occupant(client.index()) +
                   "'><x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/></x></presence>");
  }

  void Pump(XmppClient& sender) override {
    if (!go.load() || sender.index() != 0) return;
    const std::uint64_t allowed = pacer.Allowed(0);
    while (sender.sent < messages_ && sender.sent < allowed && sender.sent - completed.load() < window_) {
      const std::uint64_t seq = sender.sent;
      send_ns_[seq].store(NowNs());
      sender.SendMessage(Room(), "m" + std::to_string(seq), XmppBody(seq, payload_), "groupchat", receipts_wanted_);
      ++sender.sent;
    }
    if (sender.sent >= messages_) sender.SetPumping(false);
  }
  void OnStanza(XmppClient& client, const XmlElement& stanza) override {
    // The room's echo of a client's own presence decides its join: an error counts as a room
    // failure.
    if (stanza.name == "presence" && stanza.Attribute("from") == Occupant(client.index())) {
      if (stanza.Attribute("type") == "error") {
        ++room_failures;
        return;
      }
      bool created = false;
      if (const XmlElement* x = stanza.Child("x", "http://jabber.org/protocol/muc#user")) {
        for (const XmlElement& status : x->children) {
          if (status.name == "status" && status.Attribute("code") == "201") created = true;
        }
      }
      // A room made by its first occupant is locked until configured: take the defaults.
      if (created) {
        client.SendRaw("<iq type='set' id='instant' to='" + Room() +
                       "'><query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
                       "type='submit'/></query></iq>");
      } else {
        ++joined;
      }
      return;
    }
    // The answer to the configuration with id "instant" completes the creator's join or counts as
    // a failure.
    if (stanza.name == "iq" && stanza.Attribute("id") == "instant") {
      if (stanza.Attribute("type") == "result") ++joined;
      else ++room_failures;
      return;
    }
    // The sender counts receipts and nothing else.
    if (client.index() == 0) {
      if (const auto seq = ReceiptIndex(stanza); seq && *seq < messages_) ++receipts;
      return;
    }
    if (stanza.Attribute("type") != "groupchat") return;
    const auto seq = BodyIndex(stanza);
    if (!seq || *seq >= messages_) return;
    // Receipts go to the sender's user, not to its nickname in the room.
    if (receipts_wanted_) client.SendReceipt(XmppJid(0), "m" + std::to_string(*seq));
    // Slot per message and receiver as in FanoutRole; the last receiver to get a message wakes the
    // sender.
    latency_ns_[*seq * receivers_ + (client.index() - 1)].store(std::max<std::int64_t>(1, NowNs() - send_ns_[*seq].load()));
    ++delivered;
    if (++got_[*seq] == receivers_) {
      ++completed;
      if (Worker* w = sender_worker.load()) w->Wake();
    }
  }

 private:
  const std::uint64_t receivers_;
  const std::uint64_t messages_;
  const std::uint64_t window_;
  const int payload_;
  const bool receipts_wanted_;
  std::vector<std::atomic<std::uint64_t>> got_;
  std::vector<std::atomic<std::int64_t>> send_ns_;
  std::vector<std::atomic<std::int64_t>> latency_ns_;

 public:
  Pacer pacer;
};

// Offline store and drain: the recipient (0) registers and goes away, the sender (1) sends
// it messages, pacing itself with pings; the recipient logs on again (2) and receipts each.
class XmppDrainRole final : public XmppFleetRole {
 public:
  static constexpr std::uint64_t kRecipient = 0, kSender = 1, kReader = 2;
  static constexpr std::uint64_t kPingEvery = 500;
  static constexpr std::uint64_t kWindow = 4000;

  explicit XmppDrainRole(const Options& options)
      : messages_(static_cast<std::uint64_t>(options.drain_messages)), payload_(options.payload) {}

  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> stored{0};  // acknowledged by the sender's pings
  std::atomic<std::uint64_t> drained{0};
  std::atomic<std::uint64_t> receipts{0};
  std::atomic<std::uint64_t> recipient_gone{0};

  void Pump(XmppClient& sender) override {
    if (!go.load() || sender.index() != kSender) return;
    const std::string to = XmppJid(kRecipient);
    // The same window as DrainRole, acknowledged by pongs instead of echoed counts.
    while (sender.sent < messages_ && sender.sent - stored.load() < kWindow) {
      sender.SendMessage(to, "m" + std::to_string(sender.sent), XmppBody(sender.sent, payload_), "chat");
      ++sender.sent;
      if (sender.sent % kPingEvery == 0 || sender.sent == messages_) {
        // Each ping remembers the count it stands for; pongs come back in the order the pings
        // went.
        acked_at_.push_back(sender.sent);
        sender.Ping();
      }
    }
    if (sender.sent >= messages_) sender.SetPumping(false);
  }
  void OnPong(XmppClient& client) override {
    // The n-th pong after go acknowledges the n-th count; every pong also counts as a fence below.
    if (client.index() == kSender && go.load() && pongs_ < acked_at_.size()) stored.store(acked_at_[pongs_++]);
    XmppFleetRole::OnPong(client);
  }
  void OnStanza(XmppClient& client, const XmlElement& stanza) override {
    if (client.index() == kSender) {
      // The sender counts the reader's receipts.
      if (const auto index = ReceiptIndex(stanza); index && *index < messages_) ++receipts;
    } else if (client.index() == kReader) {
      const auto index = BodyIndex(stanza);
      if (!index || *index >= messages_) return;
      // The reader receipts each stored message to its sender and counts it.
      client.SendReceipt(stanza.Attribute("from"), "m" + std::to_string(*index));
      ++drained;
    }
  }

 protected:
  void Closed(XmppClient& client) override {
    if (client.index() == kRecipient) ++recipient_gone;
  }

 private:
  const std::uint64_t messages_;
  const int payload_;
  // Sender's worker only: the count each outstanding ping acknowledges.
  std::vector<std::uint64_t> acked_at_;
  std::size_t pongs_ = 0;
};

// Example: cipher 3 at rate 500 gives "cipher 3, paced at 500/s".
std::string Cipher(const Options& options) { return "cipher " + std::to_string(options.cipher) + Paced(options); }
// The same, with how the server's commits reach the disk when they are not synced.
std::string CipherAndCommits(const Options& options) {
  return Cipher(options) + (options.sync_commits ? "" : ", commits unsynced");
}

}  // namespace

// Small sizes for a smoke run, whatever the command line asked.
void ApplySmokeSizes(Options& options) {
  options.relay_pairs = 5;
  options.relay_messages = 20;
  options.fanout_sizes = {10};
  options.fanout_messages = 10;
  options.storm_clients = 10;
  options.idle_sessions = 20;
  options.idle_hold_seconds = 1;
  options.drain_messages = 50;
  options.flood_links = 10;
  options.flood_seconds = 1;
  options.workers = 2;
  options.time_limit = 60;
}

void ApplyPacedCounts(Options& options) {
  // Unpaced runs, or paced ones without a duration, keep their counts.
  if (options.rate <= 0 || options.paced_seconds <= 0) return;
  const double messages = options.rate * options.paced_seconds;
  // Messages split among the pairs and rounded, at least 1: 500/s for 300 s with 50 pairs gives
  // 3000 per pair, while the fan-out sends all 150000.
  options.relay_messages = std::max(1, static_cast<int>(messages / options.relay_pairs + 0.5));
  options.fanout_messages = std::max(1, static_cast<int>(messages + 0.5));
}

// Readable lines first, then one RESULT line of key=value pairs; unmeasured keys appear only in
// the readable lines.
void PrintResult(const Result& result) {
  std::printf("== %s ==\n", result.title.c_str());
  for (const auto& [key, value] : result.values) std::printf("  %-30s %.6g\n", key.c_str(), value);
  for (const std::string& key : result.unmeasured) std::printf("  %-30s too short to measure\n", key.c_str());
  if (!result.ok) std::printf("  FAILED: %s\n", result.problem.c_str());
  std::printf("RESULT %s ok=%d", result.name.c_str(), result.ok ? 1 : 0);
  for (const auto& [key, value] : result.values) std::printf(" %s=%.6g", key.c_str(), value);
  std::printf("\n");
  // Flushed so the lines are out at once, even when stdout is a pipe.
  std::fflush(stdout);
}

// A server_cpu of -1 (process unknown) is stored as given, and SetCpuRates notes its rates
// unmeasured.
void SetRelayFigures(Result& result, double deliveries, double seconds, double server_cpu, double own_cpu,
                     std::vector<std::int64_t> latencies) {
  result.Set("deliveries", deliveries);
  result.Set("seconds", seconds);
  // 0 per second when no time passed.
  result.Set("deliveries_per_s", seconds > 0 ? deliveries / seconds : 0);
  result.Set("server_cpu_s", server_cpu);
  SetCpuRates(result, deliveries, server_cpu, "deliveries_per_server_cpu_s", "server_cpu_us_per_delivery");
  result.Set("loadgen_cpu_s", own_cpu);
  const auto [p50, p99] = PercentilesOf(std::move(latencies));
  result.Set("latency_p50_ms", p50);
  result.Set("latency_p99_ms", p99);
}

Result RunRelay(const Options& options) {
  Result result;
  result.name = "relay";
  result.title = "relay 1:1, " + std::to_string(options.relay_pairs) + " pairs x " +
                 std::to_string(options.relay_messages) + " messages, " + Cipher(options) +
                 (options.channel_per_message ? ", Join/Message/LeaveAll per message" : ", standing channel") +
                 (options.sync_commits ? "" : ", commits unsynced");
  auto target = Target::Open(options, result);
  if (!target) return result;
  {
    const RunIds ids(RandomRun());
    const auto deadline = Deadline(options);
    const std::uint64_t clients = 2 * static_cast<std::uint64_t>(options.relay_pairs);
    // Declared before the fleet so it is destroyed after the fleet's workers stop, yet made after
    // it, since the role needs the fleet.
    std::unique_ptr<RelayRole> role;
    Fleet fleet(options, target->port(), ids);
    role = std::make_unique<RelayRole>(options, ids, fleet);
    std::vector<TavrelClient*> all, senders;
    fleet.LaunchAll(clients, options.setup_burst, *role, deadline, [&](std::uint64_t i) {
      // Both clients of a pair get the same worker number.
      TavrelClient* c = fleet.Launch(i, fleet.Uid(i), 1, *role, static_cast<std::size_t>(i / 2));
      all.push_back(c);
      if (i % 2 == 0) senders.push_back(c);
    });
    CheckFleet(result, *role, clients);
    if (result.ok) {
      Meter meter(*target);
      meter.Start();
      StartPacer(role->pacer, fleet.pool());
      role->go.store(true);
      StartPumping(senders);
      // Pairs times messages per pair.
      const double total = static_cast<double>(clients / 2 * static_cast<std::uint64_t>(options.relay_messages));
      const bool done = WaitFor(
          [&] { return static_cast<double>(role->delivered_total.load()) >= total || role->dropped.load() > 0; },
          deadline);
      // Taken when the deliveries ended, before the fences.
      const double seconds = meter.Seconds();
      if (!done || role->dropped.load() > 0) {
        result.Fail("delivered " + std::to_string(role->delivered_total.load()) + " of " +
                    std::to_string(static_cast<std::uint64_t>(total)) + ", dropped " +
                    std::to_string(role->dropped.load()));
      } else if (!FenceAll(all, *role, deadline)) {
        result.Fail("the server did not answer every fence after the load");
      }
      // Figures are set even after a failure, with whatever was delivered.
      SetDeliveryFigures(result, static_cast<double>(role->delivered_total.load()), seconds, meter.ServerCpu(),
                         meter.OwnCpu(), role->latencies());
      meter.SetSyncs(result, static_cast<double>(role->delivered_total.load()), "messages");
      result.Set("records_per_delivery", options.channel_per_message ? 4 : 2);
    }
    // Set before the fleet stops, so the closes of the stop are not drops.
    role->stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

Result RunFanout(const Options& options, int receivers) {
  Result result;
  result.name = "fanout" + std::to_string(receivers);
  result.title = "fan-out 1:" + std::to_string(receivers) + ", " + std::to_string(options.fanout_messages) +
                 " messages, window " + std::to_string(options.fanout_window) + ", " +
                 CipherAndCommits(options);
  auto target = Target::Open(options, result);
  if (!target) return result;
  {
    const RunIds ids(RandomRun());
    const auto deadline = Deadline(options);
    std::unique_ptr<FanoutRole> role;
    Fleet fleet(options, target->port(), ids);
    role = std::make_unique<FanoutRole>(options, ids, fleet, receivers);
    std::vector<TavrelClient*> all;
    // Receivers first: they must be online before the sender joins them.
    fleet.LaunchAll(static_cast<std::uint64_t>(receivers), options.setup_burst, *role, deadline, [&](std::uint64_t i) {
      all.push_back(fleet.Launch(i + 1, fleet.Uid(i + 1), 1, *role, static_cast<std::size_t>(i + 1)));
    });
    TavrelClient* sender = nullptr;
    // The sender joins the channel as soon as it is ready, so it is launched only after the
    // receivers.
    fleet.LaunchAll(1, 0, *role, deadline, [&](std::uint64_t) {
      sender = fleet.Launch(0, fleet.Uid(0), 1, *role, 0);
      all.push_back(sender);
    });
    CheckFleet(result, *role, static_cast<std::uint64_t>(receivers) + 1);
    if (result.ok) {
      // Set before go, so that the first completed message can wake the sender.
      role->sender_worker.store(&sender->worker());
      Meter meter(*target);
      meter.Start();
      StartPacer(role->pacer, fleet.pool());
      role->go.store(true);
      StartPumping({sender});
      // Every message counts once per receiver.
      const std::uint64_t total = static_cast<std::uint64_t>(receivers) * static_cast<std::uint64_t>(options.fanout_messages);
      const bool done =
          WaitFor([&] { return role->delivered.load() >= total || role->dropped.load() > 0; }, deadline);
      const double seconds = meter.Seconds();
      if (!done || role->dropped.load() > 0) {
        result.Fail("delivered " + std::to_string(role->delivered.load()) + " of " + std::to_string(total) +
                    ", dropped " + std::to_string(role->dropped.load()));
      } else if (!FenceAll(all, *role, deadline)) {
        result.Fail("the server did not answer every fence after the load");
      }
      SetDeliveryFigures(result, static_cast<double>(role->delivered.load()), seconds, meter.ServerCpu(),
                         meter.OwnCpu(), role->latencies());
    }
    role->stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

Result RunStorm(const Options& options) {
  Result result;
  result.name = "storm";
  result.title = "logon storm, " + std::to_string(options.storm_clients) + " clients with presence to all, " +
                 Cipher(options);
  auto target = Target::Open(options, result);
  if (!target) return result;
  {
    const RunIds ids(RandomRun());
    const auto deadline = Deadline(options);
    const auto clients = static_cast<std::uint64_t>(options.storm_clients);
    StormRole role(ids, clients);
    Fleet fleet(options, target->port(), ids);
    std::vector<TavrelClient*> all;
    // The meter starts before the logons: the storm's time and CPU include them.
    Meter meter(*target);
    meter.Start();
    fleet.LaunchAll(clients, options.connect_burst, role, deadline, [&](std::uint64_t i) {
      // Every client asks for statuses from approval on; status mode 2 differs from the other
      // scenarios' 1.
      all.push_back(fleet.Launch(i, fleet.Uid(i), 2, role, static_cast<std::size_t>(i)));
    });
    const double logon_seconds = meter.Seconds();
    CheckFleet(result, role, clients);
    // A client that did not log on leaves every other one short of a status.
    const bool done = WaitFor(
        [&] { return role.complete.load() >= clients || role.dropped.load() > 0 || role.failed.load() > 0; }, deadline);
    const double seconds = meter.Seconds();
    // CPU until every client holds every status; the later reading also covers the fences.
    const double cpu_until_complete = meter.ServerCpu();
    if (!done || role.dropped.load() > 0) {
      result.Fail(std::to_string(role.complete.load()) + " of " + std::to_string(clients) +
                  " clients hold every status, dropped " + std::to_string(role.dropped.load()));
    } else if (!FenceAll(all, role, deadline)) {
      result.Fail("the server did not answer every fence after the storm");
    }
    const double cpu = meter.ServerCpu();
    // The fences' own answers are statuses too; they are not part of the storm.
    const double statuses = static_cast<double>(role.statuses.load()) - static_cast<double>(role.fences.load());
    result.Set("clients", static_cast<double>(clients));
    result.Set("seconds_until_all_logged_on", logon_seconds);
    result.Set("seconds_until_all_hold_all", seconds);
    result.Set("server_cpu_s_until_all_hold_all", cpu_until_complete);
    result.Set("server_cpu_s", cpu);
    result.Set("statuses_delivered", statuses);
    // Each client must see every client online, itself included: 10 clients need 100.
    result.Set("statuses_needed", static_cast<double>(clients * clients));
    result.Set("status_batches", static_cast<double>(role.batches.load()));
    SetCpuRates(result, statuses, cpu, "statuses_per_server_cpu_s", "server_cpu_us_per_status");
    result.Set("loadgen_cpu_s", meter.OwnCpu());
    role.stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

// What an idle scenario reports, ours and the XMPP servers' alike.
struct IdleCounts {
  std::uint64_t sessions;
  std::uint64_t logged_on;
  std::uint64_t dropped;
  std::uint64_t answering;  // after the hold
  bool answered;            // every fence came back in time
  double logon_seconds;
  double logon_cpu;
};

// Memory figures need both the before and held samples; per session only when memory grew: from
// 100000 to 120480 kB over 20 sessions is 1024 kB each.
void ReportIdle(Result& result, const IdleCounts& c, const ProcSample& before, const ProcSample& held,
                const ProcSample& after) {
  result.Set("sessions", static_cast<double>(c.sessions));
  result.Set("logged_on", static_cast<double>(c.logged_on));
  result.Set("logon_seconds", c.logon_seconds);
  // Measured only where the server's process is known.
  if (c.logon_cpu >= 0) result.Set("logon_server_cpu_s", c.logon_cpu);
  result.Set("answering_after_hold", static_cast<double>(c.answering));
  result.Set("dropped", static_cast<double>(c.dropped));
  if (before.ok && held.ok) {
    result.Set("server_rss_mb_before", static_cast<double>(before.rss_kb) / 1024);
    result.Set("server_rss_mb_held", static_cast<double>(held.rss_kb) / 1024);
    result.Set("server_rss_mb_after_hold", static_cast<double>(after.rss_kb) / 1024);
    // A server that gave memory back meanwhile (a collector's run) tells nothing of a session's.
    if (held.rss_kb >= before.rss_kb) {
      result.Set("server_rss_kb_per_session", static_cast<double>(held.rss_kb - before.rss_kb) /
                                                  static_cast<double>(std::max<std::uint64_t>(1, c.sessions)));
    }
    result.Set("server_threads_before", static_cast<double>(before.threads));
    result.Set("server_threads_held", static_cast<double>(held.threads));
  }
  // Fails when a fence went unanswered, fewer sessions answered than were meant to be held, or any
  // session dropped.
  if (!c.answered || c.answering < c.sessions || c.dropped > 0) {
    result.Fail(std::to_string(c.answering) + " of " + std::to_string(c.sessions) + " sessions still answer, " +
                std::to_string(c.dropped) + " dropped");
  }
}

Result RunIdle(const Options& options) {
  Result result;
  result.name = "idle";
  result.title = "idle sessions, " + std::to_string(options.idle_sessions) + " logged on, held " +
                 std::to_string(options.idle_hold_seconds) + " s, " + Cipher(options);
  auto target = Target::Open(options, result);
  if (!target) return result;
  {
    const RunIds ids(RandomRun());
    const auto deadline = Deadline(options);
    const auto sessions = static_cast<std::uint64_t>(options.idle_sessions);
    FleetRole role(true);
    Fleet fleet(options, target->port(), ids);
    // The server settles before the baseline sample.
    std::this_thread::sleep_for(kSettle);
    const ProcSample before = target->Sample();
    Meter meter(*target);
    meter.Start();
    std::vector<TavrelClient*> all;
    fleet.LaunchAll(sessions, options.setup_burst, role, deadline, [&](std::uint64_t i) {
      all.push_back(fleet.Launch(i, fleet.Uid(i), 1, role, static_cast<std::size_t>(i)));
    });
    const double logon_seconds = meter.Seconds();
    const double logon_cpu = meter.ServerCpu();
    CheckFleet(result, role, sessions);
    // Settles again, so the held sample reflects sessions, not logons in progress.
    std::this_thread::sleep_for(kSettle);
    const ProcSample held = target->Sample();
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_hold_seconds));
    // A fixed 120 s for the fences, apart from the scenario's time limit.
    const bool answered = FenceAll(all, role, Clock::now() + 120s);
    // The self-tracking answers counted as ready, so every fence here is an answer after the hold.
    const std::uint64_t alive = role.fences.load();
    const ProcSample after = target->Sample();
    ReportIdle(result, {sessions, role.ready.load(), role.dropped.load(), alive, answered, logon_seconds, logon_cpu},
               before, held, after);
    role.stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

// The helper processes that hold a federation's idle sessions, each at most kHeldPerProcess
// (under the descriptor limit of one process), each in turn on every server.
class FederationHolders {
 public:
  static constexpr std::uint64_t kHeldPerProcess = 17000;

  FederationHolders(const Options& options, const std::array<std::unique_ptr<ServerUnderTest>, kLinked>& servers,
                    Result& result)
      : folder_("tavrel-federation") {
    const auto idle = static_cast<std::uint64_t>(options.idle_sessions);
    // Helpers needed, rounded up: 40000 sessions need 3.
    const std::uint64_t processes = (idle + kHeldPerProcess - 1) / kHeldPerProcess;
    std::string ports;
    // Ports joined with commas, in server order.
    for (const auto& server : servers) ports += (ports.empty() ? "" : ",") + std::to_string(server->port());
    std::error_code error;
    // Helpers are this same executable, given the hold command.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    for (std::uint64_t h = 0; h < processes; ++h) {
      // Sessions spread evenly, the first helpers taking the remainder: 40000 over 3 gives 13334,
      // 13333, 13333.
      const std::uint64_t count = idle / processes + (h < idle % processes ? 1 : 0);
      Holder holder;
      holder.count = count;
      holder.output = folder_.path() + "/holder" + std::to_string(h);
      holder.child = ChildProcess::Spawn(
          {self, "--ports", ports, "--idle", std::to_string(count), "--hold-folder", folder_.path(), "--workers", "2",
           "--setup-burst", std::to_string(options.setup_burst), "--time-limit", std::to_string(options.time_limit),
           "hold"},
          {}, holder.output);
      // A helper that did not start stays in the list with no child; every later loop skips it.
      if (!holder.child) result.Fail("a helper process could not be started: " + self);
      holders_.push_back(std::move(holder));
    }
  }
  ~FederationHolders() { End(); }

  // Sessions the helpers hold on server s.
  std::uint64_t Sessions(int s) const {
    std::uint64_t n = 0;
    // A helper puts its i-th session on server i % 3: 13334 sessions give 4445, 4445 and 4444.
    for (const Holder& h : holders_) n += h.count / kLinked + (static_cast<std::uint64_t>(s) < h.count % kLinked ? 1 : 0);
    return n;
  }
  void WaitHeld(Clock::time_point deadline, Result& result) {
    for (Holder& h : holders_) {
      if (!h.child) continue;
      // Waits for the helper's "HELD ready failed first-failure" line, or for the helper to end.
      const bool held = WaitFor([&] { return !Line(h, "HELD ").empty() || !h.child->running(); }, deadline);
      std::istringstream line(Line(h, "HELD "));
      std::string word, failure;
      std::uint64_t ready = 0, failed = 0;
      line >> word >> ready >> failed;
      std::getline(line, failure);
      // Fails when the line never came or fewer sessions than assigned logged on.
      if (!held || ready < h.count) {
        result.Fail("a helper process held " + std::to_string(ready) + " of " + std::to_string(h.count) +
                    " sessions, " + std::to_string(failed) + " logons failed" + (failure.empty() ? "" : ":" + failure));
      }
    }
  }
  // Helpers poll for the file "fence" in the shared folder.
  void Fence() { Signal("fence"); }
  // Adds each helper's answers per server and its dropped sessions.
  void AddAnswers(std::array<std::uint64_t, kLinked>& answering, std::uint64_t& dropped, Result& result) {
    for (Holder& h : holders_) {
      if (!h.child) continue;
      // Each helper gets 300 s for its "ANSWERED n0 n1 n2 dropped" line.
      WaitFor([&] { return !Line(h, "ANSWERED ").empty() || !h.child->running(); }, Clock::now() + 300s);
      std::istringstream line(Line(h, "ANSWERED "));
      std::string word;
      line >> word;
      for (auto& a : answering) {
        std::uint64_t n = 0;
        line >> n;
        a += n;
      }
      std::uint64_t lost = 0;
      // A line without its final drop count fails the result.
      if (!(line >> lost)) result.Fail("a helper process did not report its fences");
      dropped += lost;
    }
  }
  void End() {
    // The "end" file lets helpers finish by themselves; each then gets 60 s before being killed.
    // The destructor's call finds every child already reset after an explicit End.
    Signal("end");
    for (Holder& h : holders_) {
      if (h.child) h.child->Stop(60s);
      h.child.reset();
    }
  }

 private:
  struct Holder {
    std::unique_ptr<ChildProcess> child;
    std::string output;
    std::uint64_t count = 0;
  };
  // The helper's last line that starts with `prefix`, once it is whole.
  static std::string Line(const Holder& h, const std::string& prefix) {
    std::istringstream text(ReadWholeFile(h.output));
    std::string found;
    for (std::string line; std::getline(text, line);) {
      // A line counts only when text follows it, so a line still being written is never read in
      // part.
      if (line.starts_with(prefix) && !text.eof()) found = line;
    }
    return found;
  }
  // Signals by creating an empty file of that name.
  void Signal(const char* name) { std::ofstream(folder_.path() + "/" + name).flush(); }

  TempFolder folder_;
  std::vector<Holder> holders_;
};

// Three servers linked by pipes in a line, a share of the idle sessions on each, then the relay
// between every ordered pair of servers: the sessions each holds, the CPU of each, and the
// latency of a message that stays on its server beside one that crosses one or two pipes.
Result RunFederation(const Options& given) {
  constexpr int kCombinations = kLinked * kLinked;
  Options options = given;
  // Pairs rounded up to a multiple of nine, at least nine: 10 becomes 18, 5 becomes 9.
  options.relay_pairs = (std::max(options.relay_pairs, kCombinations) + kCombinations - 1) / kCombinations * kCombinations;
  // Paced counts come after the rounding, so the per-pair count uses the final number of pairs.
  ApplyPacedCounts(options);
  Result result;
  result.name = "federation";
  result.title = "federation, " + std::to_string(kLinked) + " servers in a line linked by pipes, " +
                 std::to_string(options.idle_sessions) + " idle sessions, relay " + std::to_string(options.relay_pairs) +
                 " pairs x " + std::to_string(options.relay_messages) + " messages, " + Cipher(options);
  if (options.server_program.empty()) {
    result.Fail("the federation starts its own servers: give --server");
    return result;
  }
  // The middle's pipe port is reserved before any server starts, so the ends can be given its
  // address.
  const test_support::ReservedPort middle_hold;
  const int middle_port = middle_hold.port();
  const std::string middle = "127.0.0.1:" + std::to_string(middle_port);
  // The ends each have an outgoing pipe to the middle; the middle listens on the reserved port for
  // pipes from 127.0.0.1.
  const std::array<ServerPipes, kLinked> pipes = {ServerPipes{0, {{"Link0", "", middle}}},
                                                  ServerPipes{middle_port, {{"Ends", "127.0.0.1", ""}}},
                                                  ServerPipes{0, {{"Link2", "", middle}}}};
  std::array<std::unique_ptr<ServerUnderTest>, kLinked> servers;
  // The middle first, so that the ends find it listening.
  for (int s : {1, 0, 2}) {
    std::string error;
    servers[s] = ServerUnderTest::Start(options.server_program, options.cipher, error, options.keep, pipes[s]);
    if (!servers[s]) {
      result.Fail("server " + std::to_string(s) + ": " + error);
      return result;
    }
  }
  // Linked once both ends report their outgoing pipe connected and the middle reports sending
  // statuses complete on both pipes.
  const auto linked = [&] {
    return servers[0]->CountLog("Link0 Pipe: Outgoing pipe is connected.") > 0 &&
           servers[2]->CountLog("Link2 Pipe: Outgoing pipe is connected.") > 0 &&
           servers[1]->CountLog("Link0 Pipe: Sending statuses complete.") > 0 &&
           servers[1]->CountLog("Link2 Pipe: Sending statuses complete.") > 0;
  };
  // A pipe failure skips the load, but the servers are still checked and stopped below.
  if (!WaitFor(linked, Clock::now() + 120s)) result.Fail("the pipes did not connect");
  // One process per server, sampled without descendants.
  const auto cpu = [&](int s) { return SampleProcess(servers[s]->pid()).cpu_seconds; };
  if (result.ok) {
    const RunIds ids(RandomRun());
    // The middle is the default; each launch below gives its server's address.
    Fleet fleet(options, servers[1]->port(), ids);
    FederationRole role(options, ids, fleet);
    std::array<sockaddr_in, kLinked> addresses{};
    for (int s = 0; s < kLinked; ++s) addresses[s] = Loopback(servers[s]->port());
    std::array<std::vector<TavrelClient*>, kLinked> held;
    std::vector<TavrelClient*> senders;
    const auto pairs = static_cast<std::uint64_t>(options.relay_pairs);
    std::array<ProcSample, kLinked> before;
    for (int s = 0; s < kLinked; ++s) before[s] = SampleProcess(servers[s]->pid());
    const auto logon_start = Clock::now();
    // The idle sessions in helper processes, each in turn on every server; then the relay's
    // clients here.
    FederationHolders holders(options, servers, result);
    fleet.LaunchAll(2 * pairs, options.setup_burst, role, Deadline(options), [&](std::uint64_t i) {
      const std::uint64_t pair = i / 2;
      // The sender goes on its pair's sender server, the receiver on its receiver server.
      const int s = i % 2 == 0 ? SenderServer(pair) : ReceiverServer(pair);
      TavrelClient* c = fleet.Launch(i, fleet.Uid(i), 1, role, static_cast<std::size_t>(pair), addresses[s]);
      held[s].push_back(c);
      if (i % 2 == 0) senders.push_back(c);
    });
    holders.WaitHeld(Deadline(options), result);
    result.Set("logon_seconds", SecondsSince(logon_start));
    CheckFleet(result, role, 2 * pairs);
    for (int s = 0; s < kLinked; ++s) {
      const std::string server = "server" + std::to_string(s) + "_";
      const ProcSample now = SampleProcess(servers[s]->pid());
      // Relay clients on this server plus the helpers' share.
      const double sessions = static_cast<double>(held[s].size() + holders.Sessions(s));
      result.Set(server + "sessions", sessions);
      result.Set(server + "logon_cpu_s", now.cpu_seconds - before[s].cpu_seconds);
      result.Set(server + "rss_mb", static_cast<double>(now.rss_kb) / 1024);
      if (now.rss_kb >= before[s].rss_kb) {
        result.Set(server + "rss_kb_per_session", static_cast<double>(now.rss_kb - before[s].rss_kb) / sessions);
      }
    }
    if (result.ok) {
      // Each sender sees its receiver online, through the pipes where they lie apart.
      for (TavrelClient* c : senders) {
        // Each sender tracks its own receiver; the answer crosses the pipes when they are on
        // different servers.
        c->worker().Post([c, receiver = fleet.Uid(c->index() + 1)] { c->Send(MakeTracking(receiver)); });
      }
      if (!WaitFor([&] { return role.receivers_seen.load() >= pairs; }, Deadline(options))) {
        result.Fail("only " + std::to_string(role.receivers_seen.load()) + " of " + std::to_string(pairs) +
                    " senders saw their receiver online");
      }
    }
    if (result.ok) {
      // The logons' statuses may still be crossing the pipes: the relay is timed once every
      // server has been nearly idle for a second.
      const auto settle_start = Clock::now();
      // Each check takes at least a second; quiet when no server used more than 0.1 s of CPU in
      // it.
      const bool quiet = WaitFor(
          [&] {
            std::array<double, kLinked> start{};
            for (int s = 0; s < kLinked; ++s) start[s] = cpu(s);
            std::this_thread::sleep_for(1s);
            for (int s = 0; s < kLinked; ++s) {
              if (cpu(s) - start[s] > kQuietCpuShare) return false;
            }
            return true;
          },
          Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(std::min(180.0, options.time_limit / 4) * 1000)));
      result.Set("settle_seconds", SecondsSince(settle_start));
      if (!quiet) result.Set("settle_not_quiet", 1);
    }
    if (result.ok) {
      std::array<double, kLinked> relay_cpu{};
      for (int s = 0; s < kLinked; ++s) relay_cpu[s] = cpu(s);
      const auto start = Clock::now();
      const double own = OwnCpuSeconds();
      StartPacer(role.pacer, fleet.pool());
      role.go.store(true);
      StartPumping(senders);
      // Pairs times messages per pair.
      const double total = static_cast<double>(pairs * static_cast<std::uint64_t>(options.relay_messages));
      const bool done = WaitFor(
          [&] { return static_cast<double>(role.delivered_total.load()) >= total || role.dropped.load() > 0; },
          Deadline(options));
      const double seconds = SecondsSince(start);
      double all_cpu = 0;
      for (int s = 0; s < kLinked; ++s) {
        relay_cpu[s] = cpu(s) - relay_cpu[s];
        all_cpu += relay_cpu[s];
      }
      const double own_cpu = OwnCpuSeconds() - own;
      if (!done || role.dropped.load() > 0) {
        result.Fail("delivered " + std::to_string(role.delivered_total.load()) + " of " +
                    std::to_string(static_cast<std::uint64_t>(total)) + ", dropped " +
                    std::to_string(role.dropped.load()));
      }
      // The relay's CPU is the three servers' together.
      SetDeliveryFigures(result, static_cast<double>(role.delivered_total.load()), seconds, all_cpu, own_cpu,
                         role.latencies());
      // A message is handled by its sender's server, its receiver's and any between them.
      const double per_pair = options.relay_messages;
      for (int s = 0; s < kLinked; ++s) {
        double handled = 0;
        for (std::uint64_t p = 0; p < pairs; ++p) {
          const int low = std::min(SenderServer(p), ReceiverServer(p));
          const int high = std::max(SenderServer(p), ReceiverServer(p));
          // A pair counts on every server from the lower to the higher of its two: of nine pairs,
          // server 1 handles seven and servers 0 and 2 five each.
          handled += low <= s && s <= high ? per_pair : 0;
        }
        const std::string server = "server" + std::to_string(s) + "_";
        result.Set(server + "relay_cpu_s", relay_cpu[s]);
        result.Set(server + "messages_handled", handled);
        if (relay_cpu[s] > 0) result.Set(server + "handled_per_cpu_s", handled / relay_cpu[s]);
      }
      // The latency by the pipes a message crossed.
      const auto per_pair_count = static_cast<std::uint64_t>(options.relay_messages);
      std::array<std::vector<std::int64_t>, kLinked> by_pipes;
      const auto& latencies = role.latencies();
      for (std::uint64_t i = 0; i < latencies.size(); ++i) {
        const std::int64_t v = latencies[i].load(std::memory_order_relaxed);
        // Message i belongs to pair i / per pair, which gives the pipes it crossed.
        if (v > 0) by_pipes[PipesCrossed(i / per_pair_count)].push_back(v);
      }
      const char* names[kLinked] = {"same_server", "one_pipe", "two_pipes"};
      std::array<std::pair<double, double>, kLinked> percentiles;
      // Taken before the vectors are moved out; the smaller of the two sample counts decides
      // whether pipe_adds can be measured.
      const std::size_t compared = std::min(by_pipes[0].size(), by_pipes[1].size());
      for (int k = 0; k < kLinked; ++k) {
        percentiles[k] = PercentilesOf(std::move(by_pipes[k]));
        result.Set(std::string(names[k]) + "_p50_ms", percentiles[k].first);
        result.Set(std::string(names[k]) + "_p99_ms", percentiles[k].second);
      }
      // One pipe against the same server; two pipes are reported but not compared.
      SetLatencyAdded(result, "pipe_adds_p50_ms", 0.50, percentiles[1].first, percentiles[0].first, compared);
      SetLatencyAdded(result, "pipe_adds_p99_ms", 0.99, percentiles[1].second, percentiles[0].second, compared);
    }
    // Every session still answers on its own server.
    holders.Fence();
    std::array<std::uint64_t, kLinked> answering{};
    for (int s = 0; s < kLinked; ++s) {
      const std::uint64_t fences = role.fences.load();
      // Per server, so the answers of each server are counted apart.
      FenceAll(held[s], role, Clock::now() + 120s);
      answering[s] = role.fences.load() - fences;
    }
    // The relay's own drops plus the helpers'.
    std::uint64_t dropped = role.dropped.load();
    holders.AddAnswers(answering, dropped, result);
    for (int s = 0; s < kLinked; ++s) {
      const std::uint64_t sessions = held[s].size() + holders.Sessions(s);
      result.Set("server" + std::to_string(s) + "_answering", static_cast<double>(answering[s]));
      if (answering[s] < sessions) {
        result.Fail("server " + std::to_string(s) + ": " + std::to_string(answering[s]) + " of " +
                    std::to_string(sessions) + " sessions answer");
      }
    }
    result.Set("dropped", static_cast<double>(dropped));
    if (dropped > 0) result.Fail(std::to_string(dropped) + " sessions dropped");
    // The helpers end before the fleet and before the servers stop.
    holders.End();
    role.stopping.store(true);
    fleet.Stop();
  }
  // Checked outside the block, also when the pipes failed to connect.
  for (int s = 0; s < kLinked; ++s) {
    if (!servers[s]->running()) result.Fail("server " + std::to_string(s) + " ended during the scenario");
    const auto exceptions = servers[s]->ExceptionLines();
    result.Set("server" + std::to_string(s) + "_exceptions", static_cast<double>(exceptions.size()));
    for (std::size_t i = 0; i < exceptions.size() && i < 5; ++i) {
      std::printf("  server %d log: %s\n", s, exceptions[i].c_str());
    }
  }
  // The ends first; the middle then sets the users behind its pipes offline. How long each
  // takes to stop is reported: a server with many users behind a pipe that drops has much to do.
  for (int s : {0, 2, 1}) {
    const auto stop_start = Clock::now();
    if (!servers[s]->Stop(kFederationStopGrace)) result.Fail("server " + std::to_string(s) + " did not stop cleanly");
    result.Set("server" + std::to_string(s) + "_stop_seconds", SecondsSince(stop_start));
  }
  return result;
}

// The helper side of FederationHolders: holds its sessions, prints HELD, then waits for the fence
// and end files.
int HoldFederationSessions(const Options& options) {
  const RunIds ids(RandomRun());
  const auto deadline = Deadline(options);
  const auto servers = options.hold_ports.size();
  const auto sessions = static_cast<std::uint64_t>(options.idle_sessions);
  FleetRole role(true);
  Fleet fleet(options, options.hold_ports.front(), ids);
  std::vector<sockaddr_in> addresses;
  for (int port : options.hold_ports) addresses.push_back(Loopback(port));
  std::vector<std::vector<TavrelClient*>> held(servers);
  fleet.LaunchAll(sessions, options.setup_burst, role, deadline, [&](std::uint64_t i) {
    // Session i goes to server i % count, which FederationHolders::Sessions counts the same way.
    const std::size_t s = i % servers;
    held[s].push_back(fleet.Launch(i, fleet.Uid(i), 1, role, static_cast<std::size_t>(i), addresses[s]));
  });
  // The first failure's text ends the line, which WaitHeld reads to its end.
  std::printf("HELD %llu %llu %s\n", static_cast<unsigned long long>(role.ready.load()),
              static_cast<unsigned long long>(role.failed.load()), role.first_failure().c_str());
  std::fflush(stdout);
  const auto signalled = [&](const char* name) {
    // Polls every 2 ms for the file until the helper's deadline.
    return WaitFor([&] { return ::access((options.hold_folder + "/" + name).c_str(), F_OK) == 0; }, deadline);
  };
  // Without a fence signal before the deadline, the helper prints nothing more and stops.
  if (signalled("fence")) {
    std::string line = "ANSWERED";
    for (const auto& clients : held) {
      const std::uint64_t before = role.fences.load();
      FenceAll(clients, role, Clock::now() + 120s);
      line += " " + std::to_string(role.fences.load() - before);
    }
    std::printf("%s %llu\n", line.c_str(), static_cast<unsigned long long>(role.dropped.load()));
    std::fflush(stdout);
    signalled("end");
  }
  role.stopping.store(true);
  fleet.Stop();
  return 0;
}

namespace {

// The drain's sender, launched as the fleet's `launched`-th client.
TavrelClient* LaunchDrainSender(Result& result, Fleet& fleet, DrainRole& role, Clock::time_point deadline,
                                std::uint64_t launched) {
  TavrelClient* sender = nullptr;
  fleet.LaunchAll(1, 0, role, deadline, [&](std::uint64_t) {
    // Index and worker 1, as DrainRole's sender.
    sender = fleet.Launch(DrainRole::kSender, fleet.Uid(DrainRole::kSender), 1, role, 1);
  });
  // `launched` counts every client of the role so far: 2 after a recipient, 1 when there is none.
  CheckFleet(result, role, launched);
  return sender;
}

// The sender sends the drain's messages until its pings say the server has taken them all.
void StoreDrain(Result& result, DrainRole& role, TavrelClient* sender, std::uint64_t messages,
                Clock::time_point deadline) {
  role.go.store(true);
  StartPumping({sender});
  // stored reaches the total only after the ping after the last message has come back.
  if (!WaitFor([&] { return role.stored.load() >= messages || role.dropped.load() > 0; }, deadline)) {
    result.Fail("only " + std::to_string(role.stored.load()) + " of " + std::to_string(messages) +
                " messages were taken in time");
  }
}

}  // namespace

Result RunDrain(const Options& options) {
  Result result;
  result.name = "drain";
  result.title = "stored drain, " + std::to_string(options.drain_messages) +
                 " messages for one offline user, delivered at logon, " + CipherAndCommits(options);
  auto target = Target::Open(options, result);
  if (!target) return result;
  {
    const RunIds ids(RandomRun());
    const auto deadline = Deadline(options);
    const auto messages = static_cast<std::uint64_t>(options.drain_messages);
    std::unique_ptr<DrainRole> role;
    Fleet fleet(options, target->port(), ids);
    role = std::make_unique<DrainRole>(options, ids, fleet);

    // The recipient becomes a known user, then goes away.
    TavrelClient* recipient = nullptr;
    fleet.LaunchAll(1, 0, *role, deadline, [&](std::uint64_t) {
      recipient = fleet.Launch(DrainRole::kRecipient, fleet.Uid(DrainRole::kRecipient), 1, *role, 0);
    });
    CheckFleet(result, *role, 1);
    if (result.ok) {
      // Marked leaving before the close on its worker, so its close is not a drop.
      recipient->worker().Post([recipient] {
        recipient->leaving = true;
        recipient->Close();
      });
      WaitFor([&] { return role->recipient_gone.load() > 0; }, deadline);
    }
    TavrelClient* sender = result.ok ? LaunchDrainSender(result, fleet, *role, deadline, 2) : nullptr;
    if (result.ok) {
      // Syncs are counted per stored message.
      Meter store(*target);
      store.Start();
      StoreDrain(result, *role, sender, messages, deadline);
      const double store_seconds = store.Seconds();
      result.Set("stored", static_cast<double>(role->stored.load()));
      result.Set("store_seconds", store_seconds);
      result.Set("stored_per_s", store_seconds > 0 ? static_cast<double>(role->stored.load()) / store_seconds : 0);
      result.Set("store_server_cpu_s", store.ServerCpu());
      store.SetSyncs(result, static_cast<double>(role->stored.load()), "stored");
    }
    if (result.ok) {
      // Started before the reader is launched: the drain's time includes the reader's logon.
      Meter drain(*target);
      drain.Start();
      TavrelClient* reader = nullptr;
      fleet.LaunchAll(1, 0, *role, deadline, [&](std::uint64_t) {
        // The reader logs on as the recipient's user under its own index.
        reader = fleet.Launch(DrainRole::kReader, fleet.Uid(DrainRole::kRecipient), 1, *role, 0);
      });
      // Ready counts are cumulative: recipient, sender and reader.
      CheckFleet(result, *role, 3);
      const bool done =
          result.ok && WaitFor([&] { return role->drained.load() >= messages || role->dropped.load() > 0; }, deadline);
      const double seconds = drain.Seconds();
      // CPU until the last message was drained; the later figures also cover the fence and the
      // last receipts.
      const double cpu = drain.ServerCpu();
      if (!done) {
        result.Fail("drained " + std::to_string(role->drained.load()) + " of " + std::to_string(messages) +
                    " (listed " + std::to_string(role->items.load()) + ")");
      } else if (!FenceAll({reader}, *role, deadline)) {
        result.Fail("the server did not answer the fence after the drain");
      }
      result.Set("listed", static_cast<double>(role->items.load()));
      result.Set("drained", static_cast<double>(role->drained.load()));
      result.Set("drain_seconds", seconds);
      result.Set("drained_per_s", seconds > 0 ? static_cast<double>(role->drained.load()) / seconds : 0);
      result.Set("drain_server_cpu_s", cpu);
      result.Set("drain_and_receipts_server_cpu_s", drain.ServerCpu());
      result.Set("drain_and_receipts_seconds", drain.Seconds());
    }
    role->stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

// The relay's latencies of the messages sent from `from_ns` up to `to_ns`, and how many of
// them are still undelivered.
std::pair<std::vector<std::int64_t>, std::uint64_t> LatenciesSentBetween(const RelayRole& role, std::int64_t from_ns,
                                                                         std::int64_t to_ns) {
  // Bounds are inclusive; unsent slots are skipped, and a stamped message without a latency counts
  // as undelivered.
  std::pair<std::vector<std::int64_t>, std::uint64_t> out;
  const auto& sent = role.sent_at();
  const auto& latencies = role.latencies();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::int64_t at = sent[i].load();
    if (at <= 0 || at < from_ns || at > to_ns) continue;
    if (const std::int64_t latency = latencies[i].load(); latency > 0) out.first.push_back(latency);
    else ++out.second;
  }
  return out;
}

Result RunDrainBesideRelay(const Options& options) {
  Result result;
  result.name = "drain-relay";
  Options paced = options;
  // A relay of 500/s by default.
  if (paced.rate <= 0) paced.rate = 500;
  // Enough messages for the longest drain; the relay stops once the drain is done.
  if (paced.paced_seconds <= 0) paced.paced_seconds = 300;
  ApplyPacedCounts(paced);
  result.title = "stored drain of " + std::to_string(options.drain_messages) + " for one user beside a relay 1:1 of " +
                 std::to_string(paced.relay_pairs) + " pairs paced at " +
                 std::to_string(static_cast<long long>(paced.rate)) + "/s, " + CipherAndCommits(options);
  auto target = Target::Open(options, result);
  if (!target) return result;
  {
    const RunIds ids(RandomRun());
    // Separate ids, so the relay's users are not the drain's: both fleets number their users from
    // 0.
    const RunIds relay_ids(RandomRun());
    const auto deadline = Deadline(options);
    const auto messages = static_cast<std::uint64_t>(options.drain_messages);
    Fleet fleet(options, target->port(), ids);
    DrainRole role(options, ids, fleet);
    TavrelClient* recipient = nullptr;
    fleet.LaunchAll(1, 0, role, deadline, [&](std::uint64_t) {
      recipient = fleet.Launch(DrainRole::kRecipient, fleet.Uid(DrainRole::kRecipient), 1, role, 0);
    });
    CheckFleet(result, role, 1);
    if (result.ok) {
      recipient->worker().Post([recipient] {
        recipient->leaving = true;
        recipient->Close();
      });
      WaitFor([&] { return role.recipient_gone.load() > 0; }, deadline);
    }
    TavrelClient* sender = result.ok ? LaunchDrainSender(result, fleet, role, deadline, 2) : nullptr;
    if (result.ok) StoreDrain(result, role, sender, messages, deadline);
    result.Set("stored", static_cast<double>(role.stored.load()));

    // The relay of others: its clients on their own workers, going before the drain begins.
    Fleet relay_fleet(paced, target->port(), relay_ids);
    RelayRole relay(paced, relay_ids, relay_fleet);
    const std::uint64_t clients = 2 * static_cast<std::uint64_t>(paced.relay_pairs);
    std::vector<TavrelClient*> senders;
    if (result.ok) {
      relay_fleet.LaunchAll(clients, paced.setup_burst, relay, deadline, [&](std::uint64_t i) {
        TavrelClient* c = relay_fleet.Launch(i, relay_fleet.Uid(i), 1, relay, static_cast<std::size_t>(i / 2));
        if (i % 2 == 0) senders.push_back(c);
      });
      CheckFleet(result, relay, clients);
    }
    if (result.ok) {
      StartPacer(relay.pacer, relay_fleet.pool());
      relay.go.store(true);
      StartPumping(senders);
      // The relay runs 2 s before the drain begins; those messages form the "before" latencies.
      std::this_thread::sleep_for(kSettle);
      const std::int64_t drain_began = NowNs();
      Meter drain(*target);
      drain.Start();
      TavrelClient* reader = nullptr;
      fleet.LaunchAll(1, 0, role, deadline, [&](std::uint64_t) {
        reader = fleet.Launch(DrainRole::kReader, fleet.Uid(DrainRole::kRecipient), 1, role, 0);
      });
      CheckFleet(result, role, 3);
      const bool done =
          result.ok && WaitFor([&] { return role.drained.load() >= messages || role.dropped.load() > 0; }, deadline);
      const double seconds = drain.Seconds();
      const double cpu = drain.ServerCpu();
      const std::int64_t drain_ended = NowNs();
      if (!done) {
        result.Fail("drained " + std::to_string(role.drained.load()) + " of " + std::to_string(messages));
      }
      // What was sent during the drain is waited for, however late.
      WaitFor([&] { return LatenciesSentBetween(relay, drain_began, drain_ended).second == 0 || relay.dropped.load() > 0; },
              deadline);
      // Ends further relay sends.
      relay.go.store(false);
      const auto [during, undelivered] = LatenciesSentBetween(relay, drain_began, drain_ended);
      // Whether the late ones are a few pairs' (links that share something with the drain) or
      // everyone's.
      std::set<std::size_t> late_pairs;
      std::int64_t late_from = drain_ended, late_to = drain_began;
      {
        const auto& sent = relay.sent_at();
        const auto& latencies = relay.latencies();
        const std::size_t per_pair = static_cast<std::size_t>(paced.relay_messages);
        for (std::size_t i = 0; i < sent.size(); ++i) {
          const std::int64_t at = sent[i].load();
          // Sent during the drain and delivered more than a second later.
          if (at >= drain_began && at <= drain_ended && latencies[i].load() > 1'000'000'000) {
            late_pairs.insert(i / per_pair);
            late_from = std::min(late_from, at);
            late_to = std::max(late_to, at);
          }
        }
      }
      result.Set("relay_pairs_late_over_1s", static_cast<double>(late_pairs.size()));
      // When the late ones were sent, in seconds from the drain's start.
      if (!late_pairs.empty()) {
        result.Set("relay_late_sent_from_s", static_cast<double>(late_from - drain_began) / 1e9);
        result.Set("relay_late_sent_to_s", static_cast<double>(late_to - drain_began) / 1e9);
      }
      // Everything sent before the drain began.
      const auto before = LatenciesSentBetween(relay, 0, drain_began).first;
      result.Set("drained", static_cast<double>(role.drained.load()));
      result.Set("drain_seconds", seconds);
      result.Set("drained_per_s", seconds > 0 ? static_cast<double>(role.drained.load()) / seconds : 0);
      result.Set("drain_server_cpu_s", cpu);
      result.Set("relay_sent_during_drain", static_cast<double>(during.size() + undelivered));
      result.Set("relay_undelivered", static_cast<double>(undelivered));
      const auto [p50, p99] = PercentilesOf(during);
      result.Set("relay_p50_ms_during_drain", p50);
      result.Set("relay_p99_ms_during_drain", p99);
      const auto [p50_before, p99_before] = PercentilesOf(before);
      result.Set("relay_p50_ms_before_drain", p50_before);
      result.Set("relay_p99_ms_before_drain", p99_before);
      if (undelivered > 0) result.Fail(std::to_string(undelivered) + " relayed messages were not delivered");
      if (relay.dropped.load() > 0 || role.dropped.load() > 0) result.Fail("links were dropped");
    }
    // Each fleet is marked stopping before its workers stop.
    relay.stopping.store(true);
    relay_fleet.Stop();
    role.stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

Result RunFlood(const Options& options) {
  Result result;
  result.name = "flood";
  const auto links = static_cast<std::uint64_t>(options.flood_links);
  result.title = "flood, " + std::to_string(links) + " logged-on links writing for an offline user for " +
                 std::to_string(static_cast<int>(options.flood_seconds)) + " s, " + CipherAndCommits(options);
  auto target = Target::Open(options, result);
  if (!target) return result;
  {
    const RunIds ids(RandomRun());
    const auto deadline = Deadline(options);
    Fleet fleet(options, target->port(), ids);
    FloodRole role(options, ids, fleet, links);
    TavrelClient* recipient = nullptr;
    fleet.LaunchAll(1, 0, role, deadline, [&](std::uint64_t) {
      recipient = fleet.Launch(FloodRole::kRecipient, fleet.Uid(FloodRole::kRecipient), 1, role, 0);
    });
    CheckFleet(result, role, 1);
    if (result.ok) {
      recipient->worker().Post([recipient] {
        recipient->leaving = true;
        recipient->Close();
      });
      WaitFor([&] { return role.recipient_gone.load() > 0; }, deadline);
    }
    std::vector<TavrelClient*> writers;
    if (result.ok) {
      fleet.LaunchAll(links, options.setup_burst, role, deadline, [&](std::uint64_t i) {
        // Writers are indexes 1..links; worker numbers 0..links-1.
        writers.push_back(fleet.Launch(i + 1, fleet.Uid(i + 1), 1, role, static_cast<std::size_t>(i)));
      });
      CheckFleet(result, role, links + 1);
    }
    if (result.ok) {
      std::this_thread::sleep_for(kSettle);
      const ProcSample before = target->Sample();
      // Peak memory is sampled every 100 ms during the flood.
      std::int64_t peak_kb = before.rss_kb;
      Meter meter(*target);
      meter.Start();
      role.go.store(true);
      StartPumping(writers);
      const auto end = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(options.flood_seconds * 1000));
      while (Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        peak_kb = std::max(peak_kb, target->Sample().rss_kb);
      }
      // Writers stop after this; taken stays what the last echoes said.
      role.go.store(false);
      const double seconds = meter.Seconds();
      std::vector<std::uint64_t> taken;
      for (std::uint64_t i = 1; i <= links; ++i) taken.push_back(role.Taken(i));
      std::sort(taken.begin(), taken.end());
      double total = 0;
      for (std::uint64_t t : taken) total += static_cast<double>(t);
      if (before.ok) {
        result.Set("server_rss_mb_before", static_cast<double>(before.rss_kb) / 1024);
        result.Set("server_rss_mb_peak", static_cast<double>(peak_kb) / 1024);
        result.Set("server_rss_mb_growth", static_cast<double>(peak_kb - before.rss_kb) / 1024);
      }
      result.Set("taken", total);
      result.Set("taken_per_s", seconds > 0 ? total / seconds : 0);
      result.Set("taken_per_link_min", static_cast<double>(taken.front()));
      // The upper middle: for 10 links, the 6th smallest.
      result.Set("taken_per_link_median", static_cast<double>(taken[taken.size() / 2]));
      result.Set("taken_per_link_max", static_cast<double>(taken.back()));
      result.Set("links_none_taken", static_cast<double>(std::count(taken.begin(), taken.end(), 0)));
      SetCpuRates(result, total, meter.ServerCpu(), "taken_per_server_cpu_s", "server_cpu_us_per_taken");
      result.Set("dropped", static_cast<double>(role.dropped.load()));
      if (role.dropped.load() > 0) result.Fail(std::to_string(role.dropped.load()) + " links were dropped");
    }
    role.stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

namespace {

// The stored messages a server's table holds; none when it cannot be read.
std::optional<std::int64_t> StoredRows(const std::string& data_folder) {
  sqlite::Error error;
  // The message table file in the server's data folder, opened read-only.
  auto db = sqlite::Database::Open(std::filesystem::path(data_folder) / "TDMessage", sqlite::Database::Access::kReadOnly,
                                   &error);
  if (!db) return std::nullopt;
  return store::CountRows(*db, store::kMessageLayout, error);
}

}  // namespace

Result RunClientDrain(const Options& options) {
  Result result;
  result.name = "client_drain";
  result.title = "the client's backlog, " + std::to_string(options.drain_messages) +
                 " messages stored while it was away, filed by the client program at its logon, " +
                 CipherAndCommits(options);
  if (options.client_program.empty() || options.client_folder_tool.empty()) {
    result.Fail("give the client program (--client) and the tool that makes its folder (--client-folder-tool)");
    return result;
  }
  auto target = Target::Open(options, result);
  if (!target) return result;
  // The server is stopped before the failure is set.
  if (target->data_folder().empty()) {
    target->Finish(result);
    result.Fail("the client drain counts the server's stored messages: give --server");
    return result;
  }
  {
    const auto deadline = Deadline(options);
    const auto messages = static_cast<std::uint64_t>(options.drain_messages);
    TempFolder folder("tavrel-loadgen-client");
    if (options.keep) folder.Keep();
    const std::string dir = folder.path() + "/client";
    // The client's folder, as a user's: its identity, and one location naming the server.
    std::string uid;
    {
      // The tool makes the client's folder for this server and prints the client's uid first.
      auto tool = ChildProcess::Spawn({options.client_folder_tool, dir, "127.0.0.1:" + std::to_string(target->port()),
                                       options.client_program},
                                      {}, folder.path() + "/tool.out");
      // Waits for the tool to end, within the scenario's deadline.
      if (tool) WaitFor([&] { return !tool->running(); }, deadline);
      std::istringstream printed(ReadWholeFile(folder.path() + "/tool.out"));
      printed >> uid;
      if (!tool || uid.size() != 38) result.Fail("the client's folder could not be made: " + uid);
    }
    const RunIds ids(RandomRun());
    Fleet fleet(options, target->port(), ids);
    // The messages go to the client program's user.
    auto role = std::make_unique<DrainRole>(options, ids, fleet, uid);
    // No recipient client was launched, so one client is expected.
    TavrelClient* sender = result.ok ? LaunchDrainSender(result, fleet, *role, deadline, 1) : nullptr;
    if (result.ok) StoreDrain(result, *role, sender, messages, deadline);
    if (result.ok) {
      // From the client's start until the server holds none of them: each row goes with the
      // client's receipt, which it sends once the message is filed.
      Meter drain(*target);
      drain.Start();
      // The client runs with its config, home, temporary and lock folders inside its own folder
      // and a free UDP control port; the empty DISPLAY removes that variable.
      const auto client = ChildProcess::Spawn({dir + "/program/Tavrel", "/SUPPRESS"},
                                              {{"XDG_CONFIG_HOME", dir + "/config"},
                                               {"HOME", dir + "/home"},
                                               {"TMPDIR", dir + "/tmp"},
                                               {"TAVREL_LOCK_DIR", dir + "/locks"},
                                               {"TAVREL_CONTROL_PORT", std::to_string(FreeLoopbackPort(SOCK_DGRAM))},
                                               {"DISPLAY", ""}},
                                              folder.path() + "/client.out");
      std::optional<double> first;
      std::int64_t left = static_cast<std::int64_t>(messages);
      bool done = false;
      // The table is read some fifty times a second: often enough for a rate, seldom enough to
      // take little of the disk and the processors the client uses.
      while (client && !done && Clock::now() < deadline) {
        // A failed read keeps the last count.
        left = StoredRows(target->data_folder()).value_or(left);
        // The first drop in stored rows marks the first receipt.
        if (!first && left < static_cast<std::int64_t>(messages)) first = drain.Seconds();
        done = left == 0;
        if (!done) std::this_thread::sleep_for(20ms);
      }
      const double seconds = drain.Seconds();
      const double cpu = drain.ServerCpu();
      if (!done) {
        result.Fail(client ? "the client filed " + std::to_string(static_cast<std::int64_t>(messages) - left) + " of " +
                                 std::to_string(messages) + " in time"
                           : std::string("the client program did not start"));
      }
      // The client is stopped with 30 s of grace, whatever the outcome.
      if (client) client->Stop(std::chrono::seconds(30));
      const double filed = static_cast<double>(static_cast<std::int64_t>(messages) - left);
      result.Set("filed", filed);
      result.Set("client_seconds", seconds);
      result.Set("filed_per_s", seconds > 0 ? filed / seconds : 0);
      if (first) {
        result.Set("first_receipt_s", *first);
        // Only when time passed after the first receipt.
        if (seconds > *first) result.Set("filed_per_s_after_first", filed / (seconds - *first));
      }
      result.Set("drain_server_cpu_s", cpu);
    }
    role->stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

Result RunMqttRelay(const Options& options, int qos) {
  Result result;
  result.name = "mqtt_relay_qos" + std::to_string(qos);
  result.title = "Mosquitto relay 1:1 QoS " + std::to_string(qos) + ", " + std::to_string(options.relay_pairs) +
                 " pairs x " + std::to_string(options.relay_messages) + " messages" + Paced(options);
  auto target = Target::OpenBroker(options, result);
  if (!target) return result;
  {
    MqttRelayRole role(options);
    WorkerPool pool(options.workers);
    const sockaddr_in address = Loopback(target->port());
    const auto deadline = Deadline(options);
    const std::uint64_t clients = 2 * static_cast<std::uint64_t>(options.relay_pairs);
    std::vector<MqttClient*> all, publishers;
    // Even clients publish without a subscription; odd ones subscribe to their pair's topic. Both
    // of a pair use worker i / 2.
    const bool launched = LaunchInBursts(clients, options.setup_burst, role, deadline, [&](std::uint64_t i) {
      Worker& worker = pool.at(i / 2);
      const std::string topic = i % 2 == 0 ? std::string{} : MqttRelayRole::Topic(i / 2);
      auto client = std::make_unique<MqttClient>(worker, role, i, "load-" + std::to_string(i), topic, qos);
      all.push_back(client.get());
      if (i % 2 == 0) publishers.push_back(client.get());
      worker.Adopt(std::move(client), address);
    });
    // Launch timing out or any failed connection fails the result.
    if (!launched || role.failed.load() > 0) {
      result.Fail("only " + std::to_string(role.ready.load()) + " of " + std::to_string(clients) + " clients connected");
    }
    if (result.ok) {
      Meter meter(*target);
      meter.Start();
      StartPacer(role.pacer, pool);
      role.go.store(true);
      for (MqttClient* c : publishers) c->worker().Post([c] { c->SetPumping(true); });
      const std::uint64_t total = clients / 2 * static_cast<std::uint64_t>(options.relay_messages);
      const bool done =
          WaitFor([&] { return role.delivered_total.load() >= total || role.dropped.load() > 0; }, deadline);
      const double seconds = meter.Seconds();
      const std::uint64_t fences = role.fences.load();
      // Fences are pinged even after a failed wait; not all answering fails the result too.
      for (MqttClient* c : all) c->worker().Post([c] { c->Ping(); });
      const bool fenced = WaitFor([&] { return role.fences.load() - fences >= clients; }, deadline);
      if (!done || !fenced) {
        result.Fail("delivered " + std::to_string(role.delivered_total.load()) + " of " + std::to_string(total));
      }
      SetDeliveryFigures(result, static_cast<double>(role.delivered_total.load()), seconds, meter.ServerCpu(),
                         meter.OwnCpu(), role.latencies());
    }
    role.stopping.store(true);
    pool.Stop();
  }
  target->Finish(result);
  return result;
}

Result RunMqttFanout(const Options& options, int receivers, int qos) {
  Result result;
  result.name = "mqtt_fanout" + std::to_string(receivers) + "_qos" + std::to_string(qos);
  result.title = "Mosquitto fan-out 1:" + std::to_string(receivers) + " QoS " + std::to_string(qos) + ", " +
                 std::to_string(options.fanout_messages) + " messages, window " + std::to_string(options.fanout_window) +
                 Paced(options);
  auto target = Target::OpenBroker(options, result);
  if (!target) return result;
  {
    MqttFanoutRole role(options, receivers);
    WorkerPool pool(options.workers);
    const sockaddr_in address = Loopback(target->port());
    const auto deadline = Deadline(options);
    const auto clients = static_cast<std::uint64_t>(receivers) + 1;
    std::vector<MqttClient*> all;
    MqttClient* publisher = nullptr;
    // Client 0 publishes with no subscription; all others subscribe to the fan-out topic.
    const bool launched = LaunchInBursts(clients, options.setup_burst, role, deadline, [&](std::uint64_t i) {
      Worker& worker = pool.at(i);
      auto client = std::make_unique<MqttClient>(worker, role, i, "load-" + std::to_string(i),
                                                 i == 0 ? std::string{} : std::string(MqttFanoutRole::kTopic), qos);
      all.push_back(client.get());
      if (i == 0) publisher = client.get();
      worker.Adopt(std::move(client), address);
    });
    if (!launched || role.failed.load() > 0) {
      result.Fail("only " + std::to_string(role.ready.load()) + " of " + std::to_string(clients) + " clients connected");
    }
    if (result.ok) {
      // Set before go, so the first completed message can wake the publisher.
      role.publisher_worker.store(&publisher->worker());
      Meter meter(*target);
      meter.Start();
      StartPacer(role.pacer, pool);
      role.go.store(true);
      publisher->worker().Post([publisher] { publisher->SetPumping(true); });
      const std::uint64_t total = static_cast<std::uint64_t>(receivers) * static_cast<std::uint64_t>(options.fanout_messages);
      const bool done = WaitFor([&] { return role.delivered.load() >= total || role.dropped.load() > 0; }, deadline);
      const double seconds = meter.Seconds();
      const std::uint64_t fences = role.fences.load();
      for (MqttClient* c : all) c->worker().Post([c] { c->Ping(); });
      const bool fenced = WaitFor([&] { return role.fences.load() - fences >= clients; }, deadline);
      if (!done || !fenced) {
        result.Fail("delivered " + std::to_string(role.delivered.load()) + " of " + std::to_string(total));
      }
      SetDeliveryFigures(result, static_cast<double>(role.delivered.load()), seconds, meter.ServerCpu(),
                         meter.OwnCpu(), role.latencies());
    }
    role.stopping.store(true);
    pool.Stop();
  }
  target->Finish(result);
  return result;
}


// ---- XMPP runs ----

Result RunXmppRelay(const Options& options, XmppServerKind kind) {
  const std::string name = XmppServerUnderTest::Name(kind);
  Result result;
  // "bare" in the name when messages ask for no receipts.
  result.name = std::string(options.xmpp_receipts ? "xmpp_relay_" : "xmpp_relay_bare_") +
                (kind == XmppServerKind::kProsody ? "prosody" : "ejabberd");
  result.title = name + " relay 1:1 " + (options.xmpp_receipts ? "with" : "without") + " receipts, " +
                 std::to_string(options.relay_pairs) + " pairs x " + std::to_string(options.relay_messages) +
                 " messages" + Paced(options);
  auto target = Target::OpenXmpp(options, kind, result);
  if (!target) return result;
  {
    const auto deadline = Deadline(options);
    const std::uint64_t clients = 2 * static_cast<std::uint64_t>(options.relay_pairs);
    XmppRelayRole role(options);
    XmppFleet fleet(options, target->port());
    std::vector<XmppClient*> all, senders;
    fleet.LaunchAll(clients, options.setup_burst, role, deadline, [&](std::uint64_t i) {
      // Each account is registered in-band at its first logon.
      XmppClient* c = fleet.LaunchNew(i, role, static_cast<std::size_t>(i / 2));
      all.push_back(c);
      if (i % 2 == 0) senders.push_back(c);
    });
    CheckXmppFleet(result, role, clients);
    if (result.ok) {
      Meter meter(*target);
      meter.Start();
      StartPacer(role.pacer, fleet.pool());
      role.go.store(true);
      for (XmppClient* c : senders) c->worker().Post([c] { c->SetPumping(true); });
      const std::uint64_t total = clients / 2 * static_cast<std::uint64_t>(options.relay_messages);
      // Receipts are waited for only when asked for.
      const std::uint64_t receipts = options.xmpp_receipts ? total : 0;
      const bool done = WaitFor(
          [&] { return (role.delivered_total.load() >= total && role.receipts.load() >= receipts) || role.dropped.load() > 0; },
          deadline);
      const double seconds = meter.Seconds();
      if (!done || role.dropped.load() > 0) {
        result.Fail("delivered " + std::to_string(role.delivered_total.load()) + " of " + std::to_string(total) +
                    ", receipts " + std::to_string(role.receipts.load()) + ", dropped " +
                    std::to_string(role.dropped.load()));
      } else if (!XmppFenceAll(all, role, deadline)) {
        result.Fail("the server did not answer every ping after the load");
      }
      SetDeliveryFigures(result, static_cast<double>(role.delivered_total.load()), seconds, meter.ServerCpu(),
                         meter.OwnCpu(), role.latencies());
      result.Set("receipts", static_cast<double>(role.receipts.load()));
    }
    role.stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

Result RunXmppFanout(const Options& options, int receivers, XmppServerKind kind) {
  const std::string name = XmppServerUnderTest::Name(kind);
  Result result;
  result.name = "xmpp_fanout" + std::to_string(receivers) + (options.xmpp_receipts ? "_" : "_bare_") +
                (kind == XmppServerKind::kProsody ? "prosody" : "ejabberd");
  result.title = name + " fan-out 1:" + std::to_string(receivers) + " in a group chat room " +
                 (options.xmpp_receipts ? "with" : "without") + " receipts, " +
                 std::to_string(options.fanout_messages) + " messages, window " + std::to_string(options.fanout_window) +
                 Paced(options);
  auto target = Target::OpenXmpp(options, kind, result);
  if (!target) return result;
  {
    const auto deadline = Deadline(options);
    const auto clients = static_cast<std::uint64_t>(receivers) + 1;
    XmppFanoutRole role(options, receivers);
    XmppFleet fleet(options, target->port());
    std::vector<XmppClient*> all;
    fleet.LaunchAll(clients, options.setup_burst, role, deadline,
                    [&](std::uint64_t i) { all.push_back(fleet.LaunchNew(i, role, static_cast<std::size_t>(i))); });
    CheckXmppFleet(result, role, clients);
    // The sender makes the room; the receivers join it after.
    if (result.ok) {
      // The sender joins first, making the room and accepting its instant configuration.
      all[0]->worker().Post([c = all[0]] { XmppFanoutRole::Join(*c); });
      // The sender's join is the first one counted.
      if (!WaitFor([&] { return role.joined.load() >= 1 || role.room_failures.load() > 0; }, deadline) ||
          role.room_failures.load() > 0) {
        result.Fail("the sender could not make the room");
      }
    }
    if (result.ok) {
      // Every client is counted once joined, the sender included.
      for (std::uint64_t i = 1; i < clients; ++i) all[i]->worker().Post([c = all[i]] { XmppFanoutRole::Join(*c); });
      if (!WaitFor([&] { return role.joined.load() >= clients || role.room_failures.load() > 0; }, deadline) ||
          role.room_failures.load() > 0) {
        result.Fail(std::to_string(role.joined.load()) + " of " + std::to_string(clients) + " joined the room");
      }
    }
    // Every occupant has seen every join: the presence storm is over before the meter starts.
    if (result.ok && !XmppFenceAll(all, role, deadline)) result.Fail("no answer to the pings after the joins");
    if (result.ok) {
      role.sender_worker.store(&all[0]->worker());
      Meter meter(*target);
      meter.Start();
      StartPacer(role.pacer, fleet.pool());
      role.go.store(true);
      all[0]->worker().Post([c = all[0]] { c->SetPumping(true); });
      const std::uint64_t total = static_cast<std::uint64_t>(receivers) * static_cast<std::uint64_t>(options.fanout_messages);
      const std::uint64_t receipts = options.xmpp_receipts ? total : 0;
      const bool done = WaitFor(
          [&] { return (role.delivered.load() >= total && role.receipts.load() >= receipts) || role.dropped.load() > 0; },
          deadline);
      const double seconds = meter.Seconds();
      if (!done || role.dropped.load() > 0) {
        result.Fail("delivered " + std::to_string(role.delivered.load()) + " of " + std::to_string(total) +
                    ", receipts " + std::to_string(role.receipts.load()) + ", dropped " +
                    std::to_string(role.dropped.load()));
      } else if (!XmppFenceAll(all, role, deadline)) {
        result.Fail("the server did not answer every ping after the load");
      }
      SetDeliveryFigures(result, static_cast<double>(role.delivered.load()), seconds, meter.ServerCpu(),
                         meter.OwnCpu(), role.latencies());
      result.Set("receipts", static_cast<double>(role.receipts.load()));
    }
    role.stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

Result RunXmppDrain(const Options& options, XmppServerKind kind) {
  const std::string name = XmppServerUnderTest::Name(kind);
  Result result;
  result.name = "xmpp_drain_" + std::string(kind == XmppServerKind::kProsody ? "prosody" : "ejabberd");
  result.title = name + " offline store and drain, " + std::to_string(options.drain_messages) +
                 " messages for one offline user, delivered at logon";
  auto target = Target::OpenXmpp(options, kind, result);
  if (!target) return result;
  {
    const auto deadline = Deadline(options);
    const auto messages = static_cast<std::uint64_t>(options.drain_messages);
    XmppDrainRole role(options);
    XmppFleet fleet(options, target->port());
    XmppClient* recipient = nullptr;
    fleet.LaunchAll(1, 0, role, deadline,
                    [&](std::uint64_t) { recipient = fleet.LaunchNew(XmppDrainRole::kRecipient, role, 0); });
    CheckXmppFleet(result, role, 1);
    if (result.ok) {
      // The recipient leaves on its worker; its close counts in recipient_gone.
      recipient->worker().Post([recipient] { recipient->Leave(); });
      WaitFor([&] { return role.recipient_gone.load() > 0; }, deadline);
    }
    XmppClient* sender = nullptr;
    if (result.ok) {
      fleet.LaunchAll(1, 0, role, deadline,
                      [&](std::uint64_t) { sender = fleet.LaunchNew(XmppDrainRole::kSender, role, 1); });
      CheckXmppFleet(result, role, 2);
    }
    if (result.ok) {
      Meter store(*target);
      store.Start();
      role.go.store(true);
      sender->worker().Post([sender] { sender->SetPumping(true); });
      if (!WaitFor([&] { return role.stored.load() >= messages || role.dropped.load() > 0; }, deadline)) {
        result.Fail("only " + std::to_string(role.stored.load()) + " of " + std::to_string(messages) +
                    " messages were taken in time");
      }
      const double store_seconds = store.Seconds();
      result.Set("stored", static_cast<double>(role.stored.load()));
      result.Set("store_seconds", store_seconds);
      result.Set("stored_per_s", store_seconds > 0 ? static_cast<double>(role.stored.load()) / store_seconds : 0);
      result.Set("store_server_cpu_s", store.ServerCpu());
    }
    if (result.ok) {
      Meter drain(*target);
      drain.Start();
      XmppClient* reader = nullptr;
      fleet.LaunchAll(1, 0, role, deadline, [&](std::uint64_t) {
        // The reader logs on with the recipient's account, already registered, under the reader's
        // index.
        reader = fleet.Launch(XmppDrainRole::kReader,
                              XmppAccount{XmppUser(XmppDrainRole::kRecipient), kXmppPassword, "load", false, true},
                              role, 0);
      });
      // Ready counts are cumulative: recipient, sender and reader.
      CheckXmppFleet(result, role, 3);
      const bool done =
          result.ok && WaitFor([&] { return role.drained.load() >= messages || role.dropped.load() > 0; }, deadline);
      const double seconds = drain.Seconds();
      const double cpu = drain.ServerCpu();
      if (!done) {
        result.Fail("drained " + std::to_string(role.drained.load()) + " of " + std::to_string(messages));
      } else if (!XmppFenceAll({reader}, role, deadline)) {
        result.Fail("the server did not answer the ping after the drain");
      }
      result.Set("drained", static_cast<double>(role.drained.load()));
      result.Set("drain_seconds", seconds);
      result.Set("drained_per_s", seconds > 0 ? static_cast<double>(role.drained.load()) / seconds : 0);
      result.Set("drain_server_cpu_s", cpu);
      result.Set("drain_and_receipts_server_cpu_s", drain.ServerCpu());
      result.Set("drain_and_receipts_seconds", drain.Seconds());
    }
    role.stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

Result RunXmppIdle(const Options& options, XmppServerKind kind) {
  const std::string name = XmppServerUnderTest::Name(kind);
  Result result;
  result.name = "xmpp_idle_" + std::string(kind == XmppServerKind::kProsody ? "prosody" : "ejabberd");
  result.title = name + " idle sessions, " + std::to_string(options.idle_sessions) + " logged on, held " +
                 std::to_string(options.idle_hold_seconds) + " s";
  auto target = Target::OpenXmpp(options, kind, result);
  if (!target) return result;
  {
    const auto deadline = Deadline(options);
    const auto sessions = static_cast<std::uint64_t>(options.idle_sessions);
    XmppFleetRole role;
    XmppFleet fleet(options, target->port());
    // A freshly started virtual machine (ejabberd's) keeps giving memory back for a while.
    const ProcSample before = SettledSample(*target);
    Meter meter(*target);
    meter.Start();
    std::vector<XmppClient*> all;
    fleet.LaunchAll(sessions, options.setup_burst, role, deadline, [&](std::uint64_t i) {
      all.push_back(fleet.LaunchNew(i, role, static_cast<std::size_t>(i)));
    });
    const double logon_seconds = meter.Seconds();
    const double logon_cpu = meter.ServerCpu();
    CheckXmppFleet(result, role, sessions);
    // Settled again, so logons still settling do not count as sessions' memory.
    const ProcSample held = SettledSample(*target);
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_hold_seconds));
    const bool answered = XmppFenceAll(all, role, Clock::now() + 120s);
    const std::uint64_t alive = role.fences.load();
    const ProcSample after = target->Sample();
    ReportIdle(result, {sessions, role.ready.load(), role.dropped.load(), alive, answered, logon_seconds, logon_cpu},
               before, held, after);
    role.stopping.store(true);
    fleet.Stop();
  }
  target->Finish(result);
  return result;
}

}  // namespace tavrel::loadgen
