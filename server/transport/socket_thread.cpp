#include "server/transport/socket_thread.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "server/base/connection.h"

namespace tavrel::server {
namespace {

// Lines gathered into one write.
constexpr std::size_t kPiecesPerWrite = 64;

}  // namespace

void TSocketThread::OutString(QueuedLine line) {
  {
    std::lock_guard guard(queue_lock_);
    queued_bytes_ += line.size() + 2;
    queue_.push_back(std::move(line));
  }
  queued_.notify_one();
}

std::optional<std::size_t> TSocketThread::WriteIdle(const SharedPacket& packet, std::size_t first, std::size_t last,
                                                    std::int64_t tick, int& error) {
  std::lock_guard guard(queue_lock_);
  if (terminated_ || writing_ || !queue_.empty()) return first;
  const int fd = socket_->fd();
  if (fd < 0) {
    error = EBADF;
    return std::nullopt;
  }
  std::size_t line = first;
  std::size_t offset = 0;  // bytes of `line` already written
  while (line < last) {
    iovec pieces[kPiecesPerWrite];
    std::size_t count = 0;
    for (std::size_t i = line; i < last && count < kPiecesPerWrite; ++i, ++count) {
      const ByteView text = packet->line(i).substr(i == line ? offset : 0);
      pieces[count] = iovec{const_cast<char*>(text.data()), text.size()};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      error = errno;
      return std::nullopt;
    }
    if (sent == 0) break;
    for (auto left = static_cast<std::size_t>(sent); left > 0;) {
      const std::size_t rest = packet->line(line).size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++line;
      offset = 0;
    }
  }
  if (line < last && offset > 0) {
    // The rest of a line cut short goes first, whatever the limits say: a line is never broken.
    QueuedLine rest{packet, static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(offset), tick};
    queued_bytes_ += rest.size() + 2;
    queue_.push_back(std::move(rest));
    ++line;
    queued_.notify_one();
  }
  return line;
}

std::int64_t TSocketThread::GetQueueTime(std::int64_t now_ms) const {
  std::lock_guard guard(queue_lock_);
  if (queue_.empty() || queue_.front().tick == 0) return 0;
  return (now_ms - queue_.front().tick) / 1000;
}

std::int64_t TSocketThread::GetQueueSize() const {
  std::lock_guard guard(queue_lock_);
  return queued_bytes_;
}

bool TSocketThread::HasQueued() const {
  std::lock_guard guard(queue_lock_);
  return !queue_.empty();
}

std::vector<QueuedLine> TSocketThread::NextLines(std::size_t most) {
  std::unique_lock guard(queue_lock_);
  queued_.wait(guard, [this] { return terminated_ || !queue_.empty(); });
  std::vector<QueuedLine> lines;
  if (terminated_) return lines;
  while (!queue_.empty() && lines.size() < most) {
    queued_bytes_ -= queue_.front().size() + 2;
    lines.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  writing_ = true;
  return lines;
}

void TSocketThread::WriteDone() {
  std::lock_guard guard(queue_lock_);
  writing_ = false;
}

void TSocketThread::Terminate() {
  {
    std::lock_guard guard(queue_lock_);
    terminated_ = true;
  }
  queued_.notify_all();
}

bool TSocketThread::Terminated() const {
  std::lock_guard guard(queue_lock_);
  return terminated_;
}

void TSocketThread::DropQueue() {
  std::lock_guard guard(queue_lock_);
  queue_.clear();
  queued_bytes_ = 0;
}

}  // namespace tavrel::server
