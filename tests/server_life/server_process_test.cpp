// The built TavrelS program run as a process in a temporary folder: start-up and shutdown lines,
// tables and their upgrade and repair, a second instance, failures, and the key pair.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <optional>
#include <regex>
#include <sstream>

#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/record_codec.h"

#include "platform/sqlite/sqlite_database.h"
#include "protocol/unique_id.h"
#include "server/base/system_utils.h"
#include "server/life/life_cycle.h"
#include "server/store/data_tables.h"
#include "server/store/key_store.h"
#include "server/store/table_rows.h"
#include "tests/server_life/life_test_support.h"
#include "tests/server_store/store_test_support.h"
#include "tests/support/desktop_session.h"

namespace tavrel::server::life_test {
namespace {

const std::vector<std::string> kStartTables = {"Starting accounts ...", "Starting profiles ...",
                                               "Starting messages ...", "Starting users ...",
                                               "Starting chats ...",    "Starting pipes ...",
                                               "Starting smtp queue ..."};

const std::vector<std::string> kShutdownLines = {
    "Tavrel Server is shutting down ...", "Shutting down sockets ...",   "Shutting down sessions ...",
    "Shutting down users table ...",      "Shutting down chat table ...", "Shutting down timers ...",
    "Shutting down security ...",         "Shutting down tables ...",    "Shutting down channels ...",
    "Shutting down profiles ...",         "Shutting down users ...",     "Shutting down groups ...",
    "Shutting down chats ...",            "Shutting down accounts ...",  "Tavrel Server is shut down."};

const std::string kMakingKeys =
    "Security: The server is making a digital certificate to comply with the new security policy.";

// The started lines: the line alone, or followed by the ports not served yet.
int Started(const std::vector<std::string>& lines) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [](const std::string& line) { return line.starts_with(kStartedText); }));
}

class ServerProcess : public ::testing::Test {
 protected:
  std::string Data() const { return data_.path(); }
  std::string LogPath() const { return data_ / "TavrelS.log"; }
  std::vector<std::string> Log() const { return LogTexts(LogPath()); }

  ChildProcess::Options Program(std::vector<std::string> arguments = {}) const {
    ChildProcess::Options options;
    options.program = TAVREL_SERVER_PROGRAM;
    options.arguments = std::move(arguments);
    if (options.arguments.empty()) options.arguments.push_back("/DATA=" + Data());
    options.environment[platform::kLockDirVariable] = locks_.path();
    options.environment["NOTIFY_SOCKET"] = "";
    options.stderr_path = errors_ / ("stderr-" + std::to_string(++runs_));
    return options;
  }
  std::string LastErrors() const { return ReadFile(errors_ / ("stderr-" + std::to_string(runs_))); }

  // Starts the server and waits until it has started (or ended).
  std::unique_ptr<ChildProcess> Start(ChildProcess::Options options) {
    const int before = Started(Log());
    auto child = std::make_unique<ChildProcess>(options);
    EXPECT_TRUE(WaitUntil([&] { return Started(Log()) > before || !child->running(); }));
    EXPECT_TRUE(child->running()) << "the server ended at start-up: " << LastErrors();
    return child;
  }
  std::unique_ptr<ChildProcess> Start() { return Start(Program()); }

  // SIGTERM, then a clean exit.
  void Stop(std::unique_ptr<ChildProcess> child) {
    ASSERT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), 0);
  }

  void PrepareSettings(const std::function<void(store::ServerSettings&)>& change = {}) {
    WriteSettings(Data(), [&](store::ServerSettings& s) {
      UseEphemeralPorts(s);
      if (change) change(s);
    });
  }

  TempFolder data_{"tavrel-life-data"};
  TempFolder locks_{"tavrel-life-locks"};
  TempFolder errors_{"tavrel-life-err"};
  mutable int runs_ = 0;
};

// The log line a viewer datagram carries; none for no datagram or for the one of the packet id.
std::optional<std::string> ViewerLine(const std::optional<std::string>& datagram) {
  if (!datagram || datagram->size() <= kUniqueIdLength) return std::nullopt;
  CipherContext none;
  const OpenedPacket opened = OpenPacket(datagram->substr(kUniqueIdLength), none);
  EXPECT_EQ(opened.status, OpenedPacket::Status::kOk);
  if (opened.status != OpenedPacket::Status::kOk) return std::nullopt;
  return TaggedRecord(opened.record).cGetString(16);
}

// The lines of the log from the first with `text` on.
std::vector<std::string> From(const std::vector<std::string>& lines, std::string_view text) {
  const auto it = std::find(lines.begin(), lines.end(), text);
  return {it, lines.end()};
}

