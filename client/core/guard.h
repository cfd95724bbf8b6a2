#pragma once
// The client's routine guard: an error inside is logged as "Exception: [message] routine" and
// the routine returns.
#include <exception>
#include <string_view>

#include "protocol/log_writer.h"

namespace tavrel::client {

template <typename Body>
bool Guarded(LogWriter& log, std::string_view routine, Body&& body) {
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

}  // namespace tavrel::client
