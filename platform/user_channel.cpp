/*
 * Carries datagram-sized packets between processes of one user over Unix sequenced-packet sockets,
 * named by a file path or, with a leading '@', by an abstract name. A listener binds its socket
 * file with mode 0600 and keeps the file's inode, so that Close unlinks only its own file. It
 * hands out nonblocking connections together with the peer's credentials, and AcceptOwn keeps only
 * those from this process's uid. A sender connects, checks that the listener's uid is its own, and
 * sends each packet whole, with a two-second limit on each send.
 */
#include "platform/user_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace tavrel::platform {
namespace {

// Larger packets are not ours: the control records travel in datagram-sized pieces.
constexpr std::size_t kMaxPacket = 4096;
// Connections that may wait unaccepted; a sender past that waits or fails, by its socket's
// blocking mode.
constexpr int kBacklog = 8;
// A listener that stops reading must not hold a sender for long.
constexpr time_t kSendSeconds = 2;

// The socket address of a channel address. A socket file whose path is too long for the address
// is reached through its folder, held open meanwhile.
class UnixAddress {
 public:
  // "@ctl" becomes the abstract name "ctl"; an address shorter than two characters, or starting
  // with anything else, stays invalid. A path too long for sun_path, such as /very/long/dir/sock,
  // becomes /proc/self/fd/N/sock.
  explicit UnixAddress(const std::string& address) {
    if (address.size() < 2) return;
    if (address.front() == '@') {
      Set(address.substr(1), true);
    } else if (address.front() == '/') {
      if (!Set(address, false)) {
        const std::size_t slash = address.rfind('/');
        // For "/x" the slash is at 0, so max picks "/" as the folder; the name keeps its leading
        // slash to follow the descriptor number.
        folder_ = ::open(address.substr(0, std::max<std::size_t>(slash, 1)).c_str(),
                         O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ >= 0) Set("/proc/self/fd/" + std::to_string(folder_) + address.substr(slash), false);
      }
    }
  }
  ~UnixAddress() {
    if (folder_ >= 0) ::close(folder_);
  }
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;

  bool valid() const { return length_ > 0; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t length() const { return length_; }

 private:
  // An abstract name's lead byte is the zero that address_{} already holds. With Linux's 108-byte
  // sun_path, a 107-character path fits with its terminator and a 108-character one does not.
  bool Set(const std::string& name, bool abstract) {
    const std::size_t lead = abstract ? 1 : 0;
    // A file's path needs its terminating zero; an abstract name is as long as it is.
    if (name.empty() || lead + name.size() + (abstract ? 0 : 1) > sizeof address_.sun_path) return false;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path + lead, name.data(), name.size());
    // The length includes the terminator for a path but not for an abstract name, whose length
    // alone ends it.
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + lead + name.size() + (abstract ? 0 : 1));
    return true;
  }

  sockaddr_un address_{};
  socklen_t length_ = 0;
  // Kept open for the object's life, because the /proc path names the folder only while this
  // descriptor exists.
  int folder_ = -1;
};

}  // namespace

// Closes this socket's own descriptor before taking the other's; a self-move does nothing.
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

std::optional<PeerCredentials> PeerOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return std::nullopt;
  PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, {}};
  // On ERANGE the kernel reports the bytes it needs, and the vector grows to that plus one, for up
  // to 4 tries. Any other failure, or running out of tries, returns pid, uid and gid with no
  // supplementary groups.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return peer;
}

