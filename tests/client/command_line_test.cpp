/*
 * Tests the client's command-line handling: the main pass cInitCommandLine, the pre-pass
 * cInitPreCommandLine, and the free helpers SplitCommandFileLine, CheckServerAddress, SameServer
 * and CheckClientSwitches. Fixture tests build a writable argv, run one pass over it, then read
 * the fixture's state_.start, state_.lists, the protocol form's controls and the log. Protocol
 * switches land on the protocol form, so SetUp opens it before any pass runs. The final fixture
 * test closes the form to show that each protocol switch then fails alone with a logged exception,
 * while the other switches still act.
 */
#include "client/core/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "client/core/server_address.h"
#include "client/core/switch_check.h"
#include "client_fixture.h"

namespace tavrel::client {
namespace {

using testing::ClientFixture;

// Arguments as the program gets them: writable, NUL-terminated.
class Argv {
 public:
  // Each string gets its own NUL-terminated byte buffer, and the pointers are gathered in a second
  // loop once every string has been stored.
  explicit Argv(std::initializer_list<std::string> args) {
    for (const auto& a : args) storage_.emplace_back(a.begin(), a.end()), storage_.back().push_back('\0');
    for (auto& s : storage_) pointers_.push_back(s.data());
  }
  // Hands out the char* array itself, so the code under test can write into the argument bytes, as
  // the password test requires.
  std::span<char*> span() { return pointers_; }
  // Reads only up to the first NUL, so an argument cut short by a NUL written in place shows as
  // the shorter text.
  std::string arg(std::size_t i) const { return std::string(storage_[i].data()); }
  // Returns every byte, including those after an inner NUL, so a test can check that wiped bytes
  // are really gone.
  const std::vector<char>& raw(std::size_t i) const { return storage_[i]; }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char*> pointers_;
};

class CommandLineTest : public ClientFixture {
 protected:
  // Opens the protocol settings so that protocol() has a form and protocol switches have somewhere
  // to go.
  void SetUp() override { settings_.ProtOpen(); }
  FormControls& protocol() { return *settings_.protocol_form(); }
  // The Argv lives only for this call, so a test that must inspect the argument memory afterwards
  // builds its own Argv instead.
  void Run(std::initializer_list<std::string> args) {
    Argv argv(args);
    command_line_.cInitCommandLine(argv.span());
  }
};

// One table row: the arguments, run in order through one main pass; a check on the resulting state
// and protocol form; and a label that SCOPED_TRACE reports on failure.
struct SwitchCase {
  std::vector<std::string> args;
  std::function<void(const ClientState&, const FormControls&)> check;
  const char* label;
};

TEST_F(CommandLineTest, EveryRowOfTheSwitchTableWithBadAndZeroValues) {
  // Default start settings, used as the expected value wherever a bad, zero or negative value must
  // leave the default in place.
  const StartSettings d;
  const std::vector<SwitchCase> cases = {
      {{"/MULTICAST"}, [](auto&, auto& f) { EXPECT_TRUE(f.Checked("RMulticast")); EXPECT_FALSE(f.Checked("RBroadcast")); }, "multicast"},
      {{"/MULTICAST", "/BROADCAST"}, [](auto&, auto& f) { EXPECT_FALSE(f.Checked("RMulticast")); EXPECT_TRUE(f.Checked("RBroadcast")); }, "broadcast"},
      {{"/BROADADDR=10.0.0.255"}, [](auto& s, auto& f) {
         EXPECT_EQ(s.lists.IPBroadcast, (std::vector<std::string>{"10.0.0.255"}));
         EXPECT_EQ(f.Items("CIP"), (std::vector<std::string>{"255.255.255.255", "10.0.0.255"})); }, "broadaddr"},
      {{"/BROADADDR+=10.0.0.255", "/BROADADDR=10.0.0.255", "/BROADADDR= 10.0.0.255"}, [](auto& s, auto& f) {
         // "+=", "=" and "=" with a leading blank all name one address, so it is stored once: one
         // list entry, and two form items counting 255.255.255.255.
         EXPECT_EQ(s.lists.IPBroadcast.size(), 1u);
         EXPECT_EQ(f.Items("CIP").size(), 2u); }, "broadaddr+ once"},
      {{"/BROADADDR=10.0.0.255", "/BROADADDR-= 10.0.0.255 ", "/BROADADDR-=255.255.255.255"}, [](auto& s, auto& f) {
         EXPECT_TRUE(f.Items("CIP").empty());
         // The in-memory list keeps it until the protocol settings are loaded again.
         EXPECT_EQ(s.lists.IPBroadcast, (std::vector<std::string>{"10.0.0.255"})); }, "broadaddr-"},
      {{"/BROADADDRIPX=12.A3.47.3B:FF.FF.FF.FF.FF.FF", "/BROADADDRIPX+=12.a3.47.3b:ff.ff.ff.ff.ff.ff"}, [](auto& s, auto& f) {
         // IPX addresses match regardless of case, so the lower-case second spelling adds nothing,
         // and the list keeps the first spelling exactly as given.
         EXPECT_EQ(s.lists.IPX, (std::vector<std::string>{"12.A3.47.3B:FF.FF.FF.FF.FF.FF"}));
         EXPECT_EQ(f.Items("CIPX").size(), 2u); }, "broadaddripx"},
      {{"/BROADADDRIPX-=00.00.00.00:ff.ff.ff.ff.ff.ff"}, [](auto&, auto& f) { EXPECT_TRUE(f.Items("CIPX").empty()); }, "broadaddripx-"},
      {{"/MULTIADDR= 239.1.1.1"}, [](auto&, auto& f) { EXPECT_EQ(f.Text("EMulticast"), " 239.1.1.1"); }, "multiaddr"},
      {{"/MULTITTL= 3 "}, [](auto&, auto& f) { EXPECT_EQ(f.Text("EMulticastTTL"), "3"); }, "multittl"},
      {{"/WAIT=5"}, [](auto& s, auto&) { EXPECT_EQ(s.start.WaitSeconds, 5); }, "wait"},
      {{"/wait=5"}, [](auto& s, auto&) { EXPECT_EQ(s.start.WaitSeconds, 5); }, "wait lower case"},
      {{"/WAIT =5"}, [](auto& s, auto&) { EXPECT_EQ(s.start.WaitSeconds, 0); }, "wait blank before ="},
      {{"/WAIT=5", "/WAIT=abc"}, [](auto& s, auto&) { EXPECT_EQ(s.start.WaitSeconds, 0); }, "wait bad"},
      {{"/SUPPRESS"}, [](auto& s, auto&) { EXPECT_TRUE(s.start.SuppressMessages); }, "suppress"},
      {{"/UDPBUFFER=4096"}, [](auto& s, auto&) { EXPECT_EQ(s.start.UDPBufferSize, 4096); }, "udpbuffer"},
      {{"/UDPBUFFER=4096", "/UDPBUFFER=abc"}, [d](auto& s, auto&) { EXPECT_EQ(s.start.UDPBufferSize, d.UDPBufferSize); }, "udpbuffer bad"},
      {{"/UDPBUFFER=0"}, [d](auto& s, auto&) { EXPECT_EQ(s.start.UDPBufferSize, d.UDPBufferSize); }, "udpbuffer 0"},
      {{"/UDPBUFFER=-1"}, [d](auto& s, auto&) { EXPECT_EQ(s.start.UDPBufferSize, d.UDPBufferSize); }, "udpbuffer negative"},
      {{"/TCP_PACKET=1024"}, [](auto& s, auto&) { EXPECT_EQ(s.start.TCPPacketSize, 1024); }, "tcp_packet"},
      {{"/TCP_PACKET=x"}, [](auto& s, auto&) { EXPECT_EQ(s.start.TCPPacketSize, 8192); }, "tcp_packet bad"},
      {{"/TCP_PACKET=0"}, [](auto& s, auto&) { EXPECT_EQ(s.start.TCPPacketSize, 8192); }, "tcp_packet 0"},
      {{"/TCP_BUFFER=32768"}, [](auto& s, auto&) { EXPECT_EQ(s.start.TCPBufferSize, 32768); }, "tcp_buffer"},
      {{"/TCP_BUFFER="}, [](auto& s, auto&) { EXPECT_EQ(s.start.TCPBufferSize, 16384); }, "tcp_buffer empty"},
      {{"/TCP_BUFFER=0"}, [](auto& s, auto&) { EXPECT_EQ(s.start.TCPBufferSize, 16384); }, "tcp_buffer 0"},
      {{"/TCP_KEEPALIVE_ACTIVE=30"}, [](auto& s, auto&) { EXPECT_EQ(s.start.KeepAliveActive, 30); }, "keepalive active"},
      {{"/TCP_KEEPALIVE_ACTIVE=0"}, [](auto& s, auto&) { EXPECT_EQ(s.start.KeepAliveActive, 60); }, "keepalive active 0"},
      {{"/TCP_KEEPALIVE_ACTIVE=soon"}, [](auto& s, auto&) { EXPECT_EQ(s.start.KeepAliveActive, 60); }, "keepalive active bad"},
      {{"/TCP_KEEPALIVE_NORMAL=120"}, [](auto& s, auto&) { EXPECT_EQ(s.start.KeepAliveNormal, 120); }, "keepalive normal"},
      {{"/TCP_KEEPALIVE_NORMAL=-5"}, [](auto& s, auto&) { EXPECT_EQ(s.start.KeepAliveNormal, 300); }, "keepalive normal negative"},
      {{"/TCP_BASEPORT=5000"}, [](auto& s, auto&) { EXPECT_EQ(s.start.TCPBasePort, 5000); }, "baseport"},
      {{"/TCP_BASEPORT=5000", "/TCP_BASEPORT=0"}, [](auto& s, auto&) { EXPECT_EQ(s.start.TCPBasePort, 0); }, "baseport 0 means the system's"},
      {{"/TCP_BASEPORT=abc"}, [](auto& s, auto&) { EXPECT_EQ(s.start.TCPBasePort, 0); }, "baseport bad"},
      {{"/TCP_BASEPORT=70000"}, [](auto& s, auto&) { EXPECT_EQ(s.start.TCPBasePort, 0); }, "baseport no port"},
      {{"/TCP_RECONNECT=10"}, [](auto& s, auto&) {
         // A spread of 10 gives an interval in whole seconds from 1 to 10, such as 4000 ms; the
         // row checks only the bounds and the whole-second step, so any pick in that range passes.
         EXPECT_EQ(s.start.ReconnectSpread, 10);
         EXPECT_GE(s.start.ReconnectIntervalMs, 1000);
         EXPECT_LE(s.start.ReconnectIntervalMs, 10000);
         EXPECT_EQ(s.start.ReconnectIntervalMs % 1000, 0); }, "reconnect"},
      {{"/TCP_RECONNECT=1"}, [](auto& s, auto&) { EXPECT_EQ(s.start.ReconnectIntervalMs, 1000); }, "reconnect 1"},
      {{"/TCP_RECONNECT=abc"}, [](auto& s, auto&) {
         // A bad value keeps the default spread of 30, so the interval falls between 1 and 30
         // seconds.
         EXPECT_EQ(s.start.ReconnectSpread, 30);
         EXPECT_GE(s.start.ReconnectIntervalMs, 1000);
         EXPECT_LE(s.start.ReconnectIntervalMs, 30000); }, "reconnect bad"},
      {{"/TCP_RECONNECT=0"}, [](auto& s, auto&) { EXPECT_EQ(s.start.ReconnectSpread, 0); EXPECT_EQ(s.start.ReconnectIntervalMs, 0); }, "reconnect off"},
      {{"/TCP_RECONNECT=-4"}, [](auto& s, auto&) { EXPECT_EQ(s.start.ReconnectSpread, 30); }, "reconnect negative"},
      {{"/LOCATION= Head Office"}, [](auto& s, auto&) { EXPECT_EQ(s.start.StartLocationName, " Head Office"); }, "location"},
      {{"/SERVER=relay:35000"}, [](auto& s, auto&) { EXPECT_EQ(s.start.StartServerAddress, "relay:35000"); }, "server"},
      {{"/SERVER=relay", "/LOCATION=x", "/PEER"}, [](auto& s, auto&) {
         // /PEER clears any server and location given before it; the next row shows that a /SERVER
         // coming after /PEER is kept.
         EXPECT_EQ(s.start.StartServerAddress, ""); EXPECT_EQ(s.start.StartLocationName, ""); }, "peer after server"},
      {{"/PEER", "/SERVER=relay"}, [](auto& s, auto&) { EXPECT_EQ(s.start.StartServerAddress, "relay"); }, "server after peer"},
      {{"/ACCOUNT= anna "}, [](auto& s, auto&) { EXPECT_EQ(s.start.StartAccount, "anna"); }, "account"},
      {{"/PASSWORD= s3cret "}, [](auto& s, auto&) { EXPECT_EQ(s.start.StartPassword, "s3cret"); }, "password"},
      {{"/MESSAGE= /tmp/m.txt "}, [](auto& s, auto&) { EXPECT_TRUE(s.start.SendAndQuit); EXPECT_EQ(s.start.MessageFile, "/tmp/m.txt"); }, "message"},
      {{"/ADVERTISE=0"}, [](auto& s, auto&) { EXPECT_EQ(s.start.AdvertiseValue, 0); }, "advertise 0"},
      {{"/ADVERTISE=5", "/ADVERTISE=many"}, [](auto& s, auto&) { EXPECT_EQ(s.start.AdvertiseValue, 1); }, "advertise bad"},
      {{"/UNLOAD", "/ALREADY", "/MACRO=m1", "/NOSUCH=1", "plain"}, [d](auto& s, auto&) {
         // Consumed by the pre-pass: the main pass has no row for them.
         EXPECT_FALSE(s.start.UnloadRequested);
         // The pre-pass switches, an unknown switch and a plain argument leave every field at its
         // default, and the check on Log() after the loop shows they log nothing either.
         EXPECT_FALSE(s.start.AllowSecondInstance);
         EXPECT_EQ(s.start.MacroName, ""); }, "no row"},
  };
  // Each row starts from defaults, so a row sees only the effects of its own arguments.
  for (const auto& c : cases) {
    // The defaults are copied from a freshly built ClientState, which replaces whatever the
    // previous row set.
    ClientState fresh;
    state_.start = fresh.start;
    state_.lists = fresh.lists;
    // Closing the form, deleting the stored protocol file and reopening it resets the form; the
    // "broadaddr-" row shows the in-memory list would otherwise keep entries.
    settings_.ProtClose();
    std::filesystem::remove(store_.FilePath(ProtocolKey()));
    settings_.ProtOpen();
    // Builds the argv inline, the same way Argv does.
    std::vector<std::vector<char>> storage;
    std::vector<char*> pointers;
    for (const auto& a : c.args) {
      storage.emplace_back(a.begin(), a.end());
      storage.back().push_back('\0');
    }
    for (auto& s : storage) pointers.push_back(s.data());
    command_line_.cInitCommandLine(pointers);
    // The trace is set after the pass, but it still labels any failure inside the check.
    SCOPED_TRACE(c.label);
    c.check(state_, protocol());
  }
  // Not one row, bad or zero values included, may write anything to the log.
  EXPECT_EQ(Log(), "");
}

// The main pass keeps the trimmed password and overwrites its value bytes in the argument, leaving
// "/PASSWORD=" with no copy of the password anywhere in the buffer.
TEST_F(CommandLineTest, PasswordIsWipedFromTheArgumentMemoryAndNeverLogged) {
  Argv argv{"/ACCOUNT=anna", "/PASSWORD= hunter2", "/WAIT=1"};
  command_line_.cInitCommandLine(argv.span());
  EXPECT_EQ(state_.start.StartPassword, "hunter2");
  // The neighbouring arguments keep their text, and /WAIT after the password still acts, so wiping
  // does not disturb the rest of the pass.
  EXPECT_EQ(argv.arg(1), "/PASSWORD=");
  const auto& raw = argv.raw(1);
  EXPECT_EQ(std::string(raw.begin(), raw.end()).find("hunter2"), std::string::npos);
  EXPECT_EQ(argv.arg(0), "/ACCOUNT=anna");
  EXPECT_EQ(state_.start.WaitSeconds, 1);
  // The log must not contain the password text at all.
  EXPECT_EQ(Log().find("hunter2"), std::string::npos);
}

// SplitCommandFileLine splits at the first "=", upper-cases the name, keeps blanks as they are,
// and drops at most one quote from each end of the value.
TEST(CommandFileQuotes, OneLeadingAndOneTrailingQuoteOfTheValueGo) {
  // A line, then the name and value it must split into; for example "\"\"C:\\a\"\"" loses one
  // quote at each end and becomes "\"C:\\a\"".
  const struct {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {"/MESSAGE=\"C:\\msg.txt\"", "/MESSAGE", "C:\\msg.txt"},
      {"/MESSAGE=C:\\msg.txt\"", "/MESSAGE", "C:\\msg.txt"},
      {"/MESSAGE=\"C:\\msg.txt", "/MESSAGE", "C:\\msg.txt"},
      {"/MESSAGE=\"\"C:\\a\"\"", "/MESSAGE", "\"C:\\a\""},
      {"/X=\"\"", "/X", ""},
      {"/X=\"", "/X", ""},
      {"/X= \"a\" ", "/X", " \"a\" "},  // no trimming before the quotes are looked at
      {"/x=a=b", "/X", "a=b"},
      {" /WAIT=5", " /WAIT", "5"},
      {"/SUPPRESS", "/SUPPRESS", ""},
      {"", "", ""},
  };
  // The line itself is streamed into each failure message, so a failing case names its input.
  for (const auto& c : cases) {
    const SwitchArgument arg = SplitCommandFileLine(c.line);
    EXPECT_EQ(arg.name, c.name) << c.line;
    EXPECT_EQ(arg.value, c.value) << c.line;
  }
}

// CheckServerAddress trims the text and accepts a host name or IPv4 address with an optional
// ":port" from 1 to 65535; port 0 means none was given, and why explains any refusal and is empty
// on success.
TEST(ServerAddress, AHostNameOrIPv4AddressAndAPortInRange) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    std::int32_t port;
    const char* why;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 0, ""},
      {" relay-1.example.com:36000 ", "relay-1.example.com", 36000, ""},
      {"OFFICE_SRV:1", "OFFICE_SRV", 1, ""},
      {"10.0.0.5:65535", "10.0.0.5", 65535, ""},
      {"", nullptr, 0, "it gives no server address"},
      {"   ", nullptr, 0, "it gives no server address"},
      {"not a host!", nullptr, 0, "\"not a host!\" is no host name (letters, digits, \"-\" and \".\") or IPv4 address"},
      {"a..b", nullptr, 0, "\"a..b\" is no host name (letters, digits, \"-\" and \".\") or IPv4 address"},
      {"-relay", nullptr, 0, "\"-relay\" is no host name (letters, digits, \"-\" and \".\") or IPv4 address"},
      {"10.0.0", nullptr, 0, "\"10.0.0\" is no IPv4 address"},
      {"10.0.0.256", nullptr, 0, "\"10.0.0.256\" is no IPv4 address"},
      {":35000", nullptr, 0, "no host name or address comes before \":\""},
      {"::1", nullptr, 0, "no host name or address comes before \":\""},
      {"relay:", nullptr, 0, "no port follows \":\""},
      {"relay:0", nullptr, 0, "the port 0 is not between 1 and 65535"},
      {"relay:99999", nullptr, 0, "the port 99999 is not between 1 and 65535"},
      {"relay:+80", nullptr, 0, "\"+80\" is no port number"},
      {"relay:35000:1", nullptr, 0, "\"35000:1\" is no port number"},
  };
  for (const auto& c : cases) {
    const CheckedAddress checked = CheckServerAddress(c.text);
    EXPECT_EQ(checked.why, c.why) << c.text;
    // ASSERT stops this test before host and port are read from a result that holds no address.
    ASSERT_EQ(checked.address.has_value(), c.host != nullptr) << c.text;
    if (!checked.address) continue;
    EXPECT_EQ(checked.address->host, c.host) << c.text;
    EXPECT_EQ(checked.address->port, c.port) << c.text;
  }
}

