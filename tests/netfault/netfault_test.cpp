// The built server in one network namespace and the headless client program in another, joined
// by an impaired path (loss, delay, reordering, the path taken down and up, wholly or only from
// the client to the server). A scripted client beside the server exchanges messages with the
// headless client: every message arrives once, the headless client comes back within its
// reconnect spread, and the server publishes the lost session as "Offline (Lost Signal)".
// Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/client_policy.h"
#include "client/core/client_run_state.h"
#include "client/core/headless_windows.h"
#include "client/core/identity_table.h"
#include "client/core/locations.h"
#include "client/core/personal_tables.h"
#include "impaired_link.h"
#include "tests/e2e/client_folder.h"
#include "platform/settings_store.h"
#include "platform/single_instance.h"
#include "platform/sqlite/sqlite_database.h"
#include "protocol/body_text.h"
#include "protocol/date_time.h"
#include "protocol/log_writer.h"
#include "protocol/status_record.h"
#include "protocol/unique_id.h"
#include "tests/peer/test_client.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::netfault {
namespace {

using namespace std::chrono_literals;
using server::life_test::ChildProcess;
using server::life_test::TempFolder;
using server::life_test::WaitUntil;
using tavrel::testing::Received;
using tavrel::testing::TestClient;
namespace cm = tavrel::testing::client_msg;

// Each namespace is the only user of its ports.
constexpr int kServerPort = 35000;
constexpr int kReconnectSpread = 3;
constexpr auto kLongWait = 90s;

std::string Tail(const std::string& path, std::size_t lines = 40) {
  std::istringstream in(server::life_test::ReadFile(path));
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return server::life_test::LastLines(all, lines);
}

// A user's client folder: the program (a link to the headless program), MyIdentity and one
// TCP location naming the server across the path.
class ClientFolder {
 public:
  ClientFolder(const std::string& uid, const std::string& server_address) {
    test_support::WriteClientFolder(dir_.path(), uid, server_address, TAVREL_HEADLESS_PROGRAM);
  }
  std::string program() const { return dir_ / "program/Tavrel"; }
  std::string File(const std::string& name) const { return dir_ / name; }

  // The program started inside the namespace; each run its own control port.
  ChildProcess::Options Run(const std::string& netns, std::vector<std::string> arguments, int control_port) const {
    ChildProcess::Options options;
    options.program = IpProgram();
    options.arguments = {"netns", "exec", netns, program()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = {{"XDG_CONFIG_HOME", dir_ / "config"},
                           {"HOME", dir_ / "home"},
                           {"TMPDIR", dir_ / "tmp"},
                           {platform::kLockDirVariable, dir_ / "locks"},
                           {"TAVREL_CONTROL_PORT", std::to_string(control_port)},
                           {"DISPLAY", ""}};
    options.stderr_path = dir_ / ("stderr-" + std::to_string(control_port));
    return options;
  }

  // Subject and stored record of every item filed in the Inbox.
  std::vector<std::pair<std::string, std::string>> Inbox() const {
    std::vector<std::pair<std::string, std::string>> items;
    sqlite::Error error;
    auto db = sqlite::Database::Open(dir_ / "program/MyHistory", sqlite::Database::Access::kReadOnly, &error);
    EXPECT_TRUE(db) << error.message;
    if (!db) return items;
    auto select = db->Prepare("SELECT \"Subject\", \"Stream\" FROM \"MyHistory\" WHERE \"Type\" = 1");
    while (select.Step() == sqlite::Statement::Result::kRow) items.emplace_back(select.Bytes(0), select.Bytes(1));
    return items;
  }

 private:
  TempFolder dir_{"tavrel-netfault-client"};
};

struct Scenario {
  const char* name;
  Impairment impairment;
};

std::ostream& operator<<(std::ostream& out, const Scenario& s) { return out << s.name; }

class NetFault : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<NamespacePair>();
    if (!pair_->failure().empty()) GTEST_SKIP() << pair_->failure();
    link_ = std::make_unique<ImpairedLink>(*pair_, Seed());
    if (!link_->failure().empty()) GTEST_SKIP() << link_->failure();
  }

  // The seed of the path's losses and delays.
  virtual std::uint32_t Seed() const { return 0x5eed0000u + static_cast<std::uint32_t>(::getpid() % 1000); }

