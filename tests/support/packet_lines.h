#pragma once
// A stand-in server's view of a link: its lines joined into whole enveloped packets.
#include <QByteArray>

#include <functional>

#include "protocol/line_framing.h"

namespace tavrel::test_support {

class PacketLines {
 public:
  // A new link starts with nothing pending.
  void Restart() {
    reader_ = LineReader(1u << 20);
    joiner_.Clear();
  }
  // Calls `on_packet` with each packet that `data` completes.
  void Feed(ByteView data, const std::function<void(const Bytes&)>& on_packet) {
    reader_.Feed(data, [&](ByteView line) {
      const auto split = SplitPacketLine(line);
      if (!split) return;
      if (auto packet = joiner_.Add(split->id, split->chunk)) on_packet(*packet);
    });
  }
  void Feed(const QByteArray& data, const std::function<void(const Bytes&)>& on_packet) {
    Feed(ByteView(data.constData(), static_cast<std::size_t>(data.size())), on_packet);
  }

 private:
  LineReader reader_{1u << 20};
  PacketJoiner joiner_;
};

}  // namespace tavrel::test_support
