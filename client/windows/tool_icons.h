#pragma once
// The pictures of the message windows' tool bars and prompts: freedesktop icon names from the
// desktop's icon theme (Adwaita where the desktop names none), drawn at every scale the screen
// asks for.
#include <QIcon>
#include <string_view>

namespace tavrel::client::windows {

// The icon of a freedesktop name (its "-symbolic" form first); a null icon when no theme has it.
QIcon ToolIcon(std::string_view name);

}  // namespace tavrel::client::windows
