// The logon-desktop service's core: gathering up to "EOL", the NetSum check, the sender checks
// against the kernel's socket table, and the replayed key and button sequences.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "protocol/envelope.h"
#include "remote/link_frames.h"
#include "remote/link_messages.h"
#include "remote/lumivar/lumivar_service.h"

using namespace tavrel;
using namespace tavrel::remote;

namespace {

class RecordingSink : public InputSink {
 public:
  bool Key(std::int32_t vk, bool down) override {
    events.push_back((down ? "down " : "up ") + std::to_string(vk));
    return true;
  }
  void Button(int b, bool down) override { events.push_back((down ? "button down " : "button up ") + std::to_string(b)); }
  void MoveTo(std::int32_t x, std::int32_t y) override { events.push_back("move " + std::to_string(x) + "," + std::to_string(y)); }
  bool ButtonsSwapped() const override { return swapped; }
  std::vector<std::string> events;
  bool swapped = false;
};

constexpr std::uint32_t kLoopback = 0x7F000001;

struct Rig {
  Rig() {
    table = (std::filesystem::temp_directory_path() / ("lumivar_udp_" + std::to_string(::getpid()))).string();
    // Port 0x9C40 (40000) owned by the host's user 1000, 0x9C41 by root, 0x9C42 by user 1001.
    std::ofstream(table)
        << "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        << "  1: 0100007F:9C40 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 1 2 0 0\n"
        << "  2: 00000000:9C41 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 2 2 0 0\n"
        << "  3: 0100007F:9C42 00000000:0000 07 00000000:00000000 00:00000000 00000000  1001        0 3 2 0 0\n";
    service = std::make_unique<LumivarService>(
        LumivarService::Options{.host_uid = 1000, .table = table, .log = [this](const std::string& l) { log.push_back(l); }},
        &sink);
  }
  ~Rig() { std::filesystem::remove(table); }
  // One record as the host forwards it: envelope, 384-byte pieces, "EOL".
  void Send(const TaggedRecord& record, std::uint16_t port = 40000, std::uint32_t address = kLoopback) {
    for (const Bytes& d : LumivarDatagrams(record.bytes())) service->WUDPDataIn(d, address, port);
  }
  std::string table;
  RecordingSink sink;
  std::vector<std::string> log;
  std::unique_ptr<LumivarService> service;
};

}  // namespace

TEST(LumivarService, SocketOwnerFromTheKernelTable) {
  Rig rig;
  EXPECT_EQ(UdpSocketOwner(40000, rig.table), 1000u);
  EXPECT_EQ(UdpSocketOwner(40001, rig.table), 0u);
  EXPECT_EQ(UdpSocketOwner(40002, rig.table), 1001u);
  EXPECT_FALSE(UdpSocketOwner(40003, rig.table).has_value());
  EXPECT_FALSE(UdpSocketOwner(40000, rig.table + ".missing").has_value());
}

TEST(LumivarService, ReplaysKeysButtonsAndTheSecureAttentionSequence) {
  Rig rig;
  rig.Send(KeyRecord(kKeyDown, 'A', kShiftBit));
  rig.Send(KeyRecord(kKeyUp, 'A', kShiftBit));  // a key press there is one whole keystroke
  EXPECT_EQ(rig.sink.events, (std::vector<std::string>{"down 16", "down 65", "up 65", "up 16"}));
  rig.sink.events.clear();
  // The keypad's Enter as the keypad's (13 + 256); the viewer's NumLock leaves the greeter's alone.
  rig.Send(KeyRecord(kKeyDown, 0x0D, kKeypadBit));
  rig.Send(KeyRecord(kKeyDown, 0x90, kKeypadBit));
  EXPECT_EQ(rig.sink.events, (std::vector<std::string>{"down 269", "up 269"}));
  rig.sink.events.clear();
  rig.Send(TaggedRecord::WithMessage(kCtrlAltDel), 40001);  // root's socket
  EXPECT_EQ(rig.sink.events, (std::vector<std::string>{"down 17", "down 18", "down 46", "up 46", "up 18", "up 17"}));
  rig.sink.events.clear();
  rig.Send(MouseRecord(kMouseDown, 5, 6, 1, kCtrlBit | kAltBit));
  rig.Send(MousePosRecord(7, 8));
  rig.sink.swapped = true;
  rig.Send(MouseRecord(kMouseUp, 5, 6, 0, 0));
  EXPECT_EQ(rig.sink.events, (std::vector<std::string>{"down 17", "down 18", "button down 3", "up 18", "up 17",
                                                       "move 7,8", "button up 3"}));
  EXPECT_EQ(rig.service->dropped(), 0);
}

