// Bad streams against the built TavrelS program: one server per test, a table of hostile links.
// Each row says whether the server must drop the input and keep the link, or close it; after
// every row the same server still logs a fresh client on and relays its message, and the
// message stored for an offline user before the table is still there at the end. The server
// stops cleanly on SIGTERM and its standard error holds no sanitizer report.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/status_record.h"
#include "protocol/unique_id.h"
#include "tests/hostile/hostile_records.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::hostile_test {
namespace {

using namespace std::chrono_literals;
using hostile::Malformations;
using hostile::Malformed;
using pipe_test::Compose;
using pipe_test::Message;
using pipe_test::PipeServer;
using testing::Received;
using testing::TestClient;
namespace cm = testing::client_msg;

constexpr char kCrcText[] = "cUserDispatch CRC32 check failed, indicates server processing or poor line conditions";
constexpr char kSecurityEarly[] = "Security: Security was received out of order from 127.0.0.1 and was refused.";
constexpr char kLogonEarly[] = "Security: UserLogon was received out of order from 127.0.0.1 and was refused.";

enum class Stage { kConnected, kLoggedOn };
enum class Outcome { kKept, kClosed };

struct Counts {
  int inputs = 0;
  int kept = 0;
  int closed = 0;
  int sent = 0;
  int received = 0;
};

class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Configure([](store::ServerSettings& s) { s.Encrypt = 104; });
    server_.Start();
    receiver_uid_ = CreateUniqueID();
    receiver_ = server_.Online(receiver_uid_, "Receiver");
    ASSERT_TRUE(receiver_);
  }

  void TearDown() override {
    server_.Stop();
    const std::string err = life_test::ReadFile(server_.folder() + "/stderr");
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"})
      EXPECT_EQ(err.find(report), std::string::npos) << err;
  }

  // A hostile link at its stage: greeted and nothing else, or logged on and Available.
  std::unique_ptr<TestClient> Hostile(Stage stage) {
    if (stage == Stage::kLoggedOn) return server_.Online(CreateUniqueID(), "Hostile " + std::to_string(++serial_));
    auto client = TestClient::Connect("127.0.0.1", server_.client_port());
    EXPECT_TRUE(client && client->ReadConnect());
    return client;
  }

  // The link still reads and answers: Identify is answered by a logon request in any state; a
  // logged-on link also relays a message to the receiver.
  enum class Probe { kByStage, kIdentify };
  bool StillServes(TestClient& client, Stage stage, Probe probe) {
    if (stage == Stage::kConnected || probe == Probe::kIdentify) return client.SendIdentify() && client.ReadLogonRequest();
    return Relay(client);
  }

  bool Relay(TestClient& from) {
    const std::string mid = CreateUniqueID();
    Compose(from, receiver_uid_, Message(CreateUniqueID(), mid, from.uid(), "Hostile", "probe", false));
    ++counts_.sent;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto got = receiver_->ReadUntil(cm::kMessage, 2s);
      if (got && got->record.cGetString(101) == mid) {
        ++counts_.received;
        return true;
      }
    }
    return false;
  }

  // The process took the row: a new client logs on and relays.
  void ExpectAlive(const std::string& row) {
    ASSERT_TRUE(server_.running()) << row;
    auto fresh = server_.Online(CreateUniqueID(), "Fresh " + std::to_string(++serial_));
    ASSERT_TRUE(fresh) << row;
    EXPECT_TRUE(Relay(*fresh)) << row;
  }

  struct Row {
    std::string name;
    Stage stage;
    Outcome outcome;
    std::function<int(TestClient&)> send;  // sends the bad input, returns how many inputs it tried
    Probe probe = Probe::kByStage;
  };

  void Run(const Row& row) {
    SCOPED_TRACE(row.name);
    auto client = Hostile(row.stage);
    ASSERT_TRUE(client);
    counts_.inputs += row.send(*client);
    if (row.outcome == Outcome::kClosed) {
      EXPECT_TRUE(client->WaitClosed());
      ++counts_.closed;
    } else {
      const bool serves = StillServes(*client, row.stage, row.probe);
      EXPECT_TRUE(serves) << Tail();
      ++counts_.kept;
    }
    client.reset();
    ExpectAlive(row.name);
  }

  // The server's last lines, for a row that went wrong.
  std::string Tail() const {
    const auto lines = server_.Log();
    std::string text;
    for (std::size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
  }

  static int Raw(TestClient& c, const Bytes& bytes) { return c.peer().SendRaw(bytes) ? 1 : 0; }

  // Every lie about lengths, and every stub, enveloped under the code for each number.
  static int EveryMalformation(TestClient& c, const std::vector<std::int32_t>& numbers, std::int32_t code) {
    int n = 0;
    for (std::int32_t number : numbers) {
      for (const auto& m : Malformations()) n += c.Send(Malformed(number, m), code) ? 1 : 0;
    }
    for (const TaggedRecord& stub : hostile::Stubs()) n += c.Send(stub, code) ? 1 : 0;
    return n;
  }

  std::vector<std::string> StoredIds() const { return life_test::StoredMessageIds(server_.folder()); }

  void Report(const char* table) {
    const int lost = counts_.sent - counts_.received;
    std::cout << "FIGURES: " << table << ": rows=" << counts_.kept + counts_.closed << " bad_inputs=" << counts_.inputs
              << " kept=" << counts_.kept << " closed=" << counts_.closed << " messages_sent=" << counts_.sent
              << " messages_received=" << counts_.received << " lost=" << lost << std::endl;
    EXPECT_EQ(lost, 0);
  }

  PipeServer server_{"hostile"};
  std::string receiver_uid_;
  std::unique_ptr<TestClient> receiver_;
  Counts counts_;
  int serial_ = 0;
};

