/*
 * Finds out who holds a local TCP port. GreetingProbe connects to the loopback port without
 * blocking and waits for a first packet whose record carries the greeting number. The /proc
 * readers match rows of the kernel's TCP tables (hex port, state, owner uid, inode) to processes
 * whose "fd" links name the same socket inode. WhoListens combines the two: a process running the
 * server program settles the question, and only when no process is visible and every socket owner
 * is one of ours does it fall back to the greeting probe.
 */
#include "server/life/port_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/record_codec.h"

namespace tavrel::server {
namespace {

// The message number the first record must carry for the holder to count as a server.
constexpr std::int32_t kUserConnect = 200;
// A greeting is one short packet; more than this without one is not a server.
constexpr std::size_t kMostBeforeGreeting = 64 * 1024;

}  // namespace

// The socket is non-blocking, so connect usually reports EINPROGRESS and finishes inside Poll. A
// failed socket or a port outside 1..65535 sets kNobody at once, so Poll returns without waiting.
GreetingProbe::GreetingProbe(int port)
    : lines_(kMostBeforeGreeting), packets_(PacketJoiner::Limits{4, kMostBeforeGreeting}) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0 || port <= 0 || port > 65535) {
    answer_ = PortAnswer::kNobody;
    Close();
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback connect may complete immediately; Poll then waits for data straight away instead of
  // for writability.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected_ = true;
  } else if (errno != EINPROGRESS) {
    answer_ = PortAnswer::kNobody;
    Close();
  }
}

GreetingProbe::~GreetingProbe() { Close(); }

void GreetingProbe::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Returns a settled answer at once. Otherwise it waits at most `wait` in all, recomputing what is
// left on each round, so a restart after EINTR or a connect completing does not stretch the limit.
// For example, with 3000 ms and the connect done at 1200 ms, the next poll waits about 1800 ms. A
// timeout leaves kWaiting, so the caller may Poll again.
PortAnswer GreetingProbe::Poll(std::chrono::milliseconds wait) {
  if (answer_ != PortAnswer::kWaiting) return answer_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // Until the connect completes, writability is what signals its outcome; after that, only
    // incoming data matters.
    pollfd ready{fd_, static_cast<short>(connected_ ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return answer_;
    if (!connected_) {
      // SO_ERROR holds the result of the non-blocking connect; any nonzero value means nothing
      // accepted the connection.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        answer_ = PortAnswer::kNobody;
        Close();
        return answer_;
      }
      connected_ = true;
      continue;
    }
    answer_ = Read();
    if (answer_ != PortAnswer::kWaiting) {
      Close();
      return answer_;
    }
  }
}

// Does one recv of up to 4096 bytes; EAGAIN or EINTR means try later. A closed connection or
// another error yields kOther, because it happened before any greeting.
PortAnswer GreetingProbe::Read() {
  char buffer[4096];
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  if (got < 0) return errno == EAGAIN || errno == EINTR ? PortAnswer::kWaiting : PortAnswer::kOther;
  if (got == 0) return PortAnswer::kOther;
  PortAnswer answer = PortAnswer::kWaiting;
  // Once the first complete packet has decided the answer, later lines from the same read are
  // ignored. A line that does not split as a packet line decides kOther on its own.
  const bool kept = lines_.Feed(ByteView(buffer, static_cast<std::size_t>(got)), [&](ByteView line) {
    if (answer != PortAnswer::kWaiting) return;
    const auto part = SplitPacketLine(line);
    if (!part) {
      answer = PortAnswer::kOther;
      return;
    }
    const std::optional<Bytes> packet = packets_.Add(part->id, part->chunk);
    if (!packet) return;
    // Each probe opens the packet with a fresh cipher context, since no exchange has happened
    // before the greeting.
    CipherContext cipher;
    OpenedPacket opened = OpenPacket(*packet, cipher);
    const bool greeting = opened.status == OpenedPacket::Status::kOk &&
                          TaggedRecord(std::move(opened.record)).MessageNumber() == kUserConnect;
    answer = greeting ? PortAnswer::kServer : PortAnswer::kOther;
  });
  // When Feed does not keep the input, the holder is taken as not a server.
  return kept ? answer : PortAnswer::kOther;
}

