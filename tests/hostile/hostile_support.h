#pragma once
// What the tests of the built server against hostile peers share: sockets of the test's own
// making, bound where the test says and made as another user of the machine (the owner the
// kernel's socket table shows, for the server's checks of who a local peer is); and what a
// process holds (descriptors, threads, resident memory, CPU time), read from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tavrel::server {

// Where a test socket is bound and where it connects (addresses in host order).
struct Ends {
  in_addr_t from = INADDR_LOOPBACK;
  std::uint16_t from_port = 0;  // 0: one the system picks
  in_addr_t to = INADDR_LOOPBACK;
};

inline sockaddr_in V4(in_addr_t address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  out.sin_addr.s_addr = htonl(address);
  return out;
}

// A socket bound to `ends`' from and from_port, made as the file-system user `uid` (the owner the
// kernel's socket table shows); -1 when it cannot be made.
inline int BoundAs(uid_t uid, Ends ends = {}) {
  int fd = -1;
  std::thread([&] {
    // The file-system user is this thread's own: the rest of the test keeps its rights.
    const int before = ::setfsuid(uid);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(before);
  }).join();
  if (fd < 0) return -1;
  const sockaddr_in from = V4(ends.from, ends.from_port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `fd` (from BoundAs) connected to `port` at `ends`' to; -1, with `fd` closed, when it cannot be.
inline int Connected(int fd, int port, Ends ends = {}) {
  if (fd < 0) return -1;
  const sockaddr_in to = V4(ends.to, static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket connected to `port`, made as the file-system user `uid`; -1 when it cannot be made.
inline int ConnectAs(uid_t uid, int port, Ends ends = {}) { return Connected(BoundAs(uid, ends), port, ends); }

inline int Entries(const std::string& folder) {
  std::error_code error;
  int n = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}
inline int OpenFiles(pid_t pid) { return Entries("/proc/" + std::to_string(pid) + "/fd"); }
inline int Threads(pid_t pid) { return Entries("/proc/" + std::to_string(pid) + "/task"); }

inline std::int64_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// CPU time the process has used, user and system, in seconds.
inline double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command, which may hold blanks, start after its closing parenthesis.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tavrel::server