  void TearDown() override {
    // Both programs end cleanly (a sanitizer's finding shows as a failed exit).
    b_.reset();
    if (a_ && a_->running()) {
      EXPECT_TRUE(a_->Signal(SIGTERM));
      EXPECT_EQ(a_->Wait(30s), 0) << "headless client";
    }
    if (server_ && server_->running()) {
      EXPECT_TRUE(server_->Signal(SIGTERM));
      EXPECT_EQ(server_->Wait(30s), 0) << "server";
    }
    if (HasFailure()) {
      if (server_) std::cerr << "---- server log ----\n" << Tail(data_ / "TavrelS.log") << Tail(data_ / "stderr");
      if (folder_) std::cerr << "---- client log ----\n" << Tail(folder_->File("program/Tavrel.log"));
    }
  }

  void StartServer() {
    server::life_test::WriteSettings(data_.path(), [](store::ServerSettings& s) {
      server::life_test::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(kServerPort);
    });
    ChildProcess::Options options = server::life_test::ServerProcess(IpProgram(), data_, locks_);
    options.arguments = {"netns", "exec", pair_->name(1), TAVREL_SERVER_PROGRAM, "/DATA=" + data_.path()};
    server_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(WaitUntil([&] { return ServerLogCount("Tavrel Server has started.") == 1 || !server_->running(); }));
    ASSERT_TRUE(server_->running()) << server::life_test::ReadFile(data_ / "stderr");
  }

  // No "Exception:" line in either program's log but the one a host without a resolvable
  // name writes.
  void ExpectNoExceptions() const {
    std::vector<std::string> lines = server::life_test::LogTexts(data_ / "TavrelS.log");
    if (folder_) {
      const auto client = server::life_test::LogTexts(folder_->File("program/Tavrel.log"));
      lines.insert(lines.end(), client.begin(), client.end());
    }
    for (const std::string& line : lines)
      EXPECT_FALSE(line.find("Exception:") != line.npos && !line.ends_with("] cGetIPAddress")) << line;
  }

  // Stored messages the server sent on the clients' requests ("... message sent." or
  // "... N messages sent.").
  int StoredCopiesSent() const {
    int n = 0;
    for (const std::string& line : server::life_test::LogTexts(data_ / "TavrelS.log")) {
      if (line.ends_with(" message sent.")) ++n;
      if (!line.ends_with(" messages sent.")) continue;
      const std::size_t end = line.rfind(' ', line.size() - sizeof(" messages sent.") + 1);
      const std::size_t begin = line.rfind(' ', end - 1);
      if (end != std::string::npos && begin != std::string::npos) n += std::atoi(line.c_str() + begin + 1);
    }
    return n;
  }

  int ServerLogCount(std::string_view text) const {
    int n = 0;
    for (const std::string& line : server::life_test::LogTexts(data_ / "TavrelS.log")) n += line.find(text) != line.npos;
    return n;
  }

  // The scripted client beside the server, on the server namespace's loopback.
  void StartWatcher() {
    InNamespace inside(pair_->fd(1), pair_->home());
    ASSERT_TRUE(inside.entered());
    tavrel::testing::LogonOutcome outcome = tavrel::testing::LogonOutcome::kTimeout;
    b_ = tavrel::testing::Logon("127.0.0.1", kServerPort, b_uid_, "", "", "", {}, &outcome);
    ASSERT_EQ(outcome, tavrel::testing::LogonOutcome::kApproved) << tavrel::testing::OutcomeName(outcome);
    ASSERT_TRUE(b_->SendStatus(tavrel::testing::MakeStatus(b_uid_, 1, "Available", "Bert")));
    ASSERT_TRUE(b_->Send(BuildRequestStatus()));
  }

  // The headless client in the client namespace; returns once the watcher saw it Available.
  void StartHeadless() {
    folder_ = std::make_unique<ClientFolder>(a_uid_, std::string(kServerAddress) + ":" + std::to_string(kServerPort));
    a_ = std::make_unique<ChildProcess>(folder_->Run(pair_->name(0),
                                                     {"/SUPPRESS", "/TCP_RECONNECT=" + std::to_string(kReconnectSpread),
                                                      "/TCP_KEEPALIVE_NORMAL=1"},
                                                     34000));
    ASSERT_TRUE(WatchFor([&] { return Statuses(a_uid_, 1) > 0; }, kLongWait)) << "headless client never came online";
  }

