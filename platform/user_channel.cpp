#include "platform/user_channel.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel::platform {
namespace {

// Larger packets are not ours: the control records travel in datagram-sized pieces.
constexpr std::size_t kMaxPacket = 4096;
constexpr int kBacklog = 8;
// A listener that stops reading must not hold a sender for long.
constexpr time_t kSendSeconds = 2;

// The address of an abstract name (a leading zero byte, no terminator); its length in `length`.
std::optional<sockaddr_un> AbstractAddress(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  if (name.empty() || name.size() + 1 > sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// The user at the other end of a connected socket, as the kernel saw it connect or listen.
std::optional<uid_t> PeerUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

}  // namespace

std::string UserChannelName(std::string_view base) { return std::string(base) + "-" + std::to_string(::getuid()); }

ChannelSocket& ChannelSocket::operator=(ChannelSocket&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void ChannelSocket::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UserChannelListener::Listen(const std::string& name) {
  Close();
  socklen_t length = 0;
  const auto address = AbstractAddress(name, length);
  if (!address) return false;
  ChannelSocket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return false;
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) return false;
  if (::listen(socket.fd(), kBacklog) != 0) return false;
  socket_ = std::move(socket);
  return true;
}

std::optional<ChannelSocket> UserChannelListener::AcceptOwn() {
  while (socket_.valid()) {
    ChannelSocket connection(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::nullopt;  // none waiting, or the listener failed
    }
    if (PeerUser(connection.fd()) == ::getuid()) return connection;
  }
  return std::nullopt;
}

std::optional<Bytes> ReceivePacket(const ChannelSocket& connection, bool& ended) {
  ended = false;
  char buffer[kMaxPacket];
  for (;;) {
    const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) return Bytes(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    ended = true;  // the sender closed, or the connection failed
    return std::nullopt;
  }
}

ChannelSend SendOnUserChannel(const std::string& name, std::span<const Bytes> packets) {
  socklen_t length = 0;
  const auto address = AbstractAddress(name, length);
  if (!address) return ChannelSend::kFailed;
  ChannelSocket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return ChannelSend::kFailed;
  const timeval limit{kSendSeconds, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int connected = -1;
  do {
    connected = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*address), length);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return errno == ECONNREFUSED || errno == ENOENT ? ChannelSend::kNobody : ChannelSend::kFailed;
  // The listener's user, as it was when it began to listen.
  if (PeerUser(socket.fd()) != ::getuid()) return ChannelSend::kOtherUser;
  for (const Bytes& packet : packets) {
    if (packet.size() > kMaxPacket) return ChannelSend::kFailed;
    ssize_t sent = -1;
    do {
      sent = ::send(socket.fd(), packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(packet.size())) return ChannelSend::kFailed;
  }
  return ChannelSend::kSent;
}

}  // namespace tavrel::platform
