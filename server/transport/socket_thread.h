#pragma once
// The send thread of one link: a queue of TCP lines written in order by the thread, so that
// no handler ever waits for a peer. Lines are views into framed packets shared by every
// session the same bytes go to. While nothing is queued or being written, the lines go out at
// once from the handing thread as far as the socket takes them without waiting; only what is
// left is queued, and the thread itself is started when something first has to wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel::server {

class Connection;

// One enveloped record cut into lines: packet id + chunk + "EOL" each, the end line last.
struct FramedPacket {
  Bytes wire;                     // the lines back to back
  std::vector<std::size_t> ends;  // where each line ends in `wire`
  // Told once its last line has been written whole to the socket, on the writing thread and
  // possibly under the link's locks: it only notes the fact. Not told when the lines are dropped
  // with a link that ended first.
  std::function<void()> written;
  // Once set, the packet is not begun any more: a link's lines of it not yet written are dropped
  // (one begun is finished). For records whose answers would go unread.
  std::shared_ptr<const std::atomic<bool>> withdrawn;

  std::size_t line_count() const { return ends.size(); }
  ByteView line(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends[index - 1];
    return ByteView(wire).substr(begin, ends[index] - begin);
  }
  // What the queue limits and the traffic counters count: the lines and 2 bytes after each.
  std::int64_t QueueBytes() const { return static_cast<std::int64_t>(wire.size() + 2 * ends.size()); }
  bool Withdrawn() const { return withdrawn && withdrawn->load(); }
  // The line of that index has been written whole.
  void LineWritten(std::size_t index) const {
    if (index + 1 == ends.size() && written) written();
  }
};
using SharedPacket = std::shared_ptr<const FramedPacket>;

struct QueuedLine {
  SharedPacket packet;
  std::uint32_t index = 0;
  std::uint32_t offset = 0;  // bytes of the line already written
  std::int64_t tick = 0;     // milliseconds when it was queued

  ByteView text() const { return packet->line(index).substr(offset); }
  std::int64_t size() const { return static_cast<std::int64_t>(text().size()); }
};

class TSocketThread {
 public:
  explicit TSocketThread(std::shared_ptr<Connection> socket) : socket_(std::move(socket)) {}
  TSocketThread(const TSocketThread&) = delete;
  TSocketThread& operator=(const TSocketThread&) = delete;

  const std::shared_ptr<Connection>& socket() const { return socket_; }

  void OutString(QueuedLine line);
  // When nothing is queued or being written: writes lines first..last-1 of the packet without
  // waiting, as far as the socket takes them, and queues the rest of a line cut short. Returns
  // the first line not handled (`first` when the link is busy); nothing when the write failed
  // (`error` says why).
  std::optional<std::size_t> WriteIdle(const SharedPacket& packet, std::size_t first, std::size_t last,
                                       std::int64_t tick, int& error);
  // Lines first..last-1 of the packet, handed while nothing is queued or being written, held
  // back (by a poll thread) so that what its round sends to the link goes out in one write.
  // False when the link is busy or ended: nothing is held. `first_held`: nothing was held
  // before, and the caller sees that the held lines are written once its round ends.
  bool Hold(const SharedPacket& packet, std::size_t first, std::size_t last, std::int64_t tick,
            std::int32_t message_number, std::string_view session_id, bool& first_held);
  bool HasHeld() const;
  // The held lines, written as WriteIdle writes; those left whole are moved to `rest` in order
  // (with the number of their record and the session), to be queued under the limits. False
  // when the write failed (`error` says why).
  struct HeldLine {
    QueuedLine line;
    std::int32_t message_number = 0;
  };
  bool WriteHeld(std::vector<HeldLine>& rest, std::string& session_id, int& error);

  // Age of the oldest queued line in whole seconds; 0 for an empty queue or a tick of 0.
  std::int64_t GetQueueTime(std::int64_t now_ms) const;
  // Bytes queued, counting 2 after every line.
  std::int64_t GetQueueSize() const;
  bool HasQueued() const;

  // Up to `most` queued lines in order, waiting while the queue is empty; empty once
  // terminated. The link counts as busy until WriteDone.
  std::vector<QueuedLine> NextLines(std::size_t most);
  void WriteDone();
  // Ends the thread after the line it may be writing.
  void Terminate();
  bool Terminated() const;
  // Drops the lines still queued.
  void DropQueue();

  // The last congestion digit traced, and whether the thread runs; guarded by the registry lock.
  std::int64_t last_congestion_digit = 0;
  bool started = false;

 private:
  // Writes lines 0..count-1 (`text(i)` each) without waiting, as far as the socket takes
  // them: the first line not written whole and the bytes of it written, also when a write
  // failed (`error` set): the lines before it may have reached the peer.
  struct Progress {
    std::size_t line = 0;
    std::size_t offset = 0;
    bool failed = false;
  };
  template <typename Text>
  Progress WriteLines(std::size_t count, Text text, int& error) const;
  // Queues the rest of a line cut short; called holding the queue lock.
  void QueueCut(QueuedLine rest);

  const std::shared_ptr<Connection> socket_;
  mutable std::mutex queue_lock_;
  std::condition_variable queued_;
  std::deque<QueuedLine> queue_;
  std::int64_t queued_bytes_ = 0;
  bool writing_ = false;  // the thread writes lines it has taken
  // Held by Hold, written before anything handed later.
  std::vector<HeldLine> held_;
  std::string held_session_;
  bool terminated_ = false;
};

}  // namespace tavrel::server
