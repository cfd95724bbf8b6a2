#pragma once
// The headless client's password from outside its command line, which every local user can read:
// "/PASSWORDFILE=path", a file only the user may read, or "/PASSWORDFILE=-", standard input.
#include <string>

namespace tavrel::client {

struct PasswordSource {
  std::string password;
  std::string refusal;  // why no password was taken; empty when one was
};

// The first line of the file (its line end dropped). A file that is not the user's own, that
// others may read or write, or that is no plain file is refused, and so is an empty first line.
// "-" reads the line from standard input, without echo on a terminal.
PasswordSource ReadPasswordSource(const std::string& path);

}  // namespace tavrel::client
