#include "server/base/connection.h"

#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::server {

Connection::Connection(std::uint64_t id, int fd, std::string peer_address, int peer_port)
    : id_(id), fd_(fd), peer_address_(std::move(peer_address)), peer_port_(peer_port) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::Disconnect() {
  connected_.store(false);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tavrel::server
