#pragma once
// Helpers of the server life tests: temporary folders, the server program run as a child
// process (optionally as an unprivileged user), its log, a notify socket standing in for the
// service manager, and tables written before a start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance.h"
#include "platform/sqlite/sqlite_database.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

extern char** environ;

namespace tavrel::server::life_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr uid_t kNobody = 65534;
inline constexpr auto kWait = 60s;

// The server viewer's side: a UDP socket on the loopback.
class ViewerSocket {
 public:
  ViewerSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ViewerSocket() { ::close(fd_); }
  int port() const { return port_; }

  std::optional<std::string> Receive(int wait_ms = 5000) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, wait_ms) <= 0) return std::nullopt;
    std::string datagram(70000, '\0');
    const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
    if (n < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(n));
    return datagram;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A fresh folder directly under the temporary folder, removed with its contents.
class TempFolder {
 public:
  explicit TempFolder(const char* prefix = "tavrel-life") {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(path_, ec))
      if (entry.is_directory(ec)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The texts of the log's lines, without "[YYYY-MM-DD HH:MM:SS] ".
inline std::vector<std::string> LogTexts(const std::string& path) {
  std::vector<std::string> texts;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    texts.push_back(line.size() >= 22 ? line.substr(22) : line);
  }
  return texts;
}

// The last `count` lines, each after two spaces: what a failed test shows of a log.
inline std::string LastLines(const std::vector<std::string>& lines, std::size_t count) {
  std::string text;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    text += "  " + lines[i] + "\n";
  return text;
}

inline int Count(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// Polls until the condition holds (kWait unless told); false when the time ran out.
using test_support::WaitUntil;

// A program run as a child process; killed if still running when it goes away.
class ChildProcess {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;  // set or replaced; an empty value removes
    std::optional<uid_t> user;                       // run as this user (and its group), from root
    std::string stderr_path;                         // standard error goes here when set
    std::string working_folder;                      // the child's current folder when set
  };

  explicit ChildProcess(const Options& options) {
    // Everything the child needs is built before the fork.
    std::vector<std::string> argv_text{options.program};
    argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.environment) {
      if (value.empty()) env.erase(name);
      else env[name] = value;
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err_fd = -1;
    if (!options.stderr_path.empty())
      err_fd = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int dev_null = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    pid_ = ::fork();
    if (pid_ == 0) {
      if (dev_null >= 0) {
        ::dup2(dev_null, STDIN_FILENO);
        ::dup2(dev_null, STDOUT_FILENO);
      }
      if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (options.user) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 || ::setuid(*options.user) != 0) ::_exit(126);
      }
      if (!options.working_folder.empty() && ::chdir(options.working_folder.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (err_fd >= 0) ::close(err_fd);
    if (dev_null >= 0) ::close(dev_null);
  }
  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    Reap();
    return pid_ > 0 && !status_;
  }
  bool Signal(int signal) { return running() && ::kill(pid_, signal) == 0; }
  // The exit code; -1 for a death by signal; nothing when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kWait) {
    if (!WaitUntil([&] { return !running(); }, timeout)) return std::nullopt;
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

 private:
  void Reap() {
    if (pid_ <= 0 || status_) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// How the tests start a server program: on its data folder, with a lock folder of its own, no
// service manager, and standard error kept beside its data.
inline ChildProcess::Options ServerProcess(std::string program, const TempFolder& data, const TempFolder& locks) {
  ChildProcess::Options options;
  options.program = std::move(program);
  options.arguments = {"/DATA=" + data.path()};
  options.environment[platform::kLockDirVariable] = locks.path();
  options.environment["NOTIFY_SOCKET"] = "";
  options.stderr_path = data / "stderr";
  return options;
}

// A datagram socket where the service manager would listen, read at once as a manager does
// (a sender blocks once a few datagrams wait unread).
class NotifyListener {
 public:
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind " << path_;
    reader_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard guard(lock_);
        messages_.emplace_back(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~NotifyListener() {
    reader_.request_stop();
    reader_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  // True once a notification holding `text` has come.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = kWait) {
    return WaitUntil(
        [&] {
          std::lock_guard guard(lock_);
          for (const auto& m : messages_)
            if (m.find(text) != std::string::npos) return true;
          return false;
        },
        timeout);
  }
  std::vector<std::string> messages() {
    std::lock_guard guard(lock_);
    return messages_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::mutex lock_;
  std::vector<std::string> messages_;
  std::jthread reader_;
};

// Creates the settings table in `folder` and writes a row changed by `change`.
inline void WriteSettings(const std::string& folder, const std::function<void(store::ServerSettings&)>& change) {
  store::ServerTables tables(folder, [](std::string_view text) { ADD_FAILURE() << text; });
  ASSERT_TRUE(tables.cCreateTDSetting());
  store::SettingsTable settings(tables);
  settings.cRefreshTDSetting();
  settings.Update(change);
  ASSERT_TRUE(settings.cSaveTDSetting());
  tables.CloseSharedTables();
}

inline store::ServerSettings ReadSettings(const std::string& folder) {
  store::ServerTables tables(folder, [](std::string_view) {});
  store::SettingsTable settings(tables);
  settings.cRefreshTDSetting();
  store::ServerSettings copy = *settings.Snapshot();
  tables.CloseSharedTables();
  return copy;
}

using test_support::ReservedPort;

// A loopback port held bound but never listening while the object lives: a connect to it is
// refused, and no other process can take it meanwhile.
using ClosedPort = ReservedPort;

// Reads a server's TDMessage beside the running server, row by row: id and record as kept.
// False when the table cannot be opened or read.
inline bool ForEachStoredMessage(const std::string& folder,
                                 const std::function<void(const std::string&, const std::string&)>& row_of) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(std::filesystem::path(folder) / "TDMessage", sqlite::Database::Access::kReadOnly,
                                   &error);
  if (!db) return false;
  return store::ReadRows(*db, store::kMessageLayout, [&](const store::RowView& row) {
    row_of(row.Text("ID"), row.Blob("Message"));
    return true;
  }, error);
}

// The ids of a server's stored messages, in table order.
inline std::vector<std::string> StoredMessageIds(const std::string& folder) {
  std::vector<std::string> ids;
  ForEachStoredMessage(folder, [&](const std::string& id, const std::string&) { ids.push_back(id); });
  return ids;
}

// Ports the system chooses, so that servers of parallel tests never meet.
inline void UseEphemeralPorts(store::ServerSettings& s) {
  s.PortSCOND = "0";
  s.PortSREMD = "0";
  s.PortSPIPED = "0";
  s.PortSUDP = "0";
}

}  // namespace tavrel::server::life_test
