#pragma once
// The server's end of the viewers' channel (protocol/viewer_channel.h): it listens on the
// viewer port's name, takes the connections of the users who may read the log (the server's own
// user, root, and the members of the administrators' group) and closes every other at once, and
// hands each line to the viewers it took. A viewer that stops reading is let go; it comes back.
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/user_channel.h"
#include "protocol/bytes.h"

namespace tavrel::server {

// The group whose members may read the log as the server's own user does: the service account's
// group, which the server package creates (`adduser NAME tavrel` names an administrator).
std::optional<gid_t> LogReadersGroup();

class ViewerChannel {
 public:
  ViewerChannel() = default;
  ~ViewerChannel() { Close(); }
  ViewerChannel(const ViewerChannel&) = delete;
  ViewerChannel& operator=(const ViewerChannel&) = delete;

  // Listens on the channel of the viewer port, taking viewers as they come; false when the name
  // is taken (another program listens there) or cannot be made.
  bool Open(int port, std::optional<gid_t> readers);
  void Close();
  bool open() const { return thread_.joinable(); }

  // Whether the user may read the log, as the kernel names it.
  bool MayRead(const platform::PeerCredentials& peer) const;
  // Sends one line (its packet id and enveloped record) to every viewer taken so far.
  void Send(const Bytes& id, const Bytes& record);
  // The viewers taken that are still there.
  std::size_t viewers();

 private:
  void Accept(std::stop_token stop);
  void PruneLocked();

  platform::UserChannelListener listener_;
  std::optional<gid_t> readers_;
  bool sees_every_user_ = true;
  uid_t overflow_user_ = 65534;
  gid_t overflow_group_ = 65534;
  int wake_ = -1;  // an eventfd that ends the wait for connections
  mutable std::mutex lock_;
  std::vector<platform::ChannelSocket> viewers_;
  std::jthread thread_;
};

}  // namespace tavrel::server
