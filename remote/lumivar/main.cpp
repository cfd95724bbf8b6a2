// Lumivar: the logon-desktop input service. Bound to 127.0.0.1 only; replays the input records
// a host forwards on the display it is configured for (the display manager's greeter).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "remote/lumivar/lumivar_service.h"
#include "remote/lumivar/lumivar_unit.h"
#include "remote/x11_desktop.h"
#include "this_program_usage.h"

namespace {

// Set by the SIGTERM and SIGINT handlers; the loop's 500 ms poll bounds how long it takes to see
// the flag.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Log(const std::string& text) { std::cerr << text << std::endl; }

// Gives the text after "name=" when `arg` starts with it, otherwise an empty string; "--port="
// with nothing after it also gives empty.
std::string Value(const std::string& arg, const std::string& name) {
  return arg.rfind(name + "=", 0) == 0 ? arg.substr(name.size() + 1) : std::string();
}

// A user name is tried first and a decimal number only after, so "1000" is a name if such a user
// exists; any trailing character makes the number invalid.
bool ParseUser(const std::string& text, uid_t& uid) {
  if (text.empty()) return false;
  if (const passwd* pw = getpwnam(text.c_str())) {
    uid = pw->pw_uid;
    return true;
  }
  char* end = nullptr;
  const unsigned long n = std::strtoul(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  uid = static_cast<uid_t>(n);
  return true;
}

// "/install": the unit goes into systemd's folder, enabled to start with the system.
int Install(bool silent) {
  const char* unit_dir = "/etc/systemd/system";
  char self[4096] = {};
  // readlink adds no terminator, so the path is built from its returned length; a failure stops
  // the install before any file is written.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string text = tavrel::remote::kLumivarUnitText;
  const std::string program = tavrel::remote::kLumivarUnitProgram;
  // The program name after "ExecStart=" (ten characters) is replaced by this executable's quoted
  // path; without that line the unit is written as it stands.
  if (const auto at = text.find("ExecStart=" + program); at != std::string::npos)
    text.replace(at + 10, program.size(), "\"" + std::string(self, static_cast<std::size_t>(n)) + "\"");
  std::ofstream unit(std::string(unit_dir) + "/lumivar.service");
  unit << text;
  if (!unit) return 1;
  unit.close();
  // enable runs only after daemon-reload succeeds, and rc is nonzero if either fails.
  const int rc = std::system("systemctl daemon-reload && systemctl enable lumivar.service >/dev/null 2>&1");
  if (!silent) std::cout << (rc == 0 ? "Lumivar installed." : "Lumivar could not be installed.") << std::endl;
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // When AnswerBeforeStart gives an exit code, main returns it before reading any argument.
  if (const auto code = tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage)) return *code;
  std::string display;
  std::uint16_t port = tavrel::remote::kLumivarPort;
  uid_t host_uid = 0;
  bool install = false, silent = false;
  // Unknown arguments are ignored, and a later copy of an option overrides an earlier one. The
  // port goes through atoi and a 16-bit cast, so "x" gives 0 and 70000 gives 4464.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "/install") install = true;
    else if (arg == "/silent") silent = true;
    else if (arg.rfind("--display=", 0) == 0) display = Value(arg, "--display");
    else if (arg.rfind("--port=", 0) == 0) port = static_cast<std::uint16_t>(std::atoi(Value(arg, "--port").c_str()));
    else if (arg.rfind("--host-user=", 0) == 0) {
      // Empty: only root's sockets may send.
      if (!Value(arg, "--host-user").empty() && !ParseUser(Value(arg, "--host-user"), host_uid)) {
        Log("Lumivar: unknown host user " + Value(arg, "--host-user"));
        return 2;
      }
    }
  }
  // Installing returns before any socket is made.
  if (install) return Install(silent);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  // Room for a burst of another local user's datagrams beside the host's own; as root the
  // system's cap on socket buffers does not apply.
  const int receive = tavrel::remote::kLumivarReceiveBuffer;
  // SO_RCVBUFFORCE needs privilege; when it is refused, SO_RCVBUF asks for the same size within
  // the system's cap.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive, sizeof receive) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  const int send = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // Only the loopback address is bound, so other machines cannot reach the port.
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    Log(std::string("Lumivar: cannot bind 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno));
    return 1;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  std::unique_ptr<tavrel::remote::X11Desktop> desktop;
  // Opens the display only when none is open, logging each failure so the loop can retry later.
  auto open_display = [&] {
    if (!desktop) desktop = tavrel::remote::X11Desktop::Open({.display = display, .use_shm = false});
    if (!desktop) Log("Lumivar Error 2: cannot open the display " + display);
  };
  open_display();
  // With no display, the service gets a null input and logs an error for each record instead of
  // replaying it.
  tavrel::remote::LumivarService service({.host_uid = host_uid, .table = "/proc/net/udp", .log = Log},
                                         desktop.get());
  Log("Lumivar: listening on 127.0.0.1:" + std::to_string(port));
  // This buffer is one byte more than the largest piece, so an oversized datagram arrives as 385
  // bytes and WUDPDataIn drops it, instead of it being cut to 384 and passing.
  char data[tavrel::remote::kLumivarMaxDatagram + 1];
  // Datagrams waiting after one wake-up are taken together, up to this many.
  constexpr int kBatch = 512;
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 500);
    // Runs on every wake-up and on each 500 ms timeout, so counted drops are written even when
    // traffic stops.
    service.FlushDropLog();
    if (ready <= 0) continue;
    // The display is retried only when data waits. The new service replaces the old one together
    // with its buffered pieces, counters and drop state.
    if (!desktop) {
      open_display();
      if (desktop) service = tavrel::remote::LumivarService({.host_uid = host_uid, .table = "/proc/net/udp", .log = Log}, desktop.get());
    }
    service.BeginBatch();
    // Nonblocking reads drain up to 512 datagrams under one table cache; the first failed read,
    // such as an empty queue, ends the batch.
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = recvfrom(fd, data, sizeof data, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 0) break;
      service.WUDPDataIn(tavrel::ByteView(data, static_cast<std::size_t>(n)), ntohl(from.sin_addr.s_addr),
                         ntohs(from.sin_port));
    }
    service.EndBatch();
  }
  close(fd);
  return 0;
}
