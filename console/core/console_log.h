#pragma once
// "TavrelCon.log" in the program folder, and the routine guard every console routine runs in:
// an error inside is logged as "Exception: [message] routine" and the routine returns.
#include <exception>
#include <string>
#include <string_view>

#include "protocol/guarded.h"
#include "protocol/log_writer.h"

namespace tavrel::console {

// The console's version: four numbers joined by ".".
std::string GetVersion();

class ConsoleLog {
 public:
  // `folder` ends without a separator or with one; the file is folder + "TavrelCon.log".
  explicit ConsoleLog(const std::string& folder);
  void cWriteLog(std::string_view text) { writer_.cWriteLog(text); }
  const std::string& path() const { return writer_.path(); }

 private:
  LogWriter writer_;
};

// Folder + name, with one separator between.
std::string InFolder(const std::string& folder, std::string_view name);

}  // namespace tavrel::console
