// "/MESSAGE" runs of the headless client program against the built server: the message reaches
// an online and an offline recipient and the run exits with 0, the user's running client stays
// "Available"; where the named server did not take the message the run exits with 1 and says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "client/core/headless_windows.h"
#include "client/core/identity_table.h"
#include "client/core/locations.h"
#include "e2e_fixture.h"
#include "tests/e2e/client_folder.h"
#include "protocol/body_text.h"

namespace tavrel::e2e {
namespace {

namespace cm = tavrel::testing::client_msg;

// A user's client folder: the program (a link to the headless program), MyIdentity and
// MyLocations, its settings and lock folder.
class ClientFolder {
 public:
  ClientFolder(const std::string& uid, const std::string& server_address) {
    test_support::WriteClientFolder(dir_.path(), uid, server_address, TAVREL_HEADLESS_PROGRAM);
  }
  std::string program() const { return dir_ / "program/Tavrel"; }
  std::string File(const std::string& name) const { return dir_ / name; }

  ChildProcess::Options Run(std::vector<std::string> arguments) const {
    return test_support::ClientRun(dir_.path(), std::move(arguments), client::testing::FreeUdpPort());
  }

 private:
  TempFolder dir_{"tavrel-e2e-client"};
};

std::string WriteMessageFile(const ClientFolder& folder, const std::vector<std::pair<std::string, std::string>>& to) {
  const std::string path = folder.File("message.txt");
  std::ofstream out(path);
  for (const auto& [name, uid] : to) out << "/TO=" << name << "\n/OBJECT=" << uid << "  // the user\n";
  out << "/SUBJECT=Quarterly\n/BODY=The numbers are in.\n/BODY=See you.\n";
  return path;
}

class SendAndQuit : public ServerFixture {};

TEST_F(SendAndQuit, DeliversToOnlineAndOfflineRecipientsAndTheUsersClientStaysAvailable) {
  const std::string offline_uid = CreateUniqueID();
  StartServer(106, {{offline_uid, "Rita"}});
  const std::string online_uid = CreateUniqueID();
  auto online = Scripted(online_uid, "Rolf");
  ASSERT_TRUE(online);

  const std::string user_uid = CreateUniqueID();
  ClientFolder folder(user_uid, address());
  std::vector<Received> seen;
  const auto user_status = [&](std::int32_t code) {
    for (auto& r : online->Drain(20ms)) seen.push_back(std::move(r));
    return std::count_if(seen.begin(), seen.end(), [&](const Received& r) {
      if (r.number != cm::kStatus) return false;
      const StatusRecord s = ReadStatus(r.record);
      return s.uid == user_uid && s.status_code == code;
    });
  };
  ChildProcess running(folder.Run({"/SUPPRESS"}));
  // A program start under a sanitizer on a loaded machine takes its time; the wait only bounds a
  // failure.
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return user_status(1) > 0; }, 60s))
      << server::life_test::ReadFile(folder.File("program/Tavrel.log")) << ServerTail();

  const std::string file = WriteMessageFile(folder, {{"Rolf", online_uid}, {"Rita", offline_uid}});
  ChildProcess run(folder.Run({"/MESSAGE=" + file, "/SERVER=" + address(), "/SUPPRESS"}));
  EXPECT_EQ(run.Wait(90s), 0) << server::life_test::ReadFile(folder.File("program/Tavrel.log"));

  const auto message = online->ReadUntil(cm::kMessage, 60s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->record.cGetString(105), "Quarterly");
  EXPECT_EQ(message->record.cGetString(109), user_uid);
  EXPECT_NE(cGetMessageText(message->record).find("The numbers are in.\nSee you."), std::string::npos);
  const auto capi = [&] {
    int n = 0;
    for (const std::string& line : Log()) n += line.starts_with("CAPI: Message received from ");
    return n;
  };
  // The server logs it once it has handled the message, which may be after the relay.
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return capi() > 0; }));
  EXPECT_EQ(capi(), 1);

  // The offline recipient picks it up after its logon.
  auto rita = tavrel::testing::Logon("127.0.0.1", port_, offline_uid, "", "", "");
  ASSERT_TRUE(rita && rita->approved());
  TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
  check.AddString(10, offline_uid);
  ASSERT_TRUE(rita->Send(check));
  const auto items = rita->ReadUntil(cm::kMessageItems);
  ASSERT_TRUE(items);
  TaggedRecord get = TaggedRecord::WithMessage(cm::kMessageGet);
  get.AddString(101, items->record.cGetString(101));
  ASSERT_TRUE(rita->Send(get));
  const auto stored = rita->ReadUntil(cm::kMessage);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.cGetString(105), "Quarterly");

  // The user's own client was never signed off.
  EXPECT_EQ(user_status(2), 0);
  EXPECT_TRUE(running.running());
  for (const std::string& line : Log()) EXPECT_FALSE(line.ends_with(" user going offline.")) << line;

  // Its own close does announce "Offline".
  ASSERT_TRUE(running.Signal(SIGTERM));
  EXPECT_EQ(running.Wait(60s), 0);
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return user_status(2) == 1; }, 60s));
}