// Framing: the line limit, odd lines, garbage, and records that are not records.
TEST_F(HostileServer, FramingAndEnvelopeTable) {
  const std::vector<Row> rows = {
      {"65535 bytes then EOL", Stage::kLoggedOn, Outcome::kKept,
       [](TestClient& c) { return Raw(c, Bytes(65535, 'A') + "EOL"); }},
      {"65536 bytes without EOL", Stage::kLoggedOn, Outcome::kClosed,
       [](TestClient& c) { return Raw(c, Bytes(65536, 'A')); }},
      {"65536 bytes without EOL in odd pieces", Stage::kLoggedOn, Outcome::kClosed,
       [](TestClient& c) { return c.peer().SendInPieces(Bytes(65536, '}'), 977) ? 1 : 0; }},
      // Before its logon a link holds a few KiB.
      {"4096 bytes then EOL before logon", Stage::kConnected, Outcome::kKept,
       [](TestClient& c) { return Raw(c, Bytes(4096, 'A') + "EOL"); }},
      {"4097 bytes without EOL before logon", Stage::kConnected, Outcome::kClosed,
       [](TestClient& c) { return Raw(c, Bytes(4097, 'A')); }},
      {"enormous first line", Stage::kConnected, Outcome::kClosed,
       [](TestClient& c) {
         c.peer().SendRaw(Bytes(4u << 20, 'Z'));  // the server may close before taking it all
         return 1;
       }},
      {"line of 70000 bytes with its EOL", Stage::kConnected, Outcome::kClosed,
       [](TestClient& c) { return Raw(c, Bytes(70000, 'B') + "EOL"); }},
      {"zero-length lines", Stage::kConnected, Outcome::kKept,
       [](TestClient& c) {
         Bytes eols;
         for (int i = 0; i < 20000; ++i) eols += "EOL";
         return Raw(c, eols);
       }},
      {"garbage lines", Stage::kConnected, Outcome::kKept,
       [](TestClient& c) { return Raw(c, hostile::Garbage(256 * 1024, 3000, 15)); }},
      {"garbage under packet ids", Stage::kConnected, Outcome::kKept,
       [](TestClient& c) {
         // Random payloads that reach the joiner and the dispatcher as whole packets.
         int n = 0;
         for (std::uint32_t seed = 1; seed <= 200; ++seed) {
           const Bytes body = hostile::Garbage(17 + seed * 13, 1u << 30, seed);
           n += c.peer().SendPacket(body, 1 + seed % 40) ? 1 : 0;
         }
         return n;
       }},
      {"end lines alone", Stage::kConnected, Outcome::kKept,
       [](TestClient& c) {
         Bytes ends;
         for (int i = 0; i < 100; ++i) ends += CreateUniqueID() + "EOL";
         return Raw(c, ends);
       }},
      {"bad NetSum before logon", Stage::kConnected, Outcome::kKept,
       [](TestClient& c) { return c.peer().SendWithBadNetSum(TaggedRecord::WithMessage(cm::kIdentify), 106) ? 1 : 0; }},
      {"bad NetSum after logon", Stage::kLoggedOn, Outcome::kKept,
       [](TestClient& c) { return c.peer().SendWithBadNetSum(TaggedRecord::WithMessage(cm::kStatus), c.cipher_code()) ? 1 : 0; }},
      {"packets shorter than an envelope", Stage::kConnected, Outcome::kKept,
       [](TestClient& c) {
         int n = 0;
         for (std::size_t size = 1; size <= 16; ++size) n += c.peer().SendPacket(Bytes(size, '\x01')) ? 1 : 0;
         return n;
       }},
      {"AES body not a whole block", Stage::kLoggedOn, Outcome::kKept,
       [](TestClient& c) {
         // The right marker and NetSum around 13 bytes that no block cipher can open.
         Bytes packet = Bytes(13, '\x5A');
         AppendEnvelopeTrailer(packet, CipherMarkerFor(104));
         return c.peer().SendPacket(packet) ? 1 : 0;
       }},
      {"65536 bytes without EOL after logon", Stage::kLoggedOn, Outcome::kClosed,
       [](TestClient& c) { return Raw(c, Bytes(65536, 'C')); }},
  };
  const int crc_before = server_.Count(kCrcText);
  for (const Row& row : rows) Run(row);
  // Both bad sums were logged and dropped, nothing more.
  EXPECT_TRUE(server_.WaitLog(kCrcText, crc_before + 2));
  Report("hostile server framing table");
}

