/*
 * Starts, watches and stops the outside programs that a load run measures against: the server
 * under test, an MQTT broker, two kinds of XMPP server, an AMQP broker, and perf for counting sync
 * calls. Each program gets a temporary folder with its own config and a free loopback port.
 * ChildProcess::Spawn records every child in a global table that the signal handler reads to
 * SIGKILL leftovers, and running, Stop and the destructor clear the entry once the child is
 * reaped. Each Start writes its files, spawns, and polls a readiness test until a deadline: a log
 * line, an accepting port, or an AMQP reply. The sampling functions read /proc to report CPU time,
 * resident memory and thread count for one process or its whole tree.
 */
#include "bench/loadgen/processes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "protocol/unique_id.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"

// The current environment, which Spawn copies and then edits for each child.
extern char** environ;

namespace tavrel::loadgen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The line the server logs once it serves its ports.
constexpr char kStartedText[] = "Tavrel Server has started.";
// The server is told through this variable to use the run's own lock folder.
constexpr char kLockDirVariable[] = "TAVREL_LOCK_DIR";
constexpr auto kStartWait = 90s;

// The children alive now, so that an interrupted run does not leave a server behind. Read by
// the signal handler, hence plain atomics.
constexpr std::size_t kMaxChildren = 16;
// Each slot holds 0 when free, a pid, or minus a pid for a group leader. With 16 slots,
// RememberChild records nothing further once all of them are taken.
std::atomic<pid_t> g_children[kMaxChildren];

// Compare-exchange claims the first slot holding 0, so the handler never reads a half-written
// value.
void RememberChild(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// A child leading a process group of its own is remembered as minus its id: the whole group
// goes with it.
void ForgetChild(pid_t pid) {
  // Clears every slot holding either pid or -pid, whichever form it was stored under.
  for (auto& slot : g_children) {
    pid_t expected = pid;
    if (!slot.compare_exchange_strong(expected, 0)) {
      expected = -pid;
      slot.compare_exchange_strong(expected, 0);
    }
  }
}

// kill with a negative pid signals the whole process group. Only kill and _exit are called, both
// usable in a signal handler. The exit code follows the shell convention, so SIGINT (2) gives 130.
void KillChildrenAndExit(int signal) {
  for (auto& slot : g_children) {
    const pid_t pid = slot.load();
    if (pid != 0) ::kill(pid, SIGKILL);
  }
  ::_exit(128 + signal);
}

// The predicate is tested before the deadline on each pass, at 20 ms intervals, so the wait can
// run past `timeout` by one sleep plus one predicate call.
template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A socket connected to the port on 127.0.0.1; -1 when nothing accepts there.
int ConnectLoopback(int port) {
  // SOCK_CLOEXEC keeps the probe socket out of any child spawned while it is open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

bool PortAccepts(int port) {
  // Readiness probe: the connection is closed again as soon as it is made.
  const int fd = ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Starts a peer program and waits until it is `ready`; null, with `error` saying why, when it
// could not start or ended first.
std::unique_ptr<ChildProcess> StartPeer(const std::vector<std::string>& argv,
                                        const std::vector<std::pair<std::string, std::string>>& environment,
                                        const std::string& output, bool own_group,
                                        const std::function<bool()>& ready, std::chrono::milliseconds wait,
                                        const std::string& name, std::string& error) {
  // Spawn also returns null when posix_spawn itself fails, for example when the program path does
  // not exist.
  auto child = ChildProcess::Spawn(argv, environment, output, own_group);
  if (!child) {
    error = name + " could not be started: " + argv.back();
    return nullptr;
  }
  // Waiting stops early if the child exits, and running() is checked once more afterward, so a
  // child that ended counts as a failure even when ready() held. The error then quotes the child's
  // captured output.
  if (!WaitUntil([&] { return !child->running() || ready(); }, wait) || !child->running()) {
    error = name + " did not start: " + ReadWholeFile(output);
    return nullptr;
  }
  return child;
}

}  // namespace

// Returns ok = false when the process's stat file cannot be read, since an empty string holds no
// ')'. CPU time is utime plus stime (fields 14 and 15) divided by the clock tick rate, so 250 + 50
// ticks at 100 Hz give 3.0 s. rss_kb and threads come from the VmRSS and Threads lines of status.
ProcSample SampleProcess(pid_t pid) {
  ProcSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = ReadWholeFile(base + "/stat");
  // The command name is in parentheses and may hold blanks: fields are counted after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return sample;
  // close + 2 skips ") ", so the first field read is the state, field 3, which is where `i`
  // starts.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  sample.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);
  std::istringstream status(ReadWholeFile(base + "/status"));
  for (std::string line; std::getline(status, line);) {
    // strtoll skips the blanks after the label and stops at " kB".
    if (line.starts_with("VmRSS:")) sample.rss_kb = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:")) sample.threads = std::strtoll(line.c_str() + 8, nullptr, 10);
  }
  sample.ok = true;
  return sample;
}

namespace {

// Every live process whose parent chain leads to `root` (the root not included).
std::vector<pid_t> Descendants(pid_t root) {
  // A parent-to-children map over every process in /proc. Names that are not numbers give atoi 0
  // and are skipped, as are processes that vanish before their stat is read.
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      // The field after the state is the parent pid.
      fields >> state >> parent;
      children[parent].push_back(pid);
    }
    ::closedir(dir);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo = {root};
  // A depth-first walk from `root` over the snapshot; processes that start after the scan are not
  // found.
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      found.push_back(c);
      todo.push_back(c);
    }
  }
  return found;
}

}  // namespace