// The folder tool gives the client the identity it is told: the server's other users see that name;
// it makes a folder once.
TEST_F(SendAndQuit, TheFolderToolsIdentityIsTheNameOthersSee) {
  StartServer(106, {});
  auto watcher = Scripted(CreateUniqueID(), "Watcher");
  ASSERT_TRUE(watcher);
  TempFolder dir{"tavrel-e2e-tool"};
  const std::string uid_file = dir / "uid";
  ChildProcess::Options make;
  make.program = "/bin/sh";
  make.arguments = {"-c", "exec \"$0\" \"$@\" >\"$TAVREL_TEST_OUTPUT\"", TAVREL_CLIENT_FOLDER_TOOL, dir / "bert",
                    address(), TAVREL_HEADLESS_PROGRAM, "Bert Baker"};
  make.environment = {{"TAVREL_TEST_OUTPUT", uid_file}};
  ASSERT_EQ(ChildProcess(make).Wait(60s), 0);
  std::string uid = server::life_test::ReadFile(uid_file);
  uid = uid.substr(0, uid.find('\n'));
  ASSERT_EQ(uid.size(), 38u) << uid;
  // A second run on the folder refuses it, says so and prints no UID.
  make.stderr_path = dir / "refused";
  EXPECT_EQ(ChildProcess(make).Wait(60s), 1);
  EXPECT_EQ(server::life_test::ReadFile(uid_file), "");
  EXPECT_NE(server::life_test::ReadFile(dir / "refused").find("exists already"), std::string::npos);

  ChildProcess running(test_support::ClientRun(dir / "bert", {"/SUPPRESS"}, client::testing::FreeUdpPort()));
  bool seen = false;
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    for (const Received& r : watcher->Drain(20ms)) {
      if (r.number != cm::kStatus) continue;
      const StatusRecord s = ReadStatus(r.record);
      seen = seen || (s.uid == uid && s.status_code == 1 && s.identity == "Bert Baker");
    }
    return seen;
  }, 60s)) << server::life_test::ReadFile(dir / "bert/program/Tavrel.log") << ServerTail();
}

// The server's data folder on a small disk of the test's own (a mount namespace that the server
// inherits): a message it could not store fails the run, which says why; once room returns the
// same run succeeds.
TEST_F(SendAndQuit, AMessageTheServerCouldNotStoreFailsTheRunAndSaysWhy) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  const std::string data = data_.path();
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "mode=0700,size=4m") != 0)
    GTEST_SKIP() << "no small disk here: " << std::strerror(errno);
  struct Unmount {
    std::string folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{data};
  const std::string offline_uid = CreateUniqueID();
  StartServer(106, {{offline_uid, "Rita"}});

  ClientFolder folder(CreateUniqueID(), address());
  // A body larger than what the tables' journals already hold, of text that does not compress
  // away: storing it needs room on the disk.
  const std::string file = folder.File("large.txt");
  {
    std::ofstream out(file);
    out << "/TO=Rita\n/OBJECT=" << offline_uid << "\n/SUBJECT=Large\n";
    std::mt19937 random(7);
    for (int line = 0; line < 400; ++line) {
      out << "/BODY=";
      for (int i = 0; i < 1000; ++i) out << static_cast<char>('a' + random() % 26);
      out << '\n';
    }
  }
  const auto send = [&](const std::string& name) {
    ChildProcess::Options options = folder.Run({"/MESSAGE=" + file, "/SERVER=" + address(), "/SUPPRESS"});
    options.stderr_path = folder.File(name);
    return ChildProcess(options).Wait(90s);
  };

  // Fills the disk to its last byte.
  const std::string filler = data + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2)
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {}
    ::close(fd);
  }
  const auto full = send("stderr-full");
  ASSERT_TRUE(full);
  EXPECT_NE(*full, 0);
  EXPECT_NE(server::life_test::ReadFile(folder.File("stderr-full"))
                .find("The message was not delivered: The server could not store your message"),
            std::string::npos)
      << server::life_test::ReadFile(folder.File("stderr-full"));
  EXPECT_TRUE(StoredIds().empty());

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_EQ(send("stderr-room"), 0) << server::life_test::ReadFile(folder.File("stderr-room"));
  EXPECT_EQ(StoredIds().size(), 1u);
}