// Records: lies about item lengths in every route, records out of handshake order, inflate
// bombs, and ten thousand unfinished packets on one link. A message stored for an offline user
// before the table is fetched whole after it.
TEST_F(HostileServer, RecordsAndOrderTable) {
  const std::string offline_uid = CreateUniqueID();
  const std::string stored_mid = CreateUniqueID();
  {
    auto absent = server_.Online(offline_uid, "Absent");
    ASSERT_TRUE(absent);
    absent->Close();
    ASSERT_TRUE(server_.WaitLog("Absent user offline."));
    auto sender = server_.Online(CreateUniqueID(), "Sender");
    ASSERT_TRUE(sender);
    Compose(*sender, offline_uid, Message(CreateUniqueID(), stored_mid, sender->uid(), "Sender", "kept", false));
    ASSERT_TRUE(life_test::WaitUntil([&] { return StoredIds() == std::vector<std::string>{stored_mid}; }));
  }

  const std::vector<std::int32_t> before_logon = {cm::kUserLogon, cm::kSecurity, cm::kIdentify, cm::kConnectRequest,
                                                  cm::kUserQuery, cm::kUserRegister};
  const std::vector<std::int32_t> after_logon = {
      cm::kJoin,         cm::kLeave,         cm::kLeaveAll,       cm::kStatus,      cm::kStatusBatch,
      cm::kMessage,      cm::kRequestStatus, cm::kStatusMode,     cm::kRequestStatusTracking,
      cm::kRequestStatusQuery, cm::kPasswordChange, cm::kMessageCheck, cm::kMessageGet, cm::kMessageDelivered,
      303,               304,                310,                 311,              312,
      313,               1400,               1500,                9999};
  const auto join_self = [](TestClient& c, const std::string& channel) {
    TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
    join.AddString(9, channel).AddString(10, c.uid());
    c.Send(join);
  };

  const std::vector<Row> rows = {
      {"lying items before logon", Stage::kConnected, Outcome::kKept,
       [&](TestClient& c) { return EveryMalformation(c, before_logon, 106); }},
      {"lying items after logon", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         // Some routes relay what they cannot read; a channel of its own makes the echo real.
         join_self(c, "{CCCCCCCC-0000-0000-0000-000000000001}");
         return EveryMalformation(c, after_logon, c.cipher_code());
       }},
      // The handshake runs once per link: the logon records after it are dropped, and the
      // session goes on as the user it became.
      {"lying logon items after logon", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) { return EveryMalformation(c, before_logon, c.cipher_code()); }},
      {"Message before logon", Stage::kConnected, Outcome::kKept,
       [&](TestClient& c) {
         const TaggedRecord join = pipe_test::Join("{CCCCCCCC-0000-0000-0000-000000000002}", receiver_uid_);
         const TaggedRecord message = Message("{CCCCCCCC-0000-0000-0000-000000000002}", CreateUniqueID(),
                                              receiver_uid_, "Impostor", "unsent", false);
         return (c.Send(join, 106) ? 1 : 0) + (c.Send(message, 106) ? 1 : 0);
       }},
      {"Security before Identify", Stage::kConnected, Outcome::kKept,
       [&](TestClient& c) {
         const int before = server_.Count(kSecurityEarly);
         const int n = c.Send(TaggedRecord::WithMessage(cm::kSecurity), 106) ? 1 : 0;
         EXPECT_TRUE(server_.WaitLog(kSecurityEarly, before + 1));
         for (const Received& r : c.Drain(300ms)) EXPECT_NE(r.number, cm::kApproved);
         return n;
       }},
      {"status, receipt and fetch before logon", Stage::kConnected, Outcome::kKept,
       [&](TestClient& c) {
         TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
         check.AddString(10, offline_uid);
         TaggedRecord get = TaggedRecord::WithMessage(cm::kMessageGet);
         get.AddString(101, stored_mid);
         int n = c.Send(pipe_test::Receipt(stored_mid, offline_uid, 2), 106) ? 1 : 0;
         n += c.Send(check, 106) ? 1 : 0;
         n += c.Send(get, 106) ? 1 : 0;
         n += c.Send(BuildStatus(testing::MakeStatus(offline_uid, 1, "Available", "Absent")), 106) ? 1 : 0;
         for (const Received& r : c.Drain(300ms)) {
           EXPECT_NE(r.number, cm::kMessage);
           EXPECT_NE(r.number, cm::kMessageItems);
         }
         return n;
       }},
      {"UserLogon before Identify", Stage::kConnected, Outcome::kKept,
       [&](TestClient& c) {
         const int before = server_.Count(kLogonEarly);
         TaggedRecord logon = TaggedRecord::WithMessage(cm::kUserLogon);
         logon.AddString(102, CreateUniqueID()).AddString(131, "3.5.0.0").AddInteger(136, 2);
         const int n = c.Send(logon, 106) ? 1 : 0;
         EXPECT_TRUE(server_.WaitLog(kLogonEarly, before + 1));
         for (const Received& r : c.Drain(300ms)) EXPECT_NE(r.number, cm::kSecurity);
         return n;
       }},
      {"inflate bomb in a status batch", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         join_self(c, "{CCCCCCCC-0000-0000-0000-000000000003}");
         TaggedRecord batch = TaggedRecord::WithMessage(cm::kStatusBatch);
         batch.AddStream(kStatusBatchStatuses, hostile::Bomb());
         TaggedRecord addressed = TaggedRecord::WithMessage(cm::kStatusBatch);
         addressed.AddString(9, "{CCCCCCCC-0000-0000-0000-000000000003}").AddStream(100, hostile::Bomb());
         return (c.Send(batch) ? 1 : 0) + (c.Send(addressed) ? 1 : 0);
       }},
      {"inflate bomb as a message body", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         // Relayed as it stands: the server never inflates a body on its way through.
         TaggedRecord message = Message("{CCCCCCCC-0000-0000-0000-000000000004}", CreateUniqueID(), c.uid(),
                                        "Hostile", "bomb", false);
         message.AddStream(115, hostile::Bomb());
         Compose(c, offline_uid, message);
         return 1;
       }},
      {"ten thousand open packet ids", Stage::kConnected, Outcome::kKept,
       [&](TestClient& c) {
         // Each packet a bad-sum record in three chunks, all interleaved: the first chunks of
         // all, then the second chunks, ... so every id is open at once.
         std::vector<testing::PacketLines> packets;
         TaggedRecord record = TaggedRecord::WithMessage(cm::kIdentify);
         record.AddString(101, Bytes(40, 'p'));
         Bytes packet = c.peer().Envelope(record, 106);
         packet[0] = static_cast<char>(packet[0] ^ 0x01);
         for (int i = 0; i < 10000; ++i) packets.push_back(testing::TestPeer::Frame(packet, packet.size() / 3 + 1));
         const int crc_before = server_.Count(kCrcText);
         EXPECT_TRUE(c.peer().SendInterleaved(packets));
         // A record after the flood is read again once the flood's packets ended: after every
         // line of the flood has been read and each dispatched packet logged, which takes a
         // sanitized server on a loaded machine far longer than one ordinary answer.
         EXPECT_TRUE(c.SendIdentify() && c.ReadUntil(cm::kUserLogon, 180s));
         const int dispatched = server_.Count(kCrcText) - crc_before;
         EXPECT_GT(dispatched, 0);
         EXPECT_LT(dispatched, 10000) << "every unfinished packet was held at once";
         return 10000;
       }},
      // Packets that never end cannot shut the link's later packets out, and go when it goes.
      {"ten thousand ids never finished", Stage::kConnected, Outcome::kKept,
       [&](TestClient& c) {
         Bytes lines;
         for (int i = 0; i < 10000; ++i) lines += CreateUniqueID() + Bytes(1000, 'q') + "EOL";
         return Raw(c, lines) * 10000;
       }},
  };
  for (const Row& row : rows) Run(row);

  // The stored message is whole: its recipient asks, fetches and gets it.
  auto absent = server_.Online(offline_uid, "Absent");
  ASSERT_TRUE(absent);
  TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
  check.AddString(10, offline_uid);
  ASSERT_TRUE(absent->Send(check));
  std::vector<std::string> ids;
  const auto items = absent->ReadUntil(cm::kMessageItems);
  ASSERT_TRUE(items);
  items->record.ForEachPair([&](std::int32_t tag, ByteView value) {
    if (tag == 101) ids.emplace_back(value);
    return true;
  });
  EXPECT_NE(std::find(ids.begin(), ids.end(), stored_mid), ids.end());
  TaggedRecord get = TaggedRecord::WithMessage(cm::kMessageGet);
  get.AddString(101, stored_mid);
  ASSERT_TRUE(absent->Send(get));
  bool fetched = false;
  for (int i = 0; i < 10 && !fetched; ++i) {
    const auto m = absent->ReadUntil(cm::kMessage, 5s);
    fetched = m && m->record.cGetString(101) == stored_mid;
  }
  EXPECT_TRUE(fetched) << "the stored message was lost";
  ++counts_.sent;
  counts_.received += fetched ? 1 : 0;
  Report("hostile server records table");
}


