#pragma once
// An X server of the test's own: Xvfb started with -displayfd (it picks a free display number
// and reports it), never listening on TCP, ended when the object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavrel::test_support {

class XvfbDisplay {
 public:
  // `screen`: "WIDTHxHEIGHTxDEPTH".
  explicit XvfbDisplay(const std::string& screen = "1280x1024x24")
      : XvfbDisplay("Xvfb", {"-screen", "0", screen, "-nolisten", "tcp", "-noreset"}) {}
  XvfbDisplay(int width, int height, int depth = 24)
      : XvfbDisplay(std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth)) {}
  // Another X server that takes -displayfd (Xvnc in the benchmarks), with its own arguments.
  XvfbDisplay(const std::string& program, std::vector<std::string> args) { Start(program, std::move(args)); }
  ~XvfbDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  // ":N", empty when Xvfb did not start.
  const std::string& name() const { return name_; }
  // The server's process (benchmarks read its CPU time).
  pid_t pid() const { return pid_; }

 private:
  void Start(const std::string& program, std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), {program, "-displayfd", std::to_string(fds[1])});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::fcntl(fds[1], F_SETFD, 0);  // the display number is written here
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::execvp(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    // Xvfb answers within a second or two; the bound only ends a failure.
    std::string number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      pollfd wait{fds[0], POLLIN, 0};
      if (::poll(&wait, 1, 200) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        name_ = ":" + number;
        break;
      }
      number.push_back(c);
    }
    ::close(fds[0]);
  }

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace tavrel::test_support