// The exit code says whether the server that "/SERVER=" names took the message: 0 once it did;
// 1 and the reason where no location has that address (nothing goes to the peers instead) or
// where no server answers there, after its waits.
TEST_F(SendAndQuit, TheExitCodeSaysWhetherTheNamedServerTookTheMessage) {
  const std::string rita = CreateUniqueID();
  StartServer(106, {{rita, "Rita"}});
  const ClosedTcpPort closed;
  ASSERT_GT(closed.port(), 0);
  const std::string nobody = "127.0.0.1:" + std::to_string(closed.port());
  struct Row {
    const char* name;
    std::string location;  // the address of the folder's one location
    std::string server;    // what "/SERVER=" names
    int code;
    std::string says;      // on stderr; empty: nothing
  };
  const Row rows[] = {
      {"the server took it", address(), address(), 0, ""},
      {"no location has the address", address(), "10.9.9.9", 1,
       "The message was not sent: No location has the server address 10.9.9.9.\n"},
      {"no server answers", nobody, nobody, 1, "The message was not sent: no server answers.\n"},
  };
  for (const Row& row : rows) {
    ClientFolder folder(CreateUniqueID(), row.location);
    const std::string file = WriteMessageFile(folder, {{"Rita", rita}});
    ChildProcess::Options options = folder.Run({"/MESSAGE=" + file, "/SERVER=" + row.server, "/SUPPRESS"});
    options.stderr_path = folder.File("stderr");
    EXPECT_EQ(ChildProcess(options).Wait(90s), row.code)
        << row.name << "\n" << server::life_test::ReadFile(folder.File("program/Tavrel.log"));
    EXPECT_EQ(server::life_test::ReadFile(folder.File("stderr")), row.says) << row.name;
  }
  EXPECT_EQ(StoredIds().size(), 1u);
}

// "/SETSERVER=" saves the server as the location Default, as the connection wizard would, and the
// run goes to it; a later run finds it by that name. A start beside the user's running client,
// or a table that cannot take the location, saves nothing and says so.
TEST_F(SendAndQuit, SetServerSavesTheServerAsTheDefaultLocationAndStartsOnIt) {
  const std::string rita = CreateUniqueID();
  StartServer(106, {{rita, "Rita"}});
  const ClosedTcpPort closed;
  ASSERT_GT(closed.port(), 0);
  // The folder's one location names a server that is not there.
  ClientFolder folder(CreateUniqueID(), "127.0.0.1:" + std::to_string(closed.port()));
  const std::string file = WriteMessageFile(folder, {{"Rita", rita}});
  const auto send = [&](const std::string& choice) {
    ChildProcess::Options options = folder.Run({"/MESSAGE=" + file, choice, "/SUPPRESS"});
    options.stderr_path = folder.File("stderr");
    return ChildProcess(options).Wait(90s);
  };
  EXPECT_EQ(send("/SETSERVER=" + address()), 0) << server::life_test::ReadFile(folder.File("stderr"));
  EXPECT_EQ(send("/LOCATION=Default"), 0) << server::life_test::ReadFile(folder.File("stderr"));
  EXPECT_EQ(StoredIds().size(), 2u);
  LogWriter log(folder.File("check.log"), "");
  client::PersonalTables tables(log);
  client::ClientPolicy policy;
  platform::SettingsStore store(folder.File("config"));
  client::HeadlessWindows windows(store, policy);
  client::Locations locations(tables, windows, log);
  ASSERT_TRUE(locations.RefreshTDLocations(folder.File("program/MyLocations")));
  int defaults = 0;
  for (const client::TLoc& loc : locations.List()) {
    if (loc.Identity != "Default") continue;
    ++defaults;
    EXPECT_EQ(loc.IP, address());
    EXPECT_EQ(loc.Type, client::kLocationTCP);
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(locations.List().size(), 2u);

  // Beside the user's running client a start saves nothing, and says so.
  const auto online = [&] {
    const std::vector<std::string> lines = Log();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" user online."); });
  };
  const auto before = online();
  ChildProcess running(folder.Run({"/LOCATION=Default", "/SUPPRESS"}));
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return online() > before; }, 60s)) << ServerTail();
  ChildProcess::Options again = folder.Run({"/SETSERVER=" + address(), "/SUPPRESS"});
  again.stderr_path = folder.File("stderr");
  EXPECT_EQ(ChildProcess(again).Wait(60s), 1);
  EXPECT_NE(server::life_test::ReadFile(folder.File("stderr")).find("Tavrel is already running; stop it first."),
            std::string::npos)
      << server::life_test::ReadFile(folder.File("stderr"));
  ASSERT_TRUE(running.Signal(SIGTERM));
  EXPECT_EQ(running.Wait(60s), 0);

  // A table that cannot be written (a folder in its place, which stops root too): the run says
  // so and sends nothing.
  std::filesystem::remove(folder.File("program/MyLocations"));
  std::filesystem::create_directory(folder.File("program/MyLocations"));
  EXPECT_EQ(send("/SETSERVER=" + address()), 1);
  EXPECT_NE(server::life_test::ReadFile(folder.File("stderr")).find("could not be saved as the location Default"),
            std::string::npos)
      << server::life_test::ReadFile(folder.File("stderr"));
  EXPECT_EQ(StoredIds().size(), 2u);
}