// Who may say what: a logged-on client speaks only for itself, by every copy of the tag the
// server checks; its handshake is over once it is approved. Each forged record is logged and
// never reaches anyone.
TEST_F(HostileServer, ForgedSendersAndRepeatedHandshakeTable) {
  const std::string victim = receiver_uid_;
  const auto dropped = [&](const std::string& line, TestClient& c, const std::function<void()>& send) {
    const int before = server_.Count(line);
    send();
    EXPECT_TRUE(server_.WaitLog(line, before + 1)) << line << "\n" << Tail();
    (void)c;
  };
  // The victim saw none of it.
  const auto victim_saw = [&](const std::function<bool(const Received&)>& forged) {
    for (const Received& r : receiver_->Drain(300ms)) {
      if (forged(r)) return true;
    }
    return false;
  };
  const auto names_victim = [&](TestClient& c, const char* what) {
    return std::string("Security: ") + what + " from Hostile " + std::to_string(serial_) + " (" + c.uid() +
           ") names the user " + victim + " and was dropped.";
  };

  const std::vector<Row> rows = {
      {"Message naming another sender first", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         const std::string mid = CreateUniqueID();
         TaggedRecord forged = Message(CreateUniqueID(), mid, victim, "Receiver", "forged", false);
         forged.AddString(109, c.uid());  // the last copy names the sender itself
         dropped(names_victim(c, "Message"), c, [&] { Compose(c, victim, forged); });
         EXPECT_FALSE(victim_saw([&](const Received& r) {
           return r.number == cm::kMessage && r.record.cGetString(101) == mid;
         }));
         return 1;
       }},
      {"Status naming another user first", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         TaggedRecord forged = BuildStatus(testing::MakeStatus(victim, 4, "Forged", "Receiver"));
         forged.AddString(113, c.uid());
         dropped("Security: A status for another user was received from 127.0.0.1", c, [&] { c.Send(forged); });
         EXPECT_FALSE(victim_saw([&](const Received& r) {
           return r.number == cm::kStatus && ReadStatus(r.record).status_text == "Forged";
         }));
         return 1;
       }},
      {"receipt naming another user first", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         TaggedRecord forged = pipe_test::Receipt(CreateUniqueID(), victim, 2);
         forged.AddString(10, c.uid());
         dropped(names_victim(c, "MessageDelivered"), c, [&] { c.Send(forged); });
         return 1;
       }},
      {"stored-message check naming another user first", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         TaggedRecord forged = TaggedRecord::WithMessage(cm::kMessageCheck);
         forged.AddString(10, victim).AddString(10, c.uid());
         dropped(names_victim(c, "MessageCheck"), c, [&] { c.Send(forged); });
         return 1;
       }},
      {"chat room owned by another user first", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         const std::string room = CreateUniqueID();
         TaggedRecord forged = TaggedRecord::WithMessage(914);
         forged.AddString(9, room).AddString(105, room).AddString(106, "Forged room");
         forged.AddString(107, victim).AddString(107, c.uid()).AddBoolean(117, false);
         dropped(names_victim(c, "ChatRoomSet"), c, [&] { c.Send(forged); });
         return 1;
       }},
      {"Identify after the logon", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         dropped("Security: A repeated Identify was received from 127.0.0.1 and was dropped.", c,
                 [&] { c.SendIdentify(); });
         for (const Received& r : c.Drain(300ms)) EXPECT_NE(r.number, cm::kUserLogon);
         return 1;
       }},
      {"UserLogon as another user after the logon", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         TaggedRecord logon = TaggedRecord::WithMessage(cm::kUserLogon);
         logon.AddString(102, victim).AddString(131, "3.5.0.0").AddInteger(136, 2);
         dropped("Security: A repeated UserLogon was received from 127.0.0.1 and was dropped.", c,
                 [&] { c.Send(logon); });
         for (const Received& r : c.Drain(300ms)) EXPECT_NE(r.number, cm::kSecurity);
         // Still itself: the victim's stored messages are not its to ask for.
         TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
         check.AddString(10, victim);
         dropped(names_victim(c, "MessageCheck"), c, [&] { c.Send(check); });
         return 2;
       }},
      {"second Security acknowledgement", Stage::kLoggedOn, Outcome::kKept,
       [&](TestClient& c) {
         dropped("Security: A repeated Security was received from 127.0.0.1 and was dropped.", c,
                 [&] { c.SendSecurityAck(); });
         for (const Received& r : c.Drain(300ms)) EXPECT_NE(r.number, cm::kApproved);
         return 1;
       }},
  };
  for (const Row& row : rows) Run(row);
  Report("hostile server senders table");
}

