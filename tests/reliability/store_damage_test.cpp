// The tables a server starts from are not always whole: a users table emptied, deleted or
// damaged must cost no stored message; a messages table damaged anywhere is repaired in good
// time, gives up only the rows that cannot be read, says how many, and is kept for a closer
// look; and whatever a messages table lost (emptied, deleted, its log removed, damaged or cut) is
// counted against the count the server keeps of it: exactly after a clean stop, as a floor
// after a death. A pipe's queue damaged, deleted or emptied between runs is counted the same
// way, and a queue whose pipe is gone from the pipes table is kept, named, and delivered once a
// pipe to its peer is back.
#include <functional>

#include "protocol/unique_id.h"
#include "server/road/message_store.h"
#include "server/transport/intake_dispatch.h"
#include "tests/reliability/reliability_support.h"

namespace tavrel::server::reliability {
namespace {

// Garbage: 8 KB of noise; to the end: noise from there on. The last three after a death
// (SIGKILL) that left rows in the table's write-ahead log: the log and its shared memory
// removed, noise written over the log's middle, or the log cut short there.
enum class Damage { kEmptied, kDeleted, kGarbage, kGarbageToTheEnd, kLogRemoved, kLogDamaged, kLogCut };

struct DamageCase {
  const char* name;
  const char* table;
  Damage damage;
  double at = 0.5;  // where in the file garbage goes
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

constexpr int kStoredCount = 300;

// The first log line that starts with `head`, or nothing.
std::optional<std::string> LineStarting(const std::vector<std::string>& log, std::string_view head) {
  for (const std::string& line : log)
    if (line.starts_with(head)) return line;
  return std::nullopt;
}

std::optional<std::string> LineEnding(const std::vector<std::string>& log, std::string_view tail) {
  for (const std::string& line : log)
    if (line.ends_with(tail)) return line;
  return std::nullopt;
}

// The leading number of a line ("12 stored messages ..."), or -1.
int LeadingNumber(const std::string& line) {
  return line.empty() || !std::isdigit(static_cast<unsigned char>(line.front())) ? -1 : std::atoi(line.c_str());
}

// 8 KB of noise (or noise to the end) at the page boundary nearest `at` of the file's length.
void WriteNoise(const fs::path& file, double at, std::streamoff page = 4096, bool to_the_end = false) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto size = static_cast<std::streamoff>(fs::file_size(file));
  ASSERT_GT(size, 4 * page) << "too small a file to damage";
  std::mt19937 noise(7);
  const auto start = static_cast<std::streamoff>(static_cast<double>(size) * at) / page * page;
  std::string garbage(to_the_end ? static_cast<std::size_t>(size - start) : 8192, '\0');
  for (char& c : garbage) c = static_cast<char>(noise());
  const auto offset = std::min(static_cast<std::streamoff>(static_cast<double>(size) * at) / page * page,
                               size - static_cast<std::streamoff>(garbage.size()));
  out.seekp(std::max<std::streamoff>(offset, page));
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(out.good());
}

void DamageTable(const fs::path& file, Damage damage, double at) {
  switch (damage) {
    case Damage::kEmptied: {
      sqlite::Error error;
      auto db = sqlite::Database::Open(file, sqlite::Database::Access::kReadWrite, &error);
      ASSERT_TRUE(db) << error.message;
      // A pipe's queue file holds a table of its own name.
      const std::string name = file.filename().string();
      ASSERT_TRUE(db->Execute("DELETE FROM " + sqlite::QuoteIdentifier(store::IsPipeQueueName(name)
                                                                         ? std::string(store::kPipeQueueLayout.table)
                                                                         : name)));
      break;
    }
    case Damage::kDeleted:
      for (const char* side : {"", "-wal", "-shm"}) fs::remove(file.string() + side);
      break;
    case Damage::kGarbage:
    case Damage::kGarbageToTheEnd: {
      // Noise over whole pages, once the file holds no free pages for the noise to miss.
      {
        sqlite::Error error;
        auto db = sqlite::Database::Open(file, sqlite::Database::Access::kReadWrite, &error);
        ASSERT_TRUE(db) << error.message;
        ASSERT_TRUE(db->Vacuum());
      }
      WriteNoise(file, at, 4096, damage == Damage::kGarbageToTheEnd);
      break;
    }
    case Damage::kLogRemoved:
      for (const char* side : {"-wal", "-shm"}) fs::remove(file.string() + side);
      break;
    case Damage::kLogDamaged:
      // Over frames (a page and its 24-byte header) of the log's middle.
      WriteNoise(file.string() + "-wal", at, 4096 + 24);
      break;
    case Damage::kLogCut: {
      const fs::path log = file.string() + "-wal";
      fs::resize_file(log, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(log)) * at));
      break;
    }
  }
}

