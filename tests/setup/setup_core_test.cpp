// The companions' logic without windows: viewer switches, datagram joining and record checks,
// the glide path, the server's unit text and its reserved ports.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <fstream>
#include <iterator>

#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "protocol/unique_id.h"
#include "setup/common/service_control.h"
#include "setup/overview/glide.h"
#include "setup/viewer/viewer_core.h"

namespace tavrel::setup {
namespace {

struct CommandCase {
  std::vector<std::string> arguments;
  int port;
  int max_lines;
};

TEST(ViewerCommands, SwitchesAndTheirDefaults) {
  // Running no switch gives port 35003 and 1000 lines. Switch names match in any case. A value
  // that is empty, missing, negative, not a whole number or followed by another '=' leaves that
  // default in place. An unknown switch or a plain word changes nothing.
  const CommandCase cases[] = {
      {{}, 35003, 1000},
      {{"/PORT=4000", "/MAX_LINES=2"}, 4000, 2},
      {{"/port=4001", "/max_lines=7"}, 4001, 7},
      {{"/PORT=abc", "/MAX_LINES=xyz"}, 35003, 1000},
      {{"/PORT=", "/MAX_LINES"}, 35003, 1000},
      {{"/PORT=12ab", "/MAX_LINES=-3"}, 35003, 1000},
      {{"/OTHER=5", "plain", "/PORT=4002=5"}, 35003, 1000},
  };
  for (const auto& c : cases) {
    const ViewerCommands commands = cInitCommands(c.arguments);
    EXPECT_EQ(commands.port, c.port) << testing::PrintToString(c.arguments);
    EXPECT_EQ(commands.max_lines, c.max_lines) << testing::PrintToString(c.arguments);
  }
}

// Builds a viewer record: message number 1000 unless given, the text in field 16, then sealed by
// cEncryptNetSum with kCipherNone and a default context, so cDispatch can check it and read it
// back.
Bytes Enveloped(std::string_view text, std::int32_t message = 1000) {
  TaggedRecord record = TaggedRecord::WithMessage(message);
  record.AddString(16, text);
  Bytes bytes = record.TakeBytes();
  CipherContext none;
  EXPECT_TRUE(cEncryptNetSum(bytes, kCipherNone, none));
  return bytes;
}

TEST(ViewerRecords, JoinedRecordIsCheckedAndRead) {
  ViewerReassembly join;
  const std::string id = CreateUniqueID();
  ASSERT_EQ(id.size(), kPacketIdLength);
  const Bytes record = Enveloped("Tavrel Server has started.");
  // A datagram is the packet id followed by a piece of the record, and a piece gives nothing back.
  // Here the first 10 bytes and then the rest go in, and a datagram holding only the id ends the
  // record and returns the joined bytes.
  EXPECT_FALSE(join.cUDPDataIn(id + record.substr(0, 10)));
  EXPECT_FALSE(join.cUDPDataIn(id + record.substr(10)));
  const auto joined = join.cUDPDataIn(id);
  ASSERT_TRUE(joined);
  EXPECT_EQ(cDispatch(*joined), "Tavrel Server has started.");
  EXPECT_EQ(join.buffered(), 0u);
}

TEST(ViewerRecords, DamagedForeignAndEmptyRecordsShowNothing) {
  Bytes flipped = Enveloped("secret");
  // Flipping one bit of byte 5 breaks the check. Message 1001 is not the viewer's message. Empty
  // or 5-byte input is too short. None of these yields any text.
  flipped[5] = static_cast<char>(flipped[5] ^ 0x01);
  EXPECT_FALSE(cDispatch(flipped));
  EXPECT_FALSE(cDispatch(Enveloped("other", 1001)));
  EXPECT_FALSE(cDispatch(Bytes()));
  EXPECT_FALSE(cDispatch(Bytes("short")));
  // A record with an empty text is still an entry.
  EXPECT_EQ(cDispatch(Enveloped("")), "");
}

TEST(ViewerRecords, InterleavedRecordsJoinIntoOneBadRecord) {
  ViewerReassembly join;
  const std::string a = CreateUniqueID(), b = CreateUniqueID();
  // Pieces under two different ids land in one buffer. Ending with a's id returns both records run
  // together, and that whole fails the check.
  EXPECT_FALSE(join.cUDPDataIn(a + Enveloped("first")));
  EXPECT_FALSE(join.cUDPDataIn(b + Enveloped("second")));
  const auto joined = join.cUDPDataIn(a);
  ASSERT_TRUE(joined);
  EXPECT_FALSE(cDispatch(*joined));
  // The next record stands alone again.
  EXPECT_FALSE(join.cUDPDataIn(b + Enveloped("third")));
  EXPECT_EQ(cDispatch(*join.cUDPDataIn(b)), "third");
}

TEST(ViewerRecords, RecordWithoutEndCannotGrowWithoutBound) {
  ViewerReassembly join;
  const std::string id = CreateUniqueID();
  const std::string chunk(60000, 'x');
  // Forty chunks of 60000 bytes offer 2,400,000 bytes, yet the buffer must stay within
  // kMaxRecordSize.
  for (int i = 0; i < 40; ++i) join.cUDPDataIn(id + chunk);
  EXPECT_LE(join.buffered(), kMaxRecordSize);
  EXPECT_FALSE(join.cUDPDataIn(id));  // the overflowed record is dropped
  // After the overflowed record is dropped, a fresh record under the same id joins and reads
  // normally.
  join.cUDPDataIn(id + Enveloped("after"));
  EXPECT_EQ(cDispatch(*join.cUDPDataIn(id)), "after");
}

TEST(Glide, PathsFollowTheStepRule) {
  struct Case {
    int sx, sy, ex, ey, step;
    std::vector<GlidePoint> path;
  };
  // Worked case {0,0,30,20,5}: y steps 0, 5, 10, 15 and stops before reaching 20. x is y*30/20
  // truncated, giving 0, 7, 15 and 22. The end point itself is never in the path. In
  // {100,50,70,40,5}, y reaches 40 after one step, so only 45 with x=85 follows the start.
  const Case cases[] = {
      // Equal y: only x moves, by the step, until x reaches or passes the end.
      {800, 100, 740, 100, 20, {{800, 100}, {780, 100}, {760, 100}}},
      {0, 100, 50, 100, 20, {{0, 100}, {20, 100}, {40, 100}}},
      // Equal x: only y moves.
      {10, 10, 10, 16, 2, {{10, 10}, {10, 12}, {10, 14}}},
      // Both: x follows y by the ratio, truncated to whole pixels.
      {0, 0, 30, 20, 5, {{0, 0}, {7, 5}, {15, 10}, {22, 15}}},
      {100, 50, 70, 40, 5, {{100, 50}, {85, 45}}},
      // Start equals end: drawn once.
      {5, 5, 5, 5, 3, {{5, 5}}},
  };
  for (const auto& c : cases) {
    // Whole vectors are compared, so both the number of points and their order count.
    EXPECT_EQ(GlidePath(c.sx, c.sy, c.ex, c.ey, c.step), c.path)
        << c.sx << "," << c.sy << " -> " << c.ex << "," << c.ey << " step " << c.step;
  }
}

TEST(ServiceUnit, ServerUnitPointsAtTheWizardsFolder) {
  const std::string unit =
      "[Service]\nType=notify\nExecStartPre=-/opt/tavrel/server/TavrelS /DATA=/d /PORTS=/run/p\n"
      "ExecStartPre=+/bin/sh -c 'cat /run/p'\nExecStart=/opt/tavrel/server/TavrelS /DATA=/var/lib/tavrel/server\n"
      "[Install]\n";
  // The install path holds a space, so it comes back quoted. It replaces the program in ExecStart
  // and in ExecStartPre, keeping the '-' prefix and the switches, while the /bin/sh command stays
  // as it was.
  const std::string text = ServerUnitText(unit, "/srv/my tavrel/TavrelS");
  EXPECT_NE(text.find("ExecStart=\"/srv/my tavrel/TavrelS\" /DATA=/var/lib/tavrel/server\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStartPre=-\"/srv/my tavrel/TavrelS\" /DATA=/d /PORTS=/run/p\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStartPre=+/bin/sh -c 'cat /run/p'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  EXPECT_EQ(text.find("/opt/tavrel"), std::string::npos);
}

TEST(ServiceUnit, OnlyPlainUnitNamesReachTheManager) {
  // A name must end in ".service" after a non-empty stem of plain characters such as letters, '-',
  // '_' and '@'. A leading '-', a slash, a space, ';' or a missing suffix rejects it.
  EXPECT_TRUE(IsSafeUnitName("tavrel-server.service"));
  EXPECT_TRUE(IsSafeUnitName("a_b@c.service"));
  for (const char* bad : {"", ".service", "-x.service", "tavrel-server", "../x.service", "a b.service",
                          "x;reboot.service", "x/y.service"})
    EXPECT_FALSE(IsSafeUnitName(bad)) << bad;
}

TEST(ServiceUnit, DataFolderIsTheServersLastDataSwitch) {
  // Only ExecStart lines count, never ExecStartPre. /DATA= matches in any case and quotes are
  // removed, so the last such switch wins. /DATAX= or a bare /DATA yields an empty folder.
  const std::pair<const char*, const char*> cases[] = {
      {"[Service]\nExecStart=/opt/tavrel/server/TavrelS /DATA=/var/lib/tavrel/server\n", "/var/lib/tavrel/server"},
      {"ExecStart=\"/srv/my tavrel/TavrelS\" \"/data=/srv/my data\"\n", "/srv/my data"},
      {"ExecStart=\"/srv/a\" '/DATA=/srv/one' /DATA=/srv/two /OTHER=1\n", "/srv/two"},
      {"ExecStartPre=/bin/x /DATA=/no\nExecStart=/srv/TavrelS\n", ""},
      {"ExecStart=/srv/TavrelS /DATAX=/no /DATA\n", ""},
  };
  for (const auto& [unit, folder] : cases) EXPECT_EQ(UnitDataFolder(unit), folder) << unit;
}

TEST(ReservedPorts, PortsTakeTheSettingsPlaceInTheTemplate) {
  struct Case {
    const char* settings_template;
    std::vector<int> ports;
    const char* text;
  };
  // Ports are sorted and repeats removed, while 0, 70000 and -1 are dropped. In the second case
  // 36000 and 36001 become the range "36000-36001". The first matching line is replaced where it
  // stands, indentation dropped, and later matches are removed. An empty template gets the line
  // alone, and with no usable port the text is empty.
  const Case cases[] = {
      {"# ours\nnet.ipv4.ip_local_reserved_ports = 35000-35003\n", {35003, 35001, 35000, 35002},
       "# ours\nnet.ipv4.ip_local_reserved_ports = 35000-35003\n"},
      // Runs of neighbours become ranges; repeats, port 0 (chosen by the system) and non-ports go.
      {"# a\nnet.ipv4.ip_local_reserved_ports=1\n# b", {36005, 36000, 36001, 36000, 0, 70000, -1},
       "# a\nnet.ipv4.ip_local_reserved_ports = 36000-36001,36005\n# b\n"},
      {"net.ipv4.ip_local_port_range = 1024 65000\n  net.ipv4.ip_local_reserved_ports = 1\n"
       "net.ipv4.ip_local_reserved_ports = 2\n", {40000, 40002},
       "net.ipv4.ip_local_port_range = 1024 65000\nnet.ipv4.ip_local_reserved_ports = 40000,40002\n"},
      {"", {35000}, "net.ipv4.ip_local_reserved_ports = 35000\n"},
      {"net.ipv4.ip_local_reserved_ports = 1\n", {0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReservedPortsText(c.settings_template, c.ports), c.text) << c.settings_template;
  // What the kernel keeps already stays in the list, ahead of the server's ports; nothing else of it.
  EXPECT_EQ(ReservedPortsText("", {35000, 35001}, "8080,9000-9010\n"),
            "net.ipv4.ip_local_reserved_ports = 8080,9000-9010,35000-35001\n");
  // Text that is not a port list is left out, and with no server port nothing is written even if
  // the kernel holds ports.
  EXPECT_EQ(ReservedPortsText("", {35000}, "1 \n2=3"), "net.ipv4.ip_local_reserved_ports = 35000\n");
  EXPECT_EQ(ReservedPortsText("", {0}, "8080"), "");
}

// The real control, with a stand-in for the settings program that records its arguments.
TEST(ReservedPorts, SettingsAreWrittenAndLoadedByArgumentList) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const std::string dir = folder.path().toStdString();
  const std::string program = dir + "/sysctl";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir << "/arguments'\n";
  ASSERT_TRUE(QFile::setPermissions(QString::fromStdString(program), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  SystemctlServiceControl control(dir, "systemctl", dir, program);
  ASSERT_TRUE(control.WriteKernelSettings("tavrel-server.conf", "net.ipv4.ip_local_reserved_ports = 35000\n"));
  std::ifstream written(dir + "/tavrel-server.conf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "net.ipv4.ip_local_reserved_ports = 35000\n");
  ASSERT_TRUE(control.ApplyKernelSettings("tavrel-server.conf"));
  std::ifstream arguments(dir + "/arguments");
  // Loading runs the settings program with a single --load= argument naming the written file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arguments), {}), "--load=" + dir + "/tavrel-server.conf\n");

  // These names break the same rule as unit names, with ".conf" as the suffix, so nothing is
  // written and nothing is run.
  for (const char* bad : {"", ".conf", "-x.conf", "tavrel-server", "../x.conf", "a b.conf", "x;reboot.conf"}) {
    EXPECT_FALSE(control.WriteKernelSettings(bad, "x")) << bad;
    EXPECT_FALSE(control.ApplyKernelSettings(bad)) << bad;
  }
  // Writing into a folder that does not exist fails, and a settings program that exits with
  // failure, here /bin/false, makes loading fail.
  EXPECT_FALSE(SystemctlServiceControl(dir + "/missing", "systemctl", dir + "/missing", program)
                   .WriteKernelSettings("tavrel-server.conf", "x"));
  EXPECT_FALSE(SystemctlServiceControl(dir, "systemctl", dir, "/bin/false").ApplyKernelSettings("tavrel-server.conf"));
}

}  // namespace
}  // namespace tavrel::setup
