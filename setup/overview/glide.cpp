/*
 * Lists the points a sprite is drawn at while it moves from start to end by `step` per point. The
 * y coordinate moves by `step` each time and x follows in proportion to the distances, so both
 * arrive together. When y doesn't change, x moves alone, and equal start and end give a single
 * point.
 */
#include "setup/overview/glide.h"

#include <cmath>

namespace tavrel::setup {

std::vector<GlidePoint> GlidePath(int start_x, int start_y, int end_x, int end_y, int step) {
  const int vertical = end_y > start_y ? 1 : (end_y < start_y ? -1 : 0);
  const double sign = end_x > start_x ? 1.0 : (end_x < start_x ? -1.0 : 0.0);
  double factor = 0;
  if (end_x != start_x) {
    factor = end_y != start_y ? std::abs(static_cast<double>(end_x - start_x) / (end_y - start_y)) * sign : sign;
  }
  std::vector<GlidePoint> path;
  double x = start_x;
  double y = start_y;
  // A step of 0 or less could never arrive.
  if (step <= 0) step = 1;
  // Start (0, 0) to (10, 5) with step 2 gives a factor of 2 and the points (0, 0), (4, 2), (8, 4).
  // The next y, 6, passes 5, so the end point itself is not added.
  for (;;) {
    path.push_back({static_cast<int>(std::trunc(x)), static_cast<int>(std::trunc(y))});
    x += step * factor;
    y += step * vertical;
    if (vertical != 0) {
      if ((vertical > 0 && y >= end_y) || (vertical < 0 && y <= end_y)) break;
    } else if (sign != 0) {
      if ((sign > 0 && x >= end_x) || (sign < 0 && x <= end_x)) break;
    } else {
      break;
    }
  }
  return path;
}

}  // namespace tavrel::setup
