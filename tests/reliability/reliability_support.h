#pragma once
// The real TavrelS program under faults: started in its own folder, stopped by any signal, its
// memory read from /proc; the table files copied and checked after a death; a recipient that
// fetches its stored messages and confirms them; a data folder on a small disk of its own.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/single_instance.h"
#include "platform/sqlite/sqlite_database.h"
#include "server/road/message_store.h"
#include "server/store/data_tables.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"
#include "tests/peer/test_client.h"
#include "tests/reliability/power_cut.h"
#include "tests/server_life/life_test_support.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::reliability {

using namespace std::chrono_literals;
using life_test::ChildProcess;
using life_test::TempFolder;
using life_test::WaitUntil;
using pipe_test::Compose;
using pipe_test::Join;
using pipe_test::LeaveAll;
using pipe_test::Message;
using pipe_test::Receipt;
using testing::Received;
using testing::TestClient;
namespace cm = testing::client_msg;
namespace fs = std::filesystem;

// The seed of a run: TAVREL_RELIABILITY_SEED repeats a run, otherwise a fresh one (printed by
// the caller so a failure can be repeated).
inline std::uint32_t RunSeed() {
  if (const char* text = std::getenv("TAVREL_RELIABILITY_SEED"); text != nullptr && *text != '\0')
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  return std::random_device{}();
}

// Whole seconds from the environment, or the fallback.
inline int SecondsFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// A /proc file whole; empty when its process went meanwhile (a read then fails with ESRCH, which
// the stream buffer throws past an iterator).
inline std::string ReadProcFile(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

// The process id of our child started with this data folder (0 when none runs). Processes come
// and go while /proc is read, so every step may find its entry gone.
inline pid_t ChildWithFolder(const std::string& folder) {
  const std::string wanted = "/DATA=" + folder;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ReadProcFile(it->path() / "cmdline");
    bool found = false;
    std::size_t start = 0;
    for (std::size_t end_at; (end_at = cmdline.find('\0', start)) != std::string::npos; start = end_at + 1)
      found = found || cmdline.compare(start, end_at - start, wanted) == 0;
    if (!found) continue;
    const std::string text = ReadProcFile(it->path() / "stat");
    // The parent id is the second field after the command name in parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid()) return static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
  }
  return 0;
}

// VmRSS of the process in KiB; 0 when it cannot be read.
inline std::int64_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

inline bool SanitizedServer() {
#ifdef TAVREL_SANITIZED_BUILD
  return true;
#else
  return false;
#endif
}

// The server program under test: the one of this build, or another build's named by
// TAVREL_RELIABILITY_SERVER.
inline std::string ServerProgram() {
  const char* other = std::getenv("TAVREL_RELIABILITY_SERVER");
  return other != nullptr && *other != '\0' ? std::string(other) : std::string(TAVREL_SERVER_PROGRAM);
}

