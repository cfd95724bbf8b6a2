/*
 * Queues outgoing lines for a socket thread and keeps a running byte total, which its size and age
 * queries read under the same lock. NextLine blocks the consuming thread until a line arrives or
 * Terminate is called; after termination it hands out no more lines, even queued ones.
 */
#include "server/socket_thread.h"

namespace tavrel::server {

void TSocketThread::OutString(QueuedLine line) {
  {
    std::lock_guard guard(queue_lock_);
    // Each line counts two bytes beyond its own size. NextLine subtracts the same amount, so the
    // total stays equal to the sum over queued lines.
    queued_bytes_ += line.size() + 2;
    queue_.push_back(std::move(line));
  }
  queued_.notify_one();
}

std::int64_t TSocketThread::GetQueueTime(std::int64_t now_ms) const {
  std::lock_guard guard(queue_lock_);
  // A front line with tick 0 reports no age. A line queued behind it is never measured.
  if (queue_.empty() || queue_.front().tick == 0) return 0;
  // Whole seconds the oldest line has waited, truncated: with now_ms 5500 and tick 2000 the result
  // is 3.
  return (now_ms - queue_.front().tick) / 1000;
}

std::int64_t TSocketThread::GetQueueSize() const {
  std::lock_guard guard(queue_lock_);
  return queued_bytes_;
}

std::optional<QueuedLine> TSocketThread::NextLine() {
  std::unique_lock guard(queue_lock_);
  queued_.wait(guard, [this] { return terminated_ || !queue_.empty(); });
  // Termination wins over a non-empty queue, so lines still queued are left for DropQueue and
  // never sent.
  if (terminated_) return std::nullopt;
  QueuedLine line = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= line.size() + 2;
  return line;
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
