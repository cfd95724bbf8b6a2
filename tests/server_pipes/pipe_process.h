#pragma once
// Servers of the pipe tests: the built TavrelS program, each in its own temporary folder with
// its own lock folder and free loopback ports written into its settings, its pipes and system
// accounts written before the first start; with the scripted clients and console that talk to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/single_instance.h"
#include "platform/sqlite/sqlite_database.h"
#include "protocol/status_record.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/life/life_cycle.h"
#include "server/store/data_tables.h"
#include "server/store/table_discipline.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"
#include "tests/peer/test_client.h"
#include "tests/peer/test_console.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server::pipe_test {

using namespace std::chrono_literals;
using life_test::ChildProcess;
using life_test::TempFolder;
using life_test::WaitUntil;
using testing::ConsoleReceived;
using testing::Received;
using testing::TestClient;
using testing::TestConsole;
namespace cm = testing::client_msg;
namespace com = testing::console_msg;

using life_test::ClosedPort;

// One entry of a PipeSet (502) record, as the console lists it.
struct ListedPipe {
  std::string pid;
  std::string name;
  std::int32_t kind = 0;
  std::string sip;
  std::string dip;
  bool active = false;
  std::int32_t state = -1;
  std::string account;
  std::string password;
};

// The entries of a PipeSet record: pairs, with the end-of-entry tag 105 standing alone.
inline std::vector<ListedPipe> ReadPipeList(const TaggedRecord& record) {
  std::vector<ListedPipe> list;
  const ByteView bytes = record.bytes();
  std::size_t pos = 8;
  ListedPipe entry;
  const auto item = [&](ByteView& value) {
    if (bytes.size() - pos < 4) return false;
    const std::int32_t length = GetInt32(bytes.data() + pos);
    if (length < 0 || bytes.size() - pos - 4 < static_cast<std::size_t>(length)) return false;
    value = bytes.substr(pos + 4, static_cast<std::size_t>(length));
    pos += 4 + static_cast<std::size_t>(length);
    return true;
  };
  while (pos < bytes.size()) {
    ByteView tag_item, value;
    if (!item(tag_item) || tag_item.size() != 4) break;
    const std::int32_t tag = GetInt32(tag_item.data());
    if (tag == 105) {
      list.push_back(entry);
      continue;
    }
    if (!item(value)) break;
    switch (tag) {
      case 100: entry.pid = std::string(value); break;
      case 108: entry.name = std::string(value); break;
      case 107: entry.kind = AsInteger(value); break;
      case 101: entry.sip = std::string(value); break;
      case 102: entry.dip = std::string(value); break;
      case 104: entry.active = AsBoolean(value); break;
      case 106: entry.state = AsInteger(value); break;
      case 120: entry.account = std::string(value); break;
      case 121: entry.password = std::string(value); break;
      default: break;
    }
  }
  return list;
}

// A PipeSet (502) record from the console with the given entries.
inline TaggedRecord PipeSetRecord(const std::vector<ListedPipe>& entries) {
  TaggedRecord out = TaggedRecord::WithMessage(com::kPipeSet);
  for (const ListedPipe& e : entries) {
    out.AddString(100, e.pid)
        .AddString(108, e.name)
        .AddInteger(107, e.kind)
        .AddString(101, e.sip)
        .AddString(102, e.dip)
        .AddBoolean(104, e.active)
        .AddInteger(106, 0)
        .AddString(120, e.account)
        .AddString(121, e.password);
    out.AppendInteger(105);
  }
  return out;
}

