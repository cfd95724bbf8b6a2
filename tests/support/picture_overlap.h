#pragma once
// How much two pictures look alike: the share of drawn pixels they have in common at 32x32,
// 1 for the same shape and well under a half for pictures told apart at a glance.
#include <QIcon>
#include <QImage>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::test_support {

// `colour`: a pixel drawn in both counts only where its colours are near too, so that pictures
// of one shape in far colours are told apart.
inline double PictureOverlap(const QIcon& a, const QIcon& b, bool colour = false) {
  constexpr int kSide = 32;
  // A picture drawn at a smaller size only is stretched to the square.
  const auto square = [](const QIcon& icon) {
    return icon.pixmap(kSide, kSide).toImage().scaled(kSide, kSide).convertToFormat(QImage::Format_ARGB32);
  };
  const QImage x = square(a);
  const QImage y = square(b);
  const auto near = [](QRgb p, QRgb q) {
    return std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) < 128;
  };
  int both = 0;
  int either = 0;
  for (int row = 0; row < kSide; ++row) {
    for (int column = 0; column < kSide; ++column) {
      const bool in_x = column < x.width() && row < x.height() && qAlpha(x.pixel(column, row)) > 100;
      const bool in_y = column < y.width() && row < y.height() && qAlpha(y.pixel(column, row)) > 100;
      both += in_x && in_y && (!colour || near(x.pixel(column, row), y.pixel(column, row)));
      either += in_x || in_y;
    }
  }
  return either == 0 ? 1.0 : static_cast<double>(both) / either;
}

// The pairs of a set of pictures shown together that look alike, in shape and colour:
// "first / second".
inline std::vector<std::string> LookAlikes(const std::vector<std::pair<std::string, QIcon>>& pictures) {
  std::vector<std::string> alike;
  for (size_t i = 0; i < pictures.size(); ++i)
    for (size_t j = i + 1; j < pictures.size(); ++j)
      if (PictureOverlap(pictures[i].second, pictures[j].second, true) >= 0.5)
        alike.push_back(pictures[i].first + " / " + pictures[j].first);
  return alike;
}

}  // namespace tavrel::test_support