// A stored copy is never written over: its own sender's resend (after a broken link) is taken
// once, anyone else's record with that id is refused.
TEST_F(HostileServer, StoredMessagesAreNeverWrittenOver) {
  const std::string offline_uid = CreateUniqueID();
  {
    auto absent = server_.Online(offline_uid, "Absent");
    ASSERT_TRUE(absent);
    absent->Close();
    ASSERT_TRUE(server_.WaitLog("Absent user offline."));
  }
  auto sender = server_.Online(CreateUniqueID(), "Sender");
  ASSERT_TRUE(sender);
  const std::string channel = CreateUniqueID();
  const std::string mid = CreateUniqueID();
  const TaggedRecord original = Message(channel, mid, sender->uid(), "Sender", "original", false);
  const auto send_to_both = [&](TestClient& from, const TaggedRecord& message) {
    EXPECT_TRUE(from.Send(pipe_test::Join(channel, receiver_uid_)));
    EXPECT_TRUE(from.Send(pipe_test::Join(channel, offline_uid)));
    EXPECT_TRUE(from.Send(message));
    EXPECT_TRUE(from.Send(pipe_test::LeaveAll(channel)));
  };
  // The rows stored under the id (the probes are stored too, for the receiver never confirms).
  const auto stored = [&] {
    std::vector<std::pair<std::string, std::string>> rows;
    life_test::ForEachStoredMessage(server_.folder(), [&](const std::string& id, const std::string& record) {
      if (id == mid) rows.emplace_back(id, record);
    });
    return rows;
  };
  const std::vector<std::pair<std::string, std::string>> kept{{mid, original.bytes()}};

  send_to_both(*sender, original);
  ASSERT_TRUE(receiver_->ReadUntil(cm::kMessage));
  ASSERT_TRUE(life_test::WaitUntil([&] { return stored() == kept; }));

  // The sender's resend changes nothing and reaches nobody twice: the receiver reads on to a
  // probe sent after it.
  send_to_both(*sender, original);
  const std::string probe = CreateUniqueID();
  Compose(*sender, receiver_uid_, Message(CreateUniqueID(), probe, sender->uid(), "Sender", "probe", false));
  bool again = false;
  bool probed = false;
  for (int i = 0; i < 20 && !probed; ++i) {
    const auto got = receiver_->ReadUntil(cm::kMessage, 5s);
    if (!got) break;
    again = again || got->record.cGetString(101) == mid;
    probed = got->record.cGetString(101) == probe;
  }
  ASSERT_TRUE(probed);
  EXPECT_FALSE(again) << "the resend reached the receiver twice";
  EXPECT_EQ(stored(), kept);

  // Another user who learnt the id cannot replace the copy waiting for the offline user.
  auto hostile = server_.Online(CreateUniqueID(), "Hostile");
  ASSERT_TRUE(hostile);
  const std::string line = "Security: Message from Hostile (" + hostile->uid() + ") repeats the id " + mid +
                           " of a message stored for another sender and was dropped.";
  send_to_both(*hostile, Message(channel, mid, hostile->uid(), "Hostile", "replaced", false));
  ASSERT_TRUE(server_.WaitLog(line));
  for (const Received& r : receiver_->Drain(300ms)) EXPECT_NE(r.number, cm::kMessage) << "relayed again";
  EXPECT_EQ(stored(), kept);

  auto absent = server_.Online(offline_uid, "Absent");
  ASSERT_TRUE(absent);
  TaggedRecord get = TaggedRecord::WithMessage(cm::kMessageGet);
  get.AddString(101, mid);
  ASSERT_TRUE(absent->Send(get));
  std::optional<Received> fetched;
  for (int i = 0; i < 10 && !(fetched && fetched->record.cGetString(101) == mid); ++i) {
    fetched = absent->ReadUntil(cm::kMessage, 5s);
  }
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->record.bytes(), original.bytes());
}