TEST_F(ServerProcess, FirstStartInAnEmptyFolderThenSecondInstanceThenSigterm) {
  const std::string folder = data_ / "server";  // not there yet
  NotifyListener manager(locks_ / "notify");
  auto options = Program({"/DATA=" + folder});
  options.environment["NOTIFY_SOCKET"] = manager.path();
  ChildProcess server(options);
  ASSERT_TRUE(WaitUntil([&] { return Started(LogTexts(folder + "/TavrelS.log")) == 1; }))
      << ReadFile(folder + "/TavrelS.log") << LastErrors();

  // Start-up lines in order: version, the tables, memory, addresses, started.
  std::vector<std::string> lines = LogTexts(folder + "/TavrelS.log");
  // A default port that a parallel test holds is warned about; which ports are free is not
  // what this start is about.
  std::erase_if(lines, [](const std::string& l) {
    return l.ends_with("] cGetIPAddress") || (l.starts_with("Warning: ") && l.find(" could not enable ") != std::string::npos);
  });
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Tavrel Server " + cGetVersion());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 8), kStartTables);
  EXPECT_TRUE(std::regex_match(lines[8], std::regex("MEMORY: [0-9]+MB RAM currently available on this server\\.")))
      << lines[8];
  EXPECT_TRUE(std::regex_match(lines[9], std::regex("FILES: [0-9]+ open files \\(each link takes one\\) allowed to this server\\.")))
      << lines[9];
  for (std::size_t i = 10; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("SERVER: ")) << lines[i];
  // A default port held by a parallel test's connection is named after it.
  EXPECT_TRUE(lines.back().starts_with(kStartedText)) << lines.back();

  // Every table at its current version, private, in a private folder; a new server id.
  const std::map<std::string, int> minor{{"TDSetting", 17}, {"TDAccount", 0}, {"TDProfile", 0},
                                         {"TDMessage", 2},  {"TDUser", 4},    {"TDChat", 3},
                                         {"TDPipe", 2},     {"TDSMTPQueue", 1}};
  for (const auto& [table, version] : minor) {
    const std::string file = folder + "/" + table;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << table;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << table;
    auto db = sqlite::Database::Open(file, sqlite::Database::Access::kReadOnly, nullptr);
    ASSERT_TRUE(db) << table;
    const auto v = db->GetUserVersion();
    ASSERT_TRUE(v) << table;
    EXPECT_EQ(v->major, 1) << table;
    EXPECT_EQ(v->minor, version) << table;
  }
  EXPECT_FALSE(fs::exists(folder + "/TDAuditQueue")) << "the audit queue is made only when enabled";
  EXPECT_FALSE(fs::exists(folder + "/TDCertificate")) << "cipher code 106 needs no key pair";
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The log names UIDs, which are credentials while logons need no account.
  ASSERT_EQ(::stat((folder + "/TavrelS.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(IsStrictUniqueID(ReadSettings(folder).ID));
  EXPECT_TRUE(manager.WaitFor("READY=1"));

  // A second instance is refused and touches nothing of the first.
  const std::string other = data_ / "other";
  const auto before_second = LogTexts(folder + "/TavrelS.log");
  ChildProcess second(Program({"/DATA=" + other}));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(LastErrors().find(kServiceFailedText), std::string::npos);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(LogTexts(folder + "/TavrelS.log"), before_second);

  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(From(LogTexts(folder + "/TavrelS.log"), kShutdownLines.front()), kShutdownLines);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1"));
  for (const auto& line : LogTexts(folder + "/TavrelS.log"))
    EXPECT_FALSE(line.starts_with("Exception:") && !line.ends_with("] cGetIPAddress")) << line;
}

TEST_F(ServerProcess, ImmediateRestartKeepsUsersAccountsProfilesAndSettings) {
  const std::string rid = "{0A1B2C3D-0000-4000-8000-000000000001}";
  const std::string uid = "{0A1B2C3D-0000-4000-8000-000000000002}";
  const std::string stored = "{0A1B2C3D-0000-4000-8000-000000000003}";
  const std::string gone = "{0A1B2C3D-0000-4000-8000-000000000004}";
  PrepareSettings([](store::ServerSettings& s) {
    s.GlobalCode = "code";
    s.UsersMessage = true;
    s.SMTPMinutes = 25;
  });
  {
    store::ServerTables tables(Data(), [](std::string_view text) { ADD_FAILURE() << text; });
    for (auto create : {&store::ServerTables::cCreateTDAccount, &store::ServerTables::cCreateTDProfile,
                        &store::ServerTables::cCreateTDMessage, &store::ServerTables::cCreateTDUser})
      ASSERT_TRUE((tables.*create)());
    store::DataTables data(tables);
    ASSERT_TRUE(data.cSaveTDAccounts(std::vector<store::AccountRow>{{"admin", "secret", true, false},
                                                                    {"pipe", "other", false, true}}));
    sqlite::Error error;
    {
      auto use = tables.Use(store::TableId::kProfile);
      const std::array<store::Field, 3> profile{{{"RID", rid}, {"Identity", "Sales"}, {"Objects", "G=Sales\r\n"}}};
      ASSERT_TRUE(store::InsertRow(*use, store::kProfileLayout, profile, error)) << error.message;
    }
    {
      auto use = tables.Use(store::TableId::kMessage);
      const std::array<store::Field, 2> message{{{"ID", stored}, {"Message", std::string("record")}}};
      ASSERT_TRUE(store::InsertRow(*use, store::kMessageLayout, message, error)) << error.message;
    }
    store::UserRow user;
    user.UID = uid;
    user.Identity = "Ann";
    user.STI = 1;
    user.Groups = {"G=Sales", "W=OFFICE"};
    user.Type = 1;
    user.RID = rid;
    user.Messages = {stored, gone};
    user.EMail = "ann@example.org";
    ASSERT_TRUE(data.cSaveTDUser(user));
    store::UserRow broken;
    broken.UID = "not-an-id";
    ASSERT_TRUE(data.cSaveTDUser(broken));
    tables.CloseSharedTables();
  }
  Stop(Start());
  const store::ServerSettings before = ReadSettings(Data());
  EXPECT_TRUE(IsStrictUniqueID(before.ID)) << "the first start made the id and wrote the row";
  EXPECT_EQ(before.GlobalCode, "code");
  EXPECT_EQ(before.SMTPMinutes, 25);
  EXPECT_TRUE(before.UsersMessage);
  Stop(Start());
  const auto log = Log();
  EXPECT_EQ(Count(log, kStartedText), 2);
  EXPECT_EQ(Count(log, "Tavrel Server is shut down."), 2);
  EXPECT_EQ(Count(log, "Warning: Invalid user record in TDUser, user record deleted."), 1);

  store::ServerTables tables(Data(), [](std::string_view) {});
  store::DataTables data(tables);
  EXPECT_EQ(ReadSettings(Data()), before);
  EXPECT_EQ(data.cRefreshTDAccount(), (std::vector<store::AccountRow>{{"admin", "secret", true, false},
                                                                      {"pipe", "other", false, true}}));
  EXPECT_EQ(data.cRefreshTDProfile(), (std::vector<store::ProfileRow>{{rid, "Sales", {"G=Sales"}}}));
  const auto users = data.cRefreshTDUser();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].UID, uid);
  EXPECT_EQ(users[0].Identity, "Ann");
  EXPECT_EQ(users[0].STI, 2) << "every loaded user is offline";
  EXPECT_EQ(users[0].RID, rid);
  EXPECT_EQ(users[0].Groups, (std::vector<std::string>{"G=Sales", "W=OFFICE"}));
  EXPECT_EQ(users[0].Messages, std::vector<std::string>{stored}) << "an id no longer stored is dropped";
  EXPECT_EQ(users[0].EMail, "ann@example.org");
  tables.CloseSharedTables();
}

TEST_F(ServerProcess, StoredMessagesAreOfferedToTheRecipientsTheirRowsNameAndUnaddressedOnesRemoved) {
  const std::string ann = "{0A1B2C3D-0000-4000-8000-000000000011}";
  const std::string bob = "{0A1B2C3D-0000-4000-8000-000000000012}";
  const std::string gone_user = "{0A1B2C3D-0000-4000-8000-000000000013}";
  const std::string named = "{0A1B2C3D-0000-4000-8000-000000000021}";    // names Ann and Bob
  const std::string unlisted = "{0A1B2C3D-0000-4000-8000-000000000022}"; // written before the rows named anyone
  const std::string listed = "{0A1B2C3D-0000-4000-8000-000000000023}";   // the same, on Bob's list
  const std::string unknown = "{0A1B2C3D-0000-4000-8000-000000000024}";  // names a user TDUser lacks
  const std::string confirmed = "{0A1B2C3D-0000-4000-8000-000000000025}"; // Bob confirmed it
  PrepareSettings();
  {
    store::ServerTables tables(Data(), [](std::string_view text) { ADD_FAILURE() << text; });
    ASSERT_TRUE(tables.cCreateTDMessage());
    ASSERT_TRUE(tables.cCreateTDUser());
    sqlite::Error error;
    {
      auto use = tables.Use(store::TableId::kMessage);
      const auto add = [&](const std::string& id, std::optional<std::string> recipients) {
        std::vector<store::Field> fields{{"ID", id}, {"Message", std::string("record")}};
        if (recipients) fields.push_back({"Recipients", *recipients});
        ASSERT_TRUE(store::InsertRow(*use, store::kMessageLayout, fields, error)) << error.message;
      };
      add(named, ann + "\r\n" + bob + "\r\n");
      add(unlisted, std::nullopt);
      add(listed, std::nullopt);
      add(unknown, gone_user + "\r\n");
      add(confirmed, ann + "\r\n");
    }
    store::DataTables data(tables);
    store::UserRow a;
    a.UID = ann;
    a.Identity = "Ann";
    ASSERT_TRUE(data.cSaveTDUser(a));
    store::UserRow b;
    b.UID = bob;
    b.Identity = "Bob";
    b.Messages = {listed, confirmed};  // a list saved before the confirmation reached the row
    ASSERT_TRUE(data.cSaveTDUser(b));
    tables.CloseSharedTables();
  }
  Stop(Start());
  EXPECT_EQ(Count(Log(), "1 stored message(s) waited for no recipient and were removed."), 1);
  EXPECT_EQ(Count(Log(),
                  "1 user(s) waiting for stored messages were missing from the users table and were restored from "
                  "the stored messages."),
            1);

  store::ServerTables tables(Data(), [](std::string_view) {});
  store::DataTables data(tables);
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& user : data.cRefreshTDUser()) {
    auto ids = user.Messages;
    std::sort(ids.begin(), ids.end());
    lists[user.UID] = ids;
  }
  // The rows are the truth: a list that misses a row's recipient gains it, and a list that
  // names a row not waiting for its user loses it.
  EXPECT_EQ(lists[ann], (std::vector<std::string>{named, confirmed}));
  EXPECT_EQ(lists[bob], (std::vector<std::string>{named, listed}));
  // A user whose row was never written is no orphan: the row brings the user back.
  EXPECT_EQ(lists[gone_user], (std::vector<std::string>{unknown}));
  EXPECT_EQ(data.cRefreshTDMessage(), (std::vector<std::string>{named, listed, unknown, confirmed}));
  tables.CloseSharedTables();
}

