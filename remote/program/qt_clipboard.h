#pragma once
// The host's clipboard text through the system clipboard.
#include "remote/desktop.h"

namespace tavrel::remote {

class QtClipboard final : public ClipboardAccess {
 public:
  std::optional<Bytes> ReadText() override;
  bool WriteText(ByteView text) override;
};

}  // namespace tavrel::remote
