#pragma once
// Check boxes in columns, filled one column after the other. Where the width given is less than
// the columns want, they take fewer columns (one at the least) and more rows, so that no caption
// is cut: the layout's minimum width is that of its widest item.
#include <QLayout>

#include <memory>
#include <vector>

namespace tavrel::controlpanel {

class ColumnsLayout final : public QLayout {
 public:
  explicit ColumnsLayout(int columns, QWidget* parent = nullptr);
  ~ColumnsLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;

  // How many columns the items take at this outer width.
  int ColumnsAt(int width) const;

 private:
  struct Grid {
    std::vector<int> widths, heights;  // of each column and row
    QSize size;                        // with spacing and margins
  };
  Grid GridOf(int columns) const;
  int Spacing(Qt::Orientation orientation) const;

  int columns_;
  std::vector<std::unique_ptr<QLayoutItem>> items_;
};

}  // namespace tavrel::controlpanel
