#pragma once
// One TCP link of the server: an accepted connection (its connection thread's socket) or a
// dialled one (the TCP client of a pipe or audit thread). Shared by the session, the reading
// thread and the send thread; the descriptor is closed only when the last of them lets go,
// so a number the system hands out again can never receive another link's bytes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace tavrel::server {

class Connection {
 public:
  // Called once, by the first Disconnect, with the link's id: whoever ends the link, what
  // serves it lets go of it.
  using EndHook = std::function<void(std::uint64_t id)>;
  // Takes ownership of a connected socket. `id` is unique for the life of the process.
  // `before_end`: called once too, by the first Disconnect before the link is shut, so that what
  // was handed to it before goes out first.
  Connection(std::uint64_t id, int fd, std::string peer_address, int peer_port, EndHook on_end = {},
             EndHook before_end = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t id() const { return id_; }
  int fd() const { return fd_; }
  const std::string& peer_address() const { return peer_address_; }
  int peer_port() const { return peer_port_; }

  // Set while the link may be used; cleared by Disconnect.
  bool connected() const { return connected_.load(); }
  // Ends the link both ways: blocked reads and writes on it return at once.
  void Disconnect();
  // Ended here, or its peer has hung up (whatever it sent before is still to be read).
  bool Ended() const;

 private:
  const std::uint64_t id_;
  const int fd_;
  const std::string peer_address_;
  const int peer_port_;
  std::atomic<bool> connected_{true};
  const EndHook on_end_;
  const EndHook before_end_;
};

}  // namespace tavrel::server