TEST_F(ServerProcess, AnOlderSettingsRowIsUpgradedWithItsValuesKept) {
  const std::string id = "{0A1B2C3D-0000-4000-8000-00000000000A}";
  store::testing::MakeRawTable(data_ / "TDSetting",
                               "CREATE TABLE \"TDSetting\" (\"ID\" VARCHAR(64), \"GlobalCode\" VARCHAR(250), "
                               "\"ConsoleLog\" BOOLEAN, \"Path\" VARCHAR(250), \"ChatMemoryBuffer\" INTEGER, "
                               "\"ChatDiskBuffer\" INTEGER, \"ChatHistory\" BOOLEAN, \"MessageSave\" INTEGER, "
                               "\"ChatArchive\" BOOLEAN, \"ChatArchiveDays\" INTEGER, \"PortSCOND\" VARCHAR(8), "
                               "\"PortSREMD\" VARCHAR(8), \"PortSPIPED\" VARCHAR(8), \"PortSUDP\" VARCHAR(8))",
                               {1, 5});
  {
    auto db = store::testing::OpenRaw(data_ / "TDSetting");
    ASSERT_TRUE(db.Execute("INSERT INTO \"TDSetting\" VALUES ('" + id +
                           "', '', 1, '', 77, 0, 0, 0, 0, 0, '0', '0', '0', '0')"));
  }
  Stop(Start());
  EXPECT_EQ(store::testing::VersionOf(data_ / "TDSetting"), (sqlite::UserVersion{1, 17}));
  EXPECT_EQ(store::testing::ColumnsOf(data_ / "TDSetting", "TDSetting").size(), 60u);
  const store::ServerSettings s = ReadSettings(Data());
  EXPECT_EQ(s.ID, id) << "an existing id is kept";
  EXPECT_EQ(s.ChatMemoryBuffer, 77);
  EXPECT_EQ(s.Encrypt, 106);
  EXPECT_TRUE(s.UserRegistrations);
  EXPECT_TRUE(s.AuditStatus && s.AuditMessage && s.AuditChat && s.AuditRemote && s.PortAuditLocal);
  EXPECT_EQ(s.PortSCOND, "0");
  for (const auto& line : Log()) EXPECT_FALSE(line.starts_with("Exception: [") && !line.ends_with("] cGetIPAddress")) << line;
}

TEST_F(ServerProcess, ACorruptTableIsRepairedAtTheNextStart) {
  const std::string uid = "{0A1B2C3D-0000-4000-8000-00000000001B}";
  PrepareSettings();
  {
    store::ServerTables tables(Data(), [](std::string_view) {});
    ASSERT_TRUE(tables.cCreateTDUser());
    store::DataTables data(tables);
    store::UserRow user;
    user.UID = uid;
    user.Identity = "Bob";
    ASSERT_TRUE(data.cSaveTDUser(user));
    tables.CloseSharedTables();
  }
  store::testing::CorruptIndexEntry(data_ / "TDUser", "PrimaryKey", uid);
  Stop(Start());
  const auto log = Log();
  const auto users = std::find(log.begin(), log.end(), "Starting users ...");
  ASSERT_NE(users, log.end());
  EXPECT_EQ(*std::next(users), "Repairing users ...");
  EXPECT_EQ(Count(log, "Repairing users ..."), 1);
  EXPECT_EQ(store::testing::OpenRaw(data_ / "TDUser").IntegrityCheck(), std::vector<std::string>{});
}