class RelayServer {
 public:
  explicit RelayServer(std::string label) : label_(std::move(label)) {}
  ~RelayServer() {
    if (process_ && process_->running()) {
      process_->Signal(SIGTERM);
      process_->Wait();
    }
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "---- log of %s ----\n%s---- stderr ----\n%s", label_.c_str(),
                   life_test::LastLines(Log(), 80).c_str(),
                   StandardError().substr(0, 20000).c_str());
    }
  }
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  int client_port() const { return client_port_.port(); }
  const std::string& folder() const { return data_.path(); }
  pid_t pid() const { return pid_; }

  void Configure(const std::function<void(store::ServerSettings&)>& change = {}) {
    life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
      life_test::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(client_port());
      if (change) change(s);
    });
  }
  // Standard error of the server kept elsewhere than in its data folder (a folder that fills up).
  void SetStandardErrorFile(fs::path file) { stderr_path_ = std::move(file); }
  // The server's current folder, where a path gone wrong would put a file.
  void SetWorkingFolder(std::string folder) { working_folder_ = std::move(folder); }
  // Extra environment of the server process (sanitizer options, say).
  void SetEnvironment(const std::string& name, const std::string& value) { environment_[name] = value; }
  // Switches of the server's command line beside its data folder, from the next start on.
  void SetArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

  void Start() {
    const int before = life_test::Count(Log(), kStartedText);
    ChildProcess::Options options = life_test::ServerProcess(ServerProgram(), data_, locks_);
    options.environment.insert(environment_.begin(), environment_.end());  // the lock folder and NOTIFY_SOCKET stay
    options.arguments.insert(options.arguments.end(), arguments_.begin(), arguments_.end());
    if (!stderr_path_.empty()) options.stderr_path = stderr_path_;
    options.working_folder = working_folder_;
    process_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(WaitUntil([&] { return life_test::Count(Log(), kStartedText) > before || !process_->running(); }))
        << label_;
    ASSERT_TRUE(process_->running()) << label_ << " " << StandardError();
    pid_ = ChildWithFolder(data_.path());
    ASSERT_GT(pid_, 0);
  }
  bool Signal(int signal) { return process_ && process_->Signal(signal); }
  // The exit code after the signal: 0 for a clean stop, -1 for a death by signal.
  std::optional<int> StopWith(int signal) {
    if (!process_) return std::nullopt;
    process_->Signal(signal);
    const auto code = process_->Wait();
    process_.reset();
    pid_ = 0;
    return code;
  }
  bool running() { return process_ && process_->running(); }

  std::vector<std::string> Log() const { return life_test::LogTexts(data_ / "TavrelS.log"); }
  int Count(std::string_view text) const { return life_test::Count(Log(), text); }
  std::string StandardError() const {
    return life_test::ReadFile(stderr_path_.empty() ? data_ / "stderr" : stderr_path_.string());
  }

  // Logged on and announced Available; nothing when the handshake failed.
  std::unique_ptr<TestClient> Online(const std::string& uid, const std::string& identity,
                                     testing::ClientOptions options = {}) {
    testing::LogonOutcome outcome = testing::LogonOutcome::kTimeout;
    auto client = testing::Logon("127.0.0.1", client_port(), uid, "", "", "", std::move(options), &outcome);
    if (!client || outcome != testing::LogonOutcome::kApproved) {
      ADD_FAILURE() << label_ << " logon of " << identity << ": " << testing::OutcomeName(outcome);
      return nullptr;
    }
    EXPECT_TRUE(client->SendStatus(testing::MakeStatus(uid, 1, "Available", identity)));
    EXPECT_TRUE(client->Send(BuildRequestStatus()));
    EXPECT_TRUE(pipe_test::PipeServer::WaitStatus(*client, uid, 1, "Available")) << identity;
    return client;
  }
  // Logged on once and then gone, so that the server knows the user and holds its messages.
  void MakeOfflineUser(const std::string& uid, const std::string& identity) {
    const int before = Count(identity + " user offline.");
    auto client = Online(uid, identity);
    ASSERT_TRUE(client);
    client->Close();
    ASSERT_TRUE(WaitUntil([&] { return Count(identity + " user offline.") > before; })) << identity;
  }

 private:
  static constexpr char kStartedText[] = "Tavrel Server has started.";
  std::string label_;
  TempFolder data_{"tavrel-rel-data"};
  TempFolder locks_{"tavrel-rel-locks"};
  // Held for the object's life, so that a restarted server finds its port again.
  life_test::ReservedPort client_port_;
  std::map<std::string, std::string> environment_;
  std::vector<std::string> arguments_;
  fs::path stderr_path_;
  std::string working_folder_;
  std::unique_ptr<ChildProcess> process_;
  pid_t pid_ = 0;
};

// The fault shim preloaded into a server (fault_shim.cpp): its table files as a power cut would
// leave them, and the bytes it read from each loopback peer. Not built where the server is
// sanitized.
class FaultShim {
 public:
  static bool Available() { return testing::PowerCut::Available(); }
  // Preloaded into the server (a RelayServer or a PipeServer) from its next start on. Syncs of
  // the table files whose names end in `failing_suffix` fail while SetSyncsFailing says so.
  template <typename Server>
  explicit FaultShim(Server& server, const std::string& failing_suffix = {}) : power_(server.folder(), "TD") {
    for (const auto& [name, value] : power_.Environment()) server.SetEnvironment(name, value);
    server.SetEnvironment("TAVREL_SHIM_READS", reads_file());
    if (!failing_suffix.empty()) {
      server.SetEnvironment("TAVREL_SHIM_FAIL_SYNCS", failing_switch());
      server.SetEnvironment("TAVREL_SHIM_FAIL_SUFFIX", failing_suffix);
    }
  }
  void SetSyncsFailing(bool failing) {
    if (failing) std::ofstream(failing_switch()).put('1');
    else fs::remove(failing_switch());
  }

