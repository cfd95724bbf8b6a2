/*
 * Reads one password line, either from a file that is checked before it is read or from standard
 * input with terminal echo turned off. ReadPasswordSource chooses the source by its path, and both
 * routes end in ReadLine and DropLineEnd. A failure is never thrown or returned as a code: it is
 * reported as the refusal text.
 */
#include "client/core/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavrel::client {
namespace {

// Up to the first line end, at most 4 KiB: a password, not a file's worth.
bool ReadLine(int fd, std::string& line) {
  constexpr std::size_t kMost = 4096;
  line.clear();
  char c = 0;
  while (line.size() < kMost) {
    const ssize_t n = ::read(fd, &c, 1);
    // A read interrupted by a signal is retried. End of input (0) and a line end both stop with
    // success, and only a read error returns false. A longer line is cut at 4096 bytes and the
    // rest stays unread.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return n >= 0;
    line.push_back(c);
  }
  return true;
}

// A line ended by CR LF still carries its CR after ReadLine; one trailing CR is removed here.
void DropLineEnd(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

std::string Octal(mode_t mode) {
  char text[8];
  // Only the permission and special bits are printed, as four octal digits: the mode 0100644 of a
  // plain file prints as 0644.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

PasswordSource FromStandardInput() {
  PasswordSource source;
  termios saved {};
  // Echo is switched off only when standard input is a terminal whose attributes could be read, so
  // piped input is read as it is.
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
  }
  const bool read = ReadLine(STDIN_FILENO, source.password);
  // The saved attributes are restored whatever the read returned, so the terminal gets its echo
  // back even after a failed read.
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  DropLineEnd(source.password);
  if (!read) source.refusal = "The password could not be read from standard input.";
  else if (source.password.empty()) source.refusal = "Standard input gave no password.";
  return source;
}

}  // namespace

PasswordSource ReadPasswordSource(const std::string& path) {
  if (path == "-") return FromStandardInput();
  PasswordSource source;
  const auto refuse = [&](const std::string& why) {
    source.password.clear();
    source.refusal = "The password file " + path + " is refused: " + why + ".";
    return source;
  };
  if (path.empty()) return refuse("no file is named");
  // Opened first and then looked at, so that what is checked is what is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // O_NONBLOCK keeps the open from waiting on a named pipe, which the plain-file check then
  // refuses. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  if (fd < 0) return refuse(std::string("it cannot be opened (") + std::strerror(errno) + ")");
  struct stat info {};
  std::string why;
  if (::fstat(fd, &info) != 0) {
    why = std::string("it cannot be examined (") + std::strerror(errno) + ")";
  } else if (!S_ISREG(info.st_mode)) {
    why = "it is not a plain file";
  } else if (info.st_uid != ::geteuid()) {
    why = "it belongs to user " + std::to_string(info.st_uid) + ", not to the user who runs the client";
  } else if ((info.st_mode & 077) != 0) {
    why = "other users may read or change it (mode " + Octal(info.st_mode) + "); make it the owner's alone (chmod 600 " +
          path + ")";
  } else if (!ReadLine(fd, source.password)) {
    why = std::string("it cannot be read (") + std::strerror(errno) + ")";
  }
  ::close(fd);
  // The descriptor is already closed on every path before this verdict.
  if (!why.empty()) return refuse(why);
  DropLineEnd(source.password);
  if (source.password.empty()) return refuse("its first line is empty");
  return source;
}

}  // namespace tavrel::client
