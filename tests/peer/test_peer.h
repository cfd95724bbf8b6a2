#pragma once
// A scripted TCP peer for server tests: connects to a port on the loopback, sends records under
// any cipher code, cut into lines as it is told (or wrongly on purpose), and reads, joins and
// opens what the server sends back. Every wait is bounded by the timeout it is given.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/record_codec.h"

namespace tavrel::testing {

using std::chrono::milliseconds;
inline constexpr milliseconds kPeerTimeout{10000};

// One enveloped record cut into lines, each with its "EOL", the end line last.
struct PacketLines {
  std::string id;
  std::vector<Bytes> lines;
  Bytes Joined() const;
};

class TestPeer {
 public:
  // Connects to host:port; null when the connection is refused. A receive buffer above 0 is
  // set before connecting (a small one makes a peer that stops reading stall the sender soon).
  // `source`: the local address to connect from (127.0.0.x give distinct peers on loopback).
  static std::unique_ptr<TestPeer> Connect(const std::string& host, int port, int receive_buffer = 0,
                                           const std::string& source = {});
  // Takes over a connected stream socket (one end of a socketpair, for instance).
  static std::unique_ptr<TestPeer> Adopt(int fd);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // The keys this peer envelopes and opens with (the fixed key needs none).
  CipherContext& cipher() { return cipher_; }
  int local_port() const { return local_port_; }

  // Building.
  Bytes Envelope(const TaggedRecord& record, std::int32_t code);
  static PacketLines Frame(ByteView packet, std::size_t chunk_size = 8128, std::string packet_id = {});

  // Sending. Each is false when the socket refused the bytes.
  bool SendRaw(ByteView bytes);
  // The bytes in writes of `piece` bytes each, so lines arrive cut at odd places.
  bool SendInPieces(ByteView bytes, std::size_t piece);
  bool SendPacket(ByteView packet, std::size_t chunk_size = 8128);
  bool SendRecord(const TaggedRecord& record, std::int32_t code, std::size_t chunk_size = 8128);
  // The lines of several packets in turn: first line of each, then the second of each, ...
  static Bytes Interleaved(const std::vector<PacketLines>& packets);
  bool SendInterleaved(const std::vector<PacketLines>& packets) { return SendRaw(Interleaved(packets)); }

  // Misbehaving.
  // The record enveloped, then one bit of its body flipped: the NetSum no longer matches.
  bool SendWithBadNetSum(const TaggedRecord& record, std::int32_t code);
  // Bytes without any "EOL".
  bool FloodWithoutEol(std::size_t bytes);

  // Receiving.
  // The next line without its "EOL"; nothing when the time runs out or the link closed.
  std::optional<Bytes> ReadLine(milliseconds timeout = kPeerTimeout);
  // The next complete packet (joined by packet id), still enveloped.
  std::optional<Bytes> ReadPacket(milliseconds timeout = kPeerTimeout);
  // The next packet opened with cipher(); nothing on timeout, close or a packet that does not
  // open.
  std::optional<TaggedRecord> ReadRecord(milliseconds timeout = kPeerTimeout);
  // True once the server has closed the link (reading and dropping whatever still arrives).
  bool WaitClosed(milliseconds timeout = kPeerTimeout);
  bool closed() const { return closed_; }
  // Bytes sent that the other end has not acknowledged yet.
  std::size_t Unacknowledged() const;

  void Close();
  // Sends nothing more: the server sees the link end and closes it once it has written what it
  // had, all of which can still be read.
  void FinishSending();

 private:
  explicit TestPeer(int fd);
  // Reads once with the time left; false on timeout or close.
  bool ReceiveSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int local_port_ = 0;
  bool closed_ = false;
  CipherContext cipher_;
  LineReader reader_;
  PacketJoiner joiner_;
  std::vector<Bytes> lines_;  // complete lines not yet taken
};

}  // namespace tavrel::testing