TEST_F(ServerProcess, AnUnwritableFolderGivesTheAccessTextAndNoStart) {
  // The log file is writable; the folder is not. Root ignores permission bits, so the server
  // runs as an unprivileged user then.
  const bool as_root = ::geteuid() == 0;
  {
    std::ofstream(LogPath()).flush();
  }
  if (as_root) {
    ASSERT_EQ(::chown(LogPath().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(locks_.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(errors_.path().c_str(), 0777), 0);
  }
  ASSERT_EQ(::chmod(Data().c_str(), 0555), 0);
  auto options = Program();
  if (as_root) options.user = kNobody;
  ChildProcess server(options);
  EXPECT_EQ(server.Wait(), 1);
  ::chmod(Data().c_str(), 0700);

  const auto log = Log();
  std::vector<std::string> wanted;
  for (const std::string table : {"TDAccount", "TDProfile", "TDMessage", "TDUser", "TDChat", "TDPipe", "TDSMTPQueue"})
    wanted.push_back(store::AccessDeniedText(table));
  std::vector<std::string> denied;
  for (const auto& line : From(log, "Starting accounts ..."))
    if (line.starts_with("Access to the ")) denied.push_back(line);
  EXPECT_EQ(denied, wanted);
  EXPECT_EQ(Count(log, store::AccessDeniedText("TDSetting")), 1) << "the settings table fails on its own";
  const auto failed = std::find(log.begin(), log.end(), kCouldNotStartText);
  ASSERT_NE(failed, log.end());
  EXPECT_EQ(std::vector<std::string>(std::next(failed), log.end()), kShutdownLines);
  EXPECT_EQ(Count(log, kStartedText), 0);
  EXPECT_NE(LastErrors().find(kServiceFailedText), std::string::npos);
}

// Without "/DATA=" the tables and the log lie beside a program its user may write (a build tree,
// a copy of one's own), else in that user's own data folder, as the clients keep theirs: a user
// who may not write the program folder starts a server there instead of failing on the folder.
// "--help" starts nothing.
TEST_F(ServerProcess, WithoutADataSwitchTheTablesLieBesideAProgramItsUserMayWriteElseInTheirOwnFolder) {
  const bool as_root = ::geteuid() == 0;
  const TempFolder place{"tavrel-life-place"};
  ::chmod(place.path().c_str(), 0755);
  const std::string folder = place / "program";
  const std::string program = folder + "/TavrelS";
  fs::create_directories(folder);
  fs::copy_file(TAVREL_SERVER_PROGRAM, program);
  const std::string data_home = place / "data";
  if (as_root) {
    ASSERT_EQ(::chmod(locks_.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(errors_.path().c_str(), 0777), 0);
  }
  const auto entries = [](const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
    return names;
  };
  auto options = Program();
  options.program = program;
  options.environment["XDG_DATA_HOME"] = data_home;

  options.arguments = {"--help"};
  ChildProcess asked(options);
  EXPECT_EQ(asked.Wait(), 0);
  EXPECT_EQ(entries(folder), std::vector<std::string>{"TavrelS"});
  EXPECT_FALSE(fs::exists(data_home));

  const struct {
    const char* name;
    bool writable;
    std::string data;
  } cases[] = {{"a program folder of its own", true, folder},
               {"a program folder it may not write", false, data_home + "/Corvane/TavrelS"}};
  options.arguments.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.data);
    WriteSettings(c.data, UseEphemeralPorts);
    ::chmod(folder.c_str(), c.writable ? 0755 : 0555);
    if (as_root && !c.writable) {
      // Root may write any folder: the user is one who may not.
      options.user = kNobody;
      for (const auto& entry : fs::recursive_directory_iterator(data_home))
        ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(data_home.c_str(), kNobody, kNobody), 0);
    }
    ChildProcess server(options);
    const std::string log = c.data + "/TavrelS.log";
    ASSERT_TRUE(WaitUntil([&] { return Started(LogTexts(log)) == 1 || !server.running(); }))
        << ReadFile(log) << LastErrors();
    EXPECT_TRUE(server.running()) << ReadFile(log) << LastErrors();
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.Wait(), 0);
  }
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(fs::exists(folder + "/Corvane"));
}

// A switch the server does not know is named on standard error, as the clients name theirs, and
// the server starts without it; a data folder written any other way than "/DATA=folder" refuses
// the start (exit code 2) before anything is made, in the folder or beside the program.
TEST_F(ServerProcess, UnknownSwitchesAreNamedAndAMalformedDataFolderRefusesTheStart) {
  const TempFolder place{"tavrel-life-switches"};
  const std::string folder = place / "program";
  fs::create_directories(folder);
  fs::copy_file(TAVREL_SERVER_PROGRAM, folder + "/TavrelS");
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
  };
  const std::string elsewhere = place / "elsewhere";
  for (const std::string& argument : {"/DATAA=" + elsewhere, "/DATA:" + elsewhere, std::string("/data= "),
                                      std::string("/DATA")}) {
    SCOPED_TRACE(argument);
    auto options = Program({argument});
    options.program = folder + "/TavrelS";
    ChildProcess server(options);
    EXPECT_EQ(server.Wait(), 2);
    EXPECT_EQ(LastErrors(), "TavrelS: " + argument + " is refused: the data folder is given as /DATA=folder.\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"TavrelS"});
    EXPECT_FALSE(fs::exists(elsewhere));
  }

  // Misspelt switches beside a good data folder: named, by name only, and the server runs.
  PrepareSettings();
  auto server = Start(Program({"/DATA=" + Data(), "/TCP_PACKETS=9", "/Secret=hunter2"}));
  EXPECT_EQ(LastErrors(), "TavrelS: /TCP_PACKETS is no switch of TavrelS; it is ignored.\n"
                          "TavrelS: /SECRET is no switch of TavrelS; it is ignored.\n");
  Stop(std::move(server));
}

TEST_F(ServerProcess, ABadPortTextIsLoggedAndTheSwitchesTakeTheirDefaults) {
  PrepareSettings([](store::ServerSettings& s) {
    s.PortSCOND = "abc";
    s.PortSUDP = "35o03";
    s.PortSPIPED = "70000";
  });
  Stop(Start(Program({"/DATA=" + Data(), "/tcp_packet=abc", "/TCP_TIMEOUT= x"})));
  const auto log = Log();
  const auto settings = std::find(log.begin(), log.end(), "Starting accounts ...");
  const std::vector<std::string> invalid(log.begin() + 1, settings);
  EXPECT_EQ(invalid, (std::vector<std::string>{
                         "Invalid port specified for Server(InP), using default port instead.",
                         "Invalid port specified for PipesIn(InP/OutP), using default port instead.",
                         "Invalid port specified for Viewer(OutP), using default port instead."}));
}

TEST_F(ServerProcess, TheKeyPairIsMadeOnceAndRemadeWhenItsTableIsGone) {
  PrepareSettings([](store::ServerSettings& s) { s.Encrypt = 104; });
  const auto stored_pair = [&] {
    auto db = store::testing::OpenRaw(data_ / "TDCertificate");
    auto st = db.Prepare("SELECT \"Public\", \"Private\", \"KeySize\" FROM \"TDCertificate\"");
    EXPECT_EQ(st.Step(), sqlite::Statement::Result::kRow);
    std::string pair = st.Bytes(0) + "|" + st.Bytes(1);
    EXPECT_EQ(st.Int(2), 512);
    EXPECT_EQ(st.Step(), sqlite::Statement::Result::kDone) << "one row";
    return pair;
  };

  Stop(Start());
  EXPECT_EQ(Count(Log(), kMakingKeys), 1);
  const std::string first = stored_pair();

  Stop(Start());
  EXPECT_EQ(Count(Log(), kMakingKeys), 1) << "the stored pair is loaded, not remade";
  EXPECT_EQ(stored_pair(), first);

  fs::remove(data_ / "TDCertificate");
  Stop(Start());
  EXPECT_EQ(Count(Log(), kMakingKeys), 2);
  EXPECT_NE(stored_pair(), first);
}

#ifdef TAVREL_TRAY_PROGRAM
TEST_F(ServerProcess, TheTrayProgramStopsOnSigterm) {
  PrepareSettings();
  auto options = Program();
  options.program = TAVREL_TRAY_PROGRAM;
  options.environment["QT_QPA_PLATFORM"] = "offscreen";
  auto tray = Start(options);
  Stop(std::move(tray));
  EXPECT_EQ(From(Log(), kShutdownLines.front()), kShutdownLines);
}

