#pragma once
// What ProgramLauncher::StartWatched gives for a program that has already ended: a descriptor
// that holds its wait status.
#include <fcntl.h>
#include <unistd.h>

namespace tavrel::test_support {

// A descriptor (close-on-exec) that yields `status` (as waitpid gives it) once; -1 on failure.
inline int EndedProgram(int status) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const bool written = ::write(fds[1], &status, sizeof status) == static_cast<ssize_t>(sizeof status);
  ::close(fds[1]);
  if (!written) {
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

}  // namespace tavrel::test_support