  // Once the server has died: each table file becomes what had been synced of it.
  void CutPower() { power_.Cut(); }

  // Bytes the server has read, in all its lives, from the loopback peer at this port.
  std::uint64_t BytesRead(int port) const {
    std::uint64_t value = 0;
    std::ifstream in(reads_file(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(port) * static_cast<std::streamoff>(sizeof value));
    in.read(reinterpret_cast<char*>(&value), sizeof value);
    return in ? value : 0;
  }

 private:
  std::string reads_file() const { return (fs::path(counters_.path()) / "reads").string(); }
  std::string failing_switch() const { return (fs::path(counters_.path()) / "failing").string(); }

  testing::PowerCut power_;
  TempFolder counters_{"tavrel-rel-reads"};
};

// Where the fault shim is available, it makes every sync of the server take at least `sync`
// from its next start on, as a slow disk does; false where it is not (or `sync` is none).
inline bool SlowDisk(RelayServer& server, std::chrono::milliseconds sync) {
  if (!FaultShim::Available() || sync.count() <= 0) return false;
#ifdef TAVREL_FAULT_SHIM
  server.SetEnvironment("LD_PRELOAD", TAVREL_FAULT_SHIM);
#endif
  server.SetEnvironment("TAVREL_SHIM_SYNC_MS", std::to_string(sync.count()));
  return true;
}

// A send of the server held by the fault shim (fault_shim.cpp) between its write and whatever
// the server does next, until the server has logged a line: a link's end, say, can be made to
// come between a send and what follows it.
class SendHold {
 public:
  // From the server's next start on: a send of at least `bytes` to the loopback `port` (0: to any
  // peer) is held, once armed, until the server logs `until`.
  SendHold(pipe_test::PipeServer& server, int port, std::size_t bytes, const std::string& until) {
#ifdef TAVREL_FAULT_SHIM
    server.SetEnvironment("LD_PRELOAD", TAVREL_FAULT_SHIM);
#endif
    server.SetEnvironment("TAVREL_SHIM_HOLD_ARMED", armed());
    server.SetEnvironment("TAVREL_SHIM_HOLD_PORT", std::to_string(port));
    server.SetEnvironment("TAVREL_SHIM_HOLD_BYTES", std::to_string(bytes));
    server.SetEnvironment("TAVREL_SHIM_HOLD_LOG", (fs::path(server.folder()) / "TavrelS.log").string());
    server.SetEnvironment("TAVREL_SHIM_HOLD_UNTIL", until);
  }
  void Arm() { std::ofstream(armed()).put('1'); }
  bool WaitHeld() { return WaitUntil([&] { return fs::exists(armed() + ".held"); }); }

 private:
  std::string armed() const { return (fs::path(folder_.path()) / "armed").string(); }
  TempFolder folder_{"tavrel-rel-hold"};
};

// Asks for the statuses of the users whose identity holds `identity` and reads up to the status
// of `uid` among the answers: the server has then read and handled everything the client sent
// before the question. `uid` is a user whose status the client gets no other way. False when no
// answer came.
inline bool Fence(TestClient& client, const std::string& identity, const std::string& uid) {
  TaggedRecord query = TaggedRecord::WithMessage(cm::kRequestStatusQuery);
  query.AddString(9, "").AddString(138, identity);
  if (!client.Send(query)) return false;
  for (;;) {
    const auto received = client.Read(20s);
    if (!received) return false;
    if (received->number == cm::kStatus && ReadStatus(received->record).uid == uid) return true;
  }
}

// Copies every file of the folder (a table with its write-ahead log and index) as it stands.
inline void CopyFiles(const std::string& from, const std::string& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), fs::path(to) / entry.path().filename());
  }
}

// The table files of a folder: every file named TD... but the engine's side files.
inline std::vector<fs::path> TableFiles(const std::string& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.starts_with("TD")) continue;
    if (name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) continue;
    if (name.find(".damaged-") != std::string::npos) continue;  // a damaged table kept for a closer look
    files.push_back(entry.path());
  }
  return files;
}