// One-shot probe; a holder that stays silent for `limit` yields kWaiting.
PortAnswer ProbePort(int port, std::chrono::milliseconds limit) {
  GreetingProbe probe(port);
  return probe.Poll(limit);
}

namespace {

// One socket row: its inode as text, whether its state is listening, and the uid that owns it.
struct SocketRow {
  std::string inode;
  bool listening = false;
  uid_t owner = 0;
};

// The sockets of the table whose own port is `port`.
std::vector<SocketRow> RowsOfPort(const std::string& table, int port) {
  std::vector<SocketRow> rows;
  std::ifstream in(table);
  std::string line;
  // The first line of the table holds column names, not a socket.
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Needs the first ten whitespace-separated fields; shorter or malformed lines are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    // The local address reads "ADDR:PORT" with the port in hex, so port 8080 appears as 1F90 and
    // must fill the text after the last colon.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    int own = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    const auto [end, fault] = std::from_chars(first, last, own, 16);
    // Rows with inode 0 are skipped, as no descriptor link can name them.
    if (fault != std::errc() || end != last || own != port || inode == "0") continue;
    uid_t owner = 0;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), owner).ec != std::errc()) continue;
    // "0A" is the listening state in the kernel's TCP tables.
    rows.push_back({inode, state == "0A", owner});
  }
  return rows;
}

// The sockets of both tables whose own port is `port`, the listening ones first.
std::vector<SocketRow> SocketsOfPort(const std::string& table, int port) {
  std::vector<SocketRow> rows = RowsOfPort(table, port);
  // The "6" table holds the IPv6 sockets; stable_partition keeps each group in table order.
  for (SocketRow& row : RowsOfPort(table + "6", port)) rows.push_back(std::move(row));
  std::stable_partition(rows.begin(), rows.end(), [](const SocketRow& row) { return row.listening; });
  return rows;
}

// Whether one of the process's descriptors (the folder of its "fd" links) is the socket.
bool HasSocket(const std::filesystem::path& descriptors, const std::string& inode) {
  namespace fs = std::filesystem;
  // A socket descriptor's link reads "socket:[inode]".
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code ec;
  for (fs::directory_iterator fd(descriptors, ec), end; !ec && fd != end; fd.increment(ec)) {
    std::error_code link_ec;
    // An unreadable link yields an empty path and simply does not match.
    if (fs::read_symlink(fd->path(), link_ec).string() == wanted) return true;
  }
  return false;
}

}  // namespace

