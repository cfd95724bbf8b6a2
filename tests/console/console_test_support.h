#pragma once
// Support of the console tests: a real TavrelS as a child process on held loopback ports, waits
// that keep the Qt events flowing, and a window stand-in for the link.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/core/console_link.h"
#include "console/core/console_messages.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/unique_id.h"
#include "server/store/data_tables.h"
#include "tests/server_life/life_test_support.h"
#include "tests/support/packet_lines.h"
#include "tests/support/qt_wait.h"

namespace tavrel::console::test {

using namespace std::chrono_literals;
namespace life = server::life_test;

// Runs the events until the condition holds; false when the time ran out.
inline bool Until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  return test_support::WaitEvents(condition, limit);
}

class ServerRun {
 public:
  ServerRun() = default;
  ~ServerRun() { Stop(); }

  // Settings and accounts written before the first start, then the program started.
  void Start(const std::function<void(tavrel::store::ServerSettings&)>& change,
             const std::vector<tavrel::store::AccountRow>& accounts = {}) {
    client_port_ = reserved_client_.port();
    console_port_ = reserved_console_.port();
    ASSERT_GT(console_port_, 0);
    life::WriteSettings(data_->path(), [&](tavrel::store::ServerSettings& s) {
      life::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(client_port_);
      s.PortSREMD = std::to_string(console_port_);
      if (change) change(s);
    });
    if (!accounts.empty()) {
      tavrel::store::ServerTables tables(data_->path(), [](std::string_view text) { ADD_FAILURE() << text; });
      ASSERT_TRUE(tables.cCreateTDAccount());
      tavrel::store::DataTables data(tables);
      ASSERT_TRUE(data.cSaveTDAccounts(accounts));
      tables.CloseSharedTables();
    }
    Run();
  }

  void Run() {
    const int starts = life::Count(Log(), "Tavrel Server has started.");
    server_ = std::make_unique<life::ChildProcess>(life::ServerProcess(TAVREL_SERVER_PROGRAM, *data_, locks_));
    ASSERT_TRUE(life::WaitUntil([&] {
      return life::Count(Log(), "Tavrel Server has started.") == starts + 1 || !server_->running();
    }));
    ASSERT_TRUE(server_->running()) << life::ReadFile(*data_ / "stderr");
  }

  void Stop() {
    if (!server_) return;
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), 0);
    server_.reset();
  }

  // Another server, with a folder and key of its own, on the same ports.
  void Replace(const std::function<void(tavrel::store::ServerSettings&)>& change,
               const std::vector<tavrel::store::AccountRow>& accounts = {}) {
    Stop();
    data_ = std::make_unique<life::TempFolder>("tavrel-console-data");
    Start(change, accounts);
  }

  std::vector<std::string> Log() const { return life::LogTexts(*data_ / "TavrelS.log"); }
  int console_port() const { return console_port_; }
  int client_port() const { return client_port_; }
  const life::TempFolder& data() const { return *data_; }

 private:
  std::unique_ptr<life::TempFolder> data_ = std::make_unique<life::TempFolder>("tavrel-console-data");
  life::TempFolder locks_{"tavrel-console-locks"};
  std::unique_ptr<life::ChildProcess> server_;
  life::ReservedPort reserved_client_;
  life::ReservedPort reserved_console_;
  int client_port_ = 0;
  int console_port_ = 0;
};

