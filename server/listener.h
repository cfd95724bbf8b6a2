#pragma once
// A listening port: accepts connections and runs each on a connection thread of its own,
// which calls the port's connect handler for the whole life of the link.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavrel::server {

class Connection;
class ServerContext;

class TServerListenThread {
 public:
  using ConnectHandler = std::function<void(const std::shared_ptr<Connection>&)>;

  TServerListenThread(ServerContext& ctx, int port, ConnectHandler handler, std::string bind_address = "0.0.0.0");
  ~TServerListenThread();
  TServerListenThread(const TServerListenThread&) = delete;
  TServerListenThread& operator=(const TServerListenThread&) = delete;

  // Binds, listens with a backlog of 5 and starts the accept loop. False when the socket
  // cannot be made, bound or listened on; the server then runs without this port.
  bool Start();
  // Ends the accept loop and waits for it; the connection threads run on.
  void Close();
  // The bound port (the one the system chose when 0 was asked for).
  int port() const { return port_; }
  // Why the last Start failed, as the system says it.
  const std::string& error() const { return error_; }

 private:
  void Execute();
  static void ServeConnection(ServerContext& ctx, const ConnectHandler& handler,
                              const std::shared_ptr<Connection>& connection);

  ServerContext& ctx_;
  int port_;
  ConnectHandler handler_;
  std::string bind_address_;
  int socket_ = -1;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::mutex wait_lock_;
  std::condition_variable wake_;
};

}  // namespace tavrel::server