// A logon naming a UID online on another link ends the earlier session, as when its user moved
// to another computer, and says so in the log.
TEST_F(HostileServer, ALogonOfAUserOnlineElsewhereEndsTheEarlierSession) {
  const std::string uid = CreateUniqueID();
  auto first = server_.Online(uid, "Shared");
  ASSERT_TRUE(first);
  auto second = server_.Online(uid, "Shared");
  ASSERT_TRUE(second);
  EXPECT_TRUE(server_.WaitLog("Security: Shared (" + uid +
                              ") logged on from 127.0.0.1 while online from 127.0.0.1; the earlier session was "
                              "ended."));
  const auto disconnect = first->ReadUntil(cm::kUserDisconnect);
  ASSERT_TRUE(disconnect);
  EXPECT_FALSE(disconnect->record.cGetBoolean(132)) << "the earlier client stays off";
  EXPECT_TRUE(first->WaitClosed());
  // The newcomer is the user now.
  EXPECT_TRUE(Relay(*second));
  ExpectAlive("shared uid");
}

// A logon costs no more than a fresh UID: a logged-on link holds no more of a record than the
// largest message a client may send (5 000 000 bytes of body while the server sets no limit),
// so a larger one is dropped whole, and the link and the largest message still pass.
TEST_F(HostileServer, AMessageBeyondTheBodyLimitIsDroppedAndTheLargestAllowedPasses) {
  auto sender = server_.Online(CreateUniqueID(), "Large");
  ASSERT_TRUE(sender);
  const auto with_body = [&](const std::string& mid, std::size_t size) {
    return Message(CreateUniqueID(), mid, sender->uid(), "Large", "large", false, Bytes(size, 'b'));
  };
  const std::string too_large = CreateUniqueID();
  const std::string largest = CreateUniqueID();
  Compose(*sender, receiver_uid_, with_body(too_large, 9'000'000));
  Compose(*sender, receiver_uid_, with_body(largest, 5'000'000));
  bool got_too_large = false;
  bool got_largest = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!got_largest && std::chrono::steady_clock::now() < deadline) {
    const auto got = receiver_->ReadUntil(cm::kMessage, 2s);
    if (!got) continue;
    got_too_large = got_too_large || got->record.cGetString(101) == too_large;
    got_largest = got->record.cGetString(101) == largest;
  }
  EXPECT_TRUE(got_largest);
  EXPECT_FALSE(got_too_large);
  EXPECT_TRUE(Relay(*sender));
  ExpectAlive("message beyond the body limit");
}

