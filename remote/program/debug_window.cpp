/*
 * Lists traced rectangles with a time stamp and a message name. Once the user clicks a row, it
 * outlines the current row's rectangle on the picture through the `draw` callback every 30 ms in a
 * random colour. AddRow stores each rectangle as a QRect in the row's user data and makes that row
 * current, so the outline follows the newest row. Stop halts the outlining and Clear empties the
 * list.
 */
#include "remote/program/debug_window.h"

#include <QDateTime>
#include <QHeaderView>
#include <QRandomGenerator>
#include <QStatusBar>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>

#include "platform/screen_reader_names.h"

namespace tavrel::remote {

// Numbers in the table give their names. Any other number gives its decimal value and the
// hexadecimal of its low 16 bits, padded to four digits and upper-cased: 1234 gives "1234 (04D2)"
// and -1 gives "-1 (FFFF)".
QString DebugWindow::MessageName(std::int32_t m) {
  static const std::map<std::int32_t, const char*> names = {
      {2, "WM_DESTROY"},          {6, "WM_ACTIVATE"},        {10, "WM_ENABLE"},          {12, "WM_SETTEXT"},
      {15, "WM_PAINT"},           {20, "WM_ERASEBKGND"},     {21, "WM_SYSCOLORCHANGE"},  {32, "WM_SETCURSOR"},
      {70, "WM_WINDOWPOSCHANGING"}, {71, "WM_WINDOWPOSCHANGED"}, {126, "WM_DISPLAYCHANGE"}, {133, "WM_NCPAINT"},
      {134, "WM_NCACTIVATE"},     {177, "EM_SETSEL"},        {241, "BM_SETCHECK"},       {243, "BM_SETSTATE"},
      {274, "WM_SYSCOMMAND"},     {275, "WM_TIMER"},         {276, "WM_HSCROLL"},        {277, "WM_VSCROLL"},
      {287, "WM_MENUSELECT"},     {512, "WM_MOUSEMOVE"},     {514, "WM_LBUTTONUP"},      {517, "WM_RBUTTONUP"},
      {520, "WM_MBUTTONUP"},      {532, "WM_SIZING"},        {534, "WM_MOVING"},         {561, "WM_ENTERSIZEMOVE"},
      {785, "WM_PRINTCLIENT"},    {485, "485 SPECIAL"}};
  if (const auto it = names.find(m); it != names.end()) return QString::fromLatin1(it->second);
  return QStringLiteral("%1 (%2)").arg(m).arg(static_cast<quint16>(m), 4, 16, QLatin1Char('0')).toUpper();
}

DebugWindow::DebugWindow(std::function<void(const QRect&, QColor)> draw, QWidget* parent)
    : QDialog(parent), draw_(std::move(draw)) {
  setObjectName("TFDebug");
  setWindowTitle("Debug");
  resize(521, 384);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QToolBar(this);
  QAction* clear = bar->addAction("&Clear");
  QAction* stop = bar->addAction("&Stop");
  layout->addWidget(bar);
  NameUnnamedParts(*bar);
  list_ = new QTreeWidget(this);
  list_->setAccessibleName("Traced rectangles");
  list_->setRootIsDecorated(false);
  list_->setHeaderLabels({"Stamp", "Message", "Rect", "Processed", "Defer"});
  list_->setColumnWidth(0, 125);
  list_->setColumnWidth(1, 150);
  list_->setColumnWidth(2, 100);
  list_->setColumnWidth(4, 62);
  layout->addWidget(list_, 1);
  status_ = new QStatusBar(this);
  layout->addWidget(status_);
  timer_.setInterval(30);
  connect(&timer_, &QTimer::timeout, this, &DebugWindow::Tick);
  connect(clear, &QAction::triggered, list_, &QTreeWidget::clear);
  connect(stop, &QAction::triggered, &timer_, &QTimer::stop);
  // Clicking a row starts the timer; clicking again while it runs only restarts its interval.
  connect(list_, &QTreeWidget::itemClicked, this, [this] { timer_.start(); });
}

void DebugWindow::AddRow(const Rect& r, std::int32_t message) {
  auto* item = new QTreeWidgetItem(list_);
  item->setText(0, QDateTime::currentDateTime().toString(Qt::TextDate));
  item->setText(1, MessageName(message));
  item->setText(2, QStringLiteral("%1 %2 %3 %4").arg(r.left).arg(r.top).arg(r.right).arg(r.bottom));
  // Tick reads this value back, and the two corners become the QRect's inclusive top-left and
  // bottom-right points.
  item->setData(2, Qt::UserRole, QRect(QPoint(r.left, r.top), QPoint(r.right, r.bottom)));
  list_->setCurrentItem(item);
  list_->scrollToItem(item);
}

int DebugWindow::rows() const { return list_->topLevelItemCount(); }

void DebugWindow::Tick() {
  const QTreeWidgetItem* item = list_->currentItem();
  if (!item || !draw_) return;
  // bounded(0x10000) gives at most 0xFFFF, so the red part of the colour is always zero and only
  // green and blue vary.
  draw_(item->data(2, Qt::UserRole).toRect(), QColor::fromRgb(QRandomGenerator::global()->bounded(0x10000)));
}

}  // namespace tavrel::remote
