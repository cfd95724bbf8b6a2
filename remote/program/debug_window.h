#pragma once
// TFDebug: the rectangles a host traces (ViewerRect), listed and drawn on the picture on demand.
#include <QDialog>
#include <QTimer>
#include <functional>

#include "remote/link_messages.h"

class QTreeWidget;
class QStatusBar;

namespace tavrel::remote {

class DebugWindow final : public QDialog {
  Q_OBJECT
 public:
  // `draw` outlines a rectangle of the picture in a colour.
  explicit DebugWindow(std::function<void(const QRect&, QColor)> draw, QWidget* parent = nullptr);
  void AddRow(const Rect& rect, std::int32_t message);
  int rows() const;

  // The Windows name of a traced message number, or its number and hexadecimal value.
  static QString MessageName(std::int32_t message);

 private:
  void Tick();
  std::function<void(const QRect&, QColor)> draw_;
  QTreeWidget* list_ = nullptr;
  QStatusBar* status_ = nullptr;
  QTimer timer_;
};

}  // namespace tavrel::remote
