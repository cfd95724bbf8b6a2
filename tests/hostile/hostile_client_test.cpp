// Bad streams from a server that a whole headless client is logged on to: a table of hostile
// inputs written straight onto the client's link. After every row the client is still logged
// on and takes a good message (its receipt comes back), and the link was never dropped.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "client/core/line_buffer.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/status_record.h"
#include "protocol/unique_id.h"
#include "session_fixture.h"
#include "tests/hostile/hostile_records.h"

namespace tavrel::client::testing {
namespace {

constexpr std::int32_t kCode = kCipherAES;

class HostileFeed : public ListenerSession {
 protected:
  void Approve() {
    Handshake(kCode);
    ASSERT_TRUE(WaitUntil([&] { return client_.rt().session().approved(); }, kWait));
    connections_ = server_.connections;
  }

  void Raw(const Bytes& bytes) {
    ASSERT_NE(server_.peer, nullptr);
    server_.peer->write(bytes.data(), static_cast<qint64>(bytes.size()));
    ++inputs_;
  }
  void Packet(ByteView packet, std::size_t chunk = 8128) { Raw(FrameLines(packet, CreateUniqueID(), chunk)); }
  void Record(const TaggedRecord& record) {
    server_.Send(record, kCode);
    ++inputs_;
  }

  static TaggedRecord GoodMessage(const std::string& mid, bool body = true) {
    TaggedRecord r = TaggedRecord::WithMessage(100);
    r.AddString(9, "{C0000000-0000-0000-0000-000000000001}").AddString(101, mid).AddString(103, "Anna");
    r.AddString(109, "{51515151-0000-0000-0000-000000000001}").AddString(105, "probe");
    if (body) r.AddStream(104, "<html><body>still here</body></html>");
    return r;
  }

  // The client still dispatches: a good message is answered by its receipt.
  bool TakesAGoodRecord(const TaggedRecord& message) {
    const std::string mid(message.cGetString(101));
    server_.Send(message, kCode);
    ++sent_;
    while (auto next = Next()) {
      if (next->first.MessageNumber() == 405 && next->first.cGetString(101) == mid) {
        ++received_;
        return true;
      }
    }
    return false;
  }
  bool TakesAGoodRecord() { return TakesAGoodRecord(GoodMessage(CreateUniqueID())); }

  // Neither side dropped the link and the session is still approved.
  void ExpectKept(const std::string& row) {
    EXPECT_TRUE(TakesAGoodRecord()) << row << "\n" << client_.Log();
    EXPECT_TRUE(client_.rt().session().approved()) << row;
    EXPECT_EQ(server_.connections, connections_) << row;
    EXPECT_EQ(server_.drops, 0) << row;
  }

  void Report(const char* table, int rows) {
    std::cout << "FIGURES: " << table << ": rows=" << rows << " bad_inputs=" << inputs_ << " kept=" << rows
              << " closed=0 messages_sent=" << sent_ << " messages_received=" << received_
              << " lost=" << sent_ - received_ << std::endl;
    EXPECT_EQ(sent_, received_);
  }

