#include "protocol/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "protocol/date_time.h"

namespace tavrel {

LogWriter::LogWriter(std::string path, std::string prefix) : path_(std::move(path)), prefix_(std::move(prefix)) {}

std::string LogWriter::FormatLine(std::string_view text) const {
  std::string line;
  line.reserve(prefix_.size() + text.size() + 24);
  line += prefix_;
  line += '[';
  line += FormatLogTime(std::chrono::system_clock::now());
  line += "] ";
  line += text;
  return line;
}

void LogWriter::cWriteLog(std::string_view text) {
  std::string line = FormatLine(text);
  line += "\r\n";
  std::lock_guard lock(mutex_);
  // One write per line on an O_APPEND descriptor keeps lines whole even across processes. A log
  // often lies in a folder others may write to (the current one): a link planted there, or a file
  // another user made, would let them choose what this user's lines are appended to.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  if (struct stat info {}; ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
                           info.st_nlink != 1) {
    ::close(fd);
    return;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void LogWriter::cWriteDebugLog(std::string_view text) {
  if (diagnostic_) cWriteLog(text);
}

std::string ExceptionText(std::string_view message, std::string_view routine) {
  std::string text = "Exception: [";
  text += message;
  text += "] ";
  text += routine;
  return text;
}

namespace {

struct SinkHolder {
  std::mutex mutex;
  std::shared_ptr<const LogSink> sink;
};

SinkHolder& Holder() {
  static SinkHolder holder;
  return holder;
}

}  // namespace

void SetProtocolLogSink(LogSink sink) {
  auto& h = Holder();
  std::lock_guard lock(h.mutex);
  h.sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void LogException(std::string_view message, std::string_view routine) {
  std::shared_ptr<const LogSink> sink;
  {
    auto& h = Holder();
    std::lock_guard lock(h.mutex);
    sink = h.sink;
  }
  if (sink) (*sink)(ExceptionText(message, routine));
}

}  // namespace tavrel