// "file: problem" for every table file that does not pass the engine's full check.
inline std::vector<std::string> TableProblems(const std::string& folder) {
  std::vector<std::string> problems;
  for (const fs::path& file : TableFiles(folder)) {
    sqlite::Error error;
    auto db = sqlite::Database::Open(file, sqlite::Database::Access::kReadOnly, &error);
    if (!db) {
      problems.push_back(file.filename().string() + ": " + error.message);
      continue;
    }
    const auto found = db->IntegrityCheck();
    if (!found) problems.push_back(file.filename().string() + ": " + db->error().message);
    else
      for (const std::string& p : *found) problems.push_back(file.filename().string() + ": " + p);
  }
  return problems;
}

// The stored messages of a TDMessage file: id -> the record as kept.
inline std::map<std::string, std::string> StoredMessages(const std::string& folder) {
  std::map<std::string, std::string> rows;
  life_test::ForEachStoredMessage(folder, [&](const std::string& id, const std::string& record) { rows[id] = record; });
  return rows;
}

// A stored row as a restarted server reads it: the record, and the recipients the row still
// names (none listed: a row of a table that does not name them).
struct StoredRow {
  std::string record;
  std::optional<std::vector<std::string>> recipients;
};

inline std::map<std::string, StoredRow> StoredRows(const std::string& folder) {
  std::map<std::string, StoredRow> rows;
  sqlite::Error error;
  auto db = sqlite::Database::Open(fs::path(folder) / "TDMessage", sqlite::Database::Access::kReadOnly, &error);
  if (!db) return rows;
  store::ReadRows(*db, store::kMessageLayout, [&](const store::RowView& row) {
    StoredRow& stored = rows[row.Text("ID")];
    stored.record = row.Blob("Message");
    if (row.Has("Recipients")) stored.recipients = store::DecodeTextList(row.Blob("Recipients"));
    return true;
  }, error);
  return rows;
}

// Whether the row still waits for the user: a row that names no recipients waits for all.
inline bool WaitsFor(const StoredRow& row, const std::string& uid) {
  return !row.recipients || std::find(row.recipients->begin(), row.recipients->end(), uid) != row.recipients->end();
}

// Every value of a tag in the record, in order.
inline std::vector<std::string> ValuesOf(const TaggedRecord& record, std::int32_t tag) {
  std::vector<std::string> values;
  record.ForEachPair([&](std::int32_t t, ByteView value) {
    if (t == tag) values.emplace_back(value);
    return true;
  });
  return values;
}

// The `MessageGet` (402) that answers a `MessageItems` (401) list: the ids listed that `had`
// (what came live meanwhile, still waiting for its confirmation's commit) does not hold; none when
// every listed id is had.
inline std::optional<TaggedRecord> GetListed(const TaggedRecord& items, const std::set<std::string>& had) {
  TaggedRecord get = TaggedRecord::WithMessage(cm::kMessageGet);
  bool any = false;
  for (const std::string& mid : ValuesOf(items, 101)) {
    if (had.contains(mid)) continue;
    get.AddString(101, mid);
    any = true;
  }
  if (!any) return std::nullopt;
  return get;
}

// The message ids a pipe's queue table holds.
inline std::set<std::string> QueuedMessageIds(const std::string& folder, const std::string& pid) {
  std::set<std::string> ids;
  sqlite::Error error;
  auto db = sqlite::Database::Open(fs::path(folder) / store::PipeQueueName(pid), sqlite::Database::Access::kReadOnly,
                                   &error);
  if (!db) return ids;
  store::ReadRows(*db, store::kPipeQueueLayout, [&](const store::RowView& row) {
    const TaggedRecord record{row.Blob("Stream")};
    if (record.MessageNumber() == cm::kMessage) ids.insert(std::string(record.cGetString(101)));
    return true;
  }, error);
  return ids;
}

// What a recipient fetched after logon: each message id with every copy's record.
struct Fetched {
  std::vector<std::string> listed;                      // ids of MessageItems
  std::map<std::string, std::vector<std::string>> got;  // id -> records received
};

