#pragma once
// Local channels between programs of this machine: Unix sequenced-packet sockets, whose other
// end the kernel names (SO_PEERCRED), whatever port or name either end uses. A channel's address
// is a socket file ("/folder/name"), which only those who may make names in its folder can
// take, or a name in the abstract namespace ("@name"), which any local user may take first. So
// neither end trusts the address: each learns the other's user from the kernel and deals only
// with those it trusts, and a name someone else took refuses the request instead of receiving it.
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel::platform {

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

// Who is at the other end, as the kernel saw it connect or listen, in this process's user
// namespace: a user it does not map reads as the overflow user ("nobody").
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups
};
std::optional<PeerCredentials> PeerOf(int fd);
// Whether the peer's primary or supplementary groups hold `group`.
bool InGroup(const PeerCredentials& peer, gid_t group);
// Whether this process sees every user and group as they are (the system's own user namespace):
// elsewhere the users it does not map all read as one, and no one is told apart by that id.
bool SeesEveryUser();

// The receiving end: listens on an address, non-blocking.
class UserChannelListener {
 public:
  UserChannelListener() = default;
  ~UserChannelListener() { Close(); }
  UserChannelListener(const UserChannelListener&) = delete;
  UserChannelListener& operator=(const UserChannelListener&) = delete;

  // False when the address is taken (an abstract name someone listens on) or cannot be made. A
  // socket file left at the address by an ended run is replaced: only the holder of what the
  // file stands for (a lock beside it) listens there.
  bool Listen(const std::string& address);
  // Stops listening; the socket file goes with it.
  void Close();
  bool listening() const { return socket_.valid(); }
  int fd() const { return socket_.fd(); }
  // The next waiting connection of this user (non-blocking); another user's connections are
  // dropped on the way. nullopt when none is waiting.
  std::optional<ChannelSocket> AcceptOwn();
  // The next waiting connection (waiting for one when the listener was made blocking by the
  // caller), with its peer; nullopt when none is waiting or the listener failed.
  std::optional<std::pair<ChannelSocket, PeerCredentials>> Accept();

 private:
  ChannelSocket socket_;
  std::string file_;  // the socket file this listener made, removed on Close
  ino_t inode_ = 0;
};

// One packet from a connection without waiting: the packet, an empty optional when none is
// waiting, and `ended` set when the sender has gone (or the connection failed).
std::optional<Bytes> ReceivePacket(const ChannelSocket& connection, bool& ended);

// A connection to the listener at `address` with its peer, its sends bounded to a few seconds;
// nullopt with `nobody` set when no one listens there. `wait` false: a listener too busy to take
// it now (its backlog full) is not waited for, and the connection does not block.
std::optional<std::pair<ChannelSocket, PeerCredentials>> ConnectChannel(const std::string& address, bool& nobody,
                                                                        bool wait = true);

enum class ChannelSend {
  kSent,       // every packet went to a listener of this user
  kNobody,     // nobody listens on the address
  kOtherUser,  // another user listens on the address: nothing was sent
  kFailed,     // the connection or a send failed
};

// Sends the packets, in order, to this user's listener on `address`.
ChannelSend SendOnUserChannel(const std::string& address, std::span<const Bytes> packets);

}  // namespace tavrel::platform