ProcSample SampleProcessTree(pid_t pid) {
  // If the root cannot be read, its failed sample is returned as is. Descendants that end between
  // the scan and their sample are skipped.
  ProcSample total = SampleProcess(pid);
  if (!total.ok) return total;
  for (pid_t p : Descendants(pid)) {
    const ProcSample s = SampleProcess(p);
    if (!s.ok) continue;
    total.cpu_seconds += s.cpu_seconds;
    total.rss_kb += s.rss_kb;
    total.threads += s.threads;
  }
  return total;
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are added separately, so the user and system parts can both carry
  // fractions.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string ReadWholeFile(const std::string& path) {
  // Returns an empty string when the file cannot be opened.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX. On failure path_ stays empty, which callers test.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  if (keep_ || path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing in the destructor.
  fs::remove_all(path_, ec);
}

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::pair<std::string, std::string>>& environment,
                                                  const std::string& output, bool own_group) {
  std::map<std::string, std::string> env;
  // The child's environment is this process's environment, overridden by `environment`; an empty
  // value removes the variable. The map sorts the names and keeps one value for each.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value.empty()) env.erase(name);
    else env[name] = value;
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  // The copies stay alive until posix_spawn returns and give the writable char* the call wants.
  std::vector<std::string> args = argv;
  std::vector<char*> argv_ptr, envp;
  for (auto& a : args) argv_ptr.push_back(a.data());
  argv_ptr.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin reads /dev/null, stdout truncates and writes `output`, and stderr is duplicated onto the
  // same file.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The child starts with no signal blocked, whatever this process does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Process group 0 makes the child lead a new group whose id equals its own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = ::posix_spawn(&pid, argv_ptr[0], &actions, &attributes, argv_ptr.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return nullptr;
  // Group leaders are stored negated so the signal handler's kill reaches their whole group.
  RememberChild(own_group ? -pid : pid);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  // SIGKILL and a blocking waitpid make sure the child is reaped before its slot is cleared.
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }
  ForgetChild(pid_);
}

bool ChildProcess::running() {
  // Once status_ is set the pid is not waited on again, since it may already belong to another
  // process.
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    ForgetChild(pid_);
    return false;
  }
  return true;
}

// SIGTERM first, then SIGKILL once `grace` runs out. Returns true only when the child exited
// normally with code 0, so a child ended by a signal, or one that had already failed earlier,
// gives false.
bool ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!WaitUntil([&] { return !running(); }, grace)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
      ForgetChild(pid_);
      return false;
    }
  }
  return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
}

