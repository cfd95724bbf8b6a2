/*
 * Forks an X server told by -displayfd to write its display number into a pipe, then reads that
 * number up to a newline for at most 30 seconds. The child's pid is kept so the destructor can
 * send SIGTERM and reap it, and ok() reports whether a name arrived.
 */
#pragma once
// A private X server for one test (Xvfb unless another is named): started with -displayfd,
// ended when the object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavrel::test {

class XvfbDisplay {
 public:
  explicit XvfbDisplay(const std::string& screen)
      : XvfbDisplay("Xvfb", {"-screen", "0", screen, "-nolisten", "tcp", "-noreset"}) {}
  XvfbDisplay(const std::string& program, std::vector<std::string> args) {
    int fds[2];
    // If the pipe fails, pid_ stays -1 and name_ stays empty, so ok() is false and the destructor
    // signals nothing.
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      // With program "Xvfb" and write end 5, argv becomes "Xvfb -displayfd 5" followed by the
      // given args.
      args.insert(args.begin(), {program, "-displayfd", fd});
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(program.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A failed fork leaves pid_ at -1 and skips the loop. The 200 ms poll lets the deadline be
    // rechecked, and end of file stops reading without a name.
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c = 0;
      if (read(fds[0], &c, 1) != 1) break;
      // Reading "99\n" yields the name ":99".
      if (c == '\n') {
        name_ = ":" + number;
        break;
      }
      number.push_back(c);
    }
    close(fds[0]);
  }
  ~XvfbDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace tavrel::test
