// The life cycle in-process: the command line, a whole start and stop with a recording shell
// and recording services, the first tick, the pipes loaded as sessions, the single instance by
// run mode, and the change-password queue.
#include "server/life/life_cycle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "protocol/rsa_key.h"
#include "server/base/server_codec.h"
#include "server/base/server_settings.h"
#include "server/base/session_table.h"
#include "server/life/directory.h"
#include "server/store/data_tables.h"
#include "server/store/key_store.h"
#include "server/store/table_rows.h"
#include "server/transport/server_context.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server {
namespace {

using life_test::Count;
using life_test::LogTexts;
using life_test::TempFolder;

// Records each shell call by label, in order. CreateTimer keeps the tick callback so the test can
// fire ticks itself, and FreeTimer drops it. Empty progress steps are not recorded.
class RecordingShell final : public ProgramShell {
 public:
  explicit RecordingShell(RunMode mode) : mode_(mode) {}
  RunMode run_mode() const override { return mode_; }
  void ShowAlreadyRunning() override { calls.push_back("message box"); }
  void CloseMainForm() override { calls.push_back("close"); }
  void cInitTray() override { calls.push_back("tray"); }
  void CreateTimer(std::function<void()> on_tick) override {
    tick = std::move(on_tick);
    calls.push_back("timer created");
  }
  void EnableTimer(bool on) override { calls.push_back(on ? "timer on" : "timer off"); }
  void FreeTimer() override {
    tick = nullptr;
    calls.push_back("timer freed");
  }
  void Progress(std::string_view step) override {
    if (!step.empty()) steps.emplace_back(step);
  }
  std::vector<std::string> calls;
  std::vector<std::string> steps;
  std::function<void()> tick;

 private:
  RunMode mode_;
};

// One object serves as both the server tasks and the logon handlers, so every call the server
// makes lands in one list, each label carrying its argument.
class RecordingTasks final : public ServerTasks, public LogonHandlers {
 public:
  void cConnectOutPipes() override { calls.push_back("dial pipes"); }
  void cConnectOutAudits() override { calls.push_back("dial audit"); }
  void cProcessSMTPQueue() override { calls.push_back("smtp queue"); }
  void cAddMessage(const std::string& id) override { calls.push_back("message " + id); }
  void cAddMessageUser(const std::string& id, const std::string& uid) override {
    calls.push_back("recipient " + id + " " + uid);
  }
  void cAddChat(const store::ChatRow& row) override { calls.push_back("chat " + row.CID); }
  void EndClientThreads() override { calls.push_back("end client threads"); }
  void cSaveTDChatHistoryAll() override { calls.push_back("save chats"); }
  void DeInitializeChannels() override { calls.push_back("free channels"); }
  void DeInitializeChat() override { calls.push_back("free chats"); }
  void DeInitializeMessages() override { calls.push_back("free messages"); }
  void DeInitializePipes() override { calls.push_back("free pipes"); }
  void cOutUserChangePassword(const std::string& session_id) override { calls.push_back("password " + session_id); }
  std::vector<std::string> calls;
};

class LifeCycle : public ::testing::Test {
 protected:
  // The member folders are built before this body runs, so the lock directory variable points at
  // an existing temporary folder. Named locks taken during a test are created there, and the
  // variable is removed afterwards.
  LifeCycle() { ::setenv(platform::kLockDirVariable, locks_.path().c_str(), 1); }
  ~LifeCycle() override { ::unsetenv(platform::kLockDirVariable); }

  LifeOptions Options(std::vector<std::string> arguments = {}) {
    LifeOptions options;
    options.program_folder = data_.path();
    options.arguments = std::move(arguments);
    return options;
  }
  // The server's log file in the data folder, read back as lines.
  std::vector<std::string> Log() { return LogTexts(data_ / "TavrelS.log"); }

