// The console link's lines on the wire, against a listener the test plays: chunks by the packet
// size without a reserve, a chunk cut inside "EOL", lines of two packets joined apart, and a
// line longer than the buffer closing the link.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "console/core/console_messages.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/unique_id.h"
#include "tests/console/console_test_support.h"

namespace tavrel::console::test {
namespace {

class Framing : public ::testing::Test {
 protected:
  void Open(LinkSettings settings) {
    ASSERT_TRUE(listener_.listen(QHostAddress::LocalHost, 0));
    keys_ = std::make_unique<KeyStore>(folder_ / "MyCertificate", log_);
    link_ = std::make_unique<ConsoleLink>(settings, *keys_, log_, window_);
    link_->Open("127.0.0.1", listener_.serverPort());
    ASSERT_TRUE(Until([&] { return listener_.hasPendingConnections() && link_->Connected(); }));
    peer_ = listener_.nextPendingConnection();
  }
  // Lines received so far, without "EOL".
  std::vector<Bytes> Lines() {
    received_ += peer_->readAll().toStdString();
    std::vector<Bytes> lines;
    LineReader reader;
    reader.Feed(received_, [&](ByteView line) { lines.emplace_back(line); });
    return lines;
  }
  void SendRaw(const Bytes& bytes) {
    peer_->write(bytes.data(), static_cast<qint64>(bytes.size()));
    peer_->flush();
  }

  life::TempFolder folder_{"tavrel-console-framing"};
  ConsoleLog log_{folder_.path()};
  FakeWindow window_;
  QTcpServer listener_;
  std::unique_ptr<KeyStore> keys_;
  std::unique_ptr<ConsoleLink> link_;
  QTcpSocket* peer_ = nullptr;
  Bytes received_;
};

TEST_F(Framing, ChunksByThePacketSize) {
  Open({.packet_size = 64});
  // 48 bytes of record and the 16-byte trailer: exactly one packet size.
  struct Case {
    std::size_t record;
    std::size_t lines;
  } cases[] = {{48, 2}, {49, 3}, {176, 4}};
  for (const auto& c : cases) {
    received_.clear();
    TaggedRecord record = TaggedRecord::WithMessage(msg::kSettingGet);
    record.AppendStream(Bytes(c.record - 12, 'x'));
    ASSERT_EQ(record.size(), c.record);
    link_->cOutStream(record, kCipherNone);
    ASSERT_TRUE(Until([&] { return Lines().size() == c.lines; })) << c.record;
    const auto lines = Lines();
    EXPECT_EQ(lines.back().size(), kUniqueIdLength);  // the end line: the id alone
    EXPECT_EQ(lines.front().size(), kUniqueIdLength + std::min<std::size_t>(64, c.record + 16));
  }
  // A record holding "EOL" is cut one byte into it; the server's joining restores it.
  received_.clear();
  TaggedRecord record = TaggedRecord::WithMessage(msg::kSettingGet);
  record.AppendString("abcEOLdef");
  link_->cOutStream(record, kCipherNone);
  ASSERT_TRUE(Until([&] { return Lines().size() == 3; }));
  const auto lines = Lines();
  EXPECT_TRUE(lines[0].ends_with("abcE"));
  EXPECT_TRUE(lines[1].substr(kUniqueIdLength).starts_with("OLdef"));
  PacketJoiner joiner;
  std::optional<Bytes> packet;
  for (const auto& line : lines) packet = joiner.Add(ByteView(line).substr(0, 38), ByteView(line).substr(38));
  ASSERT_TRUE(packet);
  Bytes copy = *packet;
  WithoutNetSum(copy);
  copy.resize(copy.size() - 8);
  EXPECT_EQ(copy, record.bytes());
}

TEST_F(Framing, JoinsInterleavedPacketsAndRefusesOverlongLines) {
  Open({.packet_size = 8192, .buffer_size = 2048});
  // A UserConnect and a stray packet, their lines alternating.
  CipherContext cipher;
  TaggedRecord connect = TaggedRecord::WithMessage(msg::kUserConnect);
  connect.AddInteger(link_tag::kCipherCode, 106).AddBoolean(link_tag::kGlobalCodeSet, false)
      .AddString(link_tag::kVersion, "3.5.0.1");
  Bytes a = connect.bytes();
  ASSERT_TRUE(cEncryptNetSum(a, kCipherFixedStream, cipher));
  TaggedRecord other = TaggedRecord::WithMessage(9999);
  other.AppendString(Bytes(40, 'y'));
  Bytes b = other.bytes();
  ASSERT_TRUE(cEncryptNetSum(b, kCipherFixedStream, cipher));
  const auto la = CutIntoLines(a, CreateUniqueID(), 10);
  const auto lb = CutIntoLines(b, CreateUniqueID(), 10);
  Bytes wire;
  for (std::size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
    if (i < lb.size()) wire += lb[i] + "EOL";
    if (i < la.size()) wire += la[i] + "EOL";
  }
  SendRaw(wire);
  // The console answers UserConnect with Identify.
  ASSERT_TRUE(Until([&] { return !Lines().empty() && Lines().back().size() == kUniqueIdLength; }));
  EXPECT_EQ(link_->server_version(), "3.5.0.1");
  EXPECT_EQ(link_->state(), ConsoleLink::State::kAuthenticating);

  // A line longer than the buffer ends the link.
  SendRaw(Bytes(4096, 'z'));
  EXPECT_TRUE(Until([&] { return !link_->Connected(); }));
}

}  // namespace
}  // namespace tavrel::console::test