// How many ids the users table lists as waiting for the user.
std::size_t ListedFor(const std::string& folder, const std::string& uid) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(fs::path(folder) / "TDUser", sqlite::Database::Access::kReadWrite, &error);
  if (!db) return 0;
  std::size_t listed = 0;
  store::ReadRows(*db, store::kUserLayout, [&](const store::RowView& row) {
    listed = store::DecodeMessageIds(row.Blob("Messages")).size();
    return false;
  }, error, uid);
  return listed;
}

// The ids a MessageCheck offers, read up to the answer of a status request sent behind it (the
// server answers a link's records in order).
int ItemsOffered(TestClient& client, const std::string& uid) {
  TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
  check.AddString(10, uid);
  if (!client.Send(check) || !client.Send(BuildRequestStatus())) return -1;
  int offered = 0;
  for (;;) {
    const auto received = client.Read(20s);
    if (!received) return -1;
    if (received->number == cm::kMessageItems) offered += static_cast<int>(ValuesOf(received->record, 101).size());
    if (received->number == cm::kStatus || received->number == cm::kStatusBatch) return offered;
  }
}

// What a server's ledger says the table holds (-1: nothing).
std::int64_t LedgerRows(const std::string& folder, const std::string& queue) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(fs::path(folder) / "TDPipeLedger", sqlite::Database::Access::kReadOnly, &error);
  std::int64_t rows = -1;
  if (!db) return rows;
  store::ReadRows(*db, store::kPipeLedgerLayout, [&](const store::RowView& row) {
    if (row.Text("Queue") == queue) rows = row.Int("Rows");
    return true;
  }, error);
  return rows;
}

class StoreFromDamagedTables : public ::testing::TestWithParam<DamageCase> {};