// What the switches give is checked before the client starts: an address that names no server
// refuses the start (exit code 2) and leaves the saved Default location as it was, a misspelt
// switch is named (not its value) and ignored, and a message file that cannot be read fails the
// run with the file's name, with a server location as in peer mode.
TEST(ClientSwitches, BadAddressesAreRefusedMisspeltSwitchesNamedAndAnUnreadableFileNamed) {
  const ClosedTcpPort closed;
  ASSERT_GT(closed.port(), 0);
  const std::string working = "127.0.0.1:" + std::to_string(closed.port());
  TempFolder dir{"tavrel-e2e-switches"};
  ASSERT_TRUE(test_support::MakeClientFolder(dir.path(), CreateUniqueID(), working, TAVREL_HEADLESS_PROGRAM, "Tavrel",
                                             {}, "Default"));
  const std::string missing = dir / "no such message.txt";
  const std::string kHint =
      ". A server address is a host name or IPv4 address, with \":\" and the port where that is not 35000.\n";
  const struct {
    std::vector<std::string> arguments;
    int code;
    std::string says;
  } rows[] = {
      {{"/SETSERVER="}, 2, "TavrelHeadless: /SETSERVER= is refused: it gives no server address" + kHint},
      {{"/SETSERVER=not a host!"},
       2,
       "TavrelHeadless: /SETSERVER=not a host! is refused: \"not a host!\" is no host name (letters, digits, \"-\" and "
       "\".\") or IPv4 address" + kHint},
      {{"/SETSERVER=127.0.0.1:0"}, 2,
       "TavrelHeadless: /SETSERVER=127.0.0.1:0 is refused: the port 0 is not between 1 and 65535" + kHint},
      {{"/setserver=127.0.0.1:99999"}, 2,
       "TavrelHeadless: /setserver=127.0.0.1:99999 is refused: the port 99999 is not between 1 and 65535" + kHint},
      {{"/MESSAGE=" + missing, "/SERVER="}, 2, "TavrelHeadless: /SERVER= is refused: it gives no server address" + kHint},
      {{"/SETSERVR=127.0.0.1", "/PASSWRD=hunter2", "/MESSAGE=" + missing},
       1,
       "TavrelHeadless: /SETSERVR is no switch of TavrelHeadless; it is ignored.\n"
       "TavrelHeadless: /PASSWRD is no switch of TavrelHeadless; it is ignored.\n"
       "The message was not sent: The message file " + missing + " cannot be read: No such file or directory.\n"},
      // The file is looked at before any server: none answers at the location's address.
      {{"/MESSAGE=" + missing, "/SERVER=" + working}, 1,
       "The message was not sent: The message file " + missing + " cannot be read: No such file or directory.\n"},
      {{"/MESSAGE=" + dir.path()}, 1, "The message was not sent: The message file " + dir.path() + " is a folder.\n"},
  };
  for (const auto& row : rows) {
    ChildProcess::Options options = test_support::ClientRun(dir.path(), row.arguments, client::testing::FreeUdpPort());
    EXPECT_EQ(ChildProcess(options).Wait(60s), row.code) << row.arguments.front();
    EXPECT_EQ(server::life_test::ReadFile(dir / "stderr"), row.says) << row.arguments.front();
  }
  LogWriter log(dir / "check.log", "");
  client::PersonalTables tables(log);
  client::ClientPolicy policy;
  platform::SettingsStore store(dir / "config");
  client::HeadlessWindows windows(store, policy);
  client::Locations locations(tables, windows, log);
  ASSERT_TRUE(locations.RefreshTDLocations(dir / "program/MyLocations"));
  ASSERT_EQ(locations.List().size(), 1u);
  EXPECT_EQ(locations.List().front().Identity, "Default");
  EXPECT_EQ(locations.List().front().IP, working);
}

// A start that only hands a request on and finds no client of its user says that alone: it sent
// no message, so it says nothing of one.
TEST(HandOnRun, AMacroOrUnloadThatReachesNoClientSaysOnlyThat) {
  ClientFolder folder(CreateUniqueID(), "127.0.0.1");
  for (const char* request : {"/MACRO=Coffee break", "/UNLOAD"}) {
    ChildProcess::Options options = folder.Run({request});
    options.stderr_path = folder.File("stderr");
    ChildProcess run(options);
    EXPECT_EQ(run.Wait(60s), 1) << request;
    EXPECT_EQ(server::life_test::ReadFile(folder.File("stderr")), "Tavrel: Tavrel is not running.\n") << request;
  }
}

}  // namespace
}  // namespace tavrel::e2e
