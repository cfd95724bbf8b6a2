#pragma once
// How much two pictures look alike: the share of drawn pixels they have in common at 32x32,
// 1 for the same shape and well under a half for pictures told apart at a glance.
#include <QIcon>
#include <QImage>

namespace tavrel::client::windows {

inline double PictureOverlap(const QIcon& a, const QIcon& b) {
  constexpr int kSide = 32;
  const QImage x = a.pixmap(kSide, kSide).toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage y = b.pixmap(kSide, kSide).toImage().convertToFormat(QImage::Format_ARGB32);
  int both = 0;
  int either = 0;
  for (int row = 0; row < kSide; ++row) {
    for (int column = 0; column < kSide; ++column) {
      const bool in_x = column < x.width() && row < x.height() && qAlpha(x.pixel(column, row)) > 100;
      const bool in_y = column < y.width() && row < y.height() && qAlpha(y.pixel(column, row)) > 100;
      both += in_x && in_y;
      either += in_x || in_y;
    }
  }
  return either == 0 ? 1.0 : static_cast<double>(both) / either;
}

}  // namespace tavrel::client::windows
