// tavrel_loadgen: loopback load on the server (and, side by side, on a Mosquitto broker).
// Usage: see Usage() or bench/README.md.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/loadgen/amqp_relay.h"
#include "bench/loadgen/event_loop.h"
#include "bench/loadgen/processes.h"
#include "bench/loadgen/scenarios.h"

namespace {

using tavrel::loadgen::Options;
using tavrel::loadgen::Result;

// Returned when Parse fails (which includes --help), for an unknown scenario, and for the hold
// scenario without its ports or folder; main prints Usage first each time.
constexpr int kExitUsage = 2;
constexpr int kExitSkipped = 77;  // what CTest takes for a skipped test
// Client goals of the comparison and the other scenarios.
constexpr double kFanoutGoal = 1.5;
// Compare's relay rows need at least this ratio of our median deliveries per server CPU-second
// over the broker's median; the fan-out rows use kFanoutGoal the same way, and the unsynced rows
// reuse both.
constexpr double kRelayGoal = 1.0;
// An upper bound, not a ratio to reach: storm CPU per status divided by relay CPU per delivery,
// judged at the end of main only when both runs succeeded in the same invocation.
constexpr double kPresenceGoal = 2.0;
// An upper bound on the idle run's resident KB per session, judged at the end of main.
constexpr double kSessionKbGoal = 100.0;
// Goals against the better of the XMPP servers.
constexpr double kXmppRelayGoal = 1.5;
// Applied in CompareXmpp to ours divided by the best peer figure; rows without a goal carry 0
// there instead.
constexpr double kXmppFanoutGoal = 3.0;
// Used by both the stored and the drained rows of the drain workload.
constexpr double kXmppStoreGoal = 3.0;
// An absolute bound rather than a ratio: CompareXmpp's memory row is met only when our figure is
// positive and at most this many KB.
constexpr double kXmppSessionKbGoal = 20.0;

// Writes to stderr so it never mixes with the RATIO and GROWTH lines on stdout; every caller
// returns kExitUsage right after it.
void Usage() {
  std::fprintf(stderr,
               "usage: tavrel_loadgen [options] scenario...\n"
               "scenarios: relay fanout storm idle drain client-drain flood all compare compare-xmpp growth mqtt-relay\n"
               "           amqp-relay federation drain-relay\n"
               "  --server PATH         start a fresh TavrelS from PATH for each scenario (temporary folder)\n"
               "  --port N [--pid N]    or load a server already running on 127.0.0.1:N (pid for CPU/memory)\n"
               "  --cipher 106|104      cipher code the started server uses (default 106)\n"
               "  --workers N           load threads (default 4)\n"
               "  --smoke               tiny sizes: a bounded check that every scenario runs\n"
               "  --pairs N --messages N --window N        relay 1:1 (defaults 50, 1000 per pair, 8)\n"
               "  --standing-channel    relay over one joined channel per pair instead of Join/LeaveAll per message\n"
               "  --fanout N[,N...] --fanout-messages N --fanout-window N   (defaults 100,1000; 500; 4)\n"
               "  --storm N --connect-burst N              logon storm (default 1000 clients, all at once)\n"
               "  --idle N --hold S                        idle sessions (defaults 10000, 10 s)\n"
               "  --setup-burst N       handshakes under way at once while clients set up (default 256)\n"
               "  --drain N                                stored drain (default 100000 messages)\n"
               "  --flood N --flood-seconds S              links writing for an offline user as fast as the\n"
               "                                           server takes them (defaults 5000, 30 s)\n"
               "  --server-env NAME=VALUE[,NAME=VALUE...]  set in the started server's environment\n"
               "  --client PATH --client-folder-tool PATH  client-drain: the client program that takes the\n"
               "                        stored messages (TavrelHeadless), and tavrel_client_folder that makes its folder\n"
               "  --payload N           message body bytes (default 64)\n"
               "  --time-limit S        bound of each phase in seconds (default 900)\n"
               "  --rate N              paced: N messages a second in all (relay, fan-out; every system)\n"
               "  --seconds S           with --rate: message counts for S seconds at that rate\n"
               "  --clients N[,N...]    growth: relay client counts at the fixed rate (default 100,1000,5000;\n"
               "                        rate 2000/s for 10 s unless given)\n"
               "  --mosquitto PATH      broker program for compare (default /usr/sbin/mosquitto)\n"
               "  --rabbitmq PATH       the durable peer for compare and growth: RabbitMQ, quorum queues,\n"
               "                        persistent messages, publisher confirms (default\n"
               "                        /usr/lib/rabbitmq/bin/rabbitmq-server where installed)\n"
               "  --unsynced            our server with its commits unsynced (/SYNC_COMMITS=0)\n"
               "  --qos 0,1             QoS levels for compare\n"
               "  --prosody PATH --ejabberd PATH   XMPP servers for compare-xmpp (defaults /usr/bin/prosody,\n"
               "                        /usr/sbin/ejabberdctl; one that is missing is left out)\n"
               "  --repeat N            compare, compare-xmpp: rounds to take the medians of (default 1)\n"
               "  --keep                keep the server's temporary folders\n"
               "federation: three servers linked by pipes share --idle sessions; the relay (--pairs, at least 9,\n"
               "  rounded up to a multiple of 9) runs within each server and across one and two pipes\n");
}

// Splits at commas and drops empty items, so "100,,1000" gives {100, 1000}; atoi makes a
// non-numeric item 0, which Parse then rejects for fan-out sizes (below 1) and growth client
// counts (below 2), while 0 is a valid QoS.
std::vector<int> IntList(const std::string& text) {
  std::vector<int> values;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) values.push_back(std::atoi(item.c_str()));
  }
  return values;
}