  void StartAll() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(StartWatcher());
    ASSERT_NO_FATAL_FAILURE(StartHeadless());
  }

  // Reads what the watcher receives until the condition holds.
  template <class Predicate>
  bool WatchFor(Predicate done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      if (auto r = b_->Read(50ms)) seen_.push_back(std::move(*r));
    }
    return true;
  }
  void Watch(std::chrono::milliseconds time) {
    WatchFor([] { return false; }, time);
  }

  int Statuses(const std::string& uid, std::int32_t code, const std::string& text = {}) const {
    int n = 0;
    const auto note = [&](const StatusRecord& s) {
      n += s.uid == uid && s.status_code == code && (text.empty() || s.status_text == text);
    };
    for (const Received& r : seen_) {
      if (r.number == cm::kStatus) note(ReadStatus(r.record));
      if (r.number == cm::kStatusBatch)
        for (const Bytes& one : ReadStatusBatch(r.record).value_or(std::vector<Bytes>{})) note(ReadStatus(TaggedRecord(one)));
    }
    return n;
  }

  // Messages the watcher received from the headless client, by subject, each message id once:
  // a client files a copy sent again after a broken link once, as the headless client does.
  std::map<std::string, std::vector<TaggedRecord>> FromHeadless() const {
    std::map<std::string, std::vector<TaggedRecord>> by_subject;
    std::set<std::string> ids;
    for (const Received& r : seen_)
      if (r.number == cm::kMessage && r.record.cGetString(109) == a_uid_ &&
          ids.insert(std::string(r.record.cGetString(101))).second)
        by_subject[std::string(r.record.cGetString(105))].push_back(r.record);
    return by_subject;
  }
  // Copies of a message id that came more than once (sent again after a broken link).
  int RepeatedCopies() const {
    std::map<std::string, int> copies;
    for (const Received& r : seen_)
      if (r.number == cm::kMessage && r.record.cGetString(109) == a_uid_) ++copies[std::string(r.record.cGetString(101))];
    int repeated = 0;
    for (const auto& [id, n] : copies) repeated += n - 1;
    return repeated;
  }

  // A message to the headless client with a receipt request, as a composer sends it. A large
  // body spans many lines and segments; its numbered parts show any bytes out of place.
  void SendToHeadless(const std::string& subject, std::size_t body_size = 0) {
    std::string body = "Body of " + subject;
    for (int part = 0; body.size() < body_size; ++part) body += " [" + subject + " part " + std::to_string(part) + "]";
    bodies_[subject] = body + " end";
    const std::string channel = CreateUniqueID();
    TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
    join.AddString(9, channel).AddString(10, a_uid_);
    const std::string mid = CreateUniqueID();
    TaggedRecord message = TaggedRecord::WithMessage(cm::kMessage);
    message.AddString(9, channel)
        .AddString(101, mid)
        .AddString(102, "Anna")
        .AddString(103, "Bert")
        .AddString(109, b_uid_)
        .AddString(105, subject)
        .AddDateTime(106, NowAsDateTime())
        .AddBoolean(5, true)
        .AddStream(104, "<html><body>" + BodyOf(subject) + "</body></html>");
    TaggedRecord leave = TaggedRecord::WithMessage(cm::kLeaveAll);
    leave.AddString(9, channel);
    ASSERT_TRUE(b_->Send(join) && b_->Send(message) && b_->Send(leave));
    to_headless_.push_back(subject);
    to_headless_ids_.push_back(mid);
  }
  // The server's stored copies of messages to the headless client that it has not confirmed.
  int StoredForHeadless() const {
    int n = 0;
    const bool read = server::life_test::ForEachStoredMessage(data_.path(), [&](const std::string& id, const std::string&) {
      n += std::find(to_headless_ids_.begin(), to_headless_ids_.end(), id) != to_headless_ids_.end();
    });
    return read ? n : -1;
  }
  std::string BodyOf(const std::string& subject) const {
    const auto it = bodies_.find(subject);
    return it != bodies_.end() ? it->second : "Body of " + subject + " end";
  }
  static std::string ReceiptOf(const std::string& subject) { return "Message Received: (" + subject + ")"; }

  // A send-and-quit run of the headless program across the path, to the watcher; started, and
  // waited for (the watcher reads meanwhile). A failed run shows its output and the client's log.
  std::unique_ptr<ChildProcess> StartSend(const std::string& subject, int control_port) {
    const std::string file = folder_->File("message-" + std::to_string(control_port) + ".txt");
    {
      std::ofstream out(file);
      out << "/TO=Bert\n/OBJECT=" << b_uid_ << "\n/SUBJECT=" << subject << "\n/BODY=" << BodyOf(subject) << "\n";
    }
    from_headless_.push_back(subject);
    return std::make_unique<ChildProcess>(folder_->Run(
        pair_->name(0),
        {"/MESSAGE=" + file, "/SERVER=" + std::string(kServerAddress) + ":" + std::to_string(kServerPort), "/SUPPRESS"},
        control_port));
  }
  bool FinishSend(ChildProcess& run, const std::string& subject, int control_port) {
    WatchFor([&] { return !run.running(); }, kLongWait);
    const std::optional<int> code = run.Wait(0ms);
    if (code == 0) return true;
    ADD_FAILURE() << "the send of \"" << subject << "\" "
                  << (code ? "exited with " + std::to_string(*code) : std::string("did not end")) << "\n---- its output ----\n"
                  << server::life_test::ReadFile(folder_->File("stderr-" + std::to_string(control_port)))
                  << "---- client log ----\n" << Tail(folder_->File("program/Tavrel.log"), 120);
    return false;
  }
  bool SendFromHeadless(const std::string& subject, int control_port) {
    auto run = StartSend(subject, control_port);
    return FinishSend(*run, subject, control_port);
  }

  // Everything sent either way came exactly once with its body; the number lost. The receipts
  // of `receipt_may_be_lost` may be missing (counted apart), never doubled.
  int CheckExactlyOnce(const std::vector<std::string>& receipt_may_be_lost = {}) {
    int lost = 0;
    // Late duplicates would come now.
    Watch(1500ms);
    const auto got = FromHeadless();
    const auto count = [&](const std::string& subject) {
      const auto it = got.find(subject);
      return it == got.end() ? 0 : static_cast<int>(it->second.size());
    };
    for (const std::string& subject : from_headless_) {
      EXPECT_EQ(count(subject), 1) << subject;
      lost += count(subject) == 0;
      if (count(subject) > 0) {
        EXPECT_NE(cGetMessageText(got.at(subject).front()).find(BodyOf(subject)), std::string::npos) << subject;
      }
    }
    for (const std::string& subject : to_headless_) {
      const int receipts = count(ReceiptOf(subject));
      if (std::find(receipt_may_be_lost.begin(), receipt_may_be_lost.end(), subject) != receipt_may_be_lost.end()) {
        EXPECT_LE(receipts, 1) << subject;
        receipts_lost_ += receipts == 0;
        continue;
      }
      EXPECT_EQ(receipts, 1) << subject;
      lost += receipts == 0;
    }
    // The headless client's own record of what it filed, read after its close.
    if (a_ && a_->running()) {
      EXPECT_TRUE(a_->Signal(SIGTERM));
      EXPECT_EQ(a_->Wait(kLongWait), 0);
    }
    std::map<std::string, int> filed;
    for (const auto& [subject, stream] : folder_->Inbox()) {
      ++filed[subject];
      if (std::find(to_headless_.begin(), to_headless_.end(), subject) != to_headless_.end()) {
        EXPECT_NE(stream.find(BodyOf(subject)), std::string::npos) << subject;
      }
    }
    for (const std::string& subject : to_headless_) {
      EXPECT_EQ(filed[subject], 1) << subject;
      lost += filed[subject] == 0;
    }
    ExpectNoExceptions();
    return lost;
  }

  std::string CountsText() const {
    const LinkCounts c = link_->counts();
    std::ostringstream out;
    out << "packets seen " << c.seen << " forwarded " << c.forwarded << " dropped " << c.dropped << " delayed "
        << c.delayed << " reordered " << c.reordered << " dropped-while-down " << c.down_dropped << ", link downs "
        << c.link_downs;
    return out.str();
  }
  std::string MessagesText() const {
    const auto got = FromHeadless();
    std::size_t received_from = 0;
    for (const std::string& s : from_headless_) received_from += got.contains(s) ? got.at(s).size() : 0;
    std::size_t receipts = 0;
    for (const std::string& s : to_headless_) receipts += got.contains(ReceiptOf(s)) ? got.at(ReceiptOf(s)).size() : 0;
    std::ostringstream out;
    out << "messages to headless sent " << to_headless_.size() << " receipts back " << receipts
        << ", messages from headless sent " << from_headless_.size() << " received " << received_from;
    return out.str();
  }

  // Destroyed in reverse: the programs first, then the path, then the namespaces.
  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<ImpairedLink> link_;
  TempFolder data_{"tavrel-netfault-data"};
  TempFolder locks_{"tavrel-netfault-locks"};
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ClientFolder> folder_;
  std::unique_ptr<ChildProcess> a_;
  std::unique_ptr<TestClient> b_;
  const std::string a_uid_ = CreateUniqueID();
  const std::string b_uid_ = CreateUniqueID();
  std::vector<Received> seen_;
  std::vector<std::string> to_headless_;
  std::vector<std::string> to_headless_ids_;
  std::vector<std::string> from_headless_;
  std::map<std::string, std::string> bodies_;
  int receipts_lost_ = 0;
};

