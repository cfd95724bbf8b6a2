/*
 * Takes the listening sockets passed by socket activation. FromEnvironment accepts them only for
 * this process, marks each one close-on-exec and clears the variables. An instance then owns the
 * list: Take removes a matching socket under lock_, GiveBack returns one, and the destructor
 * closes whatever remains.
 */
#include "server/transport/inherited_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tavrel::server {
namespace {

// Inherited descriptors follow stdin, stdout and stderr.
constexpr int kFirstInheritedFd = 3;

// Returns -1 for null text, empty text, trailing characters or overflow, so a malformed variable
// counts as absent.
int WholeNumber(const char* text) {
  if (text == nullptr) return -1;
  const std::string_view view(text);
  int value = -1;
  const auto [end, fault] = std::from_chars(view.data(), view.data() + view.size(), value);
  return fault == std::errc() && end == view.data() + view.size() ? value : -1;
}

}  // namespace

std::vector<int> InheritedSockets::FromEnvironment() {
  std::vector<int> fds;
  const int pid = WholeNumber(std::getenv("LISTEN_PID"));
  const int count = WholeNumber(std::getenv("LISTEN_FDS"));
  // A different LISTEN_PID means the descriptors were meant for another process. A descriptor
  // whose fcntl fails is left out.
  if (pid == static_cast<int>(::getpid()) && count > 0) {
    for (int fd = kFirstInheritedFd; fd < kFirstInheritedFd + count; ++fd) {
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) fds.push_back(fd);
    }
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return fds;
}

InheritedSockets::~InheritedSockets() {
  for (const int fd : fds_) ::close(fd);
}

int InheritedSockets::Take(int port, const std::string& bind_address) {
  in_addr wanted{};
  // A non-positive port, or an address that is not dotted IPv4, finds nothing.
  if (port <= 0 || ::inet_pton(AF_INET, bind_address.c_str(), &wanted) != 1) return -1;
  std::lock_guard guard(lock_);
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int type = 0;
    socklen_t type_length = sizeof type;
    // Skips sockets that are not IPv4, not stream sockets, or fail either query.
    if (::getsockname(*it, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
        ::getsockopt(*it, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM)
      continue;
    if (ntohs(address.sin_port) != port) continue;
    // A wildcard request takes a socket bound to any address. A specific address matches only a
    // socket bound to exactly it, not one bound to the wildcard.
    if (wanted.s_addr != htonl(INADDR_ANY) && wanted.s_addr != address.sin_addr.s_addr) continue;
    const int fd = *it;
    // Removed from the list so the destructor leaves it open; the caller owns it until GiveBack.
    fds_.erase(it);
    return fd;
  }
  return -1;
}

void InheritedSockets::GiveBack(int fd) {
  std::lock_guard guard(lock_);
  // Does not check that fd came from Take or is not already listed.
  fds_.push_back(fd);
}

}  // namespace tavrel::server