bool InGroup(const PeerCredentials& peer, gid_t group) {
  return peer.gid == group || std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

// True only when both maps are one line mapping ids from 0 onto 0 for 4294967295 ids, the whole
// 32-bit range. The defaults of 1 make an unreadable map false, and any further token, such as a
// second mapping line, also makes it false.
bool SeesEveryUser() {
  for (const char* map : {"/proc/self/uid_map", "/proc/self/gid_map"}) {
    std::ifstream in(map);
    unsigned long inside = 1, outside = 1, count = 0;
    std::string more;
    if (!(in >> inside >> outside >> count) || inside != 0 || outside != 0 || count != 4294967295UL || (in >> more))
      return false;
  }
  return true;
}

bool UserChannelListener::Listen(const std::string& address) {
  Close();
  const UnixAddress at(address);
  if (!at.valid()) return false;
  const bool file = address.front() == '/';
  if (file) {
    // A socket left behind by an ended run answers nobody; any other kind of file stays.
    struct stat left {};
    if (::lstat(address.c_str(), &left) == 0) {
      // An existing file that is not a socket makes Listen fail rather than be removed.
      if (!S_ISSOCK(left.st_mode) || ::unlink(address.c_str()) != 0) return false;
    }
  }
  ChannelSocket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return false;
  if (::bind(socket.fd(), at.get(), at.length()) != 0) return false;
  if (file) {
    struct stat made {};
    ::chmod(address.c_str(), 0600);
    if (::lstat(address.c_str(), &made) != 0) return false;
    file_ = address;
    inode_ = made.st_ino;
  }
  if (::listen(socket.fd(), kBacklog) != 0) {
    // file_ is already set here, so Close unlinks the socket file just bound.
    Close();
    return false;
  }
  // socket_ is set only on success, so a failed Listen leaves the listener closed.
  socket_ = std::move(socket);
  return true;
}

void UserChannelListener::Close() {
  // Only the file this listener made goes, never one another run put there since.
  if (!file_.empty()) {
    struct stat now {};
    if (::lstat(file_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_ino == inode_) ::unlink(file_.c_str());
    file_.clear();
  }
  socket_.Reset();
}

// Never blocks: returns nullopt when the queue is empty. A connection whose credentials cannot be
// read is dropped, and the next one is tried.
std::optional<std::pair<ChannelSocket, PeerCredentials>> UserChannelListener::Accept() {
  while (socket_.valid()) {
    ChannelSocket connection(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::nullopt;  // none waiting, or the listener failed
    }
    if (auto peer = PeerOf(connection.fd())) return std::make_pair(std::move(connection), std::move(*peer));
  }
  return std::nullopt;
}

// Drops connections from other uids until one of this process's uid arrives or none are waiting.
std::optional<ChannelSocket> UserChannelListener::AcceptOwn() {
  while (auto accepted = Accept()) {
    if (accepted->second.uid == ::getuid()) return std::move(accepted->first);
  }
  return std::nullopt;
}

// Reads one packet per call. nullopt with ended false means nothing is waiting now; ended turns
// true on a zero-byte read or any error other than EINTR.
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

std::optional<std::pair<ChannelSocket, PeerCredentials>> ConnectChannel(const std::string& address, bool& nobody,
                                                                        bool wait) {
  nobody = false;
  const UnixAddress at(address);
  if (!at.valid()) return std::nullopt;
  ChannelSocket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
  if (!socket.valid()) return std::nullopt;
  // Each blocking send then gives up after two seconds with EAGAIN, which the sender reports as
  // kFailed; the setsockopt result is not checked.
  const timeval limit{kSendSeconds, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int connected = -1;
  do {
    connected = ::connect(socket.fd(), at.get(), at.length());
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // Only ECONNREFUSED (a socket nobody listens on) and ENOENT (no file) mean nobody; other
    // errors, such as denied access, are plain failures.
    nobody = errno == ECONNREFUSED || errno == ENOENT;
    return std::nullopt;
  }
  // The listener's user, as it was when it began to listen.
  auto peer = PeerOf(socket.fd());
  if (!peer) return std::nullopt;
  return std::make_pair(std::move(socket), std::move(*peer));
}

ChannelSend SendOnUserChannel(const std::string& address, std::span<const Bytes> packets) {
  bool nobody = false;
  auto connection = ConnectChannel(address, nobody);
  if (!connection) return nobody ? ChannelSend::kNobody : ChannelSend::kFailed;
  // A listener of another user gets no packets.
  if (connection->second.uid != ::getuid()) return ChannelSend::kOtherUser;
  const int fd = connection->first.fd();
  for (const Bytes& packet : packets) {
    // A packet over 4096 bytes ends the send as kFailed after any earlier packets have already
    // gone.
    if (packet.size() > kMaxPacket) return ChannelSend::kFailed;
    ssize_t sent = -1;
    do {
      // MSG_NOSIGNAL makes a closed listener give EPIPE instead of raising SIGPIPE.
      sent = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(packet.size())) return ChannelSend::kFailed;
  }
  return ChannelSend::kSent;
}

}  // namespace tavrel::platform
