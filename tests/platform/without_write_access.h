#pragma once
// Running test code without write access to a folder, also when the tests run as root.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::test_support {

// Runs `work` without write access to `folder` and returns the lines it gave. Root ignores
// permission bits, so as root the work runs in a child process as an unprivileged user.
inline std::vector<std::string> RunWithoutWriteAccess(const std::filesystem::path& folder,
                                                      const std::function<std::vector<std::string>()>& work) {
  ::chmod(folder.c_str(), 0555);
  std::vector<std::string> lines;
  if (::geteuid() != 0) {
    lines = work();
  } else {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return lines;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      constexpr uid_t kNobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      std::string out;
      for (const auto& line : work()) out += line + "\n";
      const char* p = out.data();
      std::size_t left = out.size();
      while (left > 0) {
        const ssize_t n = ::write(fds[1], p, left);
        if (n <= 0) ::_exit(3);
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string in;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) in.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::istringstream stream(in);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
  }
  ::chmod(folder.c_str(), 0700);
  return lines;
}

}  // namespace tavrel::test_support
