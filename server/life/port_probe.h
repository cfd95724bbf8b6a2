#pragma once
// Who holds a port of this machine: whether a Tavrel server answers on it (it greets every
// client link with UserConnect at once), and which process holds it where /proc lets us see.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_owner.h"
#include "protocol/line_framing.h"

namespace tavrel::server {

enum class PortAnswer {
  kWaiting,  // connected (or connecting), nothing conclusive read yet
  kNobody,   // nothing accepts connections on the port
  kServer,   // the first record read is a server's greeting
  kOther,    // something else accepts there: it closed, or sent no greeting
};

// One look at 127.0.0.1:port, read as it comes without blocking the caller.
class GreetingProbe {
 public:
  explicit GreetingProbe(int port);
  ~GreetingProbe();
  GreetingProbe(const GreetingProbe&) = delete;
  GreetingProbe& operator=(const GreetingProbe&) = delete;

  // Waits up to `wait` for more; the answer stays once it is no longer kWaiting.
  PortAnswer Poll(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

 private:
  PortAnswer Read();
  void Close();

  int fd_ = -1;
  bool connected_ = false;
  PortAnswer answer_ = PortAnswer::kWaiting;
  LineReader lines_;
  PacketJoiner packets_;
};

// Polls a probe until it answers or `limit` has passed (kWaiting then).
PortAnswer ProbePort(int port, std::chrono::milliseconds limit);

struct PortHolder {
  int pid = 0;       // 0 when the socket is listed but its process is out of sight
  std::string name;  // the process's command name
};
// The process whose TCP socket has `port` as its own port, a listening one first; nullopt when no
// socket of that port is listed. Reads `table` (/proc/net/tcp) and its IPv6 twin, then the
// descriptors under `proc` that this user may read.
std::optional<PortHolder> FindPortHolder(int port, const std::string& table = "/proc/net/tcp",
                                         const std::string& proc = "/proc");
// Whether this process itself listens on the port (a socket the service manager handed over).
bool ListenedByThisProcess(int port, const std::string& table = "/proc/net/tcp");
// "name (process pid)", or "" for a holder out of sight.
std::string HolderText(const PortHolder& holder);

// Where the kernel's tables and this process's own program are read, and whose servers count
// (others stand in for tests).
struct ProcessTables {
  std::string table = "/proc/net/tcp";
  std::string proc = "/proc";
  std::string own_program = "/proc/self/exe";
  uid_t own_user = ::geteuid();
  // The account the packages run the service as, where it exists.
  std::optional<uid_t> service_user = platform::AccountId(platform::kServiceAccount);
};

// Who listens on a port, as the kernel says: no one (kNobody), a Tavrel Server (kServer), or some
// other program (kOther, named by `holder`). A process holding the listening socket is a server
// when it runs as this server's user or the service's account, and its program is this very
// program or a file named as a server program that root or this server's user owns: no one else
// could have made it. Another user's copy of the server, root's among them, is no server of
// ours. A socket whose process is out of sight (another user's) is no server unless this
// server's user or the service's account owns it, and then only when it greets as one within
// `greeting_wait`: a greeting is easily recorded and played back.
struct PortListener {
  PortAnswer answer = PortAnswer::kNobody;
  std::string holder;  // "nc (process 41)", "a program of user 1000"
};
PortListener WhoListens(int port, std::chrono::milliseconds greeting_wait, const ProcessTables& where = {});

}  // namespace tavrel::server
