#pragma once
// The path of a gliding sprite: the points it is drawn at, from the start until the moved
// coordinate reaches or passes its end.
#include <vector>

namespace tavrel::setup {

struct GlidePoint {
  int x = 0;
  int y = 0;
  bool operator==(const GlidePoint&) const = default;
};

std::vector<GlidePoint> GlidePath(int start_x, int start_y, int end_x, int end_y, int step);

}  // namespace tavrel::setup
