/*
 * Lays out its items in a column-major grid that drops to fewer columns when the given width is
 * too small. GridOf measures the grid for a column count from the items' size hints, the spacing
 * and the margins. ColumnsAt picks the largest count whose grid fits a width. sizeHint,
 * minimumSize, heightForWidth and setGeometry all build on those two. The layout owns its items
 * through unique_ptr until takeAt hands one back.
 */
#include "controlpanel/window/columns_layout.h"

#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <numeric>

namespace tavrel::controlpanel {

// Fewer than one column is taken as one.
ColumnsLayout::ColumnsLayout(int columns, QWidget* parent) : QLayout(parent), columns_(std::max(columns, 1)) {}

ColumnsLayout::~ColumnsLayout() = default;

void ColumnsLayout::addItem(QLayoutItem* item) { items_.emplace_back(item); }

int ColumnsLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* ColumnsLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<size_t>(index)].get() : nullptr;
}

QLayoutItem* ColumnsLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  // The item is released to the caller; items still held are deleted with the layout.
  QLayoutItem* item = items_[static_cast<size_t>(index)].release();
  items_.erase(items_.begin() + index);
  return item;
}

int ColumnsLayout::Spacing(Qt::Orientation orientation) const {
  // An explicit spacing wins. Otherwise the parent's style decides, and the spacing is 6 pixels
  // when there is no parent widget.
  if (spacing() >= 0) return spacing();
  const QWidget* owner = parentWidget();
  if (owner == nullptr) return 6;
  return owner->style()->pixelMetric(orientation == Qt::Horizontal ? QStyle::PM_LayoutHorizontalSpacing
                                                                   : QStyle::PM_LayoutVerticalSpacing,
                                     nullptr, owner);
}

ColumnsLayout::Grid ColumnsLayout::GridOf(int columns) const {
  Grid grid;
  const int n = count();
  // Rows are the item count divided by the columns, rounded up. The columns are then recounted
  // from the rows so that no column is empty: 5 items in 4 columns give 2 rows and so 3 columns.
  // With no items there is 1 row and 1 column.
  const int rows = std::max((n + columns - 1) / columns, 1);
  columns = std::max((n + rows - 1) / rows, 1);
  grid.widths.assign(static_cast<size_t>(columns), 0);
  grid.heights.assign(static_cast<size_t>(rows), 0);
  for (int i = 0; i < n; ++i) {
    const QSize hint = items_[static_cast<size_t>(i)]->sizeHint();
    // Items fill column by column: item i sits in column i / rows and row i % rows. Each column is
    // as wide, and each row as tall, as its largest hint.
    int& width = grid.widths[static_cast<size_t>(i / rows)];
    int& height = grid.heights[static_cast<size_t>(i % rows)];
    width = std::max(width, hint.width());
    height = std::max(height, hint.height());
  }
  const QMargins m = contentsMargins();
  grid.size = QSize(std::accumulate(grid.widths.begin(), grid.widths.end(), 0) +
                        (columns - 1) * Spacing(Qt::Horizontal) + m.left() + m.right(),
                    std::accumulate(grid.heights.begin(), grid.heights.end(), 0) +
                        (rows - 1) * Spacing(Qt::Vertical) + m.top() + m.bottom());
  return grid;
}

int ColumnsLayout::ColumnsAt(int width) const {
  // Tries counts from columns_ down and returns the first whose grid fits. One column is used even
  // when it is wider than the given width.
  for (int columns = columns_; columns > 1; --columns)
    if (GridOf(columns).size.width() <= width) return columns;
  return 1;
}

QSize ColumnsLayout::sizeHint() const { return GridOf(columns_).size; }

// The narrowest width, from one column, paired with the height of the full column count.
QSize ColumnsLayout::minimumSize() const { return QSize(GridOf(1).size.width(), GridOf(columns_).size.height()); }

Qt::Orientations ColumnsLayout::expandingDirections() const { return {}; }

bool ColumnsLayout::hasHeightForWidth() const { return true; }

int ColumnsLayout::heightForWidth(int width) const { return GridOf(ColumnsAt(width)).size.height(); }

void ColumnsLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  Grid grid = GridOf(ColumnsAt(rect.width()));
  const QRect inside = rect.marginsRemoved(contentsMargins());
  const int rows = static_cast<int>(grid.heights.size());
  // Room beyond what the columns want is shared out among them.
  const int columns = static_cast<int>(grid.widths.size());
  // The grid's own size already includes the margins, so spare is only the room beyond them: 7
  // spare pixels over 3 columns add 3, 2 and 2.
  const int spare = std::max(rect.width() - grid.size.width(), 0);
  for (int column = 0; column < columns; ++column)
    grid.widths[static_cast<size_t>(column)] += spare / columns + (column < spare % columns ? 1 : 0);
  int x = inside.x();
  for (size_t column = 0; column < grid.widths.size(); ++column) {
    int y = inside.y();
    for (int row = 0; row < rows; ++row) {
      // The index follows the same column-major order as GridOf; slots past the last item in the
      // final column stay empty.
      const size_t i = column * static_cast<size_t>(rows) + static_cast<size_t>(row);
      if (i < items_.size()) items_[i]->setGeometry(QRect(x, y, grid.widths[column], grid.heights[static_cast<size_t>(row)]));
      y += grid.heights[static_cast<size_t>(row)] + Spacing(Qt::Vertical);
    }
    x += grid.widths[column] + Spacing(Qt::Horizontal);
  }
}

}  // namespace tavrel::controlpanel
