/*
 * Builds the log file path from the program folder and opens the writer, which puts the console
 * version before its lines.
 */
#include "console/core/console_log.h"

namespace tavrel::console {

std::string GetVersion() { return TAVREL_VERSION_TEXT; }

std::string InFolder(const std::string& folder, std::string_view name) {
  std::string path = folder;
  // An empty folder gets no separator, so the bare name is used.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

ConsoleLog::ConsoleLog(const std::string& folder)
    : writer_(InFolder(folder, "TavrelCon.log"), "Tavrel (" + GetVersion() + "): ") {}

}  // namespace tavrel::console
