#include "server/transport/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "protocol/log_writer.h"
#include "server/base/connection.h"
#include "server/base/server_log.h"
#include "server/transport/inherited_sockets.h"
#include "server/transport/pre_logon_links.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"
#include "server/transport/worker_threads.h"

namespace tavrel::server {
namespace {

// How long a close waits at most for the accept loop of a socket handed over, in milliseconds.
constexpr int kInheritedStopCheck = 200;

}  // namespace

TServerListenThread::TServerListenThread(ServerContext& ctx, int port, ConnectHandler handler,
                                         std::string bind_address, AdoptHandler adopt)
    : ctx_(ctx),
      port_(port),
      handler_(std::move(handler)),
      adopt_(std::move(adopt)),
      bind_address_(std::move(bind_address)) {}

TServerListenThread::~TServerListenThread() { Close(); }

bool TServerListenThread::Bind() {
  error_.clear();
  // A port the service manager bound for the server: no one else can have taken it.
  if (const int fd = ctx_.inherited_sockets().Take(port_.load(), bind_address_); fd >= 0) {
    if (::listen(fd, SOMAXCONN) != 0) {
      error_ = std::strerror(errno);
      ctx_.inherited_sockets().GiveBack(fd);
      return false;
    }
    socket_ = fd;
    inherited_ = true;
    bound_ = true;
    return true;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_.load()));
  // A backlog of a few would drop the connection requests of many clients starting at once;
  // here a dropped request is retried only a second or more later, so take what the system allows.
  if (::inet_pton(AF_INET, bind_address_.c_str(), &address.sin_addr) != 1) {
    error_ = "Invalid address " + bind_address_;
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
             ::listen(fd, SOMAXCONN) != 0) {
    error_ = std::strerror(errno);
  }
  if (!error_.empty()) {
    ::close(fd);
    return false;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) port_ = ntohs(address.sin_port);
  socket_ = fd;
  bound_ = true;
  return true;
}

bool TServerListenThread::Start(std::chrono::milliseconds retry, std::function<void()> bound) {
  const bool now = Bind();
  if (!now && retry <= std::chrono::milliseconds::zero()) return false;
  try {
    if (now) {
      thread_ = std::thread([this] { Execute(); });
    } else {
      thread_ = std::thread([this, retry, bound = std::move(bound)] { Retry(retry, bound); });
    }
  } catch (const std::exception& e) {
    if (socket_ >= 0 && inherited_) ctx_.inherited_sockets().GiveBack(socket_);
    else if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    inherited_ = false;
    bound_ = false;
    error_ = e.what();
    ctx_.log().cWriteLog(ExceptionText(e.what(), "TServerListenThread.Execute"));
    return false;
  }
  return now;
}

void TServerListenThread::Retry(std::chrono::milliseconds interval, const std::function<void()>& bound) {
  {
    std::unique_lock guard(wait_lock_);
    for (;;) {
      if (wake_.wait_for(guard, interval, [this] { return terminated_.load(); })) return;
      // Bound under the lock, so that Close sees either no socket or the bound one.
      if (Bind()) break;
    }
  }
  try {
    if (bound) bound();
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "TServerListenThread.Execute"));
  }
  Execute();
}

void TServerListenThread::Close() {
  try {
    int fd = -1;
    {
      std::lock_guard guard(wait_lock_);
      terminated_.store(true);
      fd = socket_;
    }
    wake_.notify_all();
    // shutdown wakes a thread blocked in accept; closing alone would not. A socket handed over
    // is shared with the service manager, which listens on it again once the server has gone:
    // its accept loop looks at the stop flag instead.
    if (fd >= 0 && !inherited_) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0 && inherited_) ctx_.inherited_sockets().GiveBack(socket_);
    else if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    inherited_ = false;
    bound_ = false;
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "TServerListenThread.Close"));
  }
}

void TServerListenThread::Execute() {
  using namespace std::chrono_literals;
  auto backoff = 10ms;
  while (!terminated_.load()) {
    if (inherited_) {
      pollfd wait{socket_, POLLIN, 0};
      if (::poll(&wait, 1, kInheritedStopCheck) <= 0) continue;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (terminated_.load()) break;
      if (error == EINTR || error == ECONNABORTED) continue;
      // Out of descriptors or memory: wait before the next try instead of spinning.
      std::unique_lock guard(wait_lock_);
      wake_.wait_for(guard, backoff, [this] { return terminated_.load(); });
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      continue;
    }
    backoff = 10ms;
    // Records go out as soon as they are handed over; waiting for the peer's delayed
    // acknowledgement would hold every small record back by tens of milliseconds.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      auto connection = ctx_.transport().MakeConnection(fd, text, ntohs(peer.sin_port));
      ctx_.pre_logon_links().Admit(connection);
      if (adopt_ && adopt_(connection)) continue;
      // The connection thread may outlive this listener: it keeps its own copy of the handler.
      auto serve = [&ctx = ctx_, handler = handler_, connection] { ServeConnection(ctx, handler, connection); };
      if (!ctx_.workers().Start(std::move(serve))) connection->Disconnect();
    } catch (const std::exception& e) {
      ctx_.log().cWriteLog(ExceptionText(e.what(), "TServerListenThread.Execute"));
    }
  }
}

void TServerListenThread::ServeConnection(ServerContext& ctx, const ConnectHandler& handler,
                                          const std::shared_ptr<Connection>& connection) {
  try {
    if (handler) handler(connection);
  } catch (const std::exception& e) {
    ctx.log().cWriteLog(ExceptionText(e.what(), "TServerThread.Execute"));
  }
  // Ended, or logged on and served elsewhere from now on.
  ctx.pre_logon_links().Settled(connection->id());
}

}  // namespace tavrel::server
