#pragma once
// A local channel only one user's programs use: a Unix sequenced-packet socket in the abstract
// namespace, named for its user. Any local user may take any abstract name, so neither end trusts
// the name: each learns the other end's user from the kernel (SO_PEERCRED) and deals with its own
// user only. A name another user took first then refuses the request instead of receiving it.
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

namespace tavrel::platform {

// The channel name `base` takes for the running user.
std::string UserChannelName(std::string_view base);

// A socket descriptor, closed with the object.
class ChannelSocket {
 public:
  ChannelSocket() = default;
  explicit ChannelSocket(int fd) : fd_(fd) {}
  ~ChannelSocket() { Reset(); }
  ChannelSocket(ChannelSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ChannelSocket& operator=(ChannelSocket&& other) noexcept;
  ChannelSocket(const ChannelSocket&) = delete;
  ChannelSocket& operator=(const ChannelSocket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

// The receiving end: listens on a name, non-blocking.
class UserChannelListener {
 public:
  // False when the name is taken (a program of this user, or of another, listens on it).
  bool Listen(const std::string& name);
  void Close() { socket_.Reset(); }
  bool listening() const { return socket_.valid(); }
  int fd() const { return socket_.fd(); }
  // The next waiting connection of this user (non-blocking); another user's connections are
  // dropped on the way. nullopt when none is waiting.
  std::optional<ChannelSocket> AcceptOwn();

 private:
  ChannelSocket socket_;
};

// One packet from a connection without waiting: the packet, an empty optional when none is
// waiting, and `ended` set when the sender has gone (or the connection failed).
std::optional<Bytes> ReceivePacket(const ChannelSocket& connection, bool& ended);

enum class ChannelSend {
  kSent,       // every packet went to a listener of this user
  kNobody,     // nobody listens on the name
  kOtherUser,  // another user listens on the name: nothing was sent
  kFailed,     // the connection or a send failed
};

// Sends the packets, in order, to this user's listener on `name`.
ChannelSend SendOnUserChannel(const std::string& name, std::span<const Bytes> packets);

}  // namespace tavrel::platform
