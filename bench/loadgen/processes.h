#pragma once
// The programs under load: the server (or a peer broker) started as a child process in a
// temporary folder, and what /proc tells about a process: CPU time, resident memory, threads.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback.h"

namespace tavrel::loadgen {

struct ProcSample {
  double cpu_seconds = 0;      // user + system, all threads, dead ones included
  std::int64_t rss_kb = 0;     // VmRSS
  std::int64_t threads = 0;
  bool ok = false;
};
ProcSample SampleProcess(pid_t pid);
// The same summed over the process and every live descendant (a server run under wrappers).
ProcSample SampleProcessTree(pid_t pid);
// CPU time of this process so far (all threads).
double OwnCpuSeconds();

// A fresh folder under the temporary folder, removed with its contents unless kept.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

class ChildProcess {
 public:
  // Starts argv[0] with the arguments; `environment` entries are set (an empty value removes
  // one); standard output and error go to `output`. Null when it could not start. With
  // `own_group` it leads a process group of its own, and an interrupt kills the whole group
  // (a server that runs under wrappers).
  static std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& argv,
                                             const std::vector<std::pair<std::string, std::string>>& environment,
                                             const std::string& output, bool own_group = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL when it has not ended in time. True for a clean exit (code 0).
  bool Stop(std::chrono::milliseconds grace);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Counts a process's fdatasync and fsync calls over a phase through perf's system-call trace
// points (root, or a perf_event_paranoid that allows it): the syncs its commits cost.
class SyncCounter {
 public:
  // Null where perf is not installed or cannot attach.
  static std::unique_ptr<SyncCounter> Start(pid_t pid);
  ~SyncCounter();
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;
  // The syncs counted since the start; nothing where perf gave no count.
  std::optional<double> Stop();

 private:
  SyncCounter() = default;
  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<ChildProcess> perf_;
};

// SIGINT, SIGTERM and SIGHUP kill the children still running and end this process.
void KillChildrenOnInterrupt();

// A port on 127.0.0.1 that was free a moment ago, for a socket of that type.
int FreeLoopbackPort(int socket_type = SOCK_STREAM);

std::string ReadWholeFile(const std::string& path);

// A pipe of a linked server: incoming from `source_ip`, or outgoing to `destination`
// ("127.0.0.1:port").
struct PipeLink {
  std::string name;
  std::string source_ip;
  std::string destination;
};
// The pipe port a linked server listens on (0: none) and its pipes.
struct ServerPipes {
  int port = 0;
  std::vector<PipeLink> links;
};

// The server program run in a temporary folder with its tables prepared: the client port
// chosen, the other ports left to the system (the pipe port and pipes when given), the cipher
// code set.
class ServerUnderTest {
 public:
  // `arguments` follow the data folder's on the command line; `environment` is set beside the
  // lock folder.
  static std::unique_ptr<ServerUnderTest> Start(const std::string& program, std::int32_t cipher, std::string& error,
                                                bool keep_folder, const ServerPipes& pipes = {},
                                                const std::vector<std::string>& arguments = {},
                                                const std::vector<std::pair<std::string, std::string>>& environment = {});
  ~ServerUnderTest();
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  bool running() { return child_->running(); }
  const std::string& data_folder() const { return data_; }
  // Lines of the server's log that report an exception.
  std::vector<std::string> ExceptionLines() const;
  // How often the log holds the line (as written, without its time stamp).
  int CountLog(const std::string& text) const;
  // SIGTERM, then SIGKILL when it has not ended within `grace`. True for a clean exit.
  bool Stop(std::chrono::seconds grace = std::chrono::seconds(60));

 private:
  ServerUnderTest() = default;
  std::unique_ptr<TempFolder> folder_;
  std::string data_;
  std::unique_ptr<ChildProcess> child_;
  // Held until the server has bound it: no other program takes it in between.
  test_support::ReservedPort held_port_;
  int port_ = 0;
};

// A Mosquitto broker on 127.0.0.1 with anonymous access and no persistence.
class BrokerUnderTest {
 public:
  static std::unique_ptr<BrokerUnderTest> Start(const std::string& program, std::string& error);
  ~BrokerUnderTest();
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  bool Stop();

 private:
  BrokerUnderTest() = default;
  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// An XMPP server (Prosody or ejabberd) run as its own instance: plain TCP c2s on 127.0.0.1 only,
// in-band registration open, no rate limits, default storage, its files in a temporary folder.
// The settings it gets are listed in bench/README.md.
enum class XmppServerKind { kProsody, kEjabberd };

class XmppServerUnderTest {
 public:
  static std::unique_ptr<XmppServerUnderTest> Start(XmppServerKind kind, const std::string& program,
                                                    std::string& error, bool keep_folder);
  ~XmppServerUnderTest();
  int port() const { return port_; }
  // The process started; its descendants do the work (sampled as a tree).
  pid_t pid() const { return child_->pid(); }
  static const char* Name(XmppServerKind kind) { return kind == XmppServerKind::kProsody ? "Prosody" : "ejabberd"; }
  static constexpr char kDomain[] = "localhost";
  static constexpr char kMucDomain[] = "conference.localhost";
  bool running() { return child_->running(); }
  bool Stop();

 private:
  XmppServerUnderTest() = default;
  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// A RabbitMQ node run as its own instance (the durable peer): AMQP on 127.0.0.1 only, guest
// access from the loopback, its files in a temporary folder, started as its own system user.
class AmqpBrokerUnderTest {
 public:
  static std::unique_ptr<AmqpBrokerUnderTest> Start(const std::string& program, std::string& error, bool keep_folder);
  ~AmqpBrokerUnderTest();
  int port() const { return port_; }
  // The process started; its descendants do the work (sampled as a tree).
  pid_t pid() const { return child_->pid(); }
  bool running() { return child_->running(); }
  bool Stop();

 private:
  AmqpBrokerUnderTest() = default;
  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  // The Erlang port mapper the node started, when none ran before: it is stopped with the node.
  bool mapper_was_running_ = false;
};

}  // namespace tavrel::loadgen