// No socket on the port gives nullopt. Sockets whose holder is not visible, such as another user's
// descriptors that cannot be listed, give an empty PortHolder. Otherwise the holder is the first
// process found for the first row, listening rows first.
std::optional<PortHolder> FindPortHolder(int port, const std::string& table, const std::string& proc) {
  const std::vector<SocketRow> rows = SocketsOfPort(table, port);
  if (rows.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  for (const SocketRow& row : rows) {
    std::error_code ec;
    for (fs::directory_iterator process(proc, ec), end; !ec && process != end; process.increment(ec)) {
      const std::string pid = process->path().filename().string();
      // Only the numeric entries of the process folder are processes.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!HasSocket(process->path() / "fd", row.inode)) continue;
      PortHolder holder;
      std::from_chars(pid.data(), pid.data() + pid.size(), holder.pid);
      std::ifstream comm(process->path() / "comm");
      std::getline(comm, holder.name);
      return holder;
    }
  }
  return PortHolder{};
}

bool ListenedByThisProcess(int port, const std::string& table) {
  for (const SocketRow& row : SocketsOfPort(table, port)) {
    if (row.listening && HasSocket("/proc/self/fd", row.inode)) return true;
  }
  return false;
}

std::string HolderText(const PortHolder& holder) {
  // A pid of 0 means no process was found, and the empty text tells WhoListens that nobody is
  // named.
  if (holder.pid == 0) return {};
  return (holder.name.empty() ? std::string("a program") : holder.name) + " (process " + std::to_string(holder.pid) +
         ")";
}

namespace {

constexpr std::string_view kServerPrograms[] = {"TavrelS", "TavrelSA"};

// The effective user of a process, from its "status".
std::optional<uid_t> ProcessUser(const std::filesystem::path& process) {
  std::ifstream status(process / "status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (ids >> real >> effective) return static_cast<uid_t>(effective);
  }
  return std::nullopt;
}

bool TrustedUser(uid_t user, const ProcessTables& where) {
  return user == where.own_user || (where.service_user && user == *where.service_user);
}

// Whether the program a process runs (its "exe" link) is a Tavrel Server, as the class says, run
// by this server's own user or the service's account: another user's copy of the same program
// is not a server of ours, whoever owns its file.
bool RunsServerProgram(const std::filesystem::path& process, const ProcessTables& where) {
  namespace fs = std::filesystem;
  // The runner is checked first. After that, the same file by device and inode as this program is
  // enough, whatever its path.
  const std::optional<uid_t> runner = ProcessUser(process);
  if (!runner || !TrustedUser(*runner, where)) return false;
  const fs::path exe = process / "exe";
  struct stat program {};
  if (::stat(exe.c_str(), &program) != 0) return false;
  struct stat own {};
  if (::stat(where.own_program.c_str(), &own) == 0 && own.st_dev == program.st_dev && own.st_ino == program.st_ino) {
    return true;
  }
  std::error_code ec;
  std::string path = fs::read_symlink(exe, ec).string();
  // A program replaced since it started (an upgrade) is still the one it runs.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const std::string name = fs::path(path).filename().string();
  const bool named = std::find(std::begin(kServerPrograms), std::end(kServerPrograms), name) != std::end(kServerPrograms);
  // A matching name also needs a file owned by root or by our own user. A TavrelS file in another
  // user's home therefore fails even when the service's account runs it.
  return named && (program.st_uid == 0 || program.st_uid == where.own_user);
}

std::string UserText(uid_t user) { return "a program of user " + std::to_string(user); }

}  // namespace

PortListener WhoListens(int port, std::chrono::milliseconds greeting_wait, const ProcessTables& where) {
  namespace fs = std::filesystem;
  std::vector<SocketRow> rows = SocketsOfPort(where.table, port);
  // Only listening sockets can have been bound against this server's port.
  std::erase_if(rows, [](const SocketRow& row) { return !row.listening; });
  if (rows.empty()) return {};
  // The first holder that is not a server is named, but the scan goes on, because a server program
  // found later still wins.
  PortListener found{PortAnswer::kOther, {}};
  std::error_code ec;
  for (fs::directory_iterator process(where.proc, ec), end; !ec && process != end; process.increment(ec)) {
    const std::string pid = process->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const bool holds = std::any_of(rows.begin(), rows.end(), [&](const SocketRow& row) {
      return HasSocket(process->path() / "fd", row.inode);
    });
    if (!holds) continue;
    // A service manager may hold the socket beside the server it handed it to.
    if (RunsServerProgram(process->path(), where)) return {PortAnswer::kServer, {}};
    if (found.holder.empty()) {
      PortHolder holder;
      std::from_chars(pid.data(), pid.data() + pid.size(), holder.pid);
      std::ifstream comm(process->path() / "comm");
      std::getline(comm, holder.name);
      found.holder = HolderText(holder);
    }
  }
  if (!found.holder.empty()) return found;
  // With no holder visible, a socket owned by a user who is not ours is named by its uid and never
  // probed. For example, owner 1001 with own user 1000 and no service user gives "a program of
  // user 1001" and kOther.
  const auto stranger = std::find_if(rows.begin(), rows.end(), [&](const SocketRow& row) {
    return !TrustedUser(row.owner, where);
  });
  found.holder = UserText(stranger != rows.end() ? stranger->owner : rows.front().owner);
  if (stranger != rows.end()) return found;
  // Every owner is one of ours, so only a greeting on the port can show that a server holds it.
  if (ProbePort(port, greeting_wait) == PortAnswer::kServer) return {PortAnswer::kServer, {}};
  return found;
}

}  // namespace tavrel::server