// On a desktop whose window manager keeps no tray (openbox alone) the tray program shows its
// window, which says so; closing the window stops the server.
TEST_F(ServerProcess, WithoutATrayTheTrayProgramShowsItsWindowWhichStopsIt) {
  test_support::DesktopSession desktop(1024, 768, errors_.path());
  if (!desktop.ok()) GTEST_SKIP() << "no Xvfb display with openbox here";
  PrepareSettings();
  auto options = Program();
  options.program = TAVREL_TRAY_PROGRAM;
  for (const auto& [name, value] : desktop.environment()) options.environment[name] = value;
  auto tray = Start(options);
  const std::string window = desktop.WaitForWindow("^TavrelS$");
  ASSERT_FALSE(window.empty()) << LastErrors();
  const auto framed = desktop.Framed(window);
  ASSERT_TRUE(framed) << "the window manager frames it as a window of its own";
  EXPECT_GT((*framed)[2], 200);
  desktop.Shoot(errors_ / "tray-window.png");
  ASSERT_TRUE(desktop.Press(window, {"alt+F4"}));
  EXPECT_EQ(tray->Wait(), 0) << LastErrors();
  EXPECT_EQ(From(Log(), kShutdownLines.front()), kShutdownLines);
}
#endif

// The viewer listens on the port of the settings; the start-up lines logged before the settings
// were read reach it there too, the first one first.
TEST_F(ServerProcess, TheViewerGetsEveryLineOnItsConfiguredPortFromTheFirstOn) {
  ViewerSocket viewer;
  PrepareSettings([&](store::ServerSettings& s) { s.PortSUDP = std::to_string(viewer.port()); });
  auto server = Start();
  std::vector<std::string> texts;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline &&
         std::find(texts.begin(), texts.end(), kStartedText) == texts.end()) {
    if (const auto line = ViewerLine(viewer.Receive(1000))) texts.push_back(*line);
  }
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Tavrel Server " + cGetVersion());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Starting accounts ..."), texts.end());
  EXPECT_EQ(texts.back(), kStartedText);
  Stop(std::move(server));
}

// Another local user who holds the lock files of the shared, world-writable lock folders keeps
// no server from starting: its lock lies in a folder only its own user can write to.
TEST_F(ServerProcess, ALockHeldInTheSharedLockFoldersDoesNotKeepTheServerFromStarting) {
  std::vector<std::unique_ptr<platform::NamedLock>> held;
  std::vector<std::string> made;
  for (const std::string& path : {std::string("/run/lock/TavrelSOneInstance.lock"),
                                  std::string("/tmp/TavrelSOneInstance.lock")}) {
    const bool existed = fs::exists(path);
    auto lock = std::make_unique<platform::NamedLock>();
    if (lock->AcquireFile(path) == platform::NamedLock::Result::kUnavailable) continue;
    if (!existed) made.push_back(path);
    held.push_back(std::move(lock));
  }
  ASSERT_FALSE(held.empty()) << "no shared lock folder to hold a lock in";

  PrepareSettings();
  const TempFolder runtime{"tavrel-life-run"};
  auto options = Program();
  options.environment[platform::kLockDirVariable] = "";
  // As the service runs it: its runtime folder made private (not there yet).
  options.environment["RUNTIME_DIRECTORY"] = runtime / "tavrel-server";
  options.environment["XDG_RUNTIME_DIR"] = runtime.path();
  auto server = Start(options);
  struct stat info {};
  ASSERT_EQ(::stat((runtime / "tavrel-server").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(runtime / "tavrel-server/TavrelSOneInstance.lock"));

  // That lock still keeps a second instance of the same user out.
  options.arguments = {"/DATA=" + (data_ / "other")};
  ChildProcess second(options);
  EXPECT_EQ(second.Wait(), 1);
  Stop(std::move(server));
  held.clear();
  for (const std::string& path : made) fs::remove(path);
}

// Every start on one data folder finds the lock there, as the service (its runtime folder
// given) or as a program started by hand; a data folder whose lock cannot be had starts nothing.
TEST_F(ServerProcess, TwoStartsOnOneDataFolderAsServiceAndAsProgramTheSecondRefuses) {
  PrepareSettings();
  const TempFolder runtime{"tavrel-life-run"};
  auto as_service = Program();
  as_service.environment[platform::kLockDirVariable] = "";
  as_service.environment["RUNTIME_DIRECTORY"] = runtime / "service";
  // By hand, with a machine-wide lock elsewhere: only the data folder's lock is shared.
  auto as_program = Program();
  as_program.environment[platform::kLockDirVariable] = runtime / "user";
  fs::create_directories(runtime / "user");
  for (const bool service_first : {true, false}) {
    SCOPED_TRACE(service_first ? "service first" : "program first");
    auto first = Start(service_first ? as_service : as_program);
    const auto before = Log();
    ChildProcess second(service_first ? as_program : as_service);
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(Log(), before) << "the second start writes nothing";
    Stop(std::move(first));
  }

  ASSERT_TRUE(fs::remove(data_ / "TavrelSOneInstance.lock"));
  fs::create_directory(data_ / "TavrelSOneInstance.lock");
  ChildProcess locked_out(as_program);
  EXPECT_EQ(locked_out.Wait(), 1);
  EXPECT_NE(LastErrors().find("TavrelSOneInstance.lock cannot be opened"), std::string::npos) << LastErrors();
}

// The machine-wide lock: where no runtime folder is set it goes into a private folder of the
// user's in the temporary folder; where its folder cannot be used (the data folder itself, or a
// fallback folder others may write) a line says so and the data folder's lock alone turns a second
// start on the same tables away.
TEST_F(ServerProcess, TheMachineWideLocksFolderFallsBackAndOneItCannotUseIsSaid) {
  PrepareSettings();
  const TempFolder temporary{"tavrel-life-tmp"};
  const std::string own = temporary / ("tavrel-server-" + std::to_string(::geteuid()));
  const TempFolder crowded{"tavrel-life-crowded"};
  const std::string shared = crowded / ("tavrel-server-" + std::to_string(::geteuid()));
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  struct Row {
    const char* name;
    std::string lock_folder;  // TAVREL_LOCK_DIR
    std::string temporary;    // TMPDIR
    std::string says;         // on standard error; empty: nothing
  };
  const Row rows[] = {
      {"the data folder as the lock folder", Data(), temporary.path(),
       "The lock folder " + Data() + " is the data folder: the server takes the lock in its data folder alone."},
      {"no runtime folder", "", temporary.path(), ""},
      {"a fallback folder others may write", "", crowded.path(),
       "No folder for the machine-wide lock can be used (TAVREL_LOCK_DIR, the runtime folders, " + shared +
           "): the server takes the lock in its data folder alone."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = Program();
    options.environment[platform::kLockDirVariable] = row.lock_folder;
    options.environment["XDG_RUNTIME_DIR"] = "";
    options.environment["RUNTIME_DIRECTORY"] = "";
    options.environment["TMPDIR"] = row.temporary;
    auto server = Start(options);
    const std::string said = LastErrors();
    if (row.says.empty()) {
      EXPECT_EQ(said.find("lock"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find(row.says), std::string::npos) << said;
    }
    EXPECT_EQ(fs::exists(own + "/TavrelSOneInstance.lock"), row.lock_folder.empty() && row.temporary == temporary.path());
    ChildProcess second(options);
    EXPECT_EQ(second.Wait(), 1);
    Stop(std::move(server));
    fs::remove_all(own);
  }
}

// Started by socket activation, the server serves the client port the service manager bound for
// it (here systemd's own stand-in, which starts the server at the first connection) instead of
// binding its own.
TEST_F(ServerProcess, AClientPortHandedOverBySocketActivationIsServed) {
  const std::string activate = "/usr/bin/systemd-socket-activate";
  if (!fs::exists(activate)) GTEST_SKIP() << activate << " is not installed";
  const test_support::ReservedPort reserved;
  const int port = reserved.port();
  ASSERT_GT(port, 0);
  PrepareSettings([&](store::ServerSettings& s) { s.PortSCOND = std::to_string(port); });
  auto options = Program({"-l", "127.0.0.1:" + std::to_string(port), TAVREL_SERVER_PROGRAM, "/DATA=" + Data()});
  options.program = activate;
  ChildProcess server(options);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(WaitUntil([&] {
    return ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || !server.running();
  }));
  pollfd wait{client, POLLIN, 0};
  EXPECT_EQ(::poll(&wait, 1, 20000), 1) << "the server greets the client\n" << LastLines(Log(), 20) << LastErrors();
  ::close(client);
  for (const auto& line : Log()) EXPECT_EQ(line.find("could not enable connection socket handler"), std::string::npos) << line;
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(), 0);
}

// A client port that a listening program holds is named in the started line and taken once
// free. A second server set to that port then finds a server there and turns away, though it
// shares neither locks nor data folder with the first, as another account's would not: it says
// so, in its log and to the viewer, and nothing that reads as a server shutting down.
TEST_F(ServerProcess, AClientPortHeldByAProgramIsWaitedForAndOneHeldByAServerTurnsASecondAway) {
  test_support::HeldPort holder;
  const int port = holder.port();
  ASSERT_GT(port, 0);
  PrepareSettings([&](store::ServerSettings& s) { s.PortSCOND = std::to_string(port); });
  auto server = Start();
  const std::string p = std::to_string(port);
  EXPECT_EQ(Count(Log(), std::string(kStartedText) + " Waiting for port " + p + " (clients)."), 1)
      << LastLines(Log(), 20);
  holder.Release();
  ASSERT_TRUE(WaitUntil([&] {
    return Count(Log(), "Tavrel Server enabled connection socket handler on port " + p + ".") == 1;
  })) << LastLines(Log(), 20);

  const TempFolder other{"tavrel-life-other"};
  const TempFolder other_locks{"tavrel-life-other-locks"};
  ViewerSocket viewer;
  WriteSettings(other.path(), [&](store::ServerSettings& s) {
    UseEphemeralPorts(s);
    s.PortSCOND = p;
    s.PortSUDP = std::to_string(viewer.port());
  });
  auto options = Program({"/DATA=" + other.path()});
  options.environment[platform::kLockDirVariable] = other_locks.path();
  ChildProcess second(options);
  EXPECT_EQ(second.Wait(), 1);
  // A machine without a usable address says so at any start; that is not what this is about.
  const auto without_address = [](std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& l) { return l.ends_with("] cGetIPAddress"); });
    return lines;
  };
  const std::vector<std::string> refusal{"Tavrel Server " + cGetVersion(), kAlreadyRunningText};
  EXPECT_EQ(without_address(LogTexts(other / "TavrelS.log")), refusal);
  // Sent before it ended: all there now.
  std::vector<std::string> shown;
  for (auto datagram = viewer.Receive(0); datagram; datagram = viewer.Receive(0))
    if (const auto line = ViewerLine(datagram)) shown.push_back(*line);
  EXPECT_EQ(without_address(shown), refusal);
  EXPECT_NE(LastErrors().find(kServiceFailedText), std::string::npos);
  Stop(std::move(server));
}

