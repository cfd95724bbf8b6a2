#pragma once
// Support of the console tests: a real TavrelS as a child process on held loopback ports, waits
// that keep the Qt events flowing, and a window stand-in for the link.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/core/console_link.h"
#include "console/core/console_messages.h"
#include "server/store/data_tables.h"
#include "tests/server_life/life_test_support.h"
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
  void Replace(const std::function<void(tavrel::store::ServerSettings&)>& change) {
    Stop();
    data_ = std::make_unique<life::TempFolder>("tavrel-console-data");
    Start(change);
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

  std::optional<std::pair<std::string, std::string>> AskLogon() override {
    ++logon_asked;
    return logon;
  }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool AcceptServerKey(const std::string& fingerprint) override {
    fingerprints.push_back(fingerprint);
    return accept_key;
  }
  void cStatus(const std::string& text) override { statuses.push_back(text); }
  void ShowSecure(bool on) override { secure = on; }
  void ShowServerVersion(const std::string& text) override { version = text; }
  void ShowConnect() override { ++show_connect; }
};

}  // namespace tavrel::console::test
