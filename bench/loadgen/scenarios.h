#pragma once
// The load scenarios and the side-by-side runs against a Mosquitto broker and XMPP servers.
// Each scenario is bounded in count and time, runs on 127.0.0.1 only and reports what it
// measured.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/loadgen/processes.h"

namespace tavrel::loadgen {

struct Options {
  // Where the load goes: a fresh server started per scenario, or one already running.
  std::string server_program;
  int port = 0;
  pid_t pid = 0;
  std::int32_t cipher = 106;
  int workers = 4;
  bool keep = false;
  // Smoke sizes; the other systems compared take part only where their programs are given.
  bool smoke = false;

  int relay_pairs = 50;
  int relay_messages = 1000;  // per pair
  int relay_window = 8;      // messages in flight per pair
  bool channel_per_message = true;

  std::vector<int> fanout_sizes = {100, 1000};
  int fanout_messages = 500;
  int fanout_window = 4;

  int storm_clients = 1000;
  int connect_burst = 0;  // handshakes under way at once; 0: all at once

  int idle_sessions = 10000;
  int idle_hold_seconds = 10;
  // Handshakes under way at once while relay, fan-out and idle sessions set up.
  int setup_burst = 256;

  int drain_messages = 100000;
  // client-drain: the client program that takes the stored messages, and the tool that makes its
  // folder (tavrel_client_folder).
  std::string client_program;
  std::string client_folder_tool;

  // flood: logged-on links that each write messages for an offline user as fast as the server
  // takes them, for `flood_seconds`.
  int flood_links = 5000;
  double flood_seconds = 30;
  // Set in a started server's environment beside what it always gets (a preloaded library that
  // slows its syncs, say).
  std::vector<std::pair<std::string, std::string>> server_environment;

  int payload = 64;
  double time_limit = 900;  // seconds per phase

  // Paced: messages a second in all senders together (relay, fan-out); 0 sends as fast as the
  // window lets. With `paced_seconds` the message counts follow from the rate.
  double rate = 0;
  double paced_seconds = 0;
  // growth: client counts of the relay at the fixed rate (two clients a pair).
  std::vector<int> growth_clients = {100, 1000, 5000};
  // XMPP relay and fan-out: ask for and send receipts (off: the peers' figures without them).
  bool xmpp_receipts = true;

  // Our server syncs its commits (off: "/SYNC_COMMITS=0", the unsynced row beside it).
  bool sync_commits = true;

  std::string mosquitto;  // broker program for the comparison
  std::string rabbitmq;   // the durable peer's program (empty: left out)
  std::string prosody;    // XMPP servers for compare-xmpp (empty: left out)
  std::string ejabberd;
  std::vector<int> qos = {0, 1};

  // hold: the servers whose sessions a helper process of the federation holds, and the folder
  // where it is told to fence and to end.
  std::vector<int> hold_ports;
  std::string hold_folder;
};

// Tiny sizes for the continuous-integration smoke run.
void ApplySmokeSizes(Options& options);
// The message counts of a paced run of `paced_seconds` at `rate`.
void ApplyPacedCounts(Options& options);

struct Result {
  std::string name;
  std::string title;
  bool ok = true;
  std::string problem;
  std::vector<std::pair<std::string, double>> values;

  std::vector<std::string> unmeasured;  // figures the run was too short to measure

  void Set(const std::string& key, double value);
  std::optional<double> Get(const std::string& key) const;
  void Fail(const std::string& why);
};

// The server's CPU time is read in the kernel's 10 ms ticks: below this a tick more or less
// moves a rate by 5% or more, so none is given.
inline constexpr double kMeasurableCpuSeconds = 0.2;
// `count` per CPU-second as `rate_key` and CPU microseconds per one as `cost_key`, where
// `cpu_seconds` is long enough to measure; otherwise both are noted as unmeasured.
void SetCpuRates(Result& result, double count, double cpu_seconds, const std::string& rate_key,
                 const std::string& cost_key);

// What crossing a pipe adds to the latency percentile `q` (0.5, 0.99) as `key`: `with` less
// `without`, where the smaller group has `samples`. Noted as unmeasured where a group is too
// small for the percentile to be more than its largest sample or two (fewer than 1 / (1 - q):
// p99 of 90 samples is one stall), or where the difference is negative: the noise of the two
// groups is larger than what the pipe adds.
void SetLatencyAdded(Result& result, const std::string& key, double q, double with, double without,
                     std::size_t samples);

// The figures of a delivery run: deliveries, their rate, per server CPU-second and CPU per
// delivery, the load generator's CPU, and p50/p99 of the latency samples (nanoseconds).
void SetRelayFigures(Result& result, double deliveries, double seconds, double server_cpu, double own_cpu,
                     std::vector<std::int64_t> latencies);

// Fails a result whose figures cannot be: a negative or non-finite count, rate, time or size,
// or a delivery run that delivered nothing. A figure too small to measure is left out, never 0.
void CheckFigures(Result& result);

Result RunRelay(const Options& options);
Result RunFanout(const Options& options, int receivers);
Result RunStorm(const Options& options);
Result RunIdle(const Options& options);
Result RunDrain(const Options& options);
// The stored drain beside a paced relay of other users (--rate, default 500/s): the relay's
// latency of what was sent during the drain, and before it.
Result RunDrainBesideRelay(const Options& options);
Result RunFlood(const Options& options);
// The stored drain taken by the client program itself: its rate of filing a backlog.
Result RunClientDrain(const Options& options);
// Three servers linked by pipes, the idle sessions shared among them, the relay within and
// across them.
Result RunFederation(const Options& options);
// A helper process of the federation: holds `idle_sessions` sessions, in turn on each of
// `hold_ports` (one process may open fewer descriptors than all sessions need). Writes "HELD
// <ready> <failed>" once they are logged on, fences them when `fence` appears in the hold
// folder and writes "ANSWERED <per server...> <dropped>", ends when `end` appears there.
int HoldFederationSessions(const Options& options);

Result RunMqttRelay(const Options& options, int qos);
Result RunMqttFanout(const Options& options, int receivers, int qos);

// The same workloads on an XMPP server (XEP-0184 receipts, a group chat room for the fan-out).
Result RunXmppRelay(const Options& options, XmppServerKind kind);
Result RunXmppFanout(const Options& options, int receivers, XmppServerKind kind);
Result RunXmppDrain(const Options& options, XmppServerKind kind);
Result RunXmppIdle(const Options& options, XmppServerKind kind);

// Prints the block of one result and its machine-readable line ("RESULT name ok=1 key=value ...").
void PrintResult(const Result& result);

}  // namespace tavrel::loadgen
