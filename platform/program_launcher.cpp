#include "platform/program_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace tavrel::platform {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string FindExecutable(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return IsExecutableFile(program) ? program : std::string();
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    // An empty entry means the current folder.
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return {};
}

namespace {

// In a child after fork, where only async-signal-safe calls may be made: the program, or its
// errno on `report` and exit 127.
[[noreturn]] void ExecOrReport(const char* path, char* const* argv, const char* folder, int report) {
  if (folder != nullptr && ::chdir(folder) != 0) {
    const int err = errno;
    [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
    ::_exit(127);
  }
  ::execv(path, argv);
  const int err = errno;
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// Starts the program detached (its own session, parented by init, never a zombie of ours). With
// `status` >= 0, a watcher process of its own waits for it and writes its wait status there.
// True when the program was exec'd.
bool Spawn(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder,
           int status) {
  const std::string path = FindExecutable(program);
  if (path.empty()) return false;

  // Everything the children need is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const char* where = folder.empty() ? nullptr : folder.c_str();

  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  int read_end = fds[0];
  int write_end = fds[1];

  const pid_t child = ::fork();
  if (child < 0) {
    CloseFd(read_end);
    CloseFd(write_end);
    return false;
  }
  if (child == 0) {
    ::close(read_end);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int err = errno;
      [[maybe_unused]] auto n = ::write(write_end, &err, sizeof err);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    if (status < 0) ExecOrReport(path.c_str(), argv.data(), where, write_end);
    // The watcher: the program's parent, so that its status can be had.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &plain, nullptr);
    const pid_t watched = ::fork();
    if (watched < 0) {
      const int err = errno;
      [[maybe_unused]] auto n = ::write(write_end, &err, sizeof err);
      ::_exit(1);
    }
    if (watched == 0) ExecOrReport(path.c_str(), argv.data(), where, write_end);
    ::close(write_end);
    int ended = 0;
    while (::waitpid(watched, &ended, 0) < 0 && errno == EINTR) {
    }
    [[maybe_unused]] auto n = ::write(status, &ended, sizeof ended);
    ::_exit(0);
  }

  CloseFd(write_end);
  int child_status = 0;
  while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without data when exec succeeded; an errno arrives when it failed.
  int err = 0;
  ssize_t got = 0;
  do {
    got = ::read(read_end, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  CloseFd(read_end);
  return got == 0 && WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0;
}

}  // namespace

bool PosixProgramLauncher::StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                                         const std::string& folder) {
  return Spawn(program, arguments, folder, -1);
}

int PosixProgramLauncher::StartWatched(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::string& folder) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  int read_end = fds[0];
  int write_end = fds[1];
  const bool started = Spawn(program, arguments, folder, write_end);
  // Only the watcher writes the status now.
  CloseFd(write_end);
  if (!started) CloseFd(read_end);
  return read_end;
}

}  // namespace tavrel::platform
