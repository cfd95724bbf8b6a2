#pragma once
// GUID texts: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, 38 characters.
#include <string>

#include "protocol/bytes.h"

namespace tavrel {

inline constexpr std::size_t kUniqueIdLength = 38;

// A fresh random GUID text from the OS random source; empty when none can be made.
std::string CreateUniqueID();
// True for a well-formed 38-character GUID text (either letter case).
bool IsStrictUniqueID(ByteView text);

// Fills the buffer from the OS random source; false when the source fails.
bool RandomBytes(void* out, std::size_t size);

}  // namespace tavrel
