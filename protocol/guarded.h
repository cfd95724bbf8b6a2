#pragma once
// The routine guard of the programs: an error a routine throws is logged as
// "Exception: [message] routine" through the program's log and goes no further. True when the
// routine ran through.
#include <exception>
#include <string_view>

#include "protocol/log_writer.h"

namespace tavrel {

template <typename Log, typename Body>
bool Guarded(Log& log, std::string_view routine, Body&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    log.cWriteLog(ExceptionText(e.what(), routine));
  } catch (...) {
    log.cWriteLog(ExceptionText("unknown error", routine));
  }
  return false;
}

}  // namespace tavrel