  TempFolder data_{"tavrel-life-data"};
  TempFolder locks_{"tavrel-life-locks"};
};

TEST_F(LifeCycle, SwitchesAreUpperCasedTrimmedAndFallBackOnNonNumbers) {
  // 1 stands for a value no switch touched.
  struct Case {
    std::vector<std::string> arguments;
    int packet;
    int timeout;
  };
  // In these cases, names match whatever their case and values are trimmed. A non-number, a bare
  // switch, "7=8" (split at the first =) and 99999999999 (past int32) all fall back to 8192 for
  // the packet. "12x" falls back to 30000 for the timeout. -12 is kept as given, and /DATA touches
  // neither value.
  const Case cases[] = {
      {{"/tcp_packet=abc"}, 8192, 1},
      {{"/TCP_PACKET= 4096 "}, 4096, 1},
      {{"/Tcp_Timeout=5000", "/TCP_PACKET=-12"}, -12, 5000},
      {{"/TCP_PACKET"}, 8192, 1},
      {{"/TCP_PACKET=1000", "/TCP_TIMEOUT=12x"}, 1000, 30000},
      {{"/UNKNOWN=5", "TCP_PACKET=100", "/TCP_PACKET=99999999999"}, 8192, 1},
      {{"/TCP_PACKET=7=8"}, 8192, 1},
      {{"/DATA=/elsewhere"}, 1, 1},
  };
  for (const Case& c : cases) {
    RecordingShell shell(RunMode::kService);
    ServerLife life(Options(c.arguments), shell);
    life.ctx().settings().TCPPacketSize = 1;
    life.ctx().settings().TCPTimeout = 1;
    life.cInitCommandLine();
    EXPECT_EQ(life.ctx().settings().TCPPacketSize.load(), c.packet) << c.arguments.front();
    EXPECT_EQ(life.ctx().settings().TCPTimeout.load(), c.timeout) << c.arguments.front();
  }
}

TEST_F(LifeCycle, TextHelpersOfTheCommandLine) {
  // Only the name is upper-cased. The value is everything after the first = and keeps its case.
  EXPECT_EQ(SplitSwitch("/data=/x=y").name, "/DATA");
  EXPECT_EQ(SplitSwitch("/data=/x=y").value, "/x=y");
  EXPECT_EQ(SplitSwitch("/flag").value, "");
  EXPECT_EQ(TrimText(" \t a b \r\n"), "a b");
  EXPECT_EQ(ParseWholeNumber(" 35000"), 35000);
  EXPECT_EQ(ParseWholeNumber("+7"), 7);
  EXPECT_EQ(ParseWholeNumber("-2147483648"), INT32_MIN);
  // Rejected inputs: empty text, a lone sign, a fraction, a trailing space, 2147483648 (one past
  // INT32_MAX), hex and letters. A leading space and a plus sign are accepted above.
  for (const char* bad : {"", "-", "1.5", "35000 ", "2147483648", "0x10", "abc"})
    EXPECT_FALSE(ParseWholeNumber(bad)) << bad;
  // The folder value is trimmed and loses its trailing slash. A relative value comes back
  // absolute.
  EXPECT_EQ(DataFolderSwitch({"/data= /srv/tavrel/ ", "/TCP_PACKET=1"}), "/srv/tavrel");
  EXPECT_EQ(DataFolderSwitch({"/TCP_PACKET=1"}), "");
  EXPECT_TRUE(DataFolderSwitch({"/DATA=rel"}).starts_with("/"));
}

TEST_F(LifeCycle, AWholeStartRunsTheServicesInOrderAndTheFirstTickDialsAndSendsMail) {
  const std::string in_pipe = "{00000000-0000-4000-8000-0000000000C1}";
  const std::string out_pipe = "{00000000-0000-4000-8000-0000000000C2}";
  const std::string uid = "{00000000-0000-4000-8000-0000000000C3}";
  // PortSCOND "port" is not a number, so start-up uses kDefaultClientPort and logs one warning,
  // both checked below.
  life_test::WriteSettings(data_.path(), [](store::ServerSettings& s) {
    life_test::UseEphemeralPorts(s);
    s.PortSCOND = "port";
    s.ConsoleLog = true;
    s.Trace = true;
    s.AbortSize = true;
    s.AbortSizeThreshold = 4096;
  });
  {
    store::ServerTables tables(data_.path(), [](std::string_view) {});
    ASSERT_TRUE(tables.cCreateTDPipe());
    ASSERT_TRUE(tables.cCreateTDMessage());
    sqlite::Error error;
    auto pipes = tables.Use(store::TableId::kPipe);
    // The two pipe rows differ only in Name and in SIP, which only the incoming row has.
    const std::array<store::Field, 3> incoming{{{"PID", in_pipe}, {"Name", "In"}, {"SIP", "10.0.0.1"}}};
    const std::array<store::Field, 2> outgoing{{{"PID", out_pipe}, {"Name", "Out"}}};
    ASSERT_TRUE(store::InsertRow(*pipes, store::kPipeLayout, incoming, error));
    ASSERT_TRUE(store::InsertRow(*pipes, store::kPipeLayout, outgoing, error));
    auto messages = tables.Use(store::TableId::kMessage);
    const std::array<store::Field, 1> message{{{"ID", "m1"}}};
    ASSERT_TRUE(store::InsertRow(*messages, store::kMessageLayout, message, error));
  }

  RecordingShell shell(RunMode::kService);
  auto tasks = std::make_shared<RecordingTasks>();
  LifeOptions options = Options({"/DATA=" + data_.path()});
  bool lists_existed = false;
  // install runs inside Initialize, and the check shows the user list is still empty at that
  // point. The recording tasks become the server tasks and the logon handler, and Own keeps the
  // shared object alive as long as life.
  options.install = [&](ServerLife& life) {
    lists_existed = life.directory().cGetUsersAll().empty();
    life.SetTasks(*tasks);
    life.ctx().handlers().logon = tasks.get();
    life.Own(tasks);
  };
  ServerLife life(std::move(options), shell);
  ASSERT_TRUE(life.Initialize());
  EXPECT_TRUE(lists_existed);
  EXPECT_TRUE(life.started());

  // Service mode creates and enables the timer without a tray.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"timer created", "timer on"})) << "no tray for the service";
  EXPECT_EQ(shell.steps, (std::vector<std::string>{"Starting accounts ...", "Starting profiles ...",
                                                   "Starting messages ...", "Starting users ...",
                                                   "Starting chats ...", "Starting pipes ...",
                                                   "Starting smtp queue ..."}));
  // The one stored message is loaded through cAddMessage. No recipients or chats are stored, so
  // nothing else is called.
  EXPECT_EQ(tasks->calls, std::vector<std::string>{"message m1"});
  const ServerSettings& running = life.ctx().settings();
  EXPECT_EQ(running.PortSCOND.load(), kDefaultClientPort);
  EXPECT_EQ(running.PortSREMD.load(), 0);
  EXPECT_TRUE(running.Trace.load());
  EXPECT_TRUE(running.AbortSize.load());
  EXPECT_EQ(running.AbortSizeThreshold.load(), 4096);
  // A port above 0 shows that the listener is bound.
  EXPECT_GT(life.ctx().ListenerPort(LinkPort::kConsole), 0);
  EXPECT_GT(life.ctx().ListenerPort(LinkPort::kPipe), 0);
  EXPECT_EQ(Count(Log(), "Invalid port specified for Server(InP), using default port instead."), 1);
  EXPECT_EQ(life.ctx().sessions().cGetSessionType(in_pipe), kSessionIncomingPipe);
  EXPECT_EQ(life.ctx().sessions().cGetSessionType(out_pipe), kSessionOutgoingPipe);
  {
    // The session table lock is held while the found sessions are read.
    auto lock = life.ctx().sessions().Lock();
    EXPECT_EQ(life.ctx().sessions().cSearchSession(in_pipe)->PipeState, 2);
    EXPECT_EQ(life.ctx().sessions().cSearchSession(out_pipe)->Name, "Out");
  }

  // The first tick, whatever its number, dials both links and sends the e-mail queue.
  tasks->calls.clear();
  ASSERT_TRUE(shell.tick);
  shell.tick();
  EXPECT_EQ(tasks->calls, (std::vector<std::string>{"dial pipes", "dial audit", "smtp queue"}));
  tasks->calls.clear();
  shell.tick();
  // The dial-and-mail run happens on the first tick only.
  EXPECT_TRUE(tasks->calls.empty());

  // The change-password queue reaches the logon of each known user's session, in queue order.
  {
    auto lock = life.directory().LockUsers();
    // The user is added under the users lock and given session s1.
    life.directory().cAddUser(uid).SessionID = "s1";
  }
  // Queue order is known user, unknown user, known user again. The tick serves two logons for s1,
  // so the unknown user is dropped and the repeat is not merged.
  life.QueueChangePassword(uid);
  life.QueueChangePassword("{00000000-0000-4000-8000-0000000000FF}");
  life.QueueChangePassword(uid);
  shell.tick();
  EXPECT_EQ(tasks->calls, (std::vector<std::string>{"password s1", "password s1"}));
  tasks->calls.clear();
  life.cProcessChangePassword();
  EXPECT_TRUE(tasks->calls.empty()) << "the queue was emptied";

  shell.calls.clear();
  // The timer is stopped and freed first, and then the services are torn down in the order listed.
  // The console listener is closed, and sessions are removed last.
  life.DeInitialize();
  EXPECT_FALSE(life.started());
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"timer off", "timer freed"}));
  EXPECT_EQ(tasks->calls, (std::vector<std::string>{"end client threads", "save chats", "free channels",
                                                    "free chats", "free messages", "free pipes"}));
  EXPECT_EQ(life.ctx().ListenerPort(LinkPort::kConsole), 0);
  EXPECT_EQ(life.ctx().sessions().cGetSessionType(in_pipe), 0) << "sessions are deleted last";
  const auto lines = Log().size();
  // A second call is detected by the log line count staying the same.
  life.DeInitialize();
  EXPECT_EQ(Log().size(), lines) << "a second DeInitialize does nothing";

  // The queue is not served once the server shuts down.
  life.QueueChangePassword(uid);
  tasks->calls.clear();
  life.cProcessChangePassword();
  EXPECT_TRUE(tasks->calls.empty());
}