// Fills the options; the scenario names in order. Nothing on a usage error.
std::optional<std::vector<std::string>> Parse(int argc, char** argv, Options& options, int& repeat) {
  std::vector<std::string> scenarios;
  bool smoke = false;
  std::map<std::string, std::string> given;
  // The only options accepted; true means the option needs a value, either after '=' or as the
  // next argument.
  const std::map<std::string, bool> takes_value = {
      {"--server", true},       {"--port", true},          {"--pid", true},          {"--cipher", true},
      {"--workers", true},      {"--smoke", false},        {"--pairs", true},        {"--messages", true},
      {"--window", true},       {"--standing-channel", false}, {"--fanout", true},   {"--fanout-messages", true},
      {"--fanout-window", true}, {"--storm", true},        {"--connect-burst", true}, {"--idle", true},
      {"--hold", true},         {"--setup-burst", true},    {"--drain", true},        {"--payload", true},
      {"--time-limit", true},   {"--mosquitto", true},     {"--qos", true},          {"--keep", false},
      {"--repeat", true},       {"--help", false},         {"--prosody", true},      {"--ejabberd", true},
      {"--rate", true},         {"--seconds", true},       {"--clients", true},       {"--ports", true},
      {"--hold-folder", true},  {"--rabbitmq", true},      {"--unsynced", false},    {"--flood", true},
      {"--flood-seconds", true}, {"--server-env", true},  {"--client", true},       {"--client-folder-tool", true}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Anything not starting with "--" is a scenario name; names are kept in order and duplicates
    // run again.
    if (!arg.starts_with("--")) {
      scenarios.push_back(arg);
      continue;
    }
    std::string value;
    // Splits at the first '=', so "--server-env=A=1" gives the option "--server-env" with the
    // value "A=1".
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto known = takes_value.find(arg);
    if (known == takes_value.end()) {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return std::nullopt;
    }
    // An empty value after '=', as in "--pairs=", also makes the next argument the value; a flag
    // given with "=x" keeps the text, which is never read.
    if (known->second && value.empty()) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        return std::nullopt;
      }
      value = argv[++i];
    }
    if (arg == "--smoke") smoke = true;
    // A repeated option overwrites the earlier one, so the last occurrence wins.
    given[arg] = value;
  }
  // Checked after the whole command line is read, so --help anywhere prints the usage and exits 2
  // even when everything else is valid.
  if (given.contains("--help")) return std::nullopt;
  // The smoke sizes first, so that options given beside --smoke still win.
  if (smoke) tavrel::loadgen::ApplySmokeSizes(options);
  // Set after ApplySmokeSizes so that a later explicit option still overrides a smoke size in the
  // lines below.
  options.smoke = smoke;
  // Reads every number with atof and casts it to the field's own type, so "--pairs 2.9" stores 2
  // while a double field such as the rate keeps the fraction; an option not given leaves the
  // default or smoke size, and a non-numeric value becomes 0, which the range check rejects for
  // most fields.
  const auto number = [&](const char* name, auto& field) {
    if (const auto it = given.find(name); it != given.end()) field = static_cast<std::remove_reference_t<decltype(field)>>(std::atof(it->second.c_str()));
  };
  if (given.contains("--server")) options.server_program = given["--server"];
  number("--port", options.port);
  number("--pid", options.pid);
  number("--cipher", options.cipher);
  number("--workers", options.workers);
  number("--pairs", options.relay_pairs);
  number("--messages", options.relay_messages);
  number("--window", options.relay_window);
  if (given.contains("--standing-channel")) options.channel_per_message = false;
  if (given.contains("--fanout")) options.fanout_sizes = IntList(given["--fanout"]);
  number("--fanout-messages", options.fanout_messages);
  number("--fanout-window", options.fanout_window);
  number("--storm", options.storm_clients);
  number("--connect-burst", options.connect_burst);
  number("--idle", options.idle_sessions);
  number("--hold", options.idle_hold_seconds);
  number("--setup-burst", options.setup_burst);
  number("--drain", options.drain_messages);
  number("--flood", options.flood_links);
  number("--flood-seconds", options.flood_seconds);
  // Each comma-separated item is split at its first '=': "A=1,B=x=y" gives A with "1" and B with
  // "x=y"; an empty value is allowed, but a missing '=' or an empty name fails the whole parse
  // without a message.
  if (given.contains("--server-env")) {
    std::stringstream in(given["--server-env"]);
    for (std::string item; std::getline(in, item, ',');) {
      const auto eq = item.find('=');
      if (eq == std::string::npos || eq == 0) return std::nullopt;
      options.server_environment.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
  }
  number("--payload", options.payload);
  number("--time-limit", options.time_limit);
  number("--rate", options.rate);
  number("--seconds", options.paced_seconds);
  if (given.contains("--clients")) options.growth_clients = IntList(given["--clients"]);
  // Runs after --rate, --seconds, the sizes and --clients are all in place, so it sees their final
  // values; Growth calls it again on each resized copy.
  tavrel::loadgen::ApplyPacedCounts(options);
  if (given.contains("--mosquitto")) options.mosquitto = given["--mosquitto"];
  if (given.contains("--rabbitmq")) options.rabbitmq = given["--rabbitmq"];
  if (given.contains("--client")) options.client_program = given["--client"];
  if (given.contains("--client-folder-tool")) options.client_folder_tool = given["--client-folder-tool"];
  if (given.contains("--unsynced")) options.sync_commits = false;
  if (given.contains("--qos")) options.qos = IntList(given["--qos"]);
  if (given.contains("--prosody")) options.prosody = given["--prosody"];
  if (given.contains("--ejabberd")) options.ejabberd = given["--ejabberd"];
  if (given.contains("--keep")) options.keep = true;
  // The first of the ports becomes the port loaded, which also satisfies the server-or-port check
  // below without --server.
  if (given.contains("--ports")) {
    options.hold_ports = IntList(given["--ports"]);
    if (!options.hold_ports.empty()) options.port = options.hold_ports.front();
  }
  if (given.contains("--hold-folder")) options.hold_folder = given["--hold-folder"];
  number("--repeat", repeat);
  // "--repeat 0", or a non-numeric value that atof turns into 0, fails here.
  if (repeat < 1) return std::nullopt;

  // At least one scenario is needed, and either a program to start or a positive port of a running
  // server.
  if (scenarios.empty() || (options.server_program.empty() && options.port <= 0)) return std::nullopt;
  // Most sizes must be at least 1; the setup burst, payload, rate and paced seconds may be 0; the
  // cipher code must lie between 102 and 106 inclusive.
  if (options.cipher < 102 || options.cipher > 106 || options.workers < 1 || options.relay_pairs < 1 ||
      options.relay_messages < 1 || options.relay_window < 1 || options.fanout_messages < 1 ||
      options.fanout_window < 1 || options.storm_clients < 1 || options.idle_sessions < 1 ||
      options.drain_messages < 1 || options.flood_links < 1 || options.flood_seconds <= 0 || options.setup_burst < 0 || options.payload < 0 || options.time_limit <= 0 ||
      options.rate < 0 || options.paced_seconds < 0) {
    std::fprintf(stderr, "a size, cipher code or limit is out of range\n");
    return std::nullopt;
  }
  // The list checks below fail without printing a message, so only the usage text appears.
  for (int n : options.fanout_sizes) {
    if (n < 1) return std::nullopt;
  }
  for (int q : options.qos) {
    if (q != 0 && q != 1) return std::nullopt;
  }
  for (int n : options.growth_clients) {
    if (n < 2) return std::nullopt;
  }
  return scenarios;
}

