#pragma once
// The listening sockets the service manager hands over (socket activation: LISTEN_PID and
// LISTEN_FDS): ports bound at boot, before any local user could take them. A listener takes the
// one of its port instead of binding its own, and gives it back when it closes.
#include <mutex>
#include <string>
#include <vector>

namespace tavrel::server {

class InheritedSockets {
 public:
  // Those handed to this process; the variables are removed, so that no child takes them.
  static std::vector<int> FromEnvironment();

  explicit InheritedSockets(std::vector<int> fds) : fds_(std::move(fds)) {}
  // Closes the ones no listener holds.
  ~InheritedSockets();
  InheritedSockets(const InheritedSockets&) = delete;
  InheritedSockets& operator=(const InheritedSockets&) = delete;

  // An IPv4 stream socket bound to this port (and address; "0.0.0.0" takes any); -1 when none.
  int Take(int port, const std::string& bind_address);
  void GiveBack(int fd);

 private:
  std::mutex lock_;
  std::vector<int> fds_;
};

}  // namespace tavrel::server
