#pragma once
// Log files: one line per entry, CR LF ended, appended; each write opens, writes, flushes and
// closes, and a failure to write is ignored. A log that is a link, no plain file, not this user's
// own, or has a second name is left alone: nothing is written to it. A program sets one sink for
// the errors the shared routines catch ("Exception: [message] routine").
#include <functional>
#include <mutex>
#include <string>

#include "protocol/bytes.h"

namespace tavrel {

class LogWriter {
 public:
  // `prefix` stands before "[date time] " on every line, e.g. "Tavrel (3.5.0.1): ".
  LogWriter(std::string path, std::string prefix);

  void cWriteLog(std::string_view text);
  // Written only in diagnostic mode.
  void cWriteDebugLog(std::string_view text);
  void SetDiagnosticMode(bool on) { diagnostic_ = on; }
  bool DiagnosticMode() const { return diagnostic_; }
  const std::string& path() const { return path_; }
  // The line as it is written, without the line end.
  std::string FormatLine(std::string_view text) const;

 private:
  std::string path_;
  std::string prefix_;
  bool diagnostic_ = false;
  std::mutex mutex_;
};

// "Exception: [" + message + "] " + routine
std::string ExceptionText(std::string_view message, std::string_view routine);

using LogSink = std::function<void(std::string_view text)>;
// The program's log for errors caught inside the shared routines; none by default.
void SetProtocolLogSink(LogSink sink);
void LogException(std::string_view message, std::string_view routine);

}  // namespace tavrel