class PipeServer {
 public:
  explicit PipeServer(std::string label) : label_(std::move(label)) {}
  ~PipeServer() {
    if (server_ && server_->running()) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
    // A failed test shows what this server logged.
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "---- log of %s ----\n%s", label_.c_str(), life_test::LastLines(Log(), kShownLines).c_str());
    }
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  const std::string& label() const { return label_; }
  int client_port() const { return client_port_.port(); }
  int console_port() const { return console_port_.port(); }
  int pipe_port() const { return pipe_port_.port(); }
  std::string pipe_address() const { return "127.0.0.1:" + std::to_string(pipe_port()); }
  const std::string& folder() const { return data_.path(); }

  // Before the first start.
  void Configure(const std::function<void(store::ServerSettings&)>& change) {
    life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
      life_test::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(client_port());
      s.PortSREMD = std::to_string(console_port());
      s.PortSPIPED = std::to_string(pipe_port());
      if (change) change(s);
    });
  }
  void AddPipes(const std::vector<store::PipeRow>& rows) {
    store::ServerTables tables(data_.path(), [](std::string_view text) { ADD_FAILURE() << text; });
    ASSERT_TRUE(tables.cCreateTDPipe());
    {
      store::TableUse use = tables.Use(store::TableId::kPipe);
      ASSERT_TRUE(use);
      for (const auto& r : rows) {
        const std::array<store::Field, 7> fields{{{"PID", r.PID},
                                                  {"Name", r.Name},
                                                  {"SIP", r.SIP},
                                                  {"DIP", r.DIP},
                                                  {"Active", r.Active},
                                                  {"Account", r.Account},
                                                  {"Password", r.Password}}};
        sqlite::Error error;
        ASSERT_TRUE(store::InsertRow(*use, store::kPipeLayout, fields, error)) << error.message;
      }
    }
    tables.CloseSharedTables();
  }
  struct UserRow {
    std::string uid, account, password, identity;  // the password plain
  };
  // Local users with an account each, before the first start.
  void AddUsers(const std::vector<UserRow>& users) {
    store::ServerTables tables(data_.path(), [](std::string_view text) { ADD_FAILURE() << text; });
    ASSERT_TRUE(tables.cCreateTDUser());
    {
      auto use = tables.Use(store::TableId::kUser);
      ASSERT_TRUE(use);
      for (const UserRow& u : users) {
        const std::array<store::Field, 13> fields{{
            {"UID", u.uid},
            {"Status", std::string{}},
            {"Identity", u.identity},
            {"STI", std::int64_t{2}},
            {"Type", std::int64_t{1}},
            {"PID", std::string{}},
            {"EMail", std::string{}},
            {"SIP", std::string{}},
            {"Version", std::string{}},
            {"RID", std::string{}},
            {"Account", u.account},
            {"Password", cEncryptString(u.password)},
            {"ChangePassword", false},
        }};
        sqlite::Error error;
        ASSERT_TRUE(store::InsertRow(*use, store::kUserLayout, fields, error)) << error.message;
      }
    }
    tables.CloseSharedTables();
  }
  void AddAccounts(const std::vector<store::AccountRow>& accounts) {
    store::ServerTables tables(data_.path(), [](std::string_view text) { ADD_FAILURE() << text; });
    ASSERT_TRUE(tables.cCreateTDAccount());
    store::DataTables data(tables);
    ASSERT_TRUE(data.cSaveTDAccounts(accounts));
    tables.CloseSharedTables();
  }

  // Another build's server program in place of this build's.
  void UseProgram(std::string program) { program_ = std::move(program); }
  // Standard error kept elsewhere than in the data folder (a folder that fills up).
  void SetStandardErrorFile(std::string path) { stderr_path_ = std::move(path); }
  std::string StandardError() const {
    return life_test::ReadFile(stderr_path_.empty() ? data_ / "stderr" : stderr_path_);
  }
  // Switches given to the program besides its data folder, before the first start.
  void AddArguments(const std::vector<std::string>& arguments) {
    arguments_.insert(arguments_.end(), arguments.begin(), arguments.end());
  }

  // A variable of the program's environment, from its next start on.
  void SetEnvironment(const std::string& name, const std::string& value) { environment_[name] = value; }

  // `switches`: more of the program's command line for this start (such as "/TCP_TIMEOUT=2000").
  void Start(const std::vector<std::string>& switches = {}) {
    const int before = Count(kStartedText);
    ChildProcess::Options options = life_test::ServerProcess(program_, data_, locks_);
    for (const auto& [name, value] : environment_) options.environment[name] = value;
    options.arguments.insert(options.arguments.end(), arguments_.begin(), arguments_.end());
    options.arguments.insert(options.arguments.end(), switches.begin(), switches.end());
    if (!stderr_path_.empty()) options.stderr_path = stderr_path_;
    server_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(WaitUntil([&] { return Count(kStartedText) > before || !server_->running(); })) << label_;
    ASSERT_TRUE(server_->running()) << label_ << " " << life_test::ReadFile(data_ / "stderr");
  }
  void Stop() {
    if (!server_) return;
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), 0) << label_;
    server_.reset();
  }
  bool running() { return server_ && server_->running(); }
  // A death without warning (SIGKILL); true when the server died by it.
  bool Kill() {
    if (!server_) return false;
    server_->Signal(SIGKILL);
    const auto code = server_->Wait();
    server_.reset();
    return code == -1;
  }
  pid_t pid() const { return server_ ? server_->pid() : -1; }

  std::vector<std::string> Log() const { return life_test::LogTexts(data_ / "TavrelS.log"); }
  int Count(std::string_view text) const { return life_test::Count(Log(), text); }
  int CountStarting(std::string_view prefix) const {
    int n = 0;
    for (const auto& line : Log()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits until the line has been logged at least `times` times.
  bool WaitLog(std::string_view text, int times = 1) const {
    return WaitUntil([&] { return Count(text) >= times; });
  }
  // No "Exception:" line but the one a machine without a resolvable host name writes.
  void ExpectNoExceptions() const {
    for (const auto& line : Log()) {
      EXPECT_FALSE(line.starts_with("Exception:") && !line.ends_with("] cGetIPAddress")) << label_ << ": " << line;
    }
  }

  std::unique_ptr<TestConsole> Console() {
    testing::ConsoleOutcome outcome = testing::ConsoleOutcome::kTimeout;
    auto console = testing::ConsoleLogon("127.0.0.1", console_port(), "", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::ConsoleOutcome::kApproved) << testing::ConsoleOutcomeName(outcome);
    return console;
  }
  // The console's pipe list (501 answered by 502).
  std::vector<ListedPipe> Pipes(TestConsole& console) {
    EXPECT_TRUE(console.Send(TaggedRecord::WithMessage(com::kPipeGet)));
    const auto answer = console.ReadUntil(com::kPipeSet);
    EXPECT_TRUE(answer) << label_;
    return answer ? ReadPipeList(answer->record) : std::vector<ListedPipe>{};
  }

  // Logged on and announced Available; waits until the server has taken the status.
  std::unique_ptr<TestClient> Online(const std::string& uid, const std::string& identity) {
    testing::LogonOutcome outcome = testing::LogonOutcome::kTimeout;
    auto client = testing::Logon("127.0.0.1", client_port(), uid, "", "", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::LogonOutcome::kApproved) << testing::OutcomeName(outcome);
    if (!client || outcome != testing::LogonOutcome::kApproved) return nullptr;
    EXPECT_TRUE(client->SendStatus(testing::MakeStatus(uid, 1, "Available", identity)));
    // As a client does after its own status: the directory as it stands.
    EXPECT_TRUE(client->Send(BuildRequestStatus()));
    EXPECT_TRUE(WaitStatus(*client, uid, 1, "Available"));
    return client;
  }

  // The number of rows of the pipe's queue table, read beside the running server.
  std::int64_t QueuedRows(const std::string& pid) const {
    sqlite::Error error;
    auto db = sqlite::Database::Open(data_ / store::PipeQueueName(pid), sqlite::Database::Access::kReadOnly, &error);
    if (!db) return -1;
    return store::CountRows(*db, store::kPipeQueueLayout, error).value_or(-1);
  }

 private:
  static constexpr char kStartedText[] = "Tavrel Server has started.";
  static constexpr std::size_t kShownLines = 300;

  std::string label_;
  TempFolder data_{"tavrel-pipes-data"};
  TempFolder locks_{"tavrel-pipes-locks"};
  // Held while the server lives, so that no other test takes them before it binds them or while
  // it restarts.
  life_test::ReservedPort client_port_;
  life_test::ReservedPort console_port_;
  life_test::ReservedPort pipe_port_;
  std::unique_ptr<ChildProcess> server_;
  std::string program_ = TAVREL_SERVER_PROGRAM;
  std::vector<std::string> arguments_;
  std::map<std::string, std::string> environment_;
  std::string stderr_path_;

 public:
  // Reads statuses (single or in batches) until one of the user with that code (and text,
  // when given) arrives.
  static bool WaitStatus(TestClient& client, const std::string& uid, std::int32_t code,
                         const std::string& text = {}) {
    const auto matches = [&](const StatusRecord& s) {
      return s.uid == uid && s.status_code == code && (text.empty() || s.status_text == text);
    };
    const auto deadline = std::chrono::steady_clock::now() + life_test::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto received = client.Read(1s);
      if (!received) continue;
      if (received->number == cm::kStatus && matches(ReadStatus(received->record))) return true;
      if (received->number == cm::kStatusBatch) {
        for (const Bytes& one : ReadStatusBatch(received->record).value_or(std::vector<Bytes>{})) {
          if (matches(ReadStatus(TaggedRecord(one)))) return true;
        }
      }
    }
    return false;
  }
};