// A local user runs a copy of the server (the installed program, root's file) on the client port
// first: a server started by hand, by root, does not take it for itself already running; it names
// that process, waits, and serves the port once the copy has gone. Root's running server is no
// server of that user's either: the user's start names its socket's owner and waits the same way.
TEST_F(ServerProcess, AnotherUsersServerOnTheClientPortIsWaitedForEitherWay) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  if (!std::filesystem::exists(kSetpriv)) GTEST_SKIP() << "setpriv is not installed";
  const uid_t other = 65534;
  test_support::ReservedPort reserved;
  const std::string p = std::to_string(reserved.port());
  // The other user's folders, in reach of that user alone.
  const TempFolder theirs{"tavrel-life-theirs"};
  const TempFolder their_locks{"tavrel-life-their-locks"};
  for (const std::string& folder : {theirs.path(), their_locks.path()}) ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
  WriteSettings(theirs.path(), [&](store::ServerSettings& s) {
    UseEphemeralPorts(s);
    s.PortSCOND = p;
  });
  std::filesystem::path their_data = theirs.path();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(their_data))
    ASSERT_EQ(::lchown(entry.path().c_str(), other, other), 0);
  const auto as_other = [&](const std::string& data, const std::string& locks) {
    ChildProcess::Options options = Program({"--reuid=" + std::to_string(other), "--regid=" + std::to_string(other),
                                             "--clear-groups", TAVREL_SERVER_PROGRAM, "/DATA=" + data});
    options.program = kSetpriv;
    options.environment[platform::kLockDirVariable] = locks;
    return options;
  };
  const auto started = [&](const std::string& log) {
    return WaitUntil([&] { return Started(LogTexts(log)) == 1; });
  };
  const std::string waits = "Tavrel Server waits for port " + p + " (clients), which TavrelS (process ";
  const std::string served = "Tavrel Server enabled connection socket handler on port " + p + ".";
  {
    ChildProcess copy(as_other(theirs.path(), their_locks.path()));
    ASSERT_TRUE(started(theirs / "TavrelS.log")) << ReadFile(theirs / "TavrelS.log");
    ASSERT_EQ(Count(LogTexts(theirs / "TavrelS.log"), kStartedText), 1) << "it serves the port";
    PrepareSettings([&](store::ServerSettings& s) { s.PortSCOND = p; });
    auto server = Start();
    EXPECT_EQ(Count(Log(), kAlreadyRunningText), 0) << LastLines(Log(), 20);
    const auto named = [&](const std::vector<std::string>& lines, pid_t pid) {
      return Count(lines, waits + std::to_string(pid) + ") holds.");
    };
    EXPECT_EQ(named(Log(), copy.pid()), 1) << LastLines(Log(), 20);
    EXPECT_EQ(Count(Log(), std::string(kStartedText) + " Waiting for port " + p + " (clients)."), 1);
    ASSERT_TRUE(copy.Signal(SIGTERM));
    EXPECT_EQ(copy.Wait(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), served) == 1; })) << LastLines(Log(), 20);

    // Now root's server holds the port, and the user's start waits for it.
    const TempFolder again{"tavrel-life-theirs-again"};
    ASSERT_EQ(::chown(again.path().c_str(), other, other), 0);
    WriteSettings(again.path(), [&](store::ServerSettings& s) {
      UseEphemeralPorts(s);
      s.PortSCOND = p;
    });
    for (const auto& entry : std::filesystem::recursive_directory_iterator(again.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), other, other), 0);
    ChildProcess second(as_other(again.path(), their_locks.path()));
    ASSERT_TRUE(started(again / "TavrelS.log")) << ReadFile(again / "TavrelS.log");
    EXPECT_EQ(Count(LogTexts(again / "TavrelS.log"), kAlreadyRunningText), 0);
    // Root's process is out of that user's sight: its socket's owner is named.
    EXPECT_EQ(Count(LogTexts(again / "TavrelS.log"),
                    "Tavrel Server waits for port " + p + " (clients), which a program of user 0 holds."),
              1)
        << ReadFile(again / "TavrelS.log");
    ASSERT_TRUE(second.Signal(SIGTERM));
    EXPECT_EQ(second.Wait(), 0);
    Stop(std::move(server));
  }
}