TEST(LumivarService, RecordsGoInPiecesOf384BytesThenEOL) {
  const struct {
    std::size_t record_size, datagrams;
  } cases[] = {{10, 2}, {384 - kEnvelopeTrailerSize, 2}, {385 - kEnvelopeTrailerSize, 3}, {768 - kEnvelopeTrailerSize, 3}};
  for (const auto& c : cases) {
    const std::vector<Bytes> d = LumivarDatagrams(Bytes(c.record_size, 'r'));
    ASSERT_EQ(d.size(), c.datagrams) << c.record_size;
    EXPECT_EQ(d.back(), "EOL");
    EXPECT_EQ(d.front().size(), std::min<std::size_t>(384, c.record_size + kEnvelopeTrailerSize));
  }
}

TEST(LumivarService, PiecesOfALongRecordJoinBeforeTheCheck) {
  Rig rig;
  // A record just over one datagram: two pieces and "EOL".
  TaggedRecord r = KeyRecord(kKeyDown, 'B', 0);
  r.AddString(200, std::string(384, 'x'));
  rig.Send(r);
  EXPECT_EQ(rig.sink.events, (std::vector<std::string>{"down 66", "up 66"}));
}

TEST(LumivarService, DropsWhatItMustNotReplay) {
  Rig rig;
  rig.Send(KeyRecord(kKeyDown, 'C', 0), 40002);                // another user's socket
  rig.Send(KeyRecord(kKeyDown, 'C', 0), 40003);                // a socket the kernel does not list
  rig.Send(KeyRecord(kKeyDown, 'C', 0), 40000, 0x0A000001);    // not from the loopback address
  rig.service->WUDPDataIn("EOL", kLoopback, 40000);            // an empty record fails the NetSum
  Bytes bad(KeyRecord(kKeyDown, 'C', 0).bytes());
  AppendEnvelopeTrailer(bad, CipherMarkerFor(kCipherNone));
  bad[2] ^= 1;
  rig.service->WUDPDataIn(bad, kLoopback, 40000);
  rig.service->WUDPDataIn("EOL", kLoopback, 40000);
  EXPECT_TRUE(rig.sink.events.empty());
  EXPECT_EQ(rig.service->dropped(), 3 * 2 + 2);  // each piece and "EOL" of the refused senders, two bad records
  bool logged_user = false;
  for (const std::string& l : rig.log) logged_user |= l.find("from user 1001") != std::string::npos;
  EXPECT_TRUE(logged_user);
}

TEST(LumivarService, AFloodOfDropsIsLoggedOncePerKindAndPeriod) {
  Rig rig;
  constexpr int kFlood = 10000;
  rig.service->BeginBatch();
  for (int i = 0; i < kFlood; ++i) {
    rig.service->WUDPDataIn("x", kLoopback, 40002);    // another user's socket
    rig.service->WUDPDataIn("x", 0x0A000001, 40000);   // another address
  }
  rig.service->EndBatch();
  EXPECT_EQ(rig.service->dropped(), 2 * kFlood);
  ASSERT_EQ(rig.log.size(), 2u);
  EXPECT_EQ(rig.log[0], "Lumivar: datagram from user 1001 at 127.0.0.1:40002 dropped");
  EXPECT_EQ(rig.log[1], "Lumivar: datagram from another address dropped");
  // At the end of the period the rest go as one line per kind; a quiet period starts afresh.
  const auto later = LumivarService::Clock::now() + std::chrono::minutes(2);
  rig.service->FlushDropLog(later);
  EXPECT_EQ(rig.log, (std::vector<std::string>{rig.log[0], rig.log[1],
                                               "Lumivar: " + std::to_string(kFlood - 1) +
                                                   " more dropped: datagrams from other addresses",
                                               "Lumivar: " + std::to_string(kFlood - 1) +
                                                   " more dropped: datagrams from user 1001"}));
  rig.service->FlushDropLog(later + std::chrono::minutes(2));
  EXPECT_EQ(rig.log.size(), 4u);
  rig.service->WUDPDataIn("x", 0x0A000001, 40000);
  EXPECT_EQ(rig.log.size(), 5u);
  // The host's own record still goes through.
  rig.Send(KeyRecord(kKeyDown, 'D', 0));
  EXPECT_EQ(rig.sink.events, (std::vector<std::string>{"down 68", "up 68"}));
}
