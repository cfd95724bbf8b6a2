#pragma once
// The server viewer's datagram side, without windows: its switches, the joining of a record's
// datagrams and the check and reading of the record.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel::setup {

inline constexpr int kDefaultViewerPort = 35003;
inline constexpr int kDefaultMaxLines = 1000;
inline constexpr int kViewerSocketBuffer = 8192;
// What the listener may hold unread (the system may give less).
inline constexpr int kViewerReceiveBuffer = 1 << 20;
inline constexpr std::int32_t kMsgServerMsg = 1000;
inline constexpr std::int32_t kTagText = 16;
// A GUID packet id: the length is fixed, never taken from whatever arrives first.
inline constexpr std::size_t kPacketIdLength = 38;
// A sender that never ends its record must not grow the buffer without bound.
inline constexpr std::size_t kMaxRecordSize = 1 << 20;

// The users whose sockets may send log lines to the viewer: root, the server's account and the
// viewer's own user (a server run as a program).
std::vector<uid_t> TrustedSenders();

struct ViewerCommands {
  int port = kDefaultViewerPort;
  int max_lines = kDefaultMaxLines;
};

// cInitCommands: "/NAME=value" switches; a value that is not a number gives the default.
ViewerCommands cInitCommands(std::span<const std::string> arguments);

class ViewerReassembly {
 public:
  // cUDPDataIn: the joined record once a datagram holding only the packet id ends it.
  std::optional<Bytes> cUDPDataIn(ByteView datagram);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  Bytes buffer_;
  bool overflowed_ = false;
};

// cDispatch: the text of a sound ServerMsg record; nothing for a bad NetSum, an empty record or
// another message number.
std::optional<std::string> cDispatch(Bytes record);

}  // namespace tavrel::setup
