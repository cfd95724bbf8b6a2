/*
 * Sends each link's lines, either straight from the handing thread or through a queue that its
 * send thread drains, all under queue_lock_. WriteIdle writes only when nothing is queued, held or
 * being written; anything it cannot finish is queued. Hold starts a batch only on an idle link,
 * and WriteHeld later writes that batch or hands it back. NextLines marks the link busy until
 * WriteDone, and the direct writes happen while holding the lock. This keeps a direct write from
 * overtaking or splitting the thread's write, so the bytes stay in order. Queued bytes count each
 * line's unwritten rest plus 2.
 */
#include "server/transport/socket_thread.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <iterator>
#include <utility>

#include "server/base/connection.h"

namespace tavrel::server {
namespace {

// Lines gathered into one write.
constexpr std::size_t kPiecesPerWrite = 64;

}  // namespace

void TSocketThread::OutString(QueuedLine line) {
  {
    std::lock_guard guard(queue_lock_);
    // Counts the same 2 bytes per line that QueueBytes counts; the notify comes after the lock is
    // released.
    queued_bytes_ += line.size() + 2;
    queue_.push_back(std::move(line));
  }
  queued_.notify_one();
}

std::optional<std::size_t> TSocketThread::WriteIdle(const SharedPacket& packet, std::size_t first, std::size_t last,
                                                    std::int64_t tick, int& error) {
  std::lock_guard guard(queue_lock_);
  // When the link is busy, `first` comes back unchanged, so the caller queues every line from
  // there on.
  if (terminated_ || writing_ || !queue_.empty() || !held_.empty()) return first;
  const Progress written = WriteLines(last - first, [&](std::size_t i) { return packet->line(first + i); }, error);
  std::size_t line = first + written.line;
  // Only the last whole line is reported, because only the packet's final line fires `written`.
  // For example, with first=2 and 3 lines written whole, line is 5 and LineWritten(4) is called.
  if (line > first) packet->LineWritten(line - 1);
  if (written.failed) return std::nullopt;
  if (line < last && written.offset > 0) {
    // The rest of a line cut short goes first, whatever the limits say: a line is never broken.
    QueueCut(QueuedLine{packet, static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(written.offset), tick});
    ++line;
  }
  return line;
}

bool TSocketThread::Hold(const SharedPacket& packet, std::size_t first, std::size_t last, std::int64_t tick,
                         std::int32_t message_number, std::string_view session_id, bool& first_held) {
  std::lock_guard guard(queue_lock_);
  // Once a batch is held, later lines of the round join it whatever the queue holds.
  if (terminated_ || (held_.empty() && (writing_ || !queue_.empty()))) return false;
  first_held = held_.empty();
  if (first_held) held_session_.assign(session_id);
  for (std::size_t line = first; line < last; ++line) {
    held_.push_back({QueuedLine{packet, static_cast<std::uint32_t>(line), 0, tick}, message_number});
  }
  return true;
}

bool TSocketThread::HasHeld() const {
  std::lock_guard guard(queue_lock_);
  return !held_.empty();
}

bool TSocketThread::WriteHeld(std::vector<HeldLine>& rest, std::string& session_id, int& error) {
  std::lock_guard guard(queue_lock_);
  std::vector<HeldLine> held;
  // held_ is emptied by the swap even on a terminated link, so a batch is taken only once.
  held.swap(held_);
  session_id = held_session_;
  // On a terminated link this returns true with nothing written and `rest` left as the caller
  // passed it.
  if (held.empty() || terminated_) return true;
  std::size_t line = 0;
  // Lines handed meanwhile by another thread wait in the queue: the held ones go behind them.
  if (!writing_ && queue_.empty()) {
    const Progress written = WriteLines(held.size(), [&](std::size_t i) { return held[i].line.text(); }, error);
    line = written.line;
    // Each held line written whole is reported; a line cut short is not.
    for (std::size_t i = 0; i < line; ++i) held[i].line.packet->LineWritten(held[i].line.index);
    if (written.failed) return false;
    if (line < held.size() && written.offset > 0) {
      QueuedLine cut = held[line].line;
      cut.offset = static_cast<std::uint32_t>(written.offset);
      QueueCut(std::move(cut));
      ++line;
    }
  }
  // When the link was busy, line stays 0 and the whole batch goes to `rest`.
  rest.assign(std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(line)),
              std::make_move_iterator(held.end()));
  return true;
}

template <typename Text>
TSocketThread::Progress TSocketThread::WriteLines(std::size_t count, Text text, int& error) const {
  Progress done;
  const int fd = socket_->fd();
  if (fd < 0) {
    error = EBADF;
    done.failed = true;
    return done;
  }
  std::size_t& line = done.line;
  std::size_t& offset = done.offset;  // bytes of `line` already written
  while (line < count) {
    iovec pieces[kPiecesPerWrite];
    std::size_t pieces_used = 0;
    for (std::size_t i = line; i < count && pieces_used < kPiecesPerWrite; ++i, ++pieces_used) {
      const ByteView piece = text(i).substr(i == line ? offset : 0);
      pieces[pieces_used] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = pieces_used;
    // MSG_DONTWAIT keeps the call from blocking, and MSG_NOSIGNAL makes a closed peer fail with an
    // error rather than raise SIGPIPE.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      // EINTR retries the same write. EAGAIN and a zero return stop with the progress made so far
      // and no failure.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      error = errno;
      done.failed = true;
      return done;
    }
    if (sent == 0) break;
    for (auto left = static_cast<std::size_t>(sent); left > 0;) {
      const std::size_t rest = text(line).size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++line;
      offset = 0;
    }
  }
  return done;
}

void TSocketThread::QueueCut(QueuedLine rest) {
  queued_bytes_ += rest.size() + 2;
  queue_.push_back(std::move(rest));
  queued_.notify_one();
}

std::int64_t TSocketThread::GetQueueTime(std::int64_t now_ms) const {
  std::lock_guard guard(queue_lock_);
  // A tick of 0 means no time was noted. The division truncates, so 2999 ms gives 1 second short
  // of 3, that is 2.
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
  std::vector<QueuedLine> lines;
  while (lines.empty()) {
    queued_.wait(guard, [this] { return terminated_ || !queue_.empty(); });
    if (terminated_) return lines;
    while (!queue_.empty() && lines.size() < most) {
      if (const QueuedLine& front = queue_.front(); front.index == 0 && front.offset == 0 && front.packet->Withdrawn()) {
        // Not begun: the whole packet goes unwritten.
        const SharedPacket packet = front.packet;
        do {
          queued_bytes_ -= queue_.front().size() + 2;
          queue_.pop_front();
        } while (!queue_.empty() && queue_.front().packet == packet && queue_.front().index > 0);
        continue;
      }
      queued_bytes_ -= queue_.front().size() + 2;
      lines.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  // Set only when lines are returned; an empty return after Terminate leaves it unchanged.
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
  // notify_all wakes NextLines so that it returns empty.
  queued_.notify_all();
}

bool TSocketThread::Terminated() const {
  std::lock_guard guard(queue_lock_);
  return terminated_;
}

void TSocketThread::DropQueue() {
  std::lock_guard guard(queue_lock_);
  // Dropped lines never call LineWritten, so `written` is not told for their packets.
  queue_.clear();
  held_.clear();
  queued_bytes_ = 0;
}

}  // namespace tavrel::server
