#include "server/base/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::server {

Connection::Connection(std::uint64_t id, int fd, std::string peer_address, int peer_port, EndHook on_end,
                       EndHook before_end)
    : id_(id),
      fd_(fd),
      peer_address_(std::move(peer_address)),
      peer_port_(peer_port),
      on_end_(std::move(on_end)),
      before_end_(std::move(before_end)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::Disconnect() {
  const bool first = connected_.exchange(false);
  // No longer counted as up while what was handed to it before goes out: whoever waits for
  // its lines to be written does not take lines dropped at the end for written.
  if (first && before_end_) before_end_(id_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (first && on_end_) on_end_(id_);
}

bool Connection::Ended() const {
  if (!connected()) return true;
  pollfd probe{fd_, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace tavrel::server
