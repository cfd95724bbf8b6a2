/*
 * Implements the scripted peer over one connected socket. Sending wraps a record with
 * cEncryptNetSum under the peer's own cipher context, cuts it into id-tagged lines each ending in
 * "EOL", and writes every byte. Receiving polls with the time left, feeds what arrives to the line
 * reader, and queues the complete lines. It then joins those lines by packet id and opens the
 * packet with the same cipher context. The closed_ flag, set only by ReceiveSome, stops all later
 * receiving, though lines already queued can still be taken.
 */
#include "tests/peer/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/unique_id.h"

namespace tavrel::testing {

Bytes PacketLines::Joined() const {
  Bytes all;
  for (const Bytes& line : lines) all += line;
  return all;
}

std::unique_ptr<TestPeer> TestPeer::Connect(const std::string& host, int port, int receive_buffer,
                                            const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return nullptr;
  // The buffer size is set before connect so that the smaller window is in force from the start of
  // the link; a failure of this setsockopt is ignored.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Only the address is bound: sin_port stays 0 from the zero-initialisation, so the kernel
    // picks the local port.
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes only a dotted IPv4 literal and resolves no names, so a host such as
  // "localhost" fails here and Connect returns null.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::unique_ptr<TestPeer>(new TestPeer(fd));
}

std::unique_ptr<TestPeer> TestPeer::Adopt(int fd) {
  if (fd < 0) return nullptr;
  return std::unique_ptr<TestPeer>(new TestPeer(fd));
}

TestPeer::TestPeer(int fd) : fd_(fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // local_port_ stays 0 when getsockname fails.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) local_port_ = ntohs(local.sin_port);
}

TestPeer::~TestPeer() { Close(); }

// Repeated calls do nothing more. With fd_ at -1, ReceiveSome returns false, sends fail, and
// Unacknowledged gives 0.
void TestPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TestPeer::FinishSending() {
  // Half-close: the server sees end of input, while reading from it still works.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Bytes TestPeer::Envelope(const TaggedRecord& record, std::int32_t code) {
  Bytes packet = record.bytes();
  // An empty result means the envelope failed; SendRecord and SendWithBadNetSum rely on that.
  if (!cEncryptNetSum(packet, code, cipher_)) return {};
  return packet;
}

PacketLines TestPeer::Frame(ByteView packet, std::size_t chunk_size, std::string packet_id) {
  PacketLines framed;
  // A fresh unique id per frame keeps separate frames apart in the joiner; passing an id lets a
  // test make two packets share one.
  framed.id = packet_id.empty() ? CreateUniqueID() : std::move(packet_id);
  for (Bytes& line : CutIntoLines(packet, framed.id, chunk_size)) framed.lines.push_back(std::move(line) + "EOL");
  return framed;
}

bool TestPeer::SendRaw(ByteView bytes) {
  while (!bytes.empty()) {
    // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed link into an error rather than a SIGPIPE that would end the test. A result of 0
    // counts as failure.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::size_t TestPeer::Unacknowledged() const {
  int queued = 0;
  // SIOCOUTQ gives the bytes still in the send queue; a failed ioctl, as on a closed descriptor,
  // reads as 0.
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool TestPeer::SendInPieces(ByteView bytes, std::size_t piece) {
  // A piece of 0 would never advance, so it becomes 1. For example, 10 bytes in pieces of 4 go as
  // writes of 4, 4 and 2.
  if (piece == 0) piece = 1;
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < piece ? bytes.size() : piece;
    if (!SendRaw(bytes.substr(0, n))) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool TestPeer::SendPacket(ByteView packet, std::size_t chunk_size) {
  return SendRaw(Frame(packet, chunk_size).Joined());
}

bool TestPeer::SendRecord(const TaggedRecord& record, std::int32_t code, std::size_t chunk_size) {
  const Bytes packet = Envelope(record, code);
  return !packet.empty() && SendPacket(packet, chunk_size);
}

Bytes TestPeer::Interleaved(const std::vector<PacketLines>& packets) {
  Bytes all;
  // Turn t takes line t of each packet that still has one, and it ends at the first turn that
  // finds none. Packets of 3 and 1 lines give A0 B0 A1 A2; an empty list gives nothing.
  for (std::size_t turn = 0;; ++turn) {
    bool any = false;
    for (const PacketLines& packet : packets) {
      if (turn >= packet.lines.size()) continue;
      any = true;
      all += packet.lines[turn];
    }
    if (!any) return all;
  }
}

bool TestPeer::SendWithBadNetSum(const TaggedRecord& record, std::int32_t code) {
  Bytes packet = Envelope(record, code);
  // Guarantees that byte 0 lies before the trailer, so the flip changes the body. It also rejects
  // an empty, failed envelope.
  if (packet.size() <= kEnvelopeTrailerSize) return false;
  packet[0] = static_cast<char>(packet[0] ^ 0x01);
  return SendPacket(packet);
}

bool TestPeer::FloodWithoutEol(std::size_t bytes) { return SendRaw(Bytes(bytes, 'A')); }

bool TestPeer::ReceiveSome(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  // The time left is truncated to whole milliseconds, so under 1 ms counts as expired.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd wait{fd_, POLLIN, 0};
  const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
  // A poll timeout or error returns false without marking the link closed.
  if (ready <= 0) return false;
  char buffer[16384];
  const ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
  if (received <= 0) {
    // EINTR returns true so that the caller's loop tries again. End of stream (0) or any other
    // error marks the link closed for good.
    if (received < 0 && errno == EINTR) return true;
    closed_ = true;
    return false;
  }
  // One read can complete several lines, or none; partial lines stay inside the reader.
  reader_.Feed(ByteView(buffer, static_cast<std::size_t>(received)),
               [this](ByteView line) { lines_.emplace_back(line); });
  return true;
}

std::optional<Bytes> TestPeer::ReadLine(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Queued lines are handed out, oldest first, even after the link closed, because receiving is
  // attempted only when the queue is empty.
  while (lines_.empty()) {
    if (!ReceiveSome(deadline)) return std::nullopt;
  }
  Bytes line = std::move(lines_.front());
  lines_.erase(lines_.begin());
  return line;
}

std::optional<Bytes> TestPeer::ReadPacket(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // All line reads share the deadline fixed at entry, so skipped lines and partial packets do
    // not lengthen the wait.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    const auto split = SplitPacketLine(*line);
    // Lines that do not split as packet lines are dropped silently. The joiner keeps partial
    // packets per id, so interleaved packets are each joined apart.
    if (!split) continue;
    if (auto packet = joiner_.Add(split->id, split->chunk)) return packet;
  }
}

std::optional<TaggedRecord> TestPeer::ReadRecord(milliseconds timeout) {
  const auto packet = ReadPacket(timeout);
  if (!packet) return std::nullopt;
  OpenedPacket opened = OpenPacket(*packet, cipher_);
  // A packet that does not open is consumed and lost, and the caller sees the same nullopt as on a
  // timeout.
  if (opened.status != OpenedPacket::Status::kOk) return std::nullopt;
  return TaggedRecord(std::move(opened.record));
}

bool TestPeer::WaitClosed(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ReceiveSome(deadline);
    // Every line received while waiting is discarded, including any queued before the call;
    // partial packets in the joiner remain.
    lines_.clear();
  }
  return true;
}

}  // namespace tavrel::testing
