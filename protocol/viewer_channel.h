#pragma once
// The server viewer's second way to the server's log lines. The datagrams on 127.0.0.1 reach
// any local user who listens on the viewer port, so their lines carry what the log keeps
// private (UIDs) hidden; the whole lines go to the viewers of the users who may read the log,
// over a local channel whose other end the kernel names. Each message on it is one line: the
// packet id (38 characters) and the enveloped ServerMsg record, as the line's first datagram
// carries them, with the same packet id, sent before the datagrams, so that a viewer that has
// the line from the channel knows its datagrams and leaves them out.
#include <string>

namespace tavrel {

// The channel's address for a viewer port: a name in the abstract namespace.
inline std::string ViewerChannelAddress(int port) { return "@tavrel-server-log-" + std::to_string(port); }

// What stands in a viewer datagram's line for each private part.
inline constexpr char kHiddenText[] = "{hidden}";

}  // namespace tavrel