class ImpairedExchange : public NetFault, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ImpairedExchange, MessagesBothWaysArriveExactlyOnce) {
  constexpr int kToHeadless = 20;
  constexpr int kFromHeadless = 2;
  link_->Set(GetParam().impairment);
  ASSERT_NO_FATAL_FAILURE(StartAll());
  for (int i = 0; i < kToHeadless; ++i)
    SendToHeadless(std::string(GetParam().name) + " to A #" + std::to_string(i), i % 5 == 0 ? 40000 : 0);
  // A failed send ends the test at once, with its output.
  for (int i = 0; i < kFromHeadless; ++i)
    ASSERT_TRUE(SendFromHeadless(std::string(GetParam().name) + " from A #" + std::to_string(i), 34001 + i));
  EXPECT_TRUE(WatchFor(
      [&] {
        const auto got = FromHeadless();
        return std::all_of(to_headless_.begin(), to_headless_.end(),
                           [&](const std::string& s) { return got.contains(ReceiptOf(s)); }) &&
               std::all_of(from_headless_.begin(), from_headless_.end(),
                           [&](const std::string& s) { return got.contains(s); });
      },
      kLongWait));
  const int lost = CheckExactlyOnce();
  const LinkCounts c = link_->counts();
  // The path really was impaired as asked.
  const Impairment& asked = GetParam().impairment;
  EXPECT_TRUE(asked.loss == 0 || c.dropped > 0) << CountsText();
  EXPECT_TRUE(asked.delay_ms == 0 || c.delayed > c.forwarded / 2) << CountsText();
  EXPECT_TRUE(asked.reorder == 0 || c.reordered > 0) << CountsText();
  EXPECT_EQ(ServerLogCount("abrupt disconnect"), 0);
  std::cout << "FIGURES: netfault " << GetParam().name << ": " << MessagesText() << ", " << CountsText()
            << ", lost " << lost << std::endl;
  EXPECT_EQ(lost, 0);
}