// MessageCheck for the own user: the ids its MessageItems lists, or nothing where no list came.
inline std::optional<std::vector<std::string>> CheckStored(TestClient& client, const std::string& uid,
                                                           std::chrono::milliseconds wait = 20s) {
  TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
  check.AddString(10, uid);
  if (!client.Send(check)) return std::nullopt;
  const auto items = client.ReadUntil(cm::kMessageItems, wait);
  if (!items) return std::nullopt;
  return ValuesOf(items->record, 101);
}

// MessageCheck for the own user, MessageGet for every listed id (in batches), a receipt of
// state 2 for each message read; reads until every listed id has come or nothing more comes.
inline Fetched FetchStored(TestClient& client, const std::string& uid) {
  Fetched fetched;
  auto listed = CheckStored(client, uid);
  if (!listed) return fetched;
  fetched.listed = std::move(*listed);
  constexpr std::size_t kBatch = 200;
  for (std::size_t from = 0; from < fetched.listed.size(); from += kBatch) {
    TaggedRecord get = TaggedRecord::WithMessage(cm::kMessageGet);
    for (std::size_t i = from; i < std::min(fetched.listed.size(), from + kBatch); ++i)
      get.AddString(101, fetched.listed[i]);
    if (!client.Send(get)) return fetched;
    std::size_t batch_got = 0;
    const std::size_t wanted = std::min(fetched.listed.size(), from + kBatch) - from;
    while (batch_got < wanted) {
      auto message = client.ReadUntil(cm::kMessage, 20s);
      if (!message) return fetched;
      const std::string mid(message->record.cGetString(101));
      fetched.got[mid].push_back(message->record.bytes());
      ++batch_got;
      client.Send(Receipt(mid, uid, 2));
    }
  }
  return fetched;
}

// A data folder on a small disk of its own, mounted in a mount namespace of this test's own
// that the servers it starts inherit; gone with the object.
class SmallDisk {
 public:
  // Why the disk cannot be had here (no right to make namespaces or mounts); nothing once it is.
  std::optional<std::string> Mount(const std::string& folder, const std::string& size) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Mounts made here stay here.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("private mounts: ") + std::strerror(errno);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("mode=0700,size=" + size).c_str()) != 0)
      return std::string("mount: ") + std::strerror(errno);
    folder_ = folder;
    return std::nullopt;
  }
  bool Resize(const std::string& size) {
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, ("mode=0700,size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }

 private:
  std::string folder_;
};

// The message a refusal (Msg text) says could not be stored: its id, empty for a refusal that
// names none; nothing for another text.
inline std::optional<std::string> RefusedMessageId(const std::string& text) {
  if (text == kMessageNotStoredText) return std::string{};
  constexpr std::string_view kHead = "The server could not store your message ";
  if (!text.starts_with(kHead)) return std::nullopt;
  const std::size_t end = text.find(',', kHead.size());
  if (end == std::string::npos) return std::nullopt;
  std::string mid = text.substr(kHead.size(), end - kHead.size());
  if (MessageNotStoredText(mid) != text) return std::nullopt;
  return mid;
}

// Servers that run the program under test, with their default settings.
inline void RunProgramUnderTest(std::initializer_list<pipe_test::PipeServer*> servers) {
  for (pipe_test::PipeServer* s : servers) {
    s->UseProgram(ServerProgram());
    s->Configure({});
  }
}

// `dialler` dials `acceptor` through the pipe `name`, which the acceptor takes as `back`.
inline store::PipeRow JoinByPipe(pipe_test::PipeServer& dialler, pipe_test::PipeServer& acceptor,
                                 const std::string& name, const std::string& back = "Back") {
  store::PipeRow pipe = pipe_test::Pipe(name, "", acceptor.pipe_address());
  dialler.AddPipes({pipe});
  acceptor.AddPipes({pipe_test::Pipe(back, "127.0.0.1", "")});
  return pipe;
}

// Starts `server`, where the user logs on once and off again: from then on its own user.
inline void MeetOnce(pipe_test::PipeServer& server, const std::string& uid, const std::string& name) {
  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto once = server.Online(uid, name);
  ASSERT_TRUE(once);
  once->Close();
  ASSERT_TRUE(server.WaitLog(name + " user offline."));
}

}  // namespace tavrel::server::reliability