// A program that answers on the client port with a server's greeting played back (any user of
// this machine may record one) is no server: the starting server names it, waits for the port as
// for any other holder, and serves the port once it is let go.
TEST_F(ServerProcess, AGreetingPlayedBackOnTheClientPortIsNoServerAndIsWaitedFor) {
  // A real server's greeting, recorded.
  test_support::ReservedPort real;
  ASSERT_GT(real.port(), 0);
  PrepareSettings([&](store::ServerSettings& s) { s.PortSCOND = std::to_string(real.port()); });
  std::string greeting;
  {
    auto first = Start();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(real.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    LineReader lines;
    bool whole = false;
    ASSERT_TRUE(WaitUntil([&] {
      pollfd wait{fd, POLLIN, 0};
      char buffer[4096];
      const ssize_t n = ::poll(&wait, 1, 100) == 1 ? ::recv(fd, buffer, sizeof buffer, 0) : 0;
      if (n <= 0) return whole;
      greeting.append(buffer, static_cast<std::size_t>(n));
      lines.Feed(ByteView(buffer, static_cast<std::size_t>(n)), [&](ByteView line) {
        if (const auto part = SplitPacketLine(line); part && part->chunk.empty()) whole = true;
      });
      return whole;
    }));
    ::close(fd);
    Stop(std::move(first));
  }

  test_support::HeldPort holder;
  const int port = holder.port();
  ASSERT_GT(port, 0);
  std::jthread fake([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd wait{holder.listener(), POLLIN, 0};
      if (::poll(&wait, 1, 50) != 1) continue;
      const int link = ::accept4(holder.listener(), nullptr, nullptr, SOCK_CLOEXEC);
      if (link < 0) continue;
      ::send(link, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      ::close(link);
    }
  });
  PrepareSettings([&](store::ServerSettings& s) { s.PortSCOND = std::to_string(port); });
  auto server = Start();
  const std::string p = std::to_string(port);
  std::string self = ReadFile("/proc/self/comm");
  if (!self.empty() && self.back() == '\n') self.pop_back();
  EXPECT_EQ(Count(Log(), "Tavrel Server waits for port " + p + " (clients), which " + self + " (process " +
                             std::to_string(::getpid()) + ") holds."),
            1)
      << LastLines(Log(), 20);
  EXPECT_EQ(Count(Log(), std::string(kStartedText) + " Waiting for port " + p + " (clients)."), 1)
      << LastLines(Log(), 20);
  fake.request_stop();
  fake.join();
  holder.Release();
  ASSERT_TRUE(WaitUntil([&] {
    return Count(Log(), "Tavrel Server enabled connection socket handler on port " + p + ".") == 1;
  })) << LastLines(Log(), 20);
  Stop(std::move(server));
}

// The unit's start steps, run here on a file standing in for the kernel's list: the server's
// account writes the ports the server is set to ("/PORTS=", no server runs), and root's step adds
// them, nothing but port numbers from that file, and the default ports without one.
TEST_F(ServerProcess, TheUnitsStartStepsReserveThePortsTheServerIsSetTo) {
  std::vector<std::string> steps;
  {
    std::istringstream unit(ReadFile(TAVREL_SERVER_UNIT));
    for (std::string line; std::getline(unit, line);)
      if (line.starts_with("ExecStartPre=")) steps.push_back(line.substr(13));
  }
  ASSERT_EQ(steps.size(), 2u);
  const TempFolder runtime{"tavrel-life-run"};
  const std::string kernel = runtime / "ip_local_reserved_ports";
  const auto replace = [](std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
  };
  // The account's step: its words, the program and folders ours.
  ASSERT_TRUE(steps[0].starts_with("-/usr/lib/tavrel/server/TavrelS /DATA=/var/lib/tavrel/server ")) << steps[0];
  ChildProcess::Options account = Program();
  std::istringstream words(replace(steps[0].substr(steps[0].find(' ') + 1), "%t", runtime.path()));
  account.arguments.clear();
  for (std::string word; words >> word;)
    account.arguments.push_back(word == "/DATA=/var/lib/tavrel/server" ? "/DATA=" + Data() : word);
  // Root's step: the shell's text as systemd hands it over.
  const auto quote = steps[1].find('\'');
  ASSERT_TRUE(steps[1].starts_with("+-/bin/sh -c '") && steps[1].ends_with("'")) << steps[1];
  ChildProcess::Options root = Program();
  root.program = "/bin/sh";
  root.arguments = {"-c", replace(replace(replace(steps[1].substr(quote + 1, steps[1].size() - quote - 2), "$$", "$"),
                                          "%t", runtime.path()),
                                  "/proc/sys/net/ipv4/ip_local_reserved_ports", kernel)};
  const std::string ports_file = runtime / "tavrel-server/ports";
  fs::create_directories(runtime / "tavrel-server");

  struct Case {
    const char* name;
    std::function<void(store::ServerSettings&)> settings;  // none: no settings table
    const char* written;                                    // the account's file; null: none
    const char* planted;                                    // the file as root's step finds it
    std::string reserved;
  };
  const Case cases[] = {
      {"set ports", [](store::ServerSettings& s) {
         s.PortSCOND = "36000";
         s.PortSREMD = " +36001";
         s.PortSPIPED = "x";
         s.PortSUDP = "0";
       }, "36000,36001,35002\n", nullptr, "1024,36000,36001,35002"},
      {"no settings yet", nullptr, "35000,35001,35002,35003\n", nullptr, "1024,35000,35001,35002,35003"},
      {"no file", nullptr, nullptr, "", "1024,35000-35003"},
      {"not ports", nullptr, nullptr, "1;reboot\n", "1024,35000-35003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Data());
    fs::create_directories(Data());
    if (c.settings) PrepareSettings(c.settings);
    std::ofstream(kernel) << "1024\n";
    if (c.planted == nullptr) {
      ChildProcess step(account);
      EXPECT_EQ(step.Wait(), 0) << LastErrors();
      EXPECT_EQ(ReadFile(ports_file), c.written);
      EXPECT_EQ(Started(Log()), 0) << "no server runs";
    } else {
      fs::remove(ports_file);
      if (*c.planted != '\0') std::ofstream(ports_file) << c.planted;
    }
    ChildProcess step(root);
    EXPECT_EQ(step.Wait(), 0) << LastErrors();
    EXPECT_EQ(ReadFile(kernel), c.reserved + "\n");
  }
}

// A client port that another program holds as the local port of an outgoing connection (the
// default ports lie in the ephemeral range) is warned about once, shown in the service status,
// and served within seconds of its release.
TEST_F(ServerProcess, APortHeldAsAnotherConnectionsLocalPortIsServedSoonAfterItsRelease) {
  const int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GT(test_support::BindLoopback(far, 0, 4), 0);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = test_support::BindEveryAddress(holder);
  ASSERT_GT(port, 0);
  sockaddr_in to{};
  socklen_t length = sizeof to;
  ASSERT_EQ(::getsockname(far, reinterpret_cast<sockaddr*>(&to), &length), 0);
  ASSERT_EQ(::connect(holder, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const int accepted = ::accept4(far, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  PrepareSettings([&](store::ServerSettings& s) { s.PortSCOND = std::to_string(port); });
  NotifyListener manager(locks_ / "notify");
  auto options = Program();
  options.environment["NOTIFY_SOCKET"] = manager.path();
  auto server = Start(options);
  const std::string served = "Tavrel Server enabled connection socket handler on port " + std::to_string(port) + ".";
  EXPECT_EQ(Count(Log(), "Warning: Tavrel Server could not enable connection socket handler.  Possibly another "
                         "application using this socket port. [Address already in use (port " +
                             std::to_string(port) + ")]"),
            1);
  EXPECT_TRUE(manager.WaitFor("STATUS=Tavrel Server has started. Waiting for port " + std::to_string(port) +
                              " (clients)."));
  EXPECT_EQ(Count(Log(), "Tavrel Server has started. Waiting for port " + std::to_string(port) + " (clients)."), 1);
  EXPECT_EQ(Count(Log(), served), 0);

  // The far end closes first, so that the held port is not left waiting out its close.
  ::close(accepted);
  char byte = 0;
  EXPECT_EQ(::recv(holder, &byte, 1, 0), 0);
  ::close(holder);
  ::close(far);
  // Reserved as soon as the holder's close lets it go (the server can still listen on it): a
  // parallel test's outgoing connection could take it otherwise before the server looks again.
  std::optional<test_support::ReservedPort> kept;
  EXPECT_TRUE(WaitUntil([&] { return kept.emplace(port).port() == port; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), served) == 1; })) << LastLines(Log(), 20);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  pollfd wait{client, POLLIN, 0};
  EXPECT_EQ(::poll(&wait, 1, 20000), 1) << "the server greets the client";
  ::close(client);
  EXPECT_TRUE(WaitUntil([&] {
    const auto messages = manager.messages();
    return std::find(messages.begin(), messages.end(), std::string("STATUS=") + kStartedText) != messages.end();
  }));
  Stop(std::move(server));
  EXPECT_EQ(Count(Log(), "Warning: Tavrel Server could not enable connection socket handler.  Possibly another "
                         "application using this socket port. [Address already in use (port " +
                             std::to_string(port) + ")]"),
            1);
}

// The server under the open-file limits systemd gives a service (soft 1024): thousands of
// clients log on while one address holds more than a thousand links that never log on; that
// address keeps a bounded number of them, and those go once the TCP timeout has passed.
TEST_F(ServerProcess, ThousandsLogOnWhileOneAddressHoldsIdleLinksWhichAreClosed) {
#ifndef TAVREL_LOADGEN_PROGRAM
  GTEST_SKIP() << "the load generator is not built";
#else
  constexpr int kClients = 5000;
  constexpr int kIdleLinks = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 524288);
  if (hard < 4 * kClients) GTEST_SKIP() << "a hard open-file limit of " << hard << " is too low for this test";
  // This process holds the idle links.
  rlimit raised{hard, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  const test_support::ReservedPort reserved;
  const int port = reserved.port();
  ASSERT_GT(port, 0);
  PrepareSettings([&](store::ServerSettings& s) { s.PortSCOND = std::to_string(port); });
  auto options = Program({"--nofile=1024:" + std::to_string(hard), TAVREL_SERVER_PROGRAM, "/DATA=" + Data(),
                          "/TCP_TIMEOUT=6000"});
  options.program = "/usr/bin/prlimit";
  auto server = Start(options);
  const std::string files = "FILES: " + std::to_string(hard) + " open files (each link takes one) allowed to this server.";
  EXPECT_EQ(Count(Log(), files), 1) << LastLines(Log(), 20);

  // The idle links, all from one other address of the loopback.
  std::vector<int> idle;
  for (int i = 0; i < kIdleLinks; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << i;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    idle.push_back(fd);
  }
  // How many the server has closed: read what it sent until the end.
  std::vector<bool> closed(idle.size(), false);
  auto count_closed = [&] {
    int count = 0;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      char buffer[4096];
      while (!closed[i]) {
        const ssize_t n = ::recv(idle[i], buffer, sizeof buffer, 0);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closed[i] = true;
      }
      count += closed[i] ? 1 : 0;
    }
    return count;
  };

  // Clients log on from 127.0.0.1 meanwhile, and answer.
  ChildProcess::Options load;
  load.program = TAVREL_LOADGEN_PROGRAM;
  load.arguments = {"--port", std::to_string(port), "--idle", std::to_string(kClients), "--hold", "1",
                    "--time-limit", "120", "idle"};
  load.stderr_path = errors_ / "loadgen";
  ChildProcess clients(load);
  EXPECT_EQ(clients.Wait(180s), 0) << ReadFile(errors_ / "loadgen") << LastLines(Log(), 20);
  EXPECT_EQ(Count(Log(), "Security: 127.0.0.2 holds 256 links that have not logged on; its oldest are closed."), 1)
      << LastLines(Log(), 20);

  // Past the TCP timeout every idle link has been closed.
  EXPECT_TRUE(WaitUntil([&] { return count_closed() == kIdleLinks; }, 60s)) << count_closed();
  for (const int fd : idle) ::close(fd);
  Stop(std::move(server));
#endif
}

}  // namespace
}  // namespace tavrel::server::life_test
