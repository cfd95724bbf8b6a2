#pragma once
// The console's pictures, drawn by the program: the small pictures by their position in the
// small image list, the side bar's large pictures by page, and the about box's product picture.
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tavrel::console::ui {

inline constexpr int kImageServer = 2;
inline constexpr int kImageProfile = 3;
inline constexpr int kImageSecure = 111;
inline constexpr int kImageInfo = 40;
inline constexpr int kImagePipeEdit = 127;
inline constexpr int kImageRootGroup = 128;

// Drawn `side` pixels square (and twice that for a dense screen).
QIcon SmallImage(int position, int side = 16);
QIcon LargeImage(const QString& page);
QPixmap ProductPicture(QSize size, qreal ratio);
QIcon ProgramIcon();

}  // namespace tavrel::console::ui
