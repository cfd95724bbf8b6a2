/*
 * Builds the chat records a client sends, parses the room listings and histories the server sends
 * back, and provides a fixture that runs the server as a child process with its own data folder
 * and two reserved ports. The constructor writes the settings before Start launches the program.
 * Start waits for a new started line in the log, and Stop sends SIGTERM and expects exit code 0.
 * Clients come from Online, which logs on and waits until its own status comes back. Before,
 * Settle and Listing read a client's stream up to the answer of a user query, and StoredRooms and
 * StoredUsers open the TDChat database read-only while the server runs.
 */
#pragma once
// The built TavrelS program in a temporary folder, with scripted clients that run the whole
// handshake on the loopback, and the chat records the client program sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/single_instance.h"
#include "platform/sqlite/sqlite_database.h"
#include "protocol/unique_id.h"
#include "server/chat/chat_rooms.h"
#include "server/life/life_cycle.h"
#include "server/store/data_tables.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"
#include "tests/peer/test_client.h"
#include "tests/peer/test_console.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server::chat_test {

using namespace std::chrono_literals;
using life_test::ChildProcess;
using life_test::TempFolder;
using life_test::WaitUntil;
using testing::Received;
using testing::TestClient;
namespace cm = testing::client_msg;
namespace msg = chat_msg;
namespace tag = chat_tag;

// ---- the records of the client's chat rooms ----

inline TaggedRecord Join(const std::string& channel, std::initializer_list<std::string> members) {
  // The channel goes under tag 9, then each member is appended as its own tag 10 string in list
  // order; an empty list gives a join carrying only the channel.
  TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
  join.AddString(9, channel);
  for (const std::string& member : members) join.AddString(10, member);
  return join;
}

// Puts the same cid under both the channel ID and the CID tags; Keys, UserSet, Title, OnMember,
// PasswordSet and JoinWithPassword all start from this record.
inline TaggedRecord RoomRecord(std::int32_t number, const std::string& cid) {
  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.AddString(tag::kChannelID, cid).AddString(tag::kCID, cid);
  return record;
}

// One room of a ChatRoomSet, without the room end.
inline void AddRoom(TaggedRecord& record, const std::string& cid, const std::string& title, const std::string& owner,
                    bool is_public) {
  // The identity is always the text "Owner", the user count 0 and has-password false. A record
  // listing several rooms must add tag::kRoomEnd after each one, because Rooms collects a room
  // only on that tag.
  record.AddString(tag::kCID, cid)
      .AddString(tag::kTitle, title)
      .AddString(tag::kOwner, owner)
      .AddString(tag::kIdentity, "Owner")
      .AddInteger(tag::kUserCount, 0)
      .AddBoolean(tag::kPublic, is_public)
      .AddBoolean(tag::kHasPassword, false);
}

// What a client sends for a new room or a changed one.
inline TaggedRecord RoomSet(const std::string& cid, const std::string& title, const std::string& owner,
                            bool is_public) {
  TaggedRecord record = TaggedRecord::WithMessage(msg::kChatRoomSet);
  // The channel ID comes before the room fields. Listing accepts only ChatRoomSet records with an
  // empty channel ID, so a record built here with a cid never counts as a listing.
  record.AddString(tag::kChannelID, cid);
  AddRoom(record, cid, title, owner, is_public);
  return record;
}

inline TaggedRecord Keys(const std::string& cid, const std::string& uid, const std::string& identity,
                         const std::string& text) {
  // The speaker's uid, identity and line text follow the two room tags.
  TaggedRecord record = RoomRecord(msg::kChatKeys, cid);
  record.AddString(tag::kUID, uid).AddString(tag::kIdentity, identity).AddString(tag::kLineText, text);
  return record;
}

inline TaggedRecord UserSet(const std::string& cid, const std::string& uid, const std::string& identity) {
  TaggedRecord record = RoomRecord(msg::kChatUserSet, cid);
  // Tag 110 is always true, and the moderator flag and tag 112 are always false, whatever the
  // caller passes.
  record.AddString(tag::kUID, uid)
      .AddString(tag::kIdentity, identity)
      .AddBoolean(110, true)
      .AddBoolean(tag::kModerator, false)
      .AddBoolean(112, false);
  return record;
}

