/*
 * Reads the viewer's command-line switches, joins the datagrams of one record and takes the
 * server's text out of a finished record. cInitCommands fills ViewerCommands from "/NAME=value"
 * arguments. ViewerReassembly keeps its buffer across calls to cUDPDataIn and hands back the
 * joined record when it ends. cDispatch then reads that record.
 */
#include "setup/viewer/viewer_core.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <utility>

#include <unistd.h>

#include "platform/socket_owner.h"
#include "protocol/envelope.h"
#include "protocol/record_codec.h"

namespace tavrel::setup {
namespace {

std::optional<int> Number(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, trailing characters ("12x"), out-of-range numbers and negatives all give nothing,
  // so "/PORT=-1" falls back to the default.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::vector<uid_t> TrustedSenders() {
  std::vector<uid_t> users{0, ::getuid()};
  if (const auto server = platform::AccountId(platform::kServiceAccount)) users.push_back(*server);
  return users;
}

ViewerCommands cInitCommands(std::span<const std::string> arguments) {
  ViewerCommands commands;
  for (const std::string& argument : arguments) {
    const auto eq = argument.find('=');
    std::string name = argument.substr(0, eq);
    // Upper-casing the name makes "/port" and "/PORT" the same switch.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string value = eq == std::string::npos ? std::string() : argument.substr(eq + 1);
    if (name == "/PORT") commands.port = Number(value).value_or(kDefaultViewerPort);
    else if (name == "/MAX_LINES") commands.max_lines = Number(value).value_or(kDefaultMaxLines);
  }
  return commands;
}

std::optional<Bytes> ViewerReassembly::cUDPDataIn(ByteView datagram) {
  // A datagram no longer than the packet id carries nothing after it and ends the record: 38 bytes
  // ends it, while 40 bytes appends 2.
  const ByteView rest = datagram.size() > kPacketIdLength ? datagram.substr(kPacketIdLength) : ByteView();
  if (!rest.empty()) {
    // Once overflowed, every later piece of the same record is discarded until the ending datagram
    // arrives.
    if (!overflowed_ && buffer_.size() + rest.size() <= kMaxRecordSize) {
      buffer_.append(rest);
    } else {
      overflowed_ = true;
      buffer_.clear();
    }
    return std::nullopt;
  }
  Bytes record = std::move(buffer_);
  buffer_.clear();
  // An overflowed record is dropped whole; the next one starts clean.
  if (std::exchange(overflowed_, false)) return std::nullopt;
  return record;
}

std::optional<std::string> cDispatch(Bytes record) {
  WithoutNetSum(record);
  if (record.empty()) return std::nullopt;
  const TaggedRecord tagged(std::move(record));
  if (tagged.MessageNumber() != kMsgServerMsg) return std::nullopt;
  return tagged.cGetString(kTagText);
}

}  // namespace tavrel::setup
