#pragma once
// Another local user, as an attacker meets the programs: a child process of the test that drops
// to the user's id (and its group, no others) and reports back what it saw.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace tavrel::test_support {

// Runs `body` (returning a std::string) in a child as `uid`; what it returned, or nullopt when
// the child could not become the user, failed, or outlived `limit` (it is killed then).
template <class Body>
std::optional<std::string> AsUser(uid_t uid, Body body, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    const std::string said = body();
    for (std::size_t done = 0; done < said.size();) {
      const ssize_t n = ::write(out[1], said.data() + done, said.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool late = false;
  for (;;) {
    pollfd wait{out[0], POLLIN, 0};
    if (::poll(&wait, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    } else if (std::chrono::steady_clock::now() > until) {
      late = true;
      ::kill(child, SIGKILL);
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return said;
}

}  // namespace tavrel::test_support
