#pragma once
// What the collaboration windows share of their looks: tool-bar pictures (the desktop theme's
// icon of a freedesktop name where the theme has one, else a picture of the shared image list;
// both scale to the screen), the fit to the screen's free area and the close-all question.
#include <QIcon>
#include <functional>
#include <initializer_list>
#include <string_view>

class QAction;
class QWidget;

namespace tavrel::client::windows {

QIcon ToolIcon(const char* theme_name, int image);

struct ToolPicture {
  QAction* action;
  const char* theme_name;  // nullptr: the image list alone
  int image;               // -1: the theme alone
};
// Gives each action its picture; an action keeps its caption as tool tip and accessible name.
void SetToolPictures(std::initializer_list<ToolPicture> pictures);

// A member list takes the chat list's font option (its face and its colour); an option that
// holds no font leaves the list as it is.
void ApplyListFont(QWidget& list, std::string_view option_text);

// Past the bottom (right) edge of the screen's free area the window moves to its top (left)
// and, when taller (wider) than the area, takes the area's height (width) less 30 pixels.
void FitToScreenArea(QWidget& window);

// The question whether to close a session for all its members, with its "ask again" choice:
// answered by `confirm` where one is set (a test's), else by the user in a box that waits
// without holding the caller.
void AskCloseAll(const std::function<bool(const QString& text, bool& ask_again)>& confirm, std::string_view text,
                 std::function<void(bool yes, bool ask_again)> answered);

}  // namespace tavrel::client::windows