TEST_P(StoreFromDamagedTables, EveryReadableStoredMessageIsDeliveredAndTheRestIsCounted) {
  const DamageCase& c = GetParam();
  RelayServer server(std::string("damage-") + c.name);
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID(), recipient = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(recipient, "Ruth"));
  const fs::path file = fs::path(server.folder()) / c.table;
  const bool in_log = c.damage == Damage::kLogRemoved || c.damage == Damage::kLogDamaged || c.damage == Damage::kLogCut;
  std::map<std::string, std::string> sent;
  // A read held open on the table from half way on: the server's copies back of its log stop
  // short of it, so the second half is in the log alone at the death, however often the log
  // is copied. Read-only, so its close copies nothing either.
  std::optional<sqlite::Database> held_read;
  {
    auto sam = server.Online(sender, "Sam");
    ASSERT_TRUE(sam);
    const std::string channel = CreateUniqueID();
    ASSERT_TRUE(sam->Send(Join(channel, recipient)));
    for (int i = 0; i < kStoredCount; ++i) {
      if (in_log && i == kStoredCount / 2) {
        ASSERT_TRUE(WaitUntil([&] { return StoredMessages(server.folder()).size() == sent.size(); }, 30s));
        sqlite::Error error;
        const fs::path messages = fs::path(server.folder()) / "TDMessage";
        // The first half copied into the table file: it survives the log's loss.
        auto copier = sqlite::Database::Open(messages, sqlite::Database::Access::kReadWrite, &error);
        ASSERT_TRUE(copier && copier->CopyLogBack()) << error.message;
        copier.reset();
        held_read = sqlite::Database::Open(messages, sqlite::Database::Access::kReadOnly, &error);
        ASSERT_TRUE(held_read) << error.message;
        ASSERT_TRUE(held_read->Execute("BEGIN") && held_read->Execute("SELECT count(*) FROM sqlite_schema"));
      }
      const std::string mid = CreateUniqueID();
      const TaggedRecord message =
          Message(channel, mid, sender, "Sam", "Kept " + std::to_string(i) + " " + std::string(1000, 'k'), false);
      sent[mid] = message.bytes();
      ASSERT_TRUE(sam->Send(message));
    }
    ASSERT_TRUE(WaitUntil([&] { return StoredMessages(server.folder()).size() == sent.size(); }, 30s));
  }
  if (in_log) {
    // The users' lists name every message (within a second) and the count has followed the
    // commits (within milliseconds) before the death.
    ASSERT_TRUE(WaitUntil([&] { return ListedFor(server.folder(), recipient) == sent.size(); }, 30s));
    ASSERT_TRUE(WaitUntil([&] { return LedgerRows(server.folder(), "TDMessage") == kStoredCount; }, 30s));
    ASSERT_EQ(server.StopWith(SIGKILL), -1);
    held_read.reset();
    ASSERT_TRUE(fs::exists(file.string() + "-wal")) << "the death left no log to damage";
  } else {
    ASSERT_EQ(server.StopWith(SIGTERM), 0);
    ASSERT_FALSE(fs::exists(file.string() + "-wal") && fs::file_size(file.string() + "-wal") > 0)
        << "a clean stop leaves every row in the table file";
  }
  ASSERT_NO_FATAL_FAILURE(DamageTable(file, c.damage, c.at));

  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto ruth = server.Online(recipient, "Ruth");
  ASSERT_TRUE(ruth);
  const bool none_left = std::string_view(c.table) == "TDMessage" && (c.damage == Damage::kEmptied || c.damage == Damage::kDeleted);
  const Fetched fetched = none_left ? Fetched{} : FetchStored(*ruth, recipient);
  if (none_left) {
    EXPECT_EQ(ItemsOffered(*ruth, recipient), 0);
  }
  int corrupt = 0;
  for (const auto& [mid, copies] : fetched.got) {
    const auto it = sent.find(mid);
    for (const std::string& copy : copies) corrupt += it == sent.end() || it->second != copy ? 1 : 0;
  }
  EXPECT_EQ(corrupt, 0);
  const auto log = server.Log();
  const int delivered = static_cast<int>(fetched.got.size());
  int unreadable = 0;
  int missing = 0;
  const auto said_missing = LineEnding(log, " stored messages are missing");
  const std::string at_least = "At least ";
  if (said_missing) {
    missing = LeadingNumber(said_missing->starts_with(at_least) ? said_missing->substr(at_least.size()) : *said_missing);
  }
  if (std::string_view(c.table) == "TDUser") {
    EXPECT_EQ(delivered, kStoredCount) << "the messages table alone says who waits";
    EXPECT_TRUE(LineStarting(log, "The users table was missing, empty or damaged: the users' waiting messages were "
                                  "rebuilt from the 300 stored message(s)."));
    EXPECT_FALSE(said_missing) << *said_missing;
  } else if (c.damage != Damage::kGarbage) {
    // Whatever was lost is counted against the server's own count: exactly after a clean stop,
    // as a floor after a death (here the count had caught up, so the floor is the loss).
    EXPECT_EQ(delivered + missing, kStoredCount) << "every stored message either delivered or counted missing";
    ASSERT_TRUE(said_missing) << "nothing said";
    EXPECT_EQ(said_missing->starts_with(at_least), in_log) << *said_missing;
    if (none_left) {
      EXPECT_EQ(missing, kStoredCount);
    }
  }
  if (c.damage == Damage::kGarbage && std::string_view(c.table) == "TDMessage") {
    EXPECT_TRUE(LineStarting(log, "Repairing messages ...")) << "the damage was not seen";
    const auto said = std::find_if(log.begin(), log.end(), [](const std::string& l) {
      return l.find(" stored messages could not be read; the damaged table was kept as ") != std::string::npos;
    });
    // Noise over the indexes alone is mended in place, with nothing lost. A repair counts its
    // loss against the server's count, kept exactly by the clean stop.
    EXPECT_FALSE(said_missing) << "the repair's loss said twice: " << *said_missing;
    if (said != log.end()) {
      unreadable = LeadingNumber(*said);
      const std::string kept = said->substr(said->rfind(' ') + 1);
      EXPECT_TRUE(fs::exists(kept)) << kept;
      EXPECT_GT(delivered, 0) << "the rows around the damage";
    }
    EXPECT_EQ(delivered + unreadable, kStoredCount) << "every row either delivered or counted";
  }
  EXPECT_EQ(TableProblems(server.folder()), std::vector<std::string>{});
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
  std::cout << "FIGURES: damaged " << c.name << " stored=" << kStoredCount << " delivered=" << delivered
            << " counted_unreadable=" << unreadable << " counted_missing=" << missing << " corrupt=" << corrupt
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Tables, StoreFromDamagedTables,
                         ::testing::Values(DamageCase{"UsersEmptied", "TDUser", Damage::kEmptied},
                                           DamageCase{"UsersDeleted", "TDUser", Damage::kDeleted},
                                           DamageCase{"UsersDamaged", "TDUser", Damage::kGarbage},
                                           DamageCase{"MessagesDamagedAt2", "TDMessage", Damage::kGarbage, 0.02},
                                           DamageCase{"MessagesDamagedAt10", "TDMessage", Damage::kGarbage, 0.10},
                                           DamageCase{"MessagesDamagedAt50", "TDMessage", Damage::kGarbage, 0.50},
                                           DamageCase{"MessagesDamagedAt95", "TDMessage", Damage::kGarbage, 0.95},
                                           DamageCase{"MessagesEmptied", "TDMessage", Damage::kEmptied},
                                           DamageCase{"MessagesDeleted", "TDMessage", Damage::kDeleted},
                                           DamageCase{"MessagesLogRemoved", "TDMessage", Damage::kLogRemoved},
                                           DamageCase{"MessagesLogDamaged", "TDMessage", Damage::kLogDamaged},
                                           DamageCase{"MessagesLogCut", "TDMessage", Damage::kLogCut}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a damaged, deleted or emptied pipe queue ----

struct QueueCase {
  const char* name;
  Damage damage;
  bool killed = false;  // the sending server died (SIGKILL) instead of stopping
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

// The rows of a table file (0 when it cannot be read).
std::int64_t RowsOf(const fs::path& file, const store::TableLayout& layout) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(file, sqlite::Database::Access::kReadOnly, &error);
  return db ? store::CountRows(*db, layout, error).value_or(0) : 0;
}

// Ruth is a user of the receiving server, known to the sending one through the pipe; the
// receiving server stops, and Sam on the sending one writes her `count` messages, which wait in
// the sending server's queue table. Their ids go to `sent`.
void QueueForRuth(pipe_test::PipeServer& sender, pipe_test::PipeServer& receiver, const store::PipeRow& pipe,
                  const std::string& ruth_uid, int count, const std::string& text, std::set<std::string>& sent) {
  const std::string sam_uid = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(MeetOnce(receiver, ruth_uid, "Ruth"));
  ASSERT_NO_FATAL_FAILURE(sender.Start());
  ASSERT_TRUE(sender.WaitLog(pipe.Name + " Pipe: Sending pipe queue complete."));
  auto sam = sender.Online(sam_uid, "Sam");
  ASSERT_TRUE(sam);
  ASSERT_TRUE(pipe_test::PipeServer::WaitStatus(*sam, ruth_uid, 2)) << "Ruth known behind the pipe";
  receiver.Stop();
  ASSERT_TRUE(sender.WaitLog(pipe.Name + " Pipe: Outgoing pipe has disconnected."));
  for (int i = 0; i < count; ++i) {
    const std::string mid = CreateUniqueID();
    sent.insert(mid);
    pipe_test::Compose(*sam, ruth_uid,
                       Message(CreateUniqueID(), mid, sam_uid, "Sam", text + " " + std::to_string(i), false));
  }
  ASSERT_TRUE(WaitUntil([&] { return QueuedMessageIds(sender.folder(), pipe.PID).size() == sent.size(); }, 60s));
}

class QueueFromDamagedTable : public ::testing::TestWithParam<QueueCase> {};

// A sending server queues messages for a user behind a pipe that is down; its queue table is
// damaged, deleted or emptied between two runs. When the pipe is back, the recipient gets every
// record that could be read, and the sending server's log counts the rest.
TEST_P(QueueFromDamagedTable, EveryReadableQueuedMessageArrivesAndTheRestIsCounted) {
  const QueueCase& c = GetParam();
  constexpr int kQueued = 200;
  pipe_test::PipeServer sender("queue-sender"), receiver("queue-receiver");
  RunProgramUnderTest({&sender, &receiver});
  const store::PipeRow pipe = JoinByPipe(sender, receiver, "Link");
  const std::string synced = "Link Pipe: Sending pipe queue complete.";
  const std::string ruth_uid = CreateUniqueID();
  std::set<std::string> sent;
  ASSERT_NO_FATAL_FAILURE(
      QueueForRuth(sender, receiver, pipe, ruth_uid, kQueued, "Queued " + std::string(900, 'q'), sent));
  const std::string queue = store::PipeQueueName(pipe.PID);
  const fs::path queue_file = fs::path(sender.folder()) / queue;
  // Every message with its channel's join.
  const std::int64_t queued_rows = RowsOf(queue_file, store::kPipeQueueLayout);
  if (c.killed) {
    // The queue's count follows it within a second.
    ASSERT_TRUE(WaitUntil([&] { return LedgerRows(sender.folder(), queue) == queued_rows; }, 30s));
    ASSERT_TRUE(sender.Kill());
  } else {
    sender.Stop();
  }
  ASSERT_NO_FATAL_FAILURE(DamageTable(queue_file, c.damage, 0.5));

  ASSERT_NO_FATAL_FAILURE(receiver.Start());
  ASSERT_NO_FATAL_FAILURE(sender.Start());
  ASSERT_TRUE(sender.WaitLog(synced));
  // What the receiving server took it confirmed, and the sending one let go.
  EXPECT_TRUE(WaitUntil([&] { return QueuedMessageIds(sender.folder(), pipe.PID).empty(); }, 60s));
  auto ruth = receiver.Online(ruth_uid, "Ruth");
  ASSERT_TRUE(ruth);
  const Fetched fetched = FetchStored(*ruth, ruth_uid);
  int delivered = 0;
  for (const auto& [mid, copies] : fetched.got) delivered += sent.contains(mid) ? 1 : 0;
  const auto log = sender.Log();
  const std::string at_least = "At least ";
  const auto repaired = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.find(" could not be read; the damaged table was kept as ") != std::string::npos;
  });
  const auto missing = LineEnding(log, " queued record(s) of the pipe queue " + queue + " are missing");
  int counted = 0;
  if (repaired != log.end()) {
    counted += LeadingNumber(repaired->starts_with(at_least) ? repaired->substr(at_least.size()) : *repaired);
  }
  if (missing) counted += LeadingNumber(missing->starts_with(at_least) ? missing->substr(at_least.size()) : *missing);
  std::cout << "FIGURES: queue " << c.name << " queued=" << kQueued << " queued_rows=" << queued_rows
            << " delivered=" << delivered << " counted_lost_rows=" << counted
            << " said=" << (missing ? *missing : repaired != log.end() ? *repaired : std::string("nothing")) << std::endl;
  EXPECT_LT(delivered, kQueued) << "the damage cost nothing: it missed the queue's rows";
  if (c.damage == Damage::kGarbage || c.damage == Damage::kGarbageToTheEnd) {
    // A message's join has a row of its own: a lost message costs one row or two. The count kept
    // by the clean stop makes the repair's count exact.
    EXPECT_GE(counted, kQueued - delivered) << "queued messages lost without a count";
    EXPECT_LE(counted, 2 * (kQueued - delivered));
    EXPECT_GT(delivered, 0) << "the rows around the damage";
    ASSERT_NE(repaired, log.end()) << "no repair line";
    EXPECT_FALSE(repaired->starts_with(at_least)) << *repaired;
  } else {
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(counted, queued_rows) << "queued records lost without a count";
    // A count written at a clean stop is exact; after a death it is a floor.
    EXPECT_EQ(missing && missing->starts_with(at_least), c.killed) << missing.value_or("no line");
  }
}