inline TaggedRecord Title(const std::string& cid, const std::string& uid, const std::string& title) {
  TaggedRecord record = RoomRecord(msg::kChatTitle, cid);
  record.AddString(tag::kUID, uid).AddString(tag::kTitle, title);
  return record;
}

inline TaggedRecord OnMember(std::int32_t number, const std::string& cid, const std::string& uid) {
  TaggedRecord record = RoomRecord(number, cid);
  record.AddString(tag::kUID, uid);
  // Only kChatUserModerator gets a moderator flag, set to true; any other number carries just the
  // room tags and the uid.
  if (number == msg::kChatUserModerator) record.AddBoolean(tag::kModerator, true);
  return record;
}

inline TaggedRecord PasswordSet(const std::string& cid, const std::string& password) {
  TaggedRecord record = RoomRecord(msg::kChatPasswordSet, cid);
  // The password is added as given, with no encoding here.
  record.AddString(tag::kRoomPassword, password);
  return record;
}

inline TaggedRecord JoinWithPassword(const std::string& cid, const std::string& uid, const std::string& password) {
  // Combines the uid with the password under the room tags, so one record carries the whole join
  // attempt.
  TaggedRecord record = RoomRecord(msg::kChatJoinPasswordRequest, cid);
  record.AddString(tag::kUID, uid).AddString(tag::kRoomPassword, password);
  return record;
}

inline TaggedRecord HistoryGet(const std::string& cid) {
  // Unlike RoomRecord, this sets only the CID tag and adds no channel ID.
  TaggedRecord record = TaggedRecord::WithMessage(msg::kChatHistoryGet);
  record.AddString(tag::kCID, cid);
  return record;
}

// Carries no fields; Listing follows it with a user query so that the query's answer marks where
// the listing ends.
inline TaggedRecord RoomGet() { return TaggedRecord::WithMessage(msg::kChatRoomGet); }

// The rooms of a listing, one per room end: CID, title, owner, count, public, has password.
struct ListedRoom {
  std::string cid, title, owner;
  std::int32_t count = 0;
  bool is_public = false, has_password = false;
  // The defaulted comparison checks every field, so tests can compare whole vectors of rooms.
  bool operator==(const ListedRoom&) const = default;
};
inline std::vector<ListedRoom> Rooms(const TaggedRecord& record) {
  std::vector<ListedRoom> rooms;
  // One ListedRoom is reused and never reset at kRoomEnd, so a field missing from a later room
  // keeps the previous room's value.
  ListedRoom room;
  record.ForEachPair([&](std::int32_t t, ByteView value) {
    switch (t) {
      case tag::kCID: room.cid = std::string(value); break;
      case tag::kTitle: room.title = std::string(value); break;
      case tag::kOwner: room.owner = std::string(value); break;
      case tag::kUserCount: room.count = AsInteger(value); break;
      case tag::kPublic: room.is_public = AsBoolean(value); break;
      case tag::kHasPassword: room.has_password = AsBoolean(value); break;
      // A room is copied into the result only at its end tag, and fields after the last end tag
      // are dropped. Example: CID a, title T, end, CID b, end gives two rooms, the second also
      // titled T.
      case tag::kRoomEnd: rooms.push_back(room); break;
      default: break;
    }
    return true;
  });
  return rooms;
}

// The lines of a ChatHistorySet: speaker UID, identity, text.
struct HistoryLine {
  std::string uid, identity, text;
  bool operator==(const HistoryLine&) const = default;
};
inline std::vector<HistoryLine> Lines(const TaggedRecord& record) {
  std::vector<HistoryLine> lines;
  HistoryLine line;
  // Works like Rooms: fields gather in one reused HistoryLine, and a copy is pushed on each
  // kLogged tag. The text is read from kText, not the kLineText that Keys sends.
  record.ForEachPair([&](std::int32_t t, ByteView value) {
    if (t == tag::kUID) line.uid = std::string(value);
    if (t == tag::kIdentity) line.identity = std::string(value);
    if (t == tag::kText) line.text = std::string(value);
    if (t == tag::kLogged) lines.push_back(line);
    return true;
  });
  return lines;
}

