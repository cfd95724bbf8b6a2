/*
 * Sends service-manager notifications as single datagrams to the Unix socket that NOTIFY_SOCKET
 * names, and writes log lines through syslog. Each send opens and closes its own socket, and each
 * log line its own log connection, so no state is kept between calls.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavrel::platform {
namespace {

const char* NotifySocket() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  // An empty variable counts as unset.
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

bool ServiceNotifyAvailable() { return NotifySocket() != nullptr; }

bool NotifyService(std::string_view state) {
  const char* target = NotifySocket();
  if (target == nullptr || state.empty()) return false;
  // A path, or an abstract name written with a leading "@".
  const std::size_t length = std::strlen(target);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Only a path or an "@" name is accepted, and it must fit sun_path; no terminating NUL is
  // copied, since the address length is passed explicitly.
  if ((target[0] != '/' && target[0] != '@') || length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, target, length);
  // An abstract address begins with a NUL byte where the "@" was written.
  if (target[0] == '@') address.sun_path[0] = '\0';
  // The header plus the name bytes only; for an abstract address any trailing zeros would become
  // part of its name.
  const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    address_length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  // A short send counts as a failure.
  return sent == static_cast<ssize_t>(state.size());
}

bool NotifyExtendTimeout(std::chrono::microseconds more) {
  // 30 seconds gives "EXTEND_TIMEOUT_USEC=30000000".
  return NotifyService("EXTEND_TIMEOUT_USEC=" + std::to_string(more.count()));
}

void WriteEventLog(std::string_view ident, std::string_view text) {
  // Copies give NUL-terminated strings for the C calls; closelog runs while `name` is still alive,
  // since openlog keeps the ident pointer.
  const std::string name(ident);
  const std::string line(text);
  ::openlog(name.c_str(), LOG_PID | LOG_PERROR, LOG_DAEMON);
  ::syslog(LOG_INFO, "%s", line.c_str());
  ::closelog();
}

}  // namespace tavrel::platform