// A second logon of an online UID that claims to send one message and quit (ApiClient, the
// client's own word) is logged; it may share the UID only until its message is taken, and then
// its link ends whether or not the client leaves.
TEST_F(HostileServer, ASendAndQuitLogonOfAnOnlineUidIsLoggedAndEndsAfterItsMessage) {
  const std::string uid = CreateUniqueID();
  auto first = server_.Online(uid, "Shared");
  ASSERT_TRUE(first);
  testing::ClientOptions options;
  options.api_client = true;
  testing::LogonOutcome outcome = testing::LogonOutcome::kTimeout;
  auto api = testing::Logon("127.0.0.1", server_.client_port(), uid, "", "", "", options, &outcome);
  ASSERT_EQ(outcome, testing::LogonOutcome::kApproved);
  // From the running client's own address it is what it says, and no security event.
  EXPECT_TRUE(server_.WaitLog("Shared (" + uid + ") sends one message from 127.0.0.1 beside the running client."));
  EXPECT_EQ(server_.CountStarting("Security: Shared (" + uid + ")"), 0);

  const std::string channel = CreateUniqueID();
  const std::string mid = CreateUniqueID();
  ASSERT_TRUE(api->Send(pipe_test::Join(channel, receiver_uid_)));
  ASSERT_TRUE(api->Send(Message(channel, mid, uid, "Shared", "one message", false)));
  EXPECT_TRUE(api->ReadUntil(cm::kUserDisconnect));
  EXPECT_TRUE(api->WaitClosed()) << "the send-and-quit session stayed after its message";
  bool received = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!received && std::chrono::steady_clock::now() < deadline) {
    const auto got = receiver_->ReadUntil(cm::kMessage, 2s);
    received = got && got->record.cGetString(101) == mid;
  }
  EXPECT_TRUE(received);
  // The earlier session is the user all along.
  EXPECT_TRUE(Relay(*first));
  ExpectAlive("send-and-quit logon of an online uid");
}

}  // namespace
}  // namespace tavrel::server::hostile_test