// Matches on the message number only; for example, no matching record gives 0.
inline int CountOf(const std::vector<Received>& records, std::int32_t number) {
  return static_cast<int>(
      std::count_if(records.begin(), records.end(), [&](const Received& r) { return r.number == number; }));
}

class ChatServer : public ::testing::Test {
 protected:
  // reserved_port_ and reserved_console_port_ are declared before port_ and console_port_, so they
  // exist when these initialisers run. UseEphemeralPorts is called first so that the two port
  // assignments after it take effect, and the settings file is written before any Start.
  ChatServer() : port_(reserved_port_.port()), console_port_(reserved_console_port_.port()) {
    life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
      life_test::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(port_);
      s.PortSREMD = std::to_string(console_port_);
      s.ChatMemoryBuffer = 50;
    });
  }

  void Start() {
    const ChildProcess::Options options = life_test::ServerProcess(TAVREL_SERVER_PROGRAM, data_, locks_);
    // Counting before the launch matters because the log may already hold started lines from an
    // earlier Start in the same test; only a higher count means the new process has started.
    const int before = LogCount(kStartedText);
    server_ = std::make_unique<ChildProcess>(options);
    // The wait also ends when the process exits, so a failed launch trips the next assert instead
    // of running out the timeout.
    ASSERT_TRUE(WaitUntil([&] { return LogCount(kStartedText) > before || !server_->running(); }));
    ASSERT_TRUE(server_->running());
  }
  void Stop() {
    // ASSERT returns early from this void method if the signal cannot be sent. After a clean wait,
    // server_ is reset so that a later Start creates a fresh child.
    ASSERT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), 0);
    server_.reset();
  }

  std::vector<std::string> Log() const { return life_test::LogTexts(data_ / "TavrelS.log"); }
  int LogCount(std::string_view text) const { return life_test::Count(Log(), text); }
  bool Logged(std::string_view text) const { return LogCount(text) > 0; }
  // Polls until the text has been counted at least `times` times, reading the log file again on
  // each poll.
  bool WaitLogged(std::string_view text, int times = 1) const {
    return WaitUntil([&] { return LogCount(text) >= times; });
  }
  // Unlike LogCount, this matches any line that contains the text as a substring.
  bool LogMentions(std::string_view text) const {
    const auto lines = Log();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  // Logged on and announced Available; waits until the server has taken the status.
  std::unique_ptr<TestClient> Online(const std::string& uid, const std::string& identity) {
    testing::LogonOutcome outcome = testing::LogonOutcome::kTimeout;
    // Logs on over the loopback to the client port. Any outcome other than approved records a
    // failure and returns nullptr.
    auto client = testing::Logon("127.0.0.1", port_, uid, "", "", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::LogonOutcome::kApproved) << testing::OutcomeName(outcome);
    if (!client || outcome != testing::LogonOutcome::kApproved) return nullptr;
    // The status announces the identity with the text Available.
    EXPECT_TRUE(client->SendStatus(testing::MakeStatus(uid, 1, "Available", identity)));
    const auto deadline = std::chrono::steady_clock::now() + life_test::kWait;
    // Reads statuses until life_test::kWait runs out. Tag 113 of each status is compared with uid,
    // so statuses of other users are skipped.
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = client->ReadUntil(cm::kStatus, 2s);
      if (status && status->record.cGetString(113) == uid) {
        // Draining here keeps records that queued behind the client's own status away from the
        // caller's reads.
        client->Drain(0ms);
        return client;
      }
    }
    ADD_FAILURE() << identity << " never saw its own status";
    return nullptr;
  }

  // A console logged on from the loopback (no console accounts).
  std::unique_ptr<testing::TestConsole> Console() {
    testing::ConsoleOutcome outcome = testing::ConsoleOutcome::kTimeout;
    auto console = testing::ConsoleLogon("127.0.0.1", console_port_, "", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::ConsoleOutcome::kApproved) << testing::ConsoleOutcomeName(outcome);
    // Any outcome other than approved gives nullptr after the failure has been recorded.
    return outcome == testing::ConsoleOutcome::kApproved ? std::move(console) : nullptr;
  }

  // The records that arrive before the next one with `number`; fails when that never comes.
  static std::vector<Received> Before(TestClient& client, std::int32_t number) {
    std::vector<Received> before;
    for (;;) {
      // When Read returns nothing, the failure is recorded and the records gathered so far are
      // still returned.
      auto received = client.Read();
      if (!received) {
        ADD_FAILURE() << "no record " << number << " arrived";
        return before;
      }
      // The record with `number` is consumed but not included, so the caller's next Read starts
      // after it.
      if (received->number == number) return before;
      before.push_back(std::move(*received));
    }
  }
  // Asks for the user count and returns what came before its answer: everything the server
  // sent this client up to now.
  static std::vector<Received> Settle(TestClient& client) {
    // The user query's answer has the same message number as the request, and Before stops at that
    // answer.
    EXPECT_TRUE(client.Send(TaggedRecord::WithMessage(cm::kUserQuery)));
    return Before(client, cm::kUserQuery);
  }

  // The public rooms as the server lists them to this client.
  static std::vector<ListedRoom> Listing(TestClient& client) {
    EXPECT_TRUE(client.Send(RoomGet()));
    // The user query follows the room request so that its answer marks the end of the listing. If
    // several listings arrive, the last one with an empty channel ID wins; if none arrives, the
    // result is empty.
    EXPECT_TRUE(client.Send(TaggedRecord::WithMessage(cm::kUserQuery)));
    std::vector<ListedRoom> rooms;
    for (const Received& r : Before(client, cm::kUserQuery)) {
      if (r.number == msg::kChatRoomSet && r.record.cGetString(tag::kChannelID).empty()) rooms = Rooms(r.record);
    }
    return rooms;
  }

  static std::vector<HistoryLine> History(TestClient& client, const std::string& cid) {
    EXPECT_TRUE(client.Send(HistoryGet(cid)));
    const auto history = client.ReadUntil(msg::kChatHistorySet);
    // A missing answer records a failure and yields no lines.
    if (!history) {
      ADD_FAILURE() << "no history";
      return {};
    }
    return Lines(history->record);
  }

  // The room ids of the TDChat rows, read beside the running server.
  std::vector<std::string> StoredRooms() const {
    std::vector<std::string> ids;
    sqlite::Error error;
    // Read-only, so it can open alongside the running server. A database that cannot be opened
    // gives an empty list.
    auto db = sqlite::Database::Open(data_ / "TDChat", sqlite::Database::Access::kReadOnly, &error);
    if (!db) return ids;
    store::ReadRows(
        *db, store::kChatLayout,
        [&](const store::RowView& row) {
          ids.push_back(row.Text("CID"));
          return true;
        },
        error);
    // Sorted, so the result does not depend on the order of rows in the table.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The member list last written into the room's row.
  std::vector<std::string> StoredUsers(const std::string& cid) const {
    std::vector<std::string> users;
    sqlite::Error error;
    auto db = sqlite::Database::Open(data_ / "TDChat", sqlite::Database::Access::kReadOnly, &error);
    if (!db) return users;
    store::ReadRows(
        *db, store::kChatLayout,
        [&](const store::RowView& row) {
          // Decodes the Users blob of the row it is given and returns false, unlike StoredRooms,
          // which returns true for every row. Without a row, the list stays empty.
          users = store::DecodeTextList(row.Blob("Users"));
          return false;
        },
        error, cid);
    std::sort(users.begin(), users.end());
    return users;
  }
  // Uses exact, case-sensitive string comparison against the stored CIDs.
  bool RoomStored(const std::string& cid) const {
    const auto ids = StoredRooms();
    return std::find(ids.begin(), ids.end(), cid) != ids.end();
  }

  // data_ holds the settings, the log and the TDChat table; locks_ is passed to ServerProcess
  // along with it.
  TempFolder data_{"tavrel-chat-data"};
  TempFolder locks_{"tavrel-chat-locks"};
  life_test::ReservedPort reserved_port_;
  life_test::ReservedPort reserved_console_port_;
  int port_;
  int console_port_;
  // Null before Start and after Stop.
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace tavrel::server::chat_test