// A port that another program already listens on: the server starts without it and says why.
TEST_F(LifeCycle, APortInUseIsWarnedAboutWithTheSystemsReason) {
  // Binding loopback with port 0 lets the system pick a free port, and getsockname reads it back.
  // The listening socket keeps that port busy while the server tries it as PortSREMD.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
    life_test::UseEphemeralPorts(s);
    s.PortSREMD = std::to_string(port);
  });
  RecordingShell shell(RunMode::kService);
  ServerLife life(Options({"/DATA=" + data_.path()}), shell);
  ASSERT_TRUE(life.Initialize());
  // The console listener stays at 0 because its port is taken, while the client listener still
  // starts.
  EXPECT_EQ(life.ctx().ListenerPort(LinkPort::kConsole), 0);
  EXPECT_GT(life.ctx().ListenerPort(LinkPort::kClient), 0);
  int warnings = 0;
  for (const std::string& line : Log()) {
    // Exactly one warning must name the port and give the system's reason, which contains "in
    // use". No connection listener may warn.
    if (line.starts_with("Warning: Tavrel Server could not enable server console socket handler.  Possibly another "
                         "application using this socket port. [") &&
        line.ends_with(" (port " + std::to_string(port) + ")]") && line.find("in use") != std::string::npos) {
      ++warnings;
    }
    EXPECT_FALSE(line.starts_with("Warning: Tavrel Server could not enable connection")) << line;
  }
  EXPECT_EQ(warnings, 1);
  life.DeInitialize();
  ::close(taken);
}