INSTANTIATE_TEST_SUITE_P(
    NetFault, ImpairedExchange,
    ::testing::Values(Scenario{"loss", {.loss = 0.10}},
                      Scenario{"delay", {.delay_ms = 80, .jitter_ms = 40}},
                      Scenario{"reorder", {.delay_ms = 2, .reorder = 0.25, .reorder_ms = 25}},
                      Scenario{"mixed", {.loss = 0.05, .delay_ms = 20, .jitter_ms = 20, .reorder = 0.10, .reorder_ms = 30}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Cut {
  const char* name;
  bool whole;  // else only what the client sends is lost
};

std::ostream& operator<<(std::ostream& out, const Cut& c) { return out << c.name; }

class LinkDownAndUp : public NetFault, public ::testing::WithParamInterface<Cut> {};

TEST_P(LinkDownAndUp, LostSignalReconnectWithinSpreadAndStoredMessagesOnce) {
  const bool whole = GetParam().whole;
  // Unanswered data gives up after seconds instead of a quarter of an hour, on both sides.
  for (int side = 0; side < 2; ++side) {
    ASSERT_TRUE(pair_->SetSysctl(side, "ipv4/tcp_retries2", "3"));
    ASSERT_EQ(pair_->Sysctl(side, "ipv4/tcp_retries2"), "3");
  }
  ASSERT_NO_FATAL_FAILURE(StartAll());
  for (int i = 0; i < 3; ++i) SendToHeadless("before #" + std::to_string(i));
  ASSERT_TRUE(WatchFor([&] { return FromHeadless().size() == 3; }, kLongWait));

  if (whole) {
    link_->SetUp(false);
  } else {
    link_->SetClientToServerUp(false);
  }
  const std::size_t syns_before = link_->client_syns().size();
  // The server relays these into the broken link (half down: they arrive, their receipts do
  // not); its copies stay stored.
  // (Small ones half down: a large one would stall the window for want of acknowledgements.)
  std::vector<std::string> during;
  for (int i = 0; i < 5; ++i) {
    SendToHeadless("while down #" + std::to_string(i), whole && i == 0 ? 40000 : 0);
    during.push_back(to_headless_.back());
  }
  ASSERT_TRUE(WatchFor([&] { return Statuses(a_uid_, 2, "Offline (Lost Signal)") == 1; }, kLongWait))
      << "the server never noticed the lost link";
  EXPECT_EQ(ServerLogCount("abrupt disconnect"), 1);
  // The headless client noticed too: it is dialling again (and nothing gets through).
  ASSERT_TRUE(WaitUntil([&] { return link_->client_syns().size() > syns_before; }, kLongWait))
      << "the headless client never tried to reconnect";

  const auto up_at = Clock::now();
  const int online_before = Statuses(a_uid_, 1);
  link_->SetUp(true);
  ASSERT_TRUE(WatchFor([&] { return Statuses(a_uid_, 1) > online_before; }, kLongWait))
      << "the headless client never came back";
  const auto back_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - up_at).count();
  // The next try after the path came back fell within the reconnect spread (plus a margin for a
  // loaded machine).
  std::optional<Clock::duration> first_try;
  for (const auto& syn : link_->client_syns())
    if (syn.forwarded && syn.at >= up_at) {
      first_try = syn.at - up_at;
      break;
    }
  ASSERT_TRUE(first_try);
  const auto first_try_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*first_try).count();
  EXPECT_LE(first_try_ms, kReconnectSpread * 1000 + 3000);
  EXPECT_LE(back_ms, kReconnectSpread * 1000 + 15000);

  // The stored copies reached the client after its logon, each filed once; with the whole link
  // down their receipts come now, half down they went into the broken link with the first copy.
  EXPECT_TRUE(WaitUntil([&] { return StoredCopiesSent() >= 5; }, kLongWait)) << StoredCopiesSent();
  if (whole) {
    EXPECT_TRUE(WatchFor([&] { return FromHeadless().size() == 8; }, kLongWait));
  }
  // The headless client answers the copies sent again in its own time; it stops only after the
  // server has taken every answer.
  EXPECT_TRUE(WatchFor([&] { return StoredForHeadless() == 0; }, kLongWait))
      << StoredForHeadless() << " stored copies not confirmed";
  const int lost = CheckExactlyOnce(whole ? std::vector<std::string>{} : during);
  // Every stored copy was confirmed: nothing waits for the user any more.
  {
    InNamespace inside(pair_->fd(1), pair_->home());
    auto again = tavrel::testing::Logon("127.0.0.1", kServerPort, a_uid_, "", "", "");
    ASSERT_TRUE(again && again->approved());
    TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
    check.AddString(10, a_uid_);
    ASSERT_TRUE(again->Send(check));
    EXPECT_FALSE(again->ReadUntil(cm::kMessageItems, 1500ms));
  }
  std::cout << "FIGURES: netfault link " << GetParam().name << " down/up: " << MessagesText() << ", "
            << CountsText() << ", reconnect try " << first_try_ms << " ms and online again " << back_ms
            << " ms after the link came up (spread " << kReconnectSpread << " s), lost-signal statuses "
            << Statuses(a_uid_, 2, "Offline (Lost Signal)") << ", stored copies sent again " << StoredCopiesSent() << ", receipt answers lost in the broken link "
            << receipts_lost_ << ", lost " << lost << std::endl;
  EXPECT_EQ(lost, 0);
}

INSTANTIATE_TEST_SUITE_P(NetFault, LinkDownAndUp,
                         ::testing::Values(Cut{"whole", true}, Cut{"client-to-server", false}),
                         [](const auto& info) { return info.param.whole ? std::string("Whole") : std::string("ClientToServer"); });

// A burst of send-and-quit runs over a path losing 10% of its packets, cut for a few seconds at
// a moment drawn from the seed: every run ends well and every message arrives exactly once.
class CutDuringBurst : public NetFault, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  std::uint32_t Seed() const override { return GetParam(); }
};

