#pragma once
// The main window's shared small image list, by the index numbers the directory and object
// lists use. The pictures are our own, drawn at every scale the screen asks for.
#include <QIcon>

namespace tavrel::client::windows {

// The Do Not Disturb button's picture, apart from the Privacy status it puts in force.
inline constexpr int kDoNotDisturbImage = 124;
// The Auto Reply button's, apart from the envelopes of the messages.
inline constexpr int kAutoReplyImage = 125;
// The side bar's Deleted Items, apart from the Inbox's envelope.
inline constexpr int kDeletedItemsImage = 126;
// The status entries that keep the presence in force: "Occupied", and the user's own texts.
inline constexpr int kOccupiedImage = 127;
inline constexpr int kOwnStatusImage = 128;

// The icon of an image number; a null icon for a number without a picture.
QIcon ImageListIcon(int index);
// The same picture in the highlight colour, for a button that flashes.
QIcon HighlightedImageIcon(int index);
// The tray icon of a tray image number (the images the core's tray animations cycle through).
QIcon TrayImageIcon(int index);
// The program's own icon (the bundled scalable picture).
QIcon ProgramIcon();

}  // namespace tavrel::client::windows