INSTANTIATE_TEST_SUITE_P(Queues, QueueFromDamagedTable,
                         ::testing::Values(QueueCase{"Damaged", Damage::kGarbage},
                                           QueueCase{"DamagedToTheEnd", Damage::kGarbageToTheEnd},
                                           QueueCase{"Deleted", Damage::kDeleted},
                                           QueueCase{"Emptied", Damage::kEmptied},
                                           QueueCase{"DeletedAfterADeath", Damage::kDeleted, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a pipes table deleted or damaged with messages queued ----

struct PipesCase {
  const char* name;
  Damage damage;  // deleted, or noise over every page but the first (the row is lost)
};

void PrintTo(const PipesCase& c, std::ostream* os) { *os << c.name; }

class PipesTableLost : public ::testing::TestWithParam<PipesCase> {};

// A sending server queues messages for Ruth behind a pipe that is down; between two runs its
// pipes table loses the pipe. The queue is kept and named with its count, and once the
// administrator adds a pipe to Ruth's server again (a new one, from the console) every queued
// message reaches her once.
TEST_P(PipesTableLost, TheQueueIsKeptNamedAndDeliveredOnceAPipeToItsPeerIsBack) {
  const PipesCase& c = GetParam();
  constexpr int kQueued = 200;
  pipe_test::PipeServer sender("pipes-sender"), receiver("pipes-receiver");
  RunProgramUnderTest({&sender, &receiver});
  const store::PipeRow pipe = JoinByPipe(sender, receiver, "Link");
  const std::string ruth_uid = CreateUniqueID();
  std::set<std::string> sent;
  ASSERT_NO_FATAL_FAILURE(QueueForRuth(sender, receiver, pipe, ruth_uid, kQueued, "Stranded", sent));
  const std::string queue = store::PipeQueueName(pipe.PID);
  const std::int64_t queued_rows = RowsOf(fs::path(sender.folder()) / queue, store::kPipeQueueLayout);
  sender.Stop();
  const fs::path pipes = fs::path(sender.folder()) / "TDPipe";
  if (c.damage == Damage::kDeleted) {
    ASSERT_NO_FATAL_FAILURE(DamageTable(pipes, c.damage, 0));
  } else {
    std::fstream out(pipes, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<std::streamoff>(fs::file_size(pipes));
    std::mt19937 noise(11);
    std::string garbage(static_cast<std::size_t>(size - 4096), '\0');
    for (char& ch : garbage) ch = static_cast<char>(noise());
    out.seekp(4096);
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(out.good());
  }

  ASSERT_NO_FATAL_FAILURE(sender.Start());
  if (c.damage != Damage::kDeleted) {
    const auto log = sender.Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.find(" row(s) of the pipes table could not be read") != std::string::npos;
    })) << "the damage missed the pipe's row";
  }
  const std::string kept = "The pipe queue " + queue + " holds " + std::to_string(queued_rows) + " queued record(s), " +
                           std::to_string(kQueued) +
                           " of them messages, of a pipe that is in no pipe entry; they are kept, and go on through "
                           "the first pipe that brings back one of the 1 user(s) they are for.";
  EXPECT_EQ(sender.Count(kept), 1) << "the queue and its count not named";
  ASSERT_NO_FATAL_FAILURE(receiver.Start());
  auto console = sender.Console();
  ASSERT_TRUE(console);
  const pipe_test::ListedPipe again{CreateUniqueID(), "Again", 3, "", receiver.pipe_address(), true, 0, "", ""};
  ASSERT_TRUE(console->Send(pipe_test::PipeSetRecord({again})));
  ASSERT_TRUE(sender.WaitLog("Again Pipe: Outgoing pipe is connected."));
  EXPECT_TRUE(WaitUntil([&] { return RowsOf(fs::path(sender.folder()) / queue, store::kPipeQueueLayout) == 0; }, 30s))
      << "the stranded queue never went on";
  EXPECT_TRUE(WaitUntil([&] { return QueuedMessageIds(sender.folder(), again.pid).empty(); }, 60s));
  auto ruth = receiver.Online(ruth_uid, "Ruth");
  ASSERT_TRUE(ruth);
  const Fetched fetched = FetchStored(*ruth, ruth_uid);
  int delivered = 0, doubled = 0;
  for (const auto& [mid, copies] : fetched.got) {
    delivered += sent.contains(mid) ? 1 : 0;
    doubled += static_cast<int>(copies.size()) - 1;
  }
  std::cout << "FIGURES: pipes table " << c.name << " queued=" << kQueued << " queued_rows=" << queued_rows
            << " named=" << sender.Count(kept) << " delivered=" << delivered << " doubled=" << doubled << std::endl;
  EXPECT_EQ(delivered, kQueued);
  EXPECT_EQ(doubled, 0);
}

INSTANTIATE_TEST_SUITE_P(Pipes, PipesTableLost,
                         ::testing::Values(PipesCase{"Deleted", Damage::kDeleted},
                                           PipesCase{"Damaged", Damage::kGarbage}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a full disk ----

// What one link was given and told: message ids received live, and the texts saying a message
// was not taken. A test client is read and written by one thread: the links are read between
// the sends, by the test's own thread.
struct Tally {
  std::set<std::string> live;
  std::set<std::string> refused_ids;  // could not be stored, by the id the refusal names
  int refused = 0;
  int unnamed = 0;  // refusals that name no message
  int dropped = 0;  // no room to take the packet in
  int told() const { return refused + dropped; }
};

// Reads what the link has for the tally until `done` holds; false when it did not in time.
bool ReadInto(TestClient& client, Tally& tally, const std::function<bool()>& done,
              std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // `done` may be dear (it reads a table): asked when the link is quiet or every so many records.
  int unasked = 0;
  for (;;) {
    const auto received = client.Read(50ms);
    if ((!received || ++unasked >= 200) && done()) return true;
    if (!received || unasked >= 200) unasked = 0;
    if (std::chrono::steady_clock::now() > end) return false;
    if (!received) continue;
    if (received->number == cm::kMessage) tally.live.insert(std::string(received->record.cGetString(101)));
    if (received->number != cm::kMsg) continue;
    const std::string text(received->record.cGetString(16));
    if (const auto mid = RefusedMessageId(text)) {
      ++tally.refused;
      if (mid->empty()) ++tally.unnamed;
      else tally.refused_ids.insert(*mid);
    } else if (text == kPacketDroppedText) {
      ++tally.dropped;
    }
  }
}

TEST(StoreOnAFullDisk, NoMessageIsAcknowledgedOrRelayedThatWasNotStoredAndLaterOnesAreDelivered) {
  RelayServer server("full-disk");
  SmallDisk disk;
  if (const auto why = disk.Mount(server.folder(), "2m")) GTEST_SKIP() << "no small disk here: " << *why;
  TempFolder outside("tavrel-rel-stderr");
  server.SetStandardErrorFile(fs::path(outside.path()) / "stderr");
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID(), ruth = CreateUniqueID(), rose = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(ruth, "Ruth"));
  // Rose takes messages live and never confirms them: what reaches her was relayed.
  auto rose_link = server.Online(rose, "Rose");
  ASSERT_TRUE(rose_link);
  Tally rose_got;
  auto sam = server.Online(sender, "Sam");
  ASSERT_TRUE(sam);
  Tally sam_told;
  const std::string channel = CreateUniqueID();
  ASSERT_TRUE(sam->Send(Join(channel, ruth)));
  ASSERT_TRUE(sam->Send(Join(channel, rose)));
  std::set<std::string> sent;
  const auto send = [&](int count, const std::string& label) {
    std::set<std::string> ids;
    for (int i = 0; i < count; ++i) {
      const std::string mid = CreateUniqueID();
      ids.insert(mid);
      EXPECT_TRUE(sam->Send(Message(channel, mid, sender, "Sam", label + " " + mid + std::string(4000, 'f'), false)));
    }
    sent.insert(ids.begin(), ids.end());
    return ids;
  };
  const auto stored = [&] {
    std::set<std::string> ids;
    for (const auto& [mid, record] : StoredMessages(server.folder())) ids.insert(mid);
    return ids;
  };

  constexpr int kFlood = 1200;
  send(kFlood, "Flood");
  // Every message of the flood is settled: stored, or its sender told it was not.
  const bool settled =
      ReadInto(*sam, sam_told, [&] { return static_cast<int>(stored().size()) + sam_told.told() == kFlood; });
  const int stored_on_full = static_cast<int>(stored().size());
  const int told = sam_told.told();
  EXPECT_TRUE(settled) << stored_on_full << " stored and " << told << " refused of " << kFlood;
  EXPECT_GT(sam_told.refused, 0) << "the disk never filled";
  EXPECT_NE(server.StandardError().find("could not be stored and was not delivered."), std::string::npos)
      << "the failure reaches the standard error while the log's disk is full";

  ASSERT_TRUE(disk.Resize("16m"));
  const std::set<std::string> later = send(20, "Later");
  EXPECT_TRUE(ReadInto(*sam, sam_told, [&] {
    const auto now = stored();
    return std::includes(now.begin(), now.end(), later.begin(), later.end());
  })) << "messages after room returned are stored";
  EXPECT_TRUE(ReadInto(*rose_link, rose_got, [&] {
    return std::includes(rose_got.live.begin(), rose_got.live.end(), later.begin(), later.end());
  })) << "and relayed";
  const std::set<std::string> all_stored = stored();
  int relayed_unstored = 0;
  for (const std::string& mid : rose_got.live) relayed_unstored += all_stored.contains(mid) ? 0 : 1;
  EXPECT_EQ(relayed_unstored, 0) << "relayed messages the server had not stored";
  EXPECT_EQ(sam_told.told(), told) << "no message refused once room returned";
  EXPECT_EQ(sam_told.unnamed, 0) << "refusals that do not say which message";
  int refused_stored = 0, refused_unsent = 0;
  for (const std::string& mid : sam_told.refused_ids) {
    refused_stored += all_stored.contains(mid) ? 1 : 0;
    refused_unsent += sent.contains(mid) ? 0 : 1;
  }
  EXPECT_EQ(refused_stored, 0) << "refused messages that were stored after all";
  EXPECT_EQ(refused_unsent, 0) << "refusals naming no message sent";

  auto ruth_link = server.Online(ruth, "Ruth");
  ASSERT_TRUE(ruth_link);
  const Fetched fetched = FetchStored(*ruth_link, ruth);
  int missing = 0;
  for (const std::string& mid : all_stored) missing += fetched.got.contains(mid) ? 0 : 1;
  EXPECT_EQ(missing, 0) << "stored messages the offline recipient did not get";
  const int acknowledged_unstored = kFlood - told - stored_on_full;
  EXPECT_EQ(acknowledged_unstored, 0) << "messages neither stored nor refused";
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
  std::cout << "FIGURES: full-disk sent=" << sent.size() << " stored_on_full=" << stored_on_full
            << " refused=" << sam_told.refused << " refused_by_id=" << sam_told.refused_ids.size()
            << " dropped_for_room=" << sam_told.dropped
            << " acknowledged_unstored=" << acknowledged_unstored << " relayed_unstored=" << relayed_unstored
            << " later_stored=" << later.size() << " fetched=" << fetched.got.size() << std::endl;
}

// A recipient online takes messages live and confirms them once the disk is full: the table
// cannot take their deletion (a read held open on it keeps its log from being started again, so
// every write needs room the disk no longer has). The receipts are kept and said, written once
// the disk has room again, and after a restart nothing the recipient confirmed is offered again.
TEST(StoreOnAFullDisk, ReceiptsTheTableCannotTakeAreKeptAndWrittenOnceItHasRoom) {
  // The disk goes after the server, whose log a failure shows.
  SmallDisk disk;
  RelayServer server("full-disk-receipts");
  if (const auto why = disk.Mount(server.folder(), "4m")) GTEST_SKIP() << "no small disk here: " << *why;
  TempFolder outside("tavrel-rel-stderr");
  server.SetStandardErrorFile(fs::path(outside.path()) / "stderr");
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID(), rose = CreateUniqueID();
  auto rose_link = server.Online(rose, "Rose");
  auto sam = server.Online(sender, "Sam");
  ASSERT_TRUE(rose_link && sam);
  const std::string channel = CreateUniqueID();
  ASSERT_TRUE(sam->Send(Join(channel, rose)));
  constexpr int kLive = 40;
  std::set<std::string> sent;
  for (int i = 0; i < kLive; ++i) {
    const std::string mid = CreateUniqueID();
    sent.insert(mid);
    const std::string body = "Live " + std::to_string(i) + std::string(2000, 'l');
    ASSERT_TRUE(sam->Send(Message(channel, mid, sender, "Sam", body, false)));
  }
  std::set<std::string> live;
  while (live.size() < sent.size()) {
    const auto received = rose_link->Read(20s);
    ASSERT_TRUE(received) << live.size() << " of " << sent.size() << " relayed";
    if (received->number == cm::kMessage) live.insert(std::string(received->record.cGetString(101)));
  }
  EXPECT_EQ(live, sent) << "every message relayed";
  const auto stored_of_sent = [&] {
    int count = 0;
    for (const auto& [mid, record] : StoredMessages(server.folder())) count += sent.contains(mid) ? 1 : 0;
    return count;
  };
  ASSERT_EQ(stored_of_sent(), kLive);

  // The disk fills up, and the table's log can only grow.
  sqlite::Error error;
  auto held_read = sqlite::Database::Open(fs::path(server.folder()) / "TDMessage", sqlite::Database::Access::kReadOnly,
                                          &error);
  ASSERT_TRUE(held_read) << error.message;
  ASSERT_TRUE(held_read->Execute("BEGIN") && held_read->Execute("SELECT count(*) FROM sqlite_schema"));
  const fs::path filler = fs::path(server.folder()) / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 << 10, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  for (const std::string& mid : sent) ASSERT_TRUE(rose_link->Send(Receipt(mid, rose, 2)));
  ASSERT_TRUE(Fence(*rose_link, "Sam", sender));
  const std::string kept_line = "Receipts could not be written to the stored messages";
  // In the log, or where its lines go while the disk cannot take them.
  const auto said = [&](const std::string& text) {
    const auto log = server.Log();
    const auto holds = [&](const std::string& line) { return line.find(text) != std::string::npos; };
    return server.StandardError().find(text) != std::string::npos || std::any_of(log.begin(), log.end(), holds);
  };
  EXPECT_TRUE(WaitUntil([&] { return said(kept_line); })) << "the receipts the table refused are not said";
  EXPECT_EQ(stored_of_sent(), kLive) << "the disk took the deletions after all: nothing was tested";

  // Room again: the kept receipts are written, without a restart.
  held_read.reset();
  fs::remove(filler);
  EXPECT_TRUE(WaitUntil([&] { return stored_of_sent() == 0; }, 30s)) << stored_of_sent() << " confirmed rows left";
  const std::string written_line = "receipt(s) kept since the messages table could not take them are written.";
  // As many as the table refused: on a loaded machine the writer may not have tried all of them
  // before the room came back, and those it had not tried go as any receipt goes.
  EXPECT_TRUE(WaitUntil([&] { return said(written_line); })) << "the kept receipts' writing is not said";
  rose_link.reset();
  sam.reset();
  EXPECT_EQ(server.StopWith(SIGTERM), 0);

  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto again = server.Online(rose, "Rose");
  ASSERT_TRUE(again);
  // What a MessageCheck offers comes before the answer of a status query sent behind it.
  TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
  check.AddString(10, rose);
  ASSERT_TRUE(again->Send(check));
  TaggedRecord query = TaggedRecord::WithMessage(cm::kRequestStatusQuery);
  query.AddString(9, "").AddString(138, "Sam");
  ASSERT_TRUE(again->Send(query));
  int offered = 0;
  for (bool answered = false; !answered;) {
    const auto received = again->Read(20s);
    ASSERT_TRUE(received) << "no answer to the status query";
    if (received->number == cm::kMessageItems) {
      for (const std::string& mid : ValuesOf(received->record, 101)) offered += sent.contains(mid) ? 1 : 0;
    }
    answered = received->number == cm::kStatus && ReadStatus(received->record).uid == sender;
  }
  EXPECT_EQ(offered, 0) << "confirmed messages offered again after the restart";
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
  std::cout << "FIGURES: full-disk receipts live=" << kLive << " relayed=" << live.size()
            << " rows_left_after_room=" << stored_of_sent() << " offered_again=" << offered << std::endl;
}

}  // namespace
}  // namespace tavrel::server::reliability
