#pragma once
// What the headless session window and history panes pass on to a program's real message
// windows: the core places, shows and closes viewers through those two, which keep the state
// it reads back. Empty hooks do nothing.
#include <functional>

#include "client/core/window_services.h"

namespace tavrel::client {

struct MessageWindowHooks {
  std::function<void(WindowId viewer, bool inactive)> show;
  std::function<void(WindowId viewer)> close;
  std::function<void(WindowId viewer, int left, int top)> move;
  std::function<void(WindowId viewer, int width, int height)> resize;
  std::function<void(WindowId viewer)> maximize;
  std::function<void(WindowId viewer)> remove_system_menu;
  std::function<void(WindowId viewer)> hide_delete;
  // Whether the window's place and size are kept for later windows when it closes.
  std::function<void(WindowId viewer, bool position, bool size)> keep_placement;
};

}  // namespace tavrel::client
