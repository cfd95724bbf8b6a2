#pragma once
// Helpers of the set-up companions' tests: viewer datagrams as the server sends them, a UDP
// sender on 127.0.0.1, waits that keep Qt's events flowing, the check of the names a screen
// reader says, and fakes of the service manager and of program start.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/program_launcher.h"
#include "platform/single_instance.h"
#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "protocol/unique_id.h"
#include "setup/common/service_control.h"
#include "setup/wizard/setup_wizard.h"
#include "tests/support/accessible_names.h"
#include "tests/support/ended_program.h"
#include "tests/support/qt_wait.h"

namespace tavrel::setup::test {

// The two datagrams of one ServerMsg record: packet id + enveloped record, then the id alone.
inline std::vector<QByteArray> ServerMsgDatagrams(std::string_view text, std::int32_t message = 1000) {
  TaggedRecord record = TaggedRecord::WithMessage(message);
  record.AddString(16, text);
  CipherContext none;
  Bytes bytes = record.TakeBytes();
  EXPECT_TRUE(cEncryptNetSum(bytes, kCipherNone, none));
  const std::string id = CreateUniqueID();
  const std::string first = id + bytes;
  return {QByteArray(first.data(), static_cast<qsizetype>(first.size())),
          QByteArray(id.data(), static_cast<qsizetype>(id.size()))};
}

// Sent from one socket that stays open, as the server's: the viewer looks its owner up when it
// reads the datagrams.
inline void SendDatagrams(int port, const std::vector<QByteArray>& datagrams) {
  static QUdpSocket* socket = new QUdpSocket;
  for (const QByteArray& d : datagrams) socket->writeDatagram(d, QHostAddress::LocalHost, static_cast<quint16>(port));
}

using test_support::ExpectNamed;
using test_support::WaitEvents;

// A port where nothing answers, as on a machine that runs no server: the wizard's tests stay
// apart from a server this machine runs on the default ports.
class NobodyThere final : public PortLook {
 public:
  server::PortAnswer Poll() override { return server::PortAnswer::kNobody; }
};
inline std::unique_ptr<PortLook> LookAtNobody(int) { return std::make_unique<NobodyThere>(); }

// A test with a folder of its own, where the lock files (window titles, single instance) and the
// user's settings live, away from this machine's.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    qputenv(platform::kLockDirVariable, folder_.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (folder_.path() + "/config").toLocal8Bit());
  }
  QTemporaryDir folder_;
};

class FakeServices final : public ServiceControl {
 public:
  bool available = true;
  bool runs_after_start = true;
  std::vector<std::pair<std::string, std::string>> installed;  // unit, text
  std::vector<std::string> started;
  int state_queries = 0;

  bool Available() override { return available; }
  bool Install(const std::string& unit, const std::string& text) override {
    installed.emplace_back(unit, text);
    return true;
  }
  bool Start(const std::string& unit) override {
    started.push_back(unit);
    return true;
  }
  bool IsRunning(const std::string& unit) override {
    ++state_queries;
    return runs_after_start && !started.empty() && started.back() == unit;
  }

  bool settings_written = true;
  bool settings_applied = true;
  std::vector<std::pair<std::string, std::string>> kernel_settings;  // name, text
  std::vector<std::string> applied;
  bool WriteKernelSettings(const std::string& name, const std::string& text) override {
    kernel_settings.emplace_back(name, text);
    return settings_written;
  }
  bool ApplyKernelSettings(const std::string& name) override {
    // Settings the service must have are in force before it starts.
    applied_before_start = started.empty();
    applied.push_back(name);
    return settings_applied;
  }
  bool applied_before_start = false;
};

// Records what the wizard asks to start; with `really` set, starts it (with extra arguments the
// test adds per program, e.g. a data folder) and keeps its process id for the end.
class RecordingLauncher final : public platform::ProgramLauncher {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> arguments;
    std::string folder;
  };
  bool really = false;
  std::map<std::string, std::vector<std::string>> extra;  // by file name
  std::vector<Call> calls;
  std::vector<qint64> pids;

  ~RecordingLauncher() override { StopAll(); }
  void StopAll() {
    for (const qint64 pid : pids) ::kill(static_cast<pid_t>(pid), SIGTERM);
    pids.clear();
  }
  bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& folder) override {
    calls.push_back({program, arguments, folder});
    if (!really) return true;
    QStringList list;
    for (const auto& a : arguments) list << QString::fromStdString(a);
    const std::string name = program.substr(program.rfind('/') + 1);
    for (const auto& a : extra[name]) list << QString::fromStdString(a);
    qint64 pid = 0;
    const bool ok = QProcess::startDetached(QString::fromStdString(program), list, QString::fromStdString(folder), &pid);
    if (ok) pids.push_back(pid);
    return ok;
  }
  int StartWatched(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& folder) override {
    return StartDetached(program, arguments, folder) ? test_support::EndedProgram(0) : -1;
  }
  int CountOf(const std::string& file_name) const {
    int n = 0;
    for (const auto& c : calls) n += c.program.size() >= file_name.size() &&
                                     c.program.compare(c.program.size() - file_name.size(), file_name.size(), file_name) == 0;
    return n;
  }
};

}  // namespace tavrel::setup::test