// SameServer compares trimmed host text regardless of case, plus the port, using the third
// argument when a side gives no port; so "035000" equals the default 35000.
TEST(ServerAddress, TheSameServerIsTheSameHostAndPortWhateverTheText) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"127.0.0.1:35000", "127.0.0.1", true},       {"127.0.0.1", "127.0.0.1:035000", true},
      {" Relay.Example ", "relay.example:35000", true}, {"10.0.0.5:36000", "10.0.0.5", false},
      {"10.0.0.5:36000", "10.0.0.5:36000", true},   {"10.0.0.5", "10.0.0.50", false},
      {"relay:abc", "relay", true},                 {"", "", false},
  };
  for (const auto& c : cases) {
    // Both orders are checked, so the comparison must be symmetric; two empty texts never match.
    EXPECT_EQ(SameServer(c.a, c.b, 35000), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameServer(c.b, c.a, 35000), c.same) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(SameServer("10.0.0.5:36000", "10.0.0.5", 36000));
}

// The switches of a program whose usage names /SERVER, /SETSERVER, /PASSWORD and /FILE.
TEST(ClientSwitches, UnknownSwitchesAreNamedWithoutTheirValuesAndBadAddressesRefused) {
  // The usage string lists the known switches; any other switch that begins with "/" is reported.
  constexpr platform::ProgramUsage kUsage{"TavrelHeadless", "1", "client",
                                          "[/SERVER=address] [/PASSWORD=password] [/FILE=file] [/SETSERVER=address]",
                                          "1"};
  // The switches whose values must pass CheckServerAddress.
  constexpr std::string_view kAddresses[] = {"/SERVER", "/SETSERVER"};
  tavrel::testing::TempDir dir;
  const std::string file = dir.path() + "/switches.cmd";
  // A command file holding a misspelt switch and a server value that is empty once its quotes are
  // stripped.
  std::ofstream(file, std::ios::binary) << "/SERVR=relay\r\n/server=\"\"\r\n";
  // Known switches match regardless of case, and unknown ones are named without their values.
  // "-platform" and the path after it are not reported. Only one refusal text comes back, so the
  // empty "/SERVER=" after the bad port adds nothing. Messages from a command file name the file.
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> unknown;
    std::string refused;
  } cases[] = {
      {{"/server=relay:36000", "/SETSERVER=10.0.0.5", "/password=x"}, {}, ""},
      {{"/SETSERVR=127.0.0.1", "/PASSWRD=hunter2", "-platform", "/usr/lib/plugins", "plain"},
       {"/SETSERVR is no switch of TavrelHeadless; it is ignored.",
        "/PASSWRD is no switch of TavrelHeadless; it is ignored."},
       ""},
      {{"/SETSERVER=127.0.0.1:99999", "/SERVER="},
       {},
       "/SETSERVER=127.0.0.1:99999 is refused: the port 99999 is not between 1 and 65535. A server address is a host "
       "name or IPv4 address, with \":\" and the port where that is not 35000."},
      {{"/FILE=" + file},
       {"/SERVR in the command file " + file + " is no switch of TavrelHeadless; it is ignored."},
       "/server=\"\" in the command file " + file + " is refused: it gives no server address. A server address is a "
       "host name or IPv4 address, with \":\" and the port where that is not 35000."},
  };
  for (const auto& c : cases) {
    // Copying the strings gives writable buffers whose data() pointers stay valid through the
    // call.
    std::vector<std::string> storage = c.arguments;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    const SwitchCheck found = CheckClientSwitches(argv, kUsage, kAddresses);
    EXPECT_EQ(found.unknown, c.unknown) << c.arguments.front();
    EXPECT_EQ(found.refused, c.refused) << c.arguments.front();
  }
}

