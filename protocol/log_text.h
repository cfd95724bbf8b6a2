#pragma once
// Text that goes into a log line or onto the viewer's console: whatever an outside party named
// (an account, a UID, a host, a pipe, a room) must neither start a line of its own nor change how
// the rest of the line reads.
#include <string>
#include <string_view>

namespace tavrel {

// The text with every character that would break, hide or reorder a line written as "\xHH" for
// each of its bytes: control characters (C0, DEL, C1), the line and paragraph separators, and
// the invisible format characters (Unicode category Cf: the bidirectional embeddings, overrides
// and isolates, zero-width characters, the byte order mark, tags...). Bytes that are not UTF-8
// stay as they are; text without such a character comes back unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace tavrel