TEST_P(CutDuringBurst, EveryMessageSentArrivesExactlyOnce) {
  constexpr int kBurst = 5;
  std::mt19937 random(GetParam());
  // A link that stops answering breaks within seconds instead of a quarter of an hour.
  for (int side = 0; side < 2; ++side) ASSERT_TRUE(pair_->SetSysctl(side, "ipv4/tcp_retries2", "3"));
  link_->Set({.loss = 0.10});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  folder_ = std::make_unique<ClientFolder>(a_uid_, std::string(kServerAddress) + ":" + std::to_string(kServerPort));

  const auto began = Clock::now();
  const auto cut_at = began + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 4000)(random));
  const auto cut_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 5000)(random));
  std::vector<Clock::time_point> starts;
  for (int i = 0, at = 0; i < kBurst; ++i, at += std::uniform_int_distribution<int>(100, 800)(random))
    starts.push_back(began + std::chrono::milliseconds(at));
  std::vector<std::unique_ptr<ChildProcess>> runs;
  bool cut = false;
  bool restored = false;
  while (runs.size() < starts.size() || !restored) {
    const auto now = Clock::now();
    if (!cut && now >= cut_at) {
      link_->SetUp(false);
      cut = true;
    }
    if (cut && !restored && now >= cut_at + cut_for) {
      link_->SetUp(true);
      restored = true;
    }
    if (runs.size() < starts.size() && now >= starts[runs.size()]) {
      const int i = static_cast<int>(runs.size());
      runs.push_back(StartSend("burst " + std::to_string(GetParam()) + " #" + std::to_string(i), 34100 + i));
    }
    Watch(20ms);
  }
  for (std::size_t i = 0; i < runs.size(); ++i)
    ASSERT_TRUE(FinishSend(*runs[i], from_headless_[i], 34100 + static_cast<int>(i)));

  EXPECT_TRUE(WatchFor(
      [&] {
        const auto got = FromHeadless();
        return std::all_of(from_headless_.begin(), from_headless_.end(), [&](const std::string& s) { return got.contains(s); });
      },
      kLongWait));
  Watch(1500ms);  // late copies would come now
  const auto got = FromHeadless();
  int lost = 0;
  for (const std::string& subject : from_headless_) {
    const int n = got.contains(subject) ? static_cast<int>(got.at(subject).size()) : 0;
    EXPECT_EQ(n, 1) << subject;
    lost += n == 0;
    if (n > 0) {
      EXPECT_NE(cGetMessageText(got.at(subject).front()).find(BodyOf(subject)), std::string::npos) << subject;
    }
  }
  ExpectNoExceptions();
  std::cout << "FIGURES: netfault burst seed " << GetParam() << ": cut at "
            << std::chrono::duration_cast<std::chrono::milliseconds>(cut_at - began).count() << " ms for "
            << cut_for.count() << " ms, " << MessagesText() << ", copies sent again and filed once "
            << RepeatedCopies() << ", " << CountsText() << ", lost " << lost << std::endl;
  EXPECT_EQ(lost, 0);
}

INSTANTIATE_TEST_SUITE_P(NetFault, CutDuringBurst, ::testing::Values(11u, 22u, 33u));

}  // namespace
}  // namespace tavrel::netfault
