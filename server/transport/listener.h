#pragma once
// A listening port: accepts connections and hands each to the port's poll threads where it
// has them, else runs it on a connection thread of its own, which calls the port's connect
// handler for the whole life of the link.
#include <atomic>
#include <chrono>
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
  // Tried first, on the listener's thread: true when it has taken the link without a thread.
  using AdoptHandler = std::function<bool(const std::shared_ptr<Connection>&)>;

  TServerListenThread(ServerContext& ctx, int port, ConnectHandler handler, std::string bind_address = "0.0.0.0",
                      AdoptHandler adopt = {});
  ~TServerListenThread();
  TServerListenThread(const TServerListenThread&) = delete;
  TServerListenThread& operator=(const TServerListenThread&) = delete;

  // Binds, listens with a backlog of 5 and starts the accept loop. False when the socket
  // cannot be made, bound or listened on; the server then runs without this port, unless
  // `retry` is above 0: then the port is tried again that often until it binds (`bound` is
  // called then, on the listener's thread) or the listener is closed.
  bool Start(std::chrono::milliseconds retry = std::chrono::milliseconds::zero(), std::function<void()> bound = {});
  // Ends the accept loop and waits for it; the connection threads run on.
  void Close();
  // The bound port (the one the system chose when 0 was asked for); 0 while not bound.
  int port() const { return bound_.load() ? port_.load() : 0; }
  // Why the last Start failed, as the system says it.
  const std::string& error() const { return error_; }

 private:
  void Execute();
  // Makes, binds and listens the socket; false with error_ set when that fails.
  bool Bind();
  // Waits out the retry interval and binds again, until bound or closed; then accepts.
  void Retry(std::chrono::milliseconds interval, const std::function<void()>& bound);
  static void ServeConnection(ServerContext& ctx, const ConnectHandler& handler,
                              const std::shared_ptr<Connection>& connection);

  ServerContext& ctx_;
  std::atomic<int> port_;
  ConnectHandler handler_;
  AdoptHandler adopt_;
  std::string bind_address_;
  int socket_ = -1;
  // Handed over by the service manager: given back, not closed.
  bool inherited_ = false;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> bound_{false};
  std::mutex wait_lock_;
  std::condition_variable wake_;
};

}  // namespace tavrel::server
