#pragma once
// Window placement per form key ("FMessage", "FEdit", "FRecipients", ...) in the user's
// settings: position, and size and splitter percent where the form has them. A restored
// window is kept on the screen.
#include <string_view>

#include "platform/settings_store.h"

class QWidget;
class QSplitter;

namespace tavrel::client::windows {

struct Placement {
  bool size = false;               // the form keeps its size too
  QSplitter* splitter = nullptr;   // its split position is kept in percent
  bool position = true;            // the form keeps its place
};

// False when nothing was stored for the form (the window keeps its own place).
bool RestoreFormPlacement(const platform::SettingsStore& store, std::string_view form_key, QWidget& window,
                          Placement placement = {});
void SaveFormPlacement(platform::SettingsStore& store, std::string_view form_key, const QWidget& window,
                       Placement placement = {});
// Centres the window on the screen it is on.
void CentreOnScreen(QWidget& window);
// Shrinks the window to the screen's free area and moves it inside, room left for the frame
// the window manager adds.
void KeepInsideScreen(QWidget& window);
// Keeps a window on its screen: past the bottom or right it moves to the top or left, and a
// window larger than the screen gets the screen's size less 30.
void FitToScreen(QWidget& window);
// Shifts a window whose frame, which the window manager adds, reaches past the screen's edges back
// inside, so that it keeps its corner; a window larger than the screen is fitted as above.
void KeepFrameOnScreen(QWidget& window);
// KeepFrameOnScreen once the window is first on the screen: only then has the window manager
// placed it and put its frame around it. Call after the window has been shown.
void FitToScreenOncePlaced(QWidget& window);

}  // namespace tavrel::client::windows