void KillChildrenOnInterrupt() {
  // The handler runs with no flags and no extra signals blocked.
  struct sigaction action {};
  action.sa_handler = KillChildrenAndExit;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

// Binding port 0 lets the kernel choose a port. The socket is closed before returning, so the port
// is only known to have been free at that moment; 0 means none was found.
int FreeLoopbackPort(int socket_type) {
  const int fd = ::socket(AF_INET, socket_type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// ---- the server ----

namespace {

bool WritePipes(store::ServerTables& tables, const std::vector<PipeLink>& links, std::string& error) {
  // When the table cannot be created or opened, false is returned and `error` is left as it was.
  if (!tables.cCreateTDPipe()) return false;
  store::TableUse use = tables.Use(store::TableId::kPipe);
  if (!use) return false;
  for (const PipeLink& link : links) {
    // Each link becomes one active row with a fresh id and an empty account and password. The
    // first failing insert stops the loop and reports the SQL message.
    const std::array<store::Field, 7> fields{{{"PID", CreateUniqueID()},
                                              {"Name", link.name},
                                              {"SIP", link.source_ip},
                                              {"DIP", link.destination},
                                              {"Active", true},
                                              {"Account", std::string()},
                                              {"Password", std::string()}}};
    sqlite::Error sql_error;
    if (!store::InsertRow(*use, store::kPipeLayout, fields, sql_error)) {
      error = sql_error.message;
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<ServerUnderTest> ServerUnderTest::Start(const std::string& program, std::int32_t cipher,
                                                        std::string& error, bool keep_folder,
                                                        const ServerPipes& pipes,
                                                        const std::vector<std::string>& arguments,
                                                        const std::vector<std::pair<std::string, std::string>>& environment) {
  // The settings and pipe tables are written into the data folder and closed before the server is
  // spawned, and readiness is judged from the server's own log.
  std::unique_ptr<ServerUnderTest> server(new ServerUnderTest());
  server->folder_ = std::make_unique<TempFolder>("tavrel-loadgen");
  if (server->folder_->path().empty()) {
    error = "no temporary folder";
    return nullptr;
  }
  if (keep_folder) server->folder_->Keep();
  server->data_ = server->folder_->path() + "/data";
  const std::string locks = server->folder_->path() + "/locks";
  fs::create_directories(server->data_);
  fs::create_directories(locks);
  // 0 means no port could be held.
  server->port_ = server->held_port_.port();
  if (server->port_ == 0) {
    error = "no port could be held for the server";
    return nullptr;
  }
  {
    std::string table_error;
    // Text reported by the tables is kept in table_error for the error messages below.
    store::ServerTables tables(server->data_, [&](std::string_view text) { table_error = std::string(text); });
    if (!tables.cCreateTDSetting()) {
      error = "the settings table could not be made: " + table_error;
      return nullptr;
    }
    store::SettingsTable settings(tables);
    settings.cRefreshTDSetting();
    settings.Update([&](store::ServerSettings& s) {
      s.PortSCOND = std::to_string(server->port_);
      s.PortSREMD = "0";
      s.PortSPIPED = std::to_string(pipes.port);
      s.PortSUDP = "0";
      s.Encrypt = cipher;
      s.RunningEncrypt = cipher;
    });
    const bool saved = settings.cSaveTDSetting();
    // Pipe rows are only written when links are given.
    const bool piped = pipes.links.empty() || WritePipes(tables, pipes.links, table_error);
    tables.CloseSharedTables();
    if (!saved || !piped) {
      error = std::string(saved ? "the pipes" : "the settings") + " could not be written: " + table_error;
      return nullptr;
    }
  }
  const std::string output = server->folder_->path() + "/output";
  std::vector<std::string> argv = {program, "/DATA=" + server->data_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The empty NOTIFY_SOCKET removes that variable from the child's environment, under Spawn's rule
  // for empty values.
  std::vector<std::pair<std::string, std::string>> variables = {{kLockDirVariable, locks}, {"NOTIFY_SOCKET", ""}};
  variables.insert(variables.end(), environment.begin(), environment.end());
  server->child_ = ChildProcess::Spawn(argv, variables, output);
  if (!server->child_) {
    error = "the server program could not be started: " + program;
    return nullptr;
  }
  const std::string log = server->data_ + "/TavrelS.log";
  // The log is reread on every poll until the start line appears or the server exits.
  const bool started = WaitUntil(
      [&] { return !server->child_->running() || ReadWholeFile(log).find(kStartedText) != std::string::npos; },
      kStartWait);
  if (!started || !server->child_->running()) {
    // Both the captured console output and the log are quoted.
    error = "the server did not start: " + ReadWholeFile(output) + ReadWholeFile(log);
    return nullptr;
  }
  return server;
}

ServerUnderTest::~ServerUnderTest() { Stop(); }

std::vector<std::string> ServerUnderTest::ExceptionLines() const {
  std::vector<std::string> lines;
  std::istringstream log(ReadWholeFile(data_ + "/TavrelS.log"));
  for (std::string line; std::getline(log, line);) {
    // The host's addresses may not all resolve; that line is no fault of the load.
    if (line.find("Exception:") != std::string::npos && line.find("cGetIPAddress") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

int ServerUnderTest::CountLog(const std::string& text) const {
  int count = 0;
  std::istringstream log(ReadWholeFile(data_ + "/TavrelS.log"));
  for (std::string line; std::getline(log, line);) {
    // A trailing '\r' is dropped so lines ending in CRLF still match ends_with.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    count += line.ends_with(text) ? 1 : 0;
  }
  return count;
}

// Without a child there is nothing to stop, which counts as success.
bool ServerUnderTest::Stop(std::chrono::seconds grace) { return child_ ? child_->Stop(grace) : true; }

// ---- the broker ----

std::unique_ptr<BrokerUnderTest> BrokerUnderTest::Start(const std::string& program, std::string& error) {
  std::unique_ptr<BrokerUnderTest> broker(new BrokerUnderTest());
  broker->folder_ = std::make_unique<TempFolder>("tavrel-loadgen-broker");
  broker->port_ = FreeLoopbackPort();
  const std::string config = broker->folder_->path() + "/broker.conf";
  {
    std::ofstream out(config);
    out << "listener " << broker->port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence false\n"
        << "log_dest none\n";
  }
  // The broker drops to its own user when started as root; it must still read its config.
  fs::permissions(broker->folder_->path(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  // others_read lets the broker's dropped user read the config, and others_exec on the folder lets
  // it reach the file.
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                  fs::perm_options::replace);
  const std::string output = broker->folder_->path() + "/output";
  // Ready once the port accepts a connection, within 30 s. The broker does not lead its own
  // process group.
  broker->child_ = StartPeer({program, "-c", config}, {}, output, false, [&] { return PortAccepts(broker->port_); },
                             30s, "the broker", error);
  return broker->child_ ? std::move(broker) : nullptr;
}

BrokerUnderTest::~BrokerUnderTest() { Stop(); }

bool BrokerUnderTest::Stop() { return child_ ? child_->Stop(30s) : true; }

std::unique_ptr<SyncCounter> SyncCounter::Start(pid_t pid) {
  // Returns null when pid is not positive or perf is not executable.
  static const char kPerf[] = "/usr/bin/perf";
  if (pid <= 0 || ::access(kPerf, X_OK) != 0) return nullptr;
  std::unique_ptr<SyncCounter> counter(new SyncCounter());
  counter->folder_ = std::make_unique<TempFolder>("tavrel-loadgen-syncs");
  const std::string dir = counter->folder_->path();
  if (dir.empty()) return nullptr;
  // perf attaches to the pid and counts entries into fdatasync and fsync, writing comma-separated
  // results into `counts`.
  counter->perf_ = ChildProcess::Spawn({kPerf, "stat", "-x", ",", "-e",
                                        "syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync", "-p",
                                        std::to_string(pid), "-o", dir + "/counts"},
                                       {}, dir + "/output");
  if (!counter->perf_) return nullptr;
  // perf attaches to the process's threads in a moment; the phase starts after.
  std::this_thread::sleep_for(300ms);
  // A perf that has already ended, for example because it could not attach, yields no counter.
  if (!counter->perf_->running()) return nullptr;
  return counter;
}

SyncCounter::~SyncCounter() {
  if (perf_) perf_->Stop(2s);
}

std::optional<double> SyncCounter::Stop() {
  if (!perf_) return std::nullopt;
  // perf prints its counts when interrupted.
  ::kill(perf_->pid(), SIGINT);
  WaitUntil([&] { return !perf_->running(); }, 10s);
  perf_->Stop(2s);
  perf_.reset();
  std::istringstream lines(ReadWholeFile(folder_->path() + "/counts"));
  double syncs = 0;
  bool counted = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("syscalls:sys_enter_") == std::string::npos) continue;
    char* end = nullptr;
    // Each matching line starts with its count. A line that does not start with a number makes the
    // whole result empty rather than a partial sum, so counts of 12 and 3 give 15, but one
    // uncounted event gives nullopt.
    const double value = std::strtod(line.c_str(), &end);
    if (end == line.c_str()) return std::nullopt;  // "<not counted>"
    syncs += value;
    counted = true;
  }
  // nullopt also when no event line was found at all.
  return counted ? std::optional<double>(syncs) : std::nullopt;
}

// ---- the XMPP servers ----

namespace {

// Pending connections a listener keeps: the system's maximum, as our server asks for; with the
// peers' own defaults (128 and 5) the logons of a few hundred at once are partly dropped.
constexpr int kXmppBacklog = 4096;

// Ends a peer run under wrappers: SIGTERM to every process of its tree, SIGKILL to what is left
// after 15 s; true when it ended on the first.
bool StopTree(std::unique_ptr<ChildProcess>& child);

// Hands the folder and all in it to the server's own user (both drop root to it).
bool GiveTo(const std::string& folder, const char* user) {
  // Without root there is no other user to hand to, so nothing is done.
  if (::geteuid() != 0) return true;
  const passwd* account = ::getpwnam(user);
  if (account == nullptr) return false;
  bool ok = ::chown(folder.c_str(), account->pw_uid, account->pw_gid) == 0;
  std::error_code ec;
  // `ok` is combined after each chown, so every entry is still tried after a failure.
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    ok = ::chown(entry.path().c_str(), account->pw_uid, account->pw_gid) == 0 && ok;
  }
  return ok;
}

void WriteProsodyConfig(const std::string& dir, int port) {
  // The server listens for clients only on loopback at `port`, with server-to-server links off,
  // registration open, and plain authentication allowed without encryption.
  std::ofstream out(dir + "/prosody.cfg.lua");
  out << "-- written by tavrel_loadgen for one run\n"
      << "data_path = \"" << dir << "/data\"\n"
      << "pidfile = \"" << dir << "/prosody.pid\"\n"
      << "log = { warn = \"" << dir << "/prosody.log\" }\n"
      << "interfaces = { \"127.0.0.1\" }\n"
      << "network_settings = { tcp_backlog = " << kXmppBacklog << " }\n"
      << "c2s_ports = { " << port << " }\n"
      << "c2s_interfaces = { \"127.0.0.1\" }\n"
      << "modules_disabled = { \"s2s\" }\n"
      << "modules_enabled = { \"roster\"; \"saslauth\"; \"disco\"; \"ping\"; \"register\"; \"offline\" }\n"
      << "c2s_require_encryption = false\n"
      << "allow_unencrypted_plain_auth = true\n"
      << "allow_registration = true\n"
      << "authentication = \"internal_hashed\"\n"
      << "storage = \"internal\"\n"
      << "VirtualHost \"" << XmppServerUnderTest::kDomain << "\"\n"
      << "Component \"" << XmppServerUnderTest::kMucDomain << "\" \"muc\"\n";
}

void WriteEjabberdConfig(const std::string& dir, int port, int dist_port) {
  {
    std::ofstream out(dir + "/ejabberd.yml");
    out << "# written by tavrel_loadgen for one run\n"
        << "hosts:\n  - " << XmppServerUnderTest::kDomain << "\n"
        << "loglevel: warning\n"
        << "listen:\n"
        << "  -\n    port: " << port << "\n    ip: \"127.0.0.1\"\n    module: ejabberd_c2s\n"
        << "    max_stanza_size: 262144\n    access: c2s\n    backlog: " << kXmppBacklog << "\n"
        << "acl:\n  loopback:\n    ip:\n      - 127.0.0.0/8\n"
        << "access_rules:\n  c2s:\n    allow: all\n  register:\n    allow: all\n  trusted_network:\n    allow: loopback\n"
        << "shaper_rules:\n  max_user_offline_messages: 10000000\n"
        << "registration_timeout: infinity\n"
        << "modules:\n"
        << "  mod_disco: {}\n  mod_ping: {}\n  mod_roster: {}\n  mod_offline: {}\n"
        << "  mod_register:\n    access: register\n    ip_access: trusted_network\n"
        << "  mod_muc:\n    host: " << XmppServerUnderTest::kMucDomain << "\n";
  }
  std::ofstream out(dir + "/ejabberdctl.cfg");
  // The node name includes the client port, so runs on different ports get different Erlang nodes.
  // The distribution port is pinned to its own free port, and distribution stays on 127.0.0.1.
  out << "ERLANG_NODE=tavrelbench" << port << "@localhost\n"
      << "INET_DIST_INTERFACE=127.0.0.1\n"
      << "ERL_DIST_PORT=" << dist_port << "\n"
      << "ERL_EPMD_ADDRESS=127.0.0.1\n"
      << "ERL_OPTIONS=\"-env ERL_CRASH_DUMP_BYTES 0\"\n"
      << "EJABBERD_PID_PATH=" << dir << "/ejabberd.pid\n";
}

}  // namespace

std::unique_ptr<XmppServerUnderTest> XmppServerUnderTest::Start(XmppServerKind kind, const std::string& program,
                                                                std::string& error, bool keep_folder) {
  // The config is written first, then the folder is made traversable and handed to the server's
  // user, and only then is the server spawned in its own process group.
  std::unique_ptr<XmppServerUnderTest> server(new XmppServerUnderTest());
  server->folder_ = std::make_unique<TempFolder>("tavrel-loadgen-xmpp");
  const std::string dir = server->folder_->path();
  if (dir.empty()) {
    error = "no temporary folder";
    return nullptr;
  }
  if (keep_folder) server->folder_->Keep();
  server->port_ = FreeLoopbackPort();
  fs::create_directories(dir + "/data");
  std::vector<std::string> argv;
  const char* user = nullptr;
  if (kind == XmppServerKind::kProsody) {
    WriteProsodyConfig(dir, server->port_);
    argv = {program, "--config", dir + "/prosody.cfg.lua", "-F"};
    user = "prosody";
    // Prosody expects to be started as its own user (only its control program switches).
    if (::geteuid() == 0) {
      // As root, setpriv switches to the server's user before it starts.
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=prosody", "--regid=prosody", "--init-groups", "--"});
    }
  } else {
    WriteEjabberdConfig(dir, server->port_, FreeLoopbackPort());
    fs::create_directories(dir + "/logs");
    argv = {program,  "--config", dir + "/ejabberd.yml", "--ctl-config", dir + "/ejabberdctl.cfg", "--spool",
            dir + "/data", "--logs", dir + "/logs", "foreground"};
    user = "ejabberd";
  }
  std::vector<std::pair<std::string, std::string>> environment;
  // Started as its user rather than through su, whose session would cut the descriptor limit
  // back to 1024; its home holds the Erlang cookie.
  if (::geteuid() == 0 && kind == XmppServerKind::kEjabberd) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=ejabberd", "--regid=ejabberd", "--init-groups", "--"});
    if (const passwd* account = ::getpwnam(user)) environment.emplace_back("HOME", account->pw_dir);
  }
  // Others get only execute, so the server's user can reach paths inside before the chown without
  // listing the folder.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  if (!GiveTo(dir, user)) {
    error = std::string("the folder could not be given to the user ") + user;
    return nullptr;
  }
  const std::string output = dir + "/output";
  // Ready once the client port accepts, within kStartWait.
  server->child_ = StartPeer(argv, environment, output, true, [&] { return PortAccepts(server->port_); }, kStartWait,
                             Name(kind), error);
  return server->child_ ? std::move(server) : nullptr;
}

XmppServerUnderTest::~XmppServerUnderTest() { Stop(); }

bool XmppServerUnderTest::Stop() { return StopTree(child_); }

namespace {

// Processes named `name` (their command), of any user.
std::vector<pid_t> ProcessesNamed(const std::string& name) {
  std::vector<pid_t> found;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      // The name is compared to comm after its trailing newline is removed.
      std::string comm = ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == name) found.push_back(pid);
    }
    ::closedir(dir);
  }
  return found;
}

// An AMQP 0-9-1 peer answers the protocol header with its own Connection.Start.
bool AmqpAnswers(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  // Each receive waits at most 2 s, so a silent peer fails the probe instead of blocking.
  const timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const char header[] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
  char reply[8];
  // MSG_NOSIGNAL avoids SIGPIPE if the peer has closed the connection. MSG_WAITALL waits for all 8
  // bytes, and a first byte of 1 is AMQP's method-frame type.
  const bool ok = ::send(fd, header, sizeof header, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header) &&
                  ::recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) && reply[0] == 1;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<AmqpBrokerUnderTest> AmqpBrokerUnderTest::Start(const std::string& program, std::string& error,
                                                                bool keep_folder) {
  std::unique_ptr<AmqpBrokerUnderTest> broker(new AmqpBrokerUnderTest());
  broker->folder_ = std::make_unique<TempFolder>("tavrel-loadgen-amqp");
  const std::string dir = broker->folder_->path();
  if (dir.empty()) {
    error = "no temporary folder";
    return nullptr;
  }
  if (keep_folder) broker->folder_->Keep();
  broker->port_ = FreeLoopbackPort();
  // Whether epmd was already running is recorded here, so Stop only ends epmd when this run
  // started it.
  broker->mapper_was_running_ = !ProcessesNamed("epmd").empty();
  {
    std::ofstream out(dir + "/rabbitmq.conf");
    out << "# written by tavrel_loadgen for one run\n"
        << "listeners.tcp.default = 127.0.0.1:" << broker->port_ << "\n"
        << "log.console = false\nlog.file.level = warning\n"
        << "disk_free_limit.absolute = 50MB\n";
  }
  // An empty plugin list.
  std::ofstream(dir + "/enabled_plugins") << "[].\n";
  std::ofstream(dir + "/rabbitmq-env.conf") << "";
  // The node name includes the AMQP port, so runs on different ports get different nodes.
  const std::string node = "tavrelbench" + std::to_string(broker->port_) + "@localhost";
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"HOME", dir},  // its Erlang cookie
      {"RABBITMQ_NODENAME", node},
      {"RABBITMQ_DIST_PORT", std::to_string(FreeLoopbackPort())},
      {"RABBITMQ_CONFIG_FILE", dir + "/rabbitmq.conf"},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", dir + "/advanced.config"},
      {"RABBITMQ_CONF_ENV_FILE", dir + "/rabbitmq-env.conf"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", dir + "/enabled_plugins"},
      {"RABBITMQ_MNESIA_BASE", dir + "/mnesia"},
      {"RABBITMQ_LOG_BASE", dir + "/log"},
      {"RABBITMQ_PID_FILE", dir + "/rabbitmq.pid"},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"}};
  std::vector<std::string> argv = {program};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=rabbitmq", "--regid=rabbitmq", "--init-groups", "--"});
  }
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  if (!GiveTo(dir, "rabbitmq")) {
    error = "the folder could not be given to the user rabbitmq";
    return nullptr;
  }
  const std::string output = dir + "/output";
  // Waits up to 120 s for a real AMQP answer, not just an open port.
  broker->child_ = StartPeer(argv, environment, output, true, [&] { return AmqpAnswers(broker->port_); }, 120s,
                             "RabbitMQ", error);
  return broker->child_ ? std::move(broker) : nullptr;
}

AmqpBrokerUnderTest::~AmqpBrokerUnderTest() { Stop(); }

bool AmqpBrokerUnderTest::Stop() {
  if (!child_) return true;
  const bool ended = StopTree(child_);
  // The node started the port mapper, which outlives it.
  if (!mapper_was_running_) {
    // SIGTERM goes to every process named epmd, whichever user or run started it.
    for (pid_t p : ProcessesNamed("epmd")) ::kill(p, SIGTERM);
  }
  return ended;
}

namespace {

// The descendants are listed before any signal is sent, because once the wrapper ends, its
// children get a new parent and would no longer be found under it.
bool StopTree(std::unique_ptr<ChildProcess>& child_) {
  if (!child_) return true;
  // The wrappers do not pass the signal on: every process of the tree gets it.
  const std::vector<pid_t> tree = Descendants(child_->pid());
  const auto signal_all = [&](int signal) {
    for (pid_t p : tree) ::kill(p, signal);
    if (child_->running()) ::kill(child_->pid(), signal);
  };
  const auto all_ended = [&] {
    if (child_->running()) return false;
    for (pid_t p : tree) {
      // kill with signal 0 only tests whether the pid still exists.
      if (::kill(p, 0) == 0) return false;
    }
    return true;
  };
  signal_all(SIGTERM);
  const bool ended = WaitUntil(all_ended, 15s);
  // After 15 s, anything still alive gets SIGKILL.
  if (!ended) signal_all(SIGKILL);
  // Reaps the direct child; its return value is ignored in favor of `ended`.
  child_->Stop(5s);
  child_.reset();
  return ended;
}

}  // namespace

}  // namespace tavrel::loadgen
