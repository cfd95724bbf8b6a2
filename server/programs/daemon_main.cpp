// TavrelS: the server as a foreground daemon. Initialize, the 1-second timer on its own thread,
// DeInitialize on SIGTERM or SIGINT; readiness and start-up progress to the service manager.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_notify.h"
#include "server/life/configured_ports.h"
#include "server/life/event_timer.h"
#include "server/life/life_cycle.h"
#include "server/programs/server_program.h"
#include "this_program_usage.h"

namespace {

using namespace std::chrono_literals;
using tavrel::server::RunMode;

constexpr char kIdent[] = "TavrelS";
// How long each report of progress lets a start (or stop) run on.
constexpr auto kProgressGrant = std::chrono::microseconds(90s);
constexpr auto kProgressEvery = 1s;

class DaemonShell final : public tavrel::server::ProgramShell {
 public:
  RunMode run_mode() const override { return RunMode::kService; }

  void CreateTimer(std::function<void()> tick) override {
    timer_ = std::make_unique<tavrel::server::TimerThread>(std::move(tick), source_);
  }
  void EnableTimer(bool on) override {
    if (timer_) timer_->Enable(on);
  }
  void FreeTimer() override {
    if (timer_) timer_->Enable(false);
    timer_.reset();
  }

  void Progress(std::string_view step) override {
    if (!tavrel::platform::ServiceNotifyAvailable()) return;
    const auto now = std::chrono::steady_clock::now();
    const std::string extend = "EXTEND_TIMEOUT_USEC=" + std::to_string(kProgressGrant.count());
    if (!step.empty()) {
      tavrel::platform::NotifyService("STATUS=" + std::string(step) + "\n" + extend);
    } else if (now - last_extend_ >= kProgressEvery) {
      // A report per row would flood the manager; one a second keeps the start alive.
      tavrel::platform::NotifyService(extend);
    } else {
      return;
    }
    last_extend_ = now;
  }

  void Status(std::string_view text) override {
    if (tavrel::platform::ServiceNotifyAvailable()) tavrel::platform::NotifyService("STATUS=" + std::string(text));
  }

 private:
  tavrel::server::SteadyTickSource source_;
  std::unique_ptr<tavrel::server::TimerThread> timer_;
  std::chrono::steady_clock::time_point last_extend_{};
};

// Blocks the stop signals in every thread and hands them to a descriptor, so no work runs in a
// signal handler.
int StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return -1;
  return ::signalfd(-1, &stop, SFD_CLOEXEC);
}

void WaitForStop(int signals) {
  for (;;) {
    pollfd wait{signals, POLLIN, 0};
    const int ready = ::poll(&wait, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return;
  }
}

// "/PORTS=<file>": the value of the last one; none when not given.
std::optional<std::string> PortsFileSwitch(const std::vector<std::string>& arguments) {
  std::optional<std::string> file;
  for (const std::string& argument : arguments) {
    const tavrel::server::CommandSwitch s = tavrel::server::SplitSwitch(argument);
    if (s.name == "/PORTS") file = s.value;
  }
  return file;
}

// Writes the ports the server is set to (those the system does not choose), joined by ",", for
// the unit's start step that keeps them free; no server runs. A table that cannot be read
// leaves no file, so the step falls back to the defaults rather than to an earlier list.
int WritePorts(const std::string& file, const std::vector<std::string>& arguments) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove(file, ec);
  const std::string folder =
      tavrel::server::ServerDataFolder(arguments, fs::read_symlink("/proc/self/exe", ec).parent_path().string());
  std::string error;
  const std::vector<int> ports = tavrel::server::ConfiguredPorts(folder, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "%s: the settings in %s cannot be read: %s\n", kIdent, folder.c_str(), error.c_str());
    return 1;
  }
  std::string list;
  for (const int port : ports) {
    if (port > 0) list += (list.empty() ? "" : ",") + std::to_string(port);
  }
  std::ofstream out(file, std::ios::trunc);
  out << list << "\n";
  out.close();
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto code = tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage)) return *code;
  if (const auto code = tavrel::server::RefuseBadServerSwitches(argc, argv, kProgramUsage)) return *code;
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (const auto ports_file = PortsFileSwitch(arguments)) return WritePorts(*ports_file, arguments);
  const int signals = StopSignals();
  if (signals < 0) {
    tavrel::platform::WriteEventLog(kIdent, tavrel::server::kServiceFailedText);
    return 1;
  }
  DaemonShell shell;
  tavrel::server::ServerLife life(tavrel::server::MakeLifeOptions(argc, argv), shell);
  tavrel::platform::NotifyService("STATUS=Starting ...");
  if (!life.Initialize()) {
    life.DeInitialize();
    tavrel::platform::WriteEventLog(kIdent, tavrel::server::kServiceFailedText);
    ::close(signals);
    return 1;
  }
  tavrel::platform::NotifyService("READY=1\nSTATUS=" + life.StatusText());
  WaitForStop(signals);
  tavrel::platform::NotifyService("STOPPING=1");
  life.DeInitialize();
  ::close(signals);
  return 0;
}