// The key pair is loaded later by a link that needs it (a pipe, with cipher 106 for clients):
// the key object other links hold meanwhile is never changed under them, the loaded pair takes
// its place whole.
TEST_F(LifeCycle, ALateKeyPairReplacesTheServersKeyWithoutChangingTheOneHeld) {
  life_test::WriteSettings(data_.path(), [](store::ServerSettings& s) {
    life_test::UseEphemeralPorts(s);
    s.Encrypt = 106;
  });
  RecordingShell shell(RunMode::kService);
  ServerLife life(Options({"/DATA=" + data_.path()}), shell);
  ASSERT_TRUE(life.Initialize());
  // Keeps a shared_ptr to the codec's current key, so the old object stays alive and the test can
  // see whether it changes.
  const std::shared_ptr<const RsaKey> held = life.ctx().codec().Keys().rsa;
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->has_public()) << "no pair before it is needed";
  ASSERT_TRUE(life.key_store());
  life.key_store()->cPrepareTDCertificate();
  EXPECT_FALSE(held->has_public()) << "the held key was changed under its reader";
  const std::shared_ptr<const RsaKey> now = life.ctx().codec().Keys().rsa;
  ASSERT_TRUE(now);
  // The codec now points at a different key object, which has a private part, while held still has
  // no public part.
  EXPECT_NE(now, held);
  EXPECT_TRUE(now->has_private());
  life.DeInitialize();
}

TEST_F(LifeCycle, ASecondInstanceIsRefusedWithAMessageBoxOnlyInTheStandaloneBuild) {
  platform::NamedLock holder;
  // The test takes the one-instance lock first, in the fixture's lock folder.
  ASSERT_EQ(holder.Acquire(kOneInstanceName), platform::NamedLock::Result::kAcquired);
  for (const RunMode mode : {RunMode::kStandalone, RunMode::kService}) {
    RecordingShell shell(mode);
    ServerLife life(Options(), shell);
    EXPECT_FALSE(life.Initialize());
    const std::vector<std::string> wanted =
        mode == RunMode::kStandalone ? std::vector<std::string>{"message box", "close"}
                                     : std::vector<std::string>{"close"};
    EXPECT_EQ(shell.calls, wanted);
  }
  EXPECT_TRUE(Log().empty()) << "a refused instance writes nothing";

  holder.Release();
  RecordingShell shell(RunMode::kStandalone);
  // Ephemeral ports keep this start from clashing with ports already in use.
  life_test::WriteSettings(data_.path(), life_test::UseEphemeralPorts);
  ServerLife life(Options(), shell);
  ASSERT_TRUE(life.Initialize());
  // Standalone mode adds the tray between creating and enabling the timer.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"timer created", "tray", "timer on"}));
  // While the server runs, the same named lock reports kAlreadyHeld.
  EXPECT_EQ(holder.Acquire(kOneInstanceName), platform::NamedLock::Result::kAlreadyHeld);
  life.DeInitialize();
  EXPECT_EQ(holder.Acquire(kOneInstanceName), platform::NamedLock::Result::kAcquired) << "released at shutdown";
}

}  // namespace
}  // namespace tavrel::server