// A server of its own making on 127.0.0.1: it greets with code 106 (no key), asks for an account
// when told to, approves whatever logon comes, answers requests from a table, and records what
// the console sends. It can stop reading its link (the console's sends then back up) and
// start again when a condition holds.
class FakeConsoleServer {
 public:
  // `port` 0: one the system picks. `small_window`: a receive buffer of a few kilobytes, so that
  // a stalled link backs up at once.
  explicit FakeConsoleServer(int port = 0, bool small_window = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1, window = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (small_window) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        !server_.setSocketDescriptor(fd)) {
      ::close(fd);
      ADD_FAILURE() << "the fake server cannot listen on port " << port;
      return;
    }
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        peer_ = socket;
        lines_.Restart();
        // Qt stops taking bytes from the system once this much waits unread.
        socket->setReadBufferSize(4096);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { Read(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
          if (peer_ == socket) peer_ = nullptr;
          socket->deleteLater();
        });
        TaggedRecord connect = TaggedRecord::WithMessage(msg::kUserConnect);
        connect.AddInteger(link_tag::kCipherCode, kCipherFixedStream)
            .AddBoolean(link_tag::kGlobalCodeSet, false)
            .AddString(link_tag::kVersion, "3.5.0.1");
        Send(connect);
      }
    });
    resume_timer_.setInterval(10);
    QObject::connect(&resume_timer_, &QTimer::timeout, [this] {
      if (!resume_when || !resume_when() || peer_ == nullptr) return;
      resume_timer_.stop();
      stalled_ = false;
      Read(peer_);
    });
  }

  int port() const { return server_.serverPort(); }
  bool connected() const { return peer_ != nullptr; }
  // What the server has written that the system has not taken yet.
  qint64 unsent_bytes() const { return peer_ != nullptr ? peer_->bytesToWrite() : 0; }
  void Send(const TaggedRecord& record) {
    if (peer_ == nullptr) return;
    Bytes packet = record.bytes();
    ASSERT_TRUE(cEncryptNetSum(packet, kCipherFixedStream, cipher_));
    const Bytes lines = FrameLines(packet, CreateUniqueID(), 8128);
    peer_->write(lines.data(), static_cast<qint64>(lines.size()));
  }
  int Count(std::int32_t number) const {
    return static_cast<int>(std::count_if(records.begin(), records.end(),
                                          [&](const TaggedRecord& r) { return r.MessageNumber() == number; }));
  }

  bool account_required = false;
  // Answers to requests after approval, by message number.
  std::map<std::int32_t, std::function<TaggedRecord()>> answers;
  // Reading stops after the first record this says yes to, and starts again once `resume_when`
  // holds.
  std::function<bool(const TaggedRecord&)> stall_after;
  std::function<bool()> resume_when;
  std::vector<TaggedRecord> records;  // as received, deciphered

 private:
  void Read(QTcpSocket* socket) {
    if (stalled_) return;
    lines_.Feed(socket->readAll(), [this](const Bytes& packet) {
      OpenedPacket opened = OpenPacket(packet, cipher_);
      if (opened.status == OpenedPacket::Status::kOk) Take(TaggedRecord(std::move(opened.record)));
    });
  }

  void Take(TaggedRecord record) {
    const std::int32_t number = record.MessageNumber();
    records.push_back(record);
    if (number == msg::kIdentify) {
      Send(TaggedRecord::WithMessage(msg::kUserLogon).AddBoolean(link_tag::kAccountRequired, account_required));
    } else if (number == msg::kUserLogon) {
      Send(TaggedRecord::WithMessage(msg::kSecurity));
    } else if (number == msg::kSecurity) {
      Send(TaggedRecord::WithMessage(msg::kApproved));
    } else if (auto it = answers.find(number); it != answers.end()) {
      Send(it->second());
    }
    if (!stalled_ && stall_after && stall_after(records.back())) {
      stall_after = nullptr;  // once
      stalled_ = true;
      resume_timer_.start();
    }
  }

  QTcpServer server_;
  QTcpSocket* peer_ = nullptr;
  QTimer resume_timer_;
  bool stalled_ = false;
  test_support::PacketLines lines_;
  CipherContext cipher_;
};

// The windows as the link sees them, scripted.
class FakeWindow : public LinkWindow {
 public:
  std::optional<std::pair<std::string, std::string>> logon;  // nothing: cancel
  int logon_asked = 0;
  std::vector<std::string> messages, statuses;
  std::vector<std::string> fingerprints;
  bool accept_key = true;
  bool secure = false;
  std::string version;
  int show_connect = 0;

  void AskLogon(bool, std::function<void(std::optional<std::pair<std::string, std::string>>)> answered) override {
    ++logon_asked;
    answered(logon);
  }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void AcceptServerKey(const std::string& fingerprint, std::function<void(bool)> answered) override {
    fingerprints.push_back(fingerprint);
    answered(accept_key);
  }
  void cStatus(const std::string& text) override { statuses.push_back(text); }
  void ShowSecure(bool on) override { secure = on; }
  void ShowServerVersion(const std::string& text) override { version = text; }
  void ShowConnect() override { ++show_connect; }
};

}  // namespace tavrel::console::test