// The file's lines act where /FILE stands: its /WAIT=7 beats the earlier 1, and its quoted server
// replaces "other" with the quotes removed. Its /FILE line is not followed, so 99 never appears.
// /UNLOAD is ignored by this pass, and the later /TCP_PACKET=2048 beats the file's 4096.
TEST_F(CommandLineTest, CommandFileActsAtThePositionOfFileAndCannotNameAnother) {
  const std::string inner = dir_.File("inner.cmd");
  std::ofstream(inner) << "/WAIT=99\r\n";
  const std::string file = dir_.File("switches.cmd");
  std::ofstream(file, std::ios::binary) << "/WAIT=7\r\n/SERVER=\"relay one\"\r\n/FILE=" << inner
                                         << "\r\n/UNLOAD\r\n/TCP_PACKET=\"4096\"\r\n";
  Run({"/WAIT=1", "/SERVER=other", "/FILE=" + file, "/TCP_PACKET=2048"});
  EXPECT_EQ(state_.start.WaitSeconds, 7);
  EXPECT_EQ(state_.start.StartServerAddress, "relay one");
  EXPECT_EQ(state_.start.TCPPacketSize, 2048);
  EXPECT_FALSE(state_.start.UnloadRequested);
  // A missing command file changes nothing.
  Run({"/FILE=" + dir_.File("missing.cmd")});
  EXPECT_EQ(state_.start.WaitSeconds, 7);
}