  int connections_ = 0;
  int inputs_ = 0;
  int sent_ = 0;
  int received_ = 0;
};

TEST_F(HostileFeed, EveryBadStreamIsDroppedAndTheLinkKept) {
  Approve();
  // Every route of the dispatcher but the ones that end or restart the session by design.
  std::vector<std::int32_t> numbers = {1, 2, 3, 4, 6, 100, 201, 218, 401, 803, 1400, 1401, 9999};
  for (std::int32_t n = 102; n <= 114; ++n) numbers.push_back(n);
  for (std::int32_t n = 901; n <= 926; ++n) numbers.push_back(n);
  for (std::int32_t n = 1804; n <= 1811; ++n) numbers.push_back(n);

  struct Row {
    const char* name;
    std::function<void()> send;
  };
  const std::vector<Row> rows = {
      {"65535 bytes then EOL", [&] { Raw(Bytes(65535, 'A') + "EOL"); }},
      {"65536 bytes then EOL", [&] { Raw(Bytes(65536, 'A') + "EOL"); }},
      {"enormous line", [&] { Raw(Bytes(4u << 20, '}') + "EOL"); }},
      {"zero-length lines",
       [&] {
         Bytes eols;
         for (int i = 0; i < 20000; ++i) eols += "EOL";
         Raw(eols);
       }},
      {"garbage lines", [&] { Raw(hostile::Garbage(256 * 1024, 3000, 7)); }},
      {"garbage under packet ids",
       [&] {
         for (std::uint32_t seed = 1; seed <= 200; ++seed) Packet(hostile::Garbage(17 + seed * 13, 1u << 30, seed), 1 + seed % 40);
       }},
      {"end lines alone",
       [&] {
         for (int i = 0; i < 100; ++i) Raw(CreateUniqueID() + "EOL");
       }},
      {"bad NetSum",
       [&] {
         Bytes packet = GoodMessage(CreateUniqueID()).bytes();
         ASSERT_TRUE(cEncryptNetSum(packet, kCode, server_.cipher));
         packet[0] = static_cast<char>(packet[0] ^ 0x01);
         Packet(packet);
       }},
      {"packets shorter than an envelope",
       [&] {
         for (std::size_t size = 1; size <= 16; ++size) Packet(Bytes(size, '\x01'));
       }},
      {"AES body not a whole block",
       [&] {
         Bytes packet(13, '\x5A');
         AppendEnvelopeTrailer(packet, CipherMarkerFor(kCipherAES));
         Packet(packet);
       }},
      {"lying items in every route",
       [&] {
         for (std::int32_t number : numbers)
           for (const auto& m : hostile::Malformations()) Record(hostile::Malformed(number, m));
         for (const TaggedRecord& stub : hostile::Stubs()) Record(stub);
       }},
      {"inflate bomb in a status batch",
       [&] {
         TaggedRecord batch = TaggedRecord::WithMessage(kMsgStatusBatch);
         batch.AddStream(kStatusBatchStatuses, hostile::Bomb());
         Record(batch);
       }},
      {"inflate bomb inside a status batch's statuses",
       [&] {
         // Inflates well, then each status is itself a lie.
         Bytes items;
         for (const auto& m : hostile::Malformations()) {
           TaggedRecord number;
           number.AppendInteger(kStatusBatchStatuses);
           items += number.bytes();
           TaggedRecord stream;
           stream.AppendStream(hostile::Malformed(4, m).bytes());
           items += stream.bytes();
         }
         TaggedRecord batch = TaggedRecord::WithMessage(kMsgStatusBatch);
         batch.AddStream(kStatusBatchStatuses, CompressStream(items));
         Record(batch);
       }},
      {"ten thousand open packet ids",
       [&] {
         Bytes packet = GoodMessage(CreateUniqueID()).bytes();
         ASSERT_TRUE(cEncryptNetSum(packet, kCode, server_.cipher));
         Bytes firsts;
         for (int i = 0; i < 10000; ++i) firsts += CreateUniqueID() + packet.substr(0, packet.size() / 2) + "EOL";
         Raw(firsts);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.send();
    ExpectKept(row.name);
  }
  // A message whose only body is a bomb is still taken and answered; its body stays unread.
  TaggedRecord bomb = GoodMessage(CreateUniqueID(), false);
  bomb.AddStream(115, hostile::Bomb());
  ++inputs_;
  EXPECT_TRUE(TakesAGoodRecord(bomb)) << client_.Log();
  Report("hostile client table", static_cast<int>(rows.size()) + 1);
}

// Records out of handshake order, before and in the middle of it: the client takes them as the
// server's word or drops them, and the handshake that follows still ends approved and working.
TEST_F(HostileFeed, RecordsOutOfHandshakeOrder) {
  StartAndConnect();
  const std::vector<TaggedRecord> early = {GoodMessage(CreateUniqueID()), TaggedRecord::WithMessage(401),
                                           TaggedRecord::WithMessage(207), TaggedRecord::WithMessage(4),
                                           TaggedRecord::WithMessage(205)};
  for (const TaggedRecord& r : early) {
    server_.Send(r, kCipherFixedStream);
    ++inputs_;
  }
  RunFor(300);
  server_.Send(Connect(kCipherFixedStream, nullptr), kCipherFixedStream);
  std::optional<std::pair<TaggedRecord, std::int32_t>> identify;
  while ((identify = Next()) && identify->first.MessageNumber() != 208) {
  }
  ASSERT_TRUE(identify);
  server_.Send(TaggedRecord::WithMessage(205), kCipherFixedStream);  // before the logon request
  server_.Send(LogonRequest(false), kCipherFixedStream);
  inputs_ += 1;
  TaggedRecord security = TaggedRecord::WithMessage(207);
  security.AddString(102, client_.uid());
  server_.Send(security, kCipherFixedStream);
  server_.Send(Approved(), kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().session().approved(); }, kWait)) << client_.Log();
  const std::string mid = CreateUniqueID();
  server_.Send(GoodMessage(mid), kCipherFixedStream);
  ++sent_;
  bool receipt = false;
  while (auto next = Next()) {
    if (next->first.MessageNumber() == 405 && next->first.cGetString(101) == mid) {
      receipt = true;
      ++received_;
      break;
    }
  }
  EXPECT_TRUE(receipt) << client_.Log();
  EXPECT_EQ(server_.drops, 0);
  Report("hostile client handshake order", 2);
}

// The line buffer of the client link: lines up to the buffer's size, their "EOL" cut at every
// place, are the same lines and take nothing of the line after them (the link skips empty
// lines, as the one left by an "EOL" that came after a full buffer).
TEST(HostileLines, AnEolSplitAtTheBufferEdgeStillEndsTheLine) {
  const Bytes stream = Bytes(7, 'a') + "EOL" + "next" + "EOL" + Bytes(8, 'b') + "EOL" + Bytes(9, 'c') + "EOL";
  const std::vector<Bytes> expected = {Bytes(7, 'a'), "next", Bytes(8, 'b'), Bytes(8, 'c'), "c"};
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    for (std::size_t second = cut + 1; second <= stream.size(); ++second) {
      LineBuffer lines(8);
      std::vector<Bytes> out;
      for (ByteView piece : {ByteView(stream).substr(0, cut), ByteView(stream).substr(cut, second - cut),
                             ByteView(stream).substr(second)}) {
        lines.Append(piece);
        while (auto line = lines.Next())
          if (!line->empty()) out.push_back(*line);
      }
      EXPECT_EQ(out, expected) << "cut at " << cut << " and " << second;
    }
  }
}

}  // namespace
}  // namespace tavrel::client::testing
