#pragma once
// The component's routine guard: an error a routine throws is logged as
// "Exception: [message] routine" and goes no further (never across a thread or a callback).
#include <exception>
#include <string_view>

#include "protocol/log_writer.h"

namespace tavrel::sdk {

template <class Work>
void Guarded(std::string_view routine, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    LogException(e.what(), routine);
  } catch (...) {
    LogException("unknown error", routine);
  }
}

}  // namespace tavrel::sdk