// The pre-pass reads /MESSAGE in any case, /ALREADY and /MACRO with its value untrimmed, and
// ignores /WAIT. From a file it takes only /MESSAGE lines; the file's value comes later, so it
// wins and is trimmed once its quotes are dropped.
TEST_F(CommandLineTest, PrePassTakesOnlyItsOwnSwitches) {
  const std::string file = dir_.File("pre.cmd");
  std::ofstream(file, std::ios::binary) << "/UNLOAD\r\n/MESSAGE=\" /tmp/from file.txt \"\r\n";
  Argv argv{"/message=C:\\a b.txt", "/ALREADY", "/MACRO= Morning ", "/WAIT=5", "/FILE=" + file};
  command_line_.cInitPreCommandLine(argv.span());
  EXPECT_TRUE(state_.start.SendAndQuit);
  EXPECT_EQ(state_.start.MessageFile, "/tmp/from file.txt");
  EXPECT_TRUE(state_.start.AllowSecondInstance);
  EXPECT_EQ(state_.start.MacroName, " Morning ");
  EXPECT_FALSE(state_.start.UnloadRequested);  // only /MESSAGE lines of a file act here
  EXPECT_EQ(state_.start.WaitSeconds, 0);

  // With the start settings reset, /UNLOAD given on the command line does act in the pre-pass, and
  // the argument's message path is kept exactly as given.
  ClientState fresh;
  state_.start = fresh.start;
  Argv second{"/UNLOAD", "/message=C:\\a b.txt"};
  command_line_.cInitPreCommandLine(second.span());
  EXPECT_TRUE(state_.start.UnloadRequested);
  EXPECT_EQ(state_.start.MessageFile, "C:\\a b.txt");
}

// With the protocol form closed, each protocol switch fails with its own logged exception, naming
// cInitCommand or AddIPAddr. /WAIT still applies, and the broadcast list stays empty.
TEST_F(CommandLineTest, ProtocolSwitchesWithoutTheProtocolFormAreLoggedAndLostAlone) {
  settings_.ProtClose();
  Run({"/MULTICAST", "/WAIT=3", "/BROADADDR=10.1.1.255"});
  EXPECT_EQ(state_.start.WaitSeconds, 3);
  EXPECT_TRUE(state_.lists.IPBroadcast.empty());
  const std::string log = Log();
  EXPECT_NE(log.find("Exception: [The protocol form is not open] cInitCommand\r\n"), std::string::npos);
  EXPECT_NE(log.find("Exception: [The protocol form is not open] AddIPAddr\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::client