// A figure the run did not produce reads as 0; callers that divide by it first test that it is
// positive.
double Value(const Result& r, const char* key) { return r.Get(key).value_or(0); }

// `at_least` picks the direction: a value of 1.7 against a goal of 2.0 with at_least false is
// "met"; with true it is "MISSED".
void PrintGoal(const char* what, double value, double goal, bool at_least) {
  const bool met = at_least ? value >= goal : value <= goal;
  std::printf("  %-58s %10.3g  goal %s %-6g %s\n", what, value, at_least ? ">=" : "<=", goal, met ? "met" : "MISSED");
}

// A result's figures judged and printed.
void Report(Result& result) {
  tavrel::loadgen::CheckFigures(result);
  tavrel::loadgen::PrintResult(result);
}

// NaN where no run measured the figure.
double Median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The durable peer takes part where it is installed and the load generator was built with its
// client library; a smoke run only where it is given.
void UseDurablePeer(Options& options) {
  if (options.rabbitmq.empty() && !options.smoke) options.rabbitmq = "/usr/lib/rabbitmq/bin/rabbitmq-server";
  if (!tavrel::loadgen::AmqpBuilt() || ::access(options.rabbitmq.c_str(), X_OK) != 0) options.rabbitmq.clear();
}

// A figure as printf's `format` gives it, "-" where none was measured.
std::string Figure(const char* format, double value) {
  if (std::isnan(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The comparison: our relay and fan-out against the broker's at each QoS, deliveries per server
// CPU-second, `repeat` rounds, the medians compared. The order of the systems turns every round,
// so that neither always runs on a machine the other has just warmed (or loaded).
bool Compare(const Options& options, int repeat) {
  // Only the first fan-out size takes part; with none given, 1:100 is used.
  const int fanout = options.fanout_sizes.empty() ? 100 : options.fanout_sizes.front();
  const std::string fan_name = "fan-out 1:" + std::to_string(fanout);
  std::map<std::string, std::vector<Result>> runs;  // "ours relay", "mqtt fan 1", ...
  bool ok = true;
  const auto take = [&](const std::string& key, Result result) {
    Report(result);
    ok = ok && result.ok;
    if (result.ok) runs[key].push_back(result);
  };
  std::vector<std::function<void()>> systems;
  // A copy with sync_commits off, so the synced and unsynced runs share every other setting.
  Options unsynced = options;
  unsynced.sync_commits = false;
  systems.push_back([&] {
    take("ours relay", tavrel::loadgen::RunRelay(options));
    take("ours fan", tavrel::loadgen::RunFanout(options, fanout));
  });
  systems.push_back([&] {
    take("ours unsynced relay", tavrel::loadgen::RunRelay(unsynced));
    take("ours unsynced fan", tavrel::loadgen::RunFanout(unsynced, fanout));
  });
  // The durable peer runs only the relay, so it appears in the durable section below and not in
  // the QoS table.
  if (!options.rabbitmq.empty()) systems.push_back([&] { take("amqp relay", tavrel::loadgen::RunAmqpRelay(options)); });
  for (int qos : options.qos) {
    // `qos` is captured by value because the loop variable is gone by the time the lambda runs.
    systems.push_back([&, qos] {
      take("mqtt relay " + std::to_string(qos), tavrel::loadgen::RunMqttRelay(options, qos));
      take("mqtt fan " + std::to_string(qos), tavrel::loadgen::RunMqttFanout(options, fanout, qos));
    });
  }
  for (int round = 0; round < repeat; ++round) {
    // The start index shifts by one each round: with three systems, round 0 runs 0,1,2, round 1
    // runs 1,2,0 and round 2 runs 2,0,1.
    for (std::size_t k = 0; k < systems.size(); ++k) systems[(k + static_cast<std::size_t>(round)) % systems.size()]();
  }
  // `runs[key]` creates an empty entry for a system that never succeeded, and Median then gives
  // NaN.
  const auto median = [&](const std::string& key, const char* figure) {
    std::vector<double> values;
    for (const Result& r : runs[key])
      if (const auto v = r.Get(figure)) values.push_back(*v);
    return Median(values);
  };
  std::printf("\n== deliveries per server CPU-second: ours / Mosquitto (payload %d bytes, median of %d%s) ==\n",
              options.payload, repeat, options.rate > 0 ? ", paced" : "");
  std::printf("  %-14s %5s %12s %12s %7s  %-10s %19s %19s\n", "workload", "QoS", "ours", "Mosquitto", "ratio", "goal",
              "us/delivery o / M", "p50 / p99 ms o | M");
  for (int qos : options.qos) {
    // `label` names the row in its machine-readable line.
    const auto row = [&](const std::string& name, const char* label, const std::string& ours_key,
                         const std::string& theirs_key, double goal) {
      const double a = median(ours_key, "deliveries_per_server_cpu_s");
      const double b = median(theirs_key, "deliveries_per_server_cpu_s");
      // A run too short for the server's CPU time to be measured gives no rate to compare.
      const bool measured = !std::isnan(a) && b > 0;
      const double ratio = measured ? a / b : std::nan("");
      // The latency medians go to %5.2f directly, so a missing one prints as nan rather than "-".
      std::printf("  %-14s %5d %12s %12s %7s  >= %.1f %-6s %8s / %8s  %5.2f/%5.2f | %5.2f/%5.2f\n",
                  name.c_str(), qos, Figure("%.0f", a).c_str(), Figure("%.0f", b).c_str(), Figure("%.2f", ratio).c_str(),
                  goal, !measured ? "too short to measure" : ratio >= goal ? "met" : "MISSED",
                  Figure("%.1f", median(ours_key, "server_cpu_us_per_delivery")).c_str(),
                  Figure("%.1f", median(theirs_key, "server_cpu_us_per_delivery")).c_str(),
                  median(ours_key, "latency_p50_ms"), median(ours_key, "latency_p99_ms"),
                  median(theirs_key, "latency_p50_ms"), median(theirs_key, "latency_p99_ms"));
      // One line per row in a fixed key=value form, with "-" for unmeasured figures, for a script
      // to read from stdout.
      std::printf("RATIO %s qos=%d ours=%s mosquitto=%s ratio=%s goal=%.2g ours_p99_ms=%s mosquitto_p99_ms=%s\n",
                  label, qos, Figure("%.6g", a).c_str(), Figure("%.6g", b).c_str(),
                  Figure("%.4g", ratio).c_str(), goal, Figure("%.4g", median(ours_key, "latency_p99_ms")).c_str(),
                  Figure("%.4g", median(theirs_key, "latency_p99_ms")).c_str());
    };
    row("relay 1:1", "relay", "ours relay", "mqtt relay " + std::to_string(qos), kRelayGoal);
    row(fan_name, "fanout", "ours fan", "mqtt fan " + std::to_string(qos), kFanoutGoal);
    // The unsynced rows compare against the same broker runs as the synced rows; only our side
    // changes.
    row("relay unsynced", "relay-unsynced-commits", "ours unsynced relay", "mqtt relay " + std::to_string(qos),
        kRelayGoal);
    row("fan unsynced", "fanout-unsynced-commits", "ours unsynced fan", "mqtt fan " + std::to_string(qos), kFanoutGoal);
  }
  // Synced against unsynced, and against the peer that syncs before it confirms.
  const double rate = median("ours relay", "deliveries_per_s");
  const double rate_unsynced = median("ours unsynced relay", "deliveries_per_s");
  std::printf("\n== relay 1:1: synced commits against unsynced ==\n");
  std::printf("  deliveries/s %s synced, %s unsynced, ratio %s; messages per sync %s\n", Figure("%.0f", rate).c_str(),
              Figure("%.0f", rate_unsynced).c_str(),
              Figure("%.2f", rate_unsynced > 0 ? rate / rate_unsynced : std::nan("")).c_str(),
              Figure("%.1f", median("ours relay", "messages_per_sync")).c_str());
  std::printf("RATIO relay-unsynced ours=%s unsynced=%s ratio=%s messages_per_sync=%s\n", Figure("%.6g", rate).c_str(),
              Figure("%.6g", rate_unsynced).c_str(),
              Figure("%.4g", rate_unsynced > 0 ? rate / rate_unsynced : std::nan("")).c_str(),
              Figure("%.4g", median("ours relay", "messages_per_sync")).c_str());
  if (!options.rabbitmq.empty()) {
    // This ratio is ours over theirs in CPU microseconds per message, so below 1 means ours costs
    // less; it is NaN, printed "-", when the peer's figure is missing or 0.
    const double ours = median("ours relay", "server_cpu_us_per_delivery");
    const double theirs = median("amqp relay", "server_cpu_us_per_delivery");
    std::printf("\n== relay 1:1 against the durable peer (RabbitMQ quorum queues, persistent, confirmed) ==\n");
    std::printf("  server CPU us per message: ours %s, RabbitMQ %s, ratio %s; deliveries/s %s / %s\n",
                Figure("%.1f", ours).c_str(), Figure("%.1f", theirs).c_str(),
                Figure("%.2f", theirs > 0 ? ours / theirs : std::nan("")).c_str(), Figure("%.0f", rate).c_str(),
                Figure("%.0f", median("amqp relay", "deliveries_per_s")).c_str());
    std::printf("RATIO relay-durable ours_us=%s rabbitmq_us=%s ratio=%s ours_p99_ms=%s rabbitmq_p99_ms=%s\n",
                Figure("%.6g", ours).c_str(), Figure("%.6g", theirs).c_str(),
                Figure("%.4g", theirs > 0 ? ours / theirs : std::nan("")).c_str(),
                Figure("%.4g", median("ours relay", "latency_p99_ms")).c_str(),
                Figure("%.4g", median("amqp relay", "latency_p99_ms")).c_str());
  }
  // Pushes the tables out at once when stdout is a pipe or file, before the next scenario starts.
  std::fflush(stdout);
  return ok;
}

// How the cost of a relayed message grows with the clients connected, at one fixed rate: the
// relay 1:1 paced on every system that is there (ours, Mosquitto at each QoS, Prosody and
// ejabberd with and without receipts), the order turning every round, medians of `repeat`.
bool Growth(Options options, int repeat) {
  using tavrel::loadgen::XmppServerKind;
  if (options.rate <= 0) options.rate = 2000;
  if (options.paced_seconds <= 0) options.paced_seconds = 10;
  struct System {
    std::string name;
    std::function<Result(const Options&)> run;
  };
  // The unsynced entry takes its Options by value so it can turn sync_commits off on its own copy.
  std::vector<System> systems = {{"ours", [](const Options& o) { return tavrel::loadgen::RunRelay(o); }},
                                 {"ours unsynced", [](Options o) {
                                    o.sync_commits = false;
                                    return tavrel::loadgen::RunRelay(o);
                                  }}};
  if (!options.rabbitmq.empty()) {
    systems.push_back({"RabbitMQ quorum", [](const Options& o) { return tavrel::loadgen::RunAmqpRelay(o); }});
  }
  if (!options.mosquitto.empty()) {
    for (int qos : options.qos) {
      systems.push_back({"Mosquitto QoS " + std::to_string(qos),
                         [qos](const Options& o) { return tavrel::loadgen::RunMqttRelay(o, qos); }});
    }
  }
  // Adds two entries per XMPP server, with and without receipts, so Prosody and ejabberd each give
  // two rows.
  const auto xmpp = [&](const std::string& name, XmppServerKind kind) {
    systems.push_back({name, [kind](const Options& o) { return tavrel::loadgen::RunXmppRelay(o, kind); }});
    systems.push_back({name + " no receipts", [kind](Options o) {
                         o.xmpp_receipts = false;
                         return tavrel::loadgen::RunXmppRelay(o, kind);
                       }});
  };
  if (!options.prosody.empty()) xmpp("Prosody", XmppServerKind::kProsody);
  if (!options.ejabberd.empty()) xmpp("ejabberd", XmppServerKind::kEjabberd);
  std::map<std::string, std::vector<Result>> runs;  // "<clients> <system>"
  bool ok = true;
  // Each count becomes that many clients in pairs: 1000 clients give 500 pairs and an odd 5 gives
  // 2; Parse already requires at least 2, so max(1, ...) only guards the division.
  for (int clients : options.growth_clients) {
    Options sized = options;
    sized.relay_pairs = std::max(1, clients / 2);
    // Enough room that the window never holds a paced sender back.
    sized.relay_window = std::max(sized.relay_window, 64);
    // Recomputed on the copy because the pair count changed.
    tavrel::loadgen::ApplyPacedCounts(sized);
    for (int round = 0; round < repeat; ++round) {
      for (std::size_t k = 0; k < systems.size(); ++k) {
        // The same turning order as in Compare, restarted for each client count.
        const System& system = systems[(k + static_cast<std::size_t>(round)) % systems.size()];
        Result result = system.run(sized);
        Report(result);
        ok = ok && result.ok;
        // Keyed "<clients> <system>", such as "1000 ours unsynced", which the report below
        // rebuilds to look the runs up.
        if (result.ok) runs[std::to_string(clients) + " " + system.name].push_back(std::move(result));
      }
    }
  }
  std::printf("\n== relay 1:1 at %.0f messages/s: server CPU per delivery and latency (median of %d) ==\n", options.rate,
              repeat);
  std::printf("  %8s  %-24s %12s %12s %10s %10s\n", "clients", "system", "us/delivery", "delivered/s", "p50 ms",
              "p99 ms");
  for (int clients : options.growth_clients) {
    for (const System& system : systems) {
      const std::string key = std::to_string(clients) + " " + system.name;
      const auto median = [&](const char* figure) {
        std::vector<double> values;
        for (const Result& r : runs[key])
      if (const auto v = r.Get(figure)) values.push_back(*v);
        return Median(values);
      };
      // A system with no successful run at this size prints "failed" and gives no GROWTH line.
      if (runs[key].empty()) {
        std::printf("  %8d  %-24s %12s\n", clients, system.name.c_str(), "failed");
        continue;
      }
      // Deliveries per second and the latencies are printed raw, so an unmeasured one shows as nan
      // in this table while the GROWTH line shows "-".
      std::printf("  %8d  %-24s %12s %12.0f %10.2f %10.2f\n", clients, system.name.c_str(),
                  Figure("%.1f", median("server_cpu_us_per_delivery")).c_str(), median("deliveries_per_s"), median("latency_p50_ms"),
                  median("latency_p99_ms"));
      std::printf("GROWTH clients=%d system=\"%s\" us_per_delivery=%s deliveries_per_s=%s p50_ms=%s p99_ms=%s\n",
                  clients, system.name.c_str(), Figure("%.4g", median("server_cpu_us_per_delivery")).c_str(),
                  Figure("%.4g", median("deliveries_per_s")).c_str(), Figure("%.4g", median("latency_p50_ms")).c_str(),
                  Figure("%.4g", median("latency_p99_ms")).c_str());
    }
  }
  std::fflush(stdout);
  return ok;
}

// The comparison with the XMPP servers: each workload run on every system in turn (the order
// turning round by round), `repeat` rounds, the medians compared. Ratios are ours / theirs; for
// memory per session lower is better, for the rest higher.
bool CompareXmpp(const Options& options, int repeat) {
  using tavrel::loadgen::XmppServerKind;
  const int fanout = options.fanout_sizes.empty() ? 100 : options.fanout_sizes.front();
  struct System {
    std::string name;
    // Empty for our own server, which runs the non-XMPP runners; the peers keep their kind.
    std::optional<XmppServerKind> kind;  // none: ours
  };
  std::vector<System> systems = {{"ours", std::nullopt}};
  if (!options.prosody.empty()) systems.push_back({"Prosody", XmppServerKind::kProsody});
  if (!options.ejabberd.empty()) systems.push_back({"ejabberd", XmppServerKind::kEjabberd});
  struct Measure {
    const char* workload;
    const char* key;
    const char* label;
    bool higher_better;
    double goal;  // against the better peer; 0: none
    // Lets a row set our figure against the peers' figure from another workload: the "relay-bare"
    // rows compare our "relay" figure with the peers' receipt-free run.
    const char* peer_workload = nullptr;  // the peers' figure from another workload (ours: `workload`)
  };
  // Built before `measures` because that table keeps its c_str() pointer; the string must live at
  // least as long as the table.
  const std::string fan_label = "fan-out 1:" + std::to_string(fanout) + " deliveries / server CPU-s";
  const std::vector<Measure> measures = {
      {"relay", "deliveries_per_server_cpu_s", "relay 1:1 deliveries / server CPU-s", true, kXmppRelayGoal},
      {"relay", "latency_p99_ms", "relay 1:1 latency p99 ms", false, 0},
      {"relay", "deliveries_per_server_cpu_s", "  peers without receipts", true, 0, "relay-bare"},
      {"relay", "latency_p99_ms", "  peers without receipts", false, 0, "relay-bare"},
      {"fanout", "deliveries_per_server_cpu_s", fan_label.c_str(), true, kXmppFanoutGoal},
      {"fanout", "deliveries_per_server_cpu_s", "  peers without receipts", true, 0, "fanout-bare"},
      {"drain", "stored_per_s", "offline messages stored / s", true, kXmppStoreGoal},
      {"drain", "drained_per_s", "offline messages drained / s", true, kXmppStoreGoal},
      {"idle", "server_rss_kb_per_session", "idle: resident KB per session", false, 0},
  };
  std::map<std::string, std::vector<double>> values;  // "<system> <workload> <key>"
  bool ok = true;
  const auto take = [&](const std::string& system, const std::string& workload, Result result) {
    Report(result);
    ok = ok && result.ok;
    if (!result.ok) return;
    // Every figure of a successful run is kept, not only the ones the table reads.
    for (const auto& [key, value] : result.values) values[system + " " + workload + " " + key].push_back(value);
  };
  // The peers also without receipts: an XMPP receipt is a whole message routed back, where ours
  // ends at the server, so the two runs give the range of a fair comparison.
  const std::vector<std::string> workloads = {"relay", "relay-bare", "fanout", "fanout-bare", "drain", "idle"};
  // A copy with receipts off, used only for the peers' "-bare" workloads.
  Options bare = options;
  bare.xmpp_receipts = false;
  for (int round = 0; round < repeat; ++round) {
    for (const std::string& workload : workloads) {
      for (std::size_t k = 0; k < systems.size(); ++k) {
        const System& system = systems[(k + static_cast<std::size_t>(round)) % systems.size()];
        if (workload.ends_with("-bare")) {
          // Our server has no receipt-free variant, so it is skipped for the "-bare" workloads.
          if (!system.kind) continue;
          if (workload == "relay-bare") take(system.name, workload, tavrel::loadgen::RunXmppRelay(bare, *system.kind));
          else take(system.name, workload, tavrel::loadgen::RunXmppFanout(bare, fanout, *system.kind));
          continue;
        }
        Result result;
        if (!system.kind) {
          if (workload == "relay") result = tavrel::loadgen::RunRelay(options);
          if (workload == "fanout") result = tavrel::loadgen::RunFanout(options, fanout);
          if (workload == "drain") result = tavrel::loadgen::RunDrain(options);
          if (workload == "idle") result = tavrel::loadgen::RunIdle(options);
        } else {
          if (workload == "relay") result = tavrel::loadgen::RunXmppRelay(options, *system.kind);
          if (workload == "fanout") result = tavrel::loadgen::RunXmppFanout(options, fanout, *system.kind);
          if (workload == "drain") result = tavrel::loadgen::RunXmppDrain(options, *system.kind);
          if (workload == "idle") result = tavrel::loadgen::RunXmppIdle(options, *system.kind);
        }
        take(system.name, workload, result);
      }
    }
  }
  std::printf("\n== ours against the XMPP servers (payload %d bytes, cipher %d, median of %d) ==\n", options.payload,
              options.cipher, repeat);
  std::printf("  %-44s %10s", "measure", "ours");
  // Starts at 1 because the first system is always ours; each peer gets a figure column and a
  // ratio column.
  for (std::size_t k = 1; k < systems.size(); ++k) std::printf(" %10s %7s", systems[k].name.c_str(), "ratio");
  std::printf("  %s\n", "goal (vs the better peer)");
  for (const Measure& m : measures) {
    const auto median = [&](const std::string& system, const char* workload) {
      const auto it = values.find(system + " " + workload + " " + m.key);
      return it == values.end() ? std::nan("") : Median(it->second);
    };
    const char* peer_workload = m.peer_workload ? m.peer_workload : m.workload;
    const double ours = median("ours", m.workload);
    std::printf("  %-44s %10s", m.label, Figure("%.4g", ours).c_str());
    // 0 means no peer figure yet; it ends at the highest positive peer figure when higher is
    // better and the lowest otherwise, so the goal is judged against the stronger peer.
    double best = 0;
    std::string line = std::string("RATIO_XMPP ") + peer_workload + " " + m.key + " ours=" + Figure("%.6g", ours);
    for (std::size_t k = 1; k < systems.size(); ++k) {
      const double theirs = median(systems[k].name, peer_workload);
      // A missing peer figure gives ratio 0 here, but both the table and the RATIO_XMPP line print
      // "-" for it.
      const double ratio = theirs > 0 ? ours / theirs : 0;
      std::printf(" %10s %7s", Figure("%.4g", theirs).c_str(), Figure("%.2f", theirs > 0 ? ratio : std::nan("")).c_str());
      if (theirs > 0) best = best == 0 ? theirs : (m.higher_better ? std::max(best, theirs) : std::min(best, theirs));
      line += " " + systems[k].name + "=" + Figure("%.6g", theirs) + " ratio_" + systems[k].name + "=" +
              Figure("%.4g", theirs > 0 ? ratio : std::nan(""));
    }
    // If our own figure is missing it is NaN, the comparison with the goal is false, and the row
    // says MISSED with a nan ratio.
    if (m.goal > 0 && best > 0) {
      const double ratio = ours / best;
      std::printf("  >= %.1f: %.2f %s", m.goal, ratio, ratio >= m.goal ? "met" : "MISSED");
    } else if (std::string(m.key) == "server_rss_kb_per_session") {
      std::printf("  <= %.0f KB: %s", kXmppSessionKbGoal, ours > 0 && ours <= kXmppSessionKbGoal ? "met" : "MISSED");
    }
    // Ends the table row and then writes its machine-readable line, so table rows and RATIO_XMPP
    // lines alternate.
    std::printf("\n%s\n", line.c_str());
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Installed before any option parsing or server start, so the handling is in place before the
  // first child process exists.
  tavrel::loadgen::KillChildrenOnInterrupt();
  Options options;
  int repeat = 1;
  const auto scenarios = Parse(argc, argv, options, repeat);
  if (!scenarios) {
    Usage();
    return kExitUsage;
  }
  // The federation's idle sessions are held by helper processes; it holds the relay's clients.
  const bool federation = std::all_of(scenarios->begin(), scenarios->end(), [](const std::string& s) { return s == "federation"; });
  const std::uint64_t largest = static_cast<std::uint64_t>(
      federation ? 2 * options.relay_pairs : std::max({options.idle_sessions, options.storm_clients, options.flood_links}));
  const std::uint64_t limit = tavrel::loadgen::RaiseDescriptorLimit(largest + 4096);
  if (limit < largest + 64) {
    std::fprintf(stderr, "warning: only %llu descriptors may be open; raise the hard limit (ulimit -Hn)\n",
                 static_cast<unsigned long long>(limit));
  }

  // Recorded before any scenario fills in a default path, so each later scenario still knows
  // whether the command line named the server.
  const bool given_prosody = !options.prosody.empty();
  const bool given_ejabberd = !options.ejabberd.empty();
  bool ok = true;
  std::vector<Result> results;
  // Collects the results of the single scenarios for the goal checks after the loop; the
  // comparisons keep their own results.
  const auto run = [&](Result result) {
    Report(result);
    ok = ok && result.ok;
    results.push_back(std::move(result));
  };
  // Scenarios run in the order given; a scenario that returns kExitSkipped ends the program at
  // once, even after earlier scenarios have run.
  for (const std::string& name : *scenarios) {
    const bool all = name == "all";
    if (name == "compare-xmpp") {
      // A server that is not installed is left out; with neither there is nothing to compare.
      // A smoke run compares only with the servers it is given, whatever else is installed.
      if (!given_prosody && !options.smoke) options.prosody = "/usr/bin/prosody";
      if (!given_ejabberd && !options.smoke) options.ejabberd = "/usr/sbin/ejabberdctl";
      // access on an empty path fails too, so a server neither given nor defaulted stays empty and
      // is left out.
      if (::access(options.prosody.c_str(), X_OK) != 0) options.prosody.clear();
      if (::access(options.ejabberd.c_str(), X_OK) != 0) options.ejabberd.clear();
      if (options.prosody.empty() && options.ejabberd.empty()) {
        std::fprintf(stderr, options.smoke ? "no XMPP server given (--prosody, --ejabberd)\n"
                                           : "no XMPP server installed (prosody, ejabberd)\n");
        return kExitSkipped;
      }
      // Called before `&& ok` so the comparison still runs after an earlier failure.
      ok = CompareXmpp(options, repeat) && ok;
      continue;
    }
    if (name == "growth") {
      // The peers that are installed take part; ours always does.
      if (options.mosquitto.empty() && !options.smoke) options.mosquitto = "/usr/sbin/mosquitto";
      UseDurablePeer(options);
      if (!given_prosody && !options.smoke) options.prosody = "/usr/bin/prosody";
      if (!given_ejabberd && !options.smoke) options.ejabberd = "/usr/sbin/ejabberdctl";
      // Each peer whose program is not executable is cleared, and Growth then leaves it out.
      for (std::string* program : {&options.mosquitto, &options.prosody, &options.ejabberd}) {
        if (::access(program->c_str(), X_OK) != 0) program->clear();
      }
      ok = Growth(options, repeat) && ok;
      continue;
    }
    if (name == "compare") {
      if (options.mosquitto.empty() && !options.smoke) options.mosquitto = "/usr/sbin/mosquitto";
      UseDurablePeer(options);
      if (::access(options.mosquitto.c_str(), X_OK) != 0) {
        if (options.smoke) std::fprintf(stderr, "no broker given (--mosquitto)\n");
        else std::fprintf(stderr, "no broker program at %s (install mosquitto)\n", options.mosquitto.c_str());
        return kExitSkipped;
      }
      ok = Compare(options, repeat) && ok;
      continue;
    }
    // Returns the helper's exit code at once, so scenarios named after it never run.
    if (name == "hold") {
      if (options.hold_ports.empty() || options.hold_folder.empty()) {
        Usage();
        return kExitUsage;
      }
      return tavrel::loadgen::HoldFederationSessions(options);
    }
    if (name == "federation") {
      run(tavrel::loadgen::RunFederation(options));
      continue;
    }
    if (name == "amqp-relay") {
      UseDurablePeer(options);
      if (options.rabbitmq.empty()) {
        std::fprintf(stderr, "no durable peer: install rabbitmq-server and build with librabbitmq-dev\n");
        return kExitSkipped;
      }
      run(tavrel::loadgen::RunAmqpRelay(options));
      continue;
    }
    if (name == "client-drain") {
      run(tavrel::loadgen::RunClientDrain(options));
      continue;
    }
    if (name == "mqtt-relay") {
      // The broker's relay alone, at each --qos (beside a run of ours made separately).
      if (options.mosquitto.empty()) options.mosquitto = "/usr/sbin/mosquitto";
      for (int qos : options.qos) run(tavrel::loadgen::RunMqttRelay(options, qos));
      continue;
    }
    if (name == "flood") {
      run(tavrel::loadgen::RunFlood(options));
      continue;
    }
    if (name == "drain-relay") {
      run(tavrel::loadgen::RunDrainBesideRelay(options));
      continue;
    }
    // Reached only by names not handled above; the five basic scenarios and "all" pass.
    if (!all && name != "relay" && name != "fanout" && name != "storm" && name != "idle" && name != "drain") {
      std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
      Usage();
      return kExitUsage;
    }
    // "all" runs the five basic scenarios in this order, with fan-out once per size in the list.
    if (all || name == "relay") run(tavrel::loadgen::RunRelay(options));
    if (all || name == "fanout") {
      for (int n : options.fanout_sizes) run(tavrel::loadgen::RunFanout(options, n));
    }
    if (all || name == "storm") run(tavrel::loadgen::RunStorm(options));
    if (all || name == "idle") run(tavrel::loadgen::RunIdle(options));
    if (all || name == "drain") run(tavrel::loadgen::RunDrain(options));
  }

  // The goals that one run can judge on its own.
  const auto find = [&](const std::string& name) -> const Result* {
    for (const Result& r : results) {
      if (r.name == name && r.ok) return &r;
    }
    return nullptr;
  };
  const Result* relay = find("relay");
  const Result* storm = find("storm");
  const Result* idle = find("idle");
  // The header can print without the storm goal when the relay's deliveries per CPU-second is 0.
  if ((relay && storm) || idle) std::printf("\n== goals ==\n");
  if (relay && storm && Value(*relay, "deliveries_per_server_cpu_s") > 0) {
    // Both sides are CPU seconds: 20000 deliveries per CPU-second gives 50 µs per delivery, and 80
    // µs per status against it gives 1.6, under the goal of 2.
    const double per_delivery = 1.0 / Value(*relay, "deliveries_per_server_cpu_s");
    const double per_status = Value(*storm, "server_cpu_us_per_status") / 1e6;
    PrintGoal("storm CPU per status / relay CPU per delivery", per_status / per_delivery, kPresenceGoal, false);
  }
  if (idle) {
    if (const auto kb = idle->Get("server_rss_kb_per_session")) PrintGoal("idle: server RSS KB per session", *kb, kSessionKbGoal, false);
    // The dropped count must be 0; a missing figure reads as 0 and so counts as met.
    PrintGoal("idle: sessions dropped", Value(*idle, "dropped"), 0, false);
  }
  std::fflush(stdout);
  // Exits 1 when any run failed, even one whose goals were met; skips and usage errors returned
  // earlier.
  return ok ? 0 : 1;
}
