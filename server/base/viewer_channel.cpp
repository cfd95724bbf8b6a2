#include "server/base/viewer_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/socket_owner.h"
#include "protocol/viewer_channel.h"

namespace tavrel::server {
namespace {

// An administrator's few viewers; more at once are none of theirs.
constexpr std::size_t kMostViewers = 16;

template <typename Id>
Id KernelNumber(const char* file, Id fallback) {
  std::ifstream in(file);
  unsigned long value = 0;
  return in >> value ? static_cast<Id>(value) : fallback;
}

}  // namespace

std::optional<gid_t> LogReadersGroup() { return platform::GroupId(platform::kServiceAccount); }

bool ViewerChannel::Open(int port, std::optional<gid_t> readers) {
  Close();
  if (!listener_.Listen(ViewerChannelAddress(port))) return false;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    listener_.Close();
    return false;
  }
  readers_ = readers;
  // In a user namespace (the unit's PrivateUsers=) every user it does not map reads as one.
  sees_every_user_ = platform::SeesEveryUser();
  overflow_user_ = KernelNumber<uid_t>("/proc/sys/kernel/overflowuid", 65534);
  overflow_group_ = KernelNumber<gid_t>("/proc/sys/kernel/overflowgid", 65534);
  thread_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  return true;
}

void ViewerChannel::Close() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
  listener_.Close();
  std::lock_guard guard(lock_);
  viewers_.clear();
}

bool ViewerChannel::MayRead(const platform::PeerCredentials& peer) const {
  const bool known_user = sees_every_user_ || peer.uid != overflow_user_;
  if (known_user && (peer.uid == ::geteuid() || peer.uid == 0)) return true;
  return readers_ && (sees_every_user_ || *readers_ != overflow_group_) && platform::InGroup(peer, *readers_);
}

void ViewerChannel::PruneLocked() {
  // A viewer sends nothing: one whose socket reads is gone (or not a viewer).
  std::erase_if(viewers_, [](const platform::ChannelSocket& viewer) {
    char byte = 0;
    const ssize_t n = ::recv(viewer.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  });
}

void ViewerChannel::Accept(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd ready[2] = {{listener_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
    if (stop.stop_requested()) return;
    while (auto connection = listener_.Accept()) {
      // Anyone else's connection is closed as it goes out of scope, before a line reaches it.
      if (!MayRead(connection->second)) continue;
      std::lock_guard guard(lock_);
      PruneLocked();
      if (viewers_.size() < kMostViewers) viewers_.push_back(std::move(connection->first));
    }
  }
}

void ViewerChannel::Send(const Bytes& id, const Bytes& record) {
  std::lock_guard guard(lock_);
  if (viewers_.empty()) return;
  const Bytes message = id + record;
  std::erase_if(viewers_, [&](const platform::ChannelSocket& viewer) {
    ssize_t sent = -1;
    do {
      sent = ::send(viewer.fd(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A line too long for the channel is left out; a viewer that stopped reading is let go.
    return sent != static_cast<ssize_t>(message.size()) && errno != EMSGSIZE;
  });
}

std::size_t ViewerChannel::viewers() {
  std::lock_guard guard(lock_);
  PruneLocked();
  return viewers_.size();
}

}  // namespace tavrel::server
