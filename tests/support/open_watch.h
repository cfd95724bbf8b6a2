#pragma once
// Watches a file for being opened or read, by anyone, through inotify: a test that plants a file
// a hostile text names sees whether anything touched it.
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tavrel::test_support {

class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Makes an empty file at `path`, where a hostile text will name a picture, and watches it.
  static OpenWatch Planted(const std::string& path) {
    std::ofstream{path}.flush();
    return OpenWatch(path);
  }

  bool valid() const { return fd_ >= 0 && watch_ >= 0; }
  // Whether the file was opened or read since the watch began (or since the last call).
  bool Opened() const {
    alignas(inotify_event) char buffer[4096];
    return ::read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
  int watch_ = -1;
};

}  // namespace tavrel::test_support