// A pipe row for the tables.
inline store::PipeRow Pipe(const std::string& name, const std::string& sip, const std::string& dip,
                           bool active = true, const std::string& account = {}, const std::string& password = {}) {
  return store::PipeRow{CreateUniqueID(), name, sip, dip, active, account,
                        password.empty() ? std::string{} : cEncryptString(password)};
}

inline TaggedRecord Join(const std::string& channel, const std::string& member) {
  TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
  join.AddString(9, channel).AddString(10, member);
  return join;
}
inline TaggedRecord LeaveAll(const std::string& channel) {
  TaggedRecord leave = TaggedRecord::WithMessage(cm::kLeaveAll);
  leave.AddString(9, channel);
  return leave;
}
// The body is the subject in a page unless one is given.
inline TaggedRecord Message(const std::string& channel, const std::string& mid, const std::string& sender,
                            const std::string& sender_identity, const std::string& subject, bool receipt,
                            const Bytes& body = {}) {
  TaggedRecord message = TaggedRecord::WithMessage(cm::kMessage);
  message.AddString(9, channel)
      .AddString(101, mid)
      .AddString(102, "Recipient")
      .AddString(103, sender_identity)
      .AddString(105, subject)
      .AddString(109, sender)
      .AddBoolean(5, receipt)
      .AddStream(104, body.empty() ? "<html><body>" + subject + "</body></html>" : body);
  return message;
}
inline TaggedRecord Receipt(const std::string& mid, const std::string& uid, std::int32_t state) {
  TaggedRecord receipt = TaggedRecord::WithMessage(cm::kMessageDelivered);
  receipt.AddString(101, mid).AddString(10, uid).AddString(17, "Someone").AddInteger(122, state).AddDateTime(123, 1);
  return receipt;
}
// What a client's composer sends: Join, the message, LeaveAll.
inline void Compose(TestClient& client, const std::string& to, const TaggedRecord& message) {
  const std::string channel(message.cGetString(9));
  EXPECT_TRUE(client.Send(Join(channel, to)));
  EXPECT_TRUE(client.Send(message));
  EXPECT_TRUE(client.Send(LeaveAll(channel)));
}

}  // namespace tavrel::server::pipe_test
