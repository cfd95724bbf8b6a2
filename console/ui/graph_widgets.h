#pragma once
// The traffic graph's instruments: an angular meter and a scrolling scope of three channels.
#include <QColor>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

namespace tavrel::console::ui {

class AngularMeter : public QWidget {
  Q_OBJECT
 public:
  explicit AngularMeter(QWidget* parent = nullptr) : QWidget(parent) {}
  // "||Total|KBps": the pieces between "|" are drawn as lines under the dial.
  void SetCaption(const QString& caption) { caption_ = caption; update(); }
  void SetZoneColor(const QColor& color) { zone_ = color; update(); }
  void SetMaximum(int maximum);
  void SetPosition(int position);
  int maximum() const { return maximum_; }
  int position() const { return position_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString caption_;
  QColor zone_ = Qt::darkYellow;
  int maximum_ = 100;
  int position_ = 0;
};

class Scope : public QWidget {
  Q_OBJECT
 public:
  using NeedData = std::function<int(int channel)>;
  explicit Scope(QWidget* parent = nullptr);
  void AddChannel(const QColor& color);
  void SetMaximum(int maximum) { maximum_ = maximum > 0 ? maximum : 1; }
  int maximum() const { return maximum_; }
  void SetGrid(int lines) { grid_ = lines; }
  void SetNeedData(NeedData need) { need_ = std::move(need); }
  void Start(int interval_ms);
  // One step of the scope: each channel asked for its value (the timer runs it).
  void Step();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Channel {
    QColor color;
    std::deque<int> values;
  };
  std::vector<Channel> channels_;
  NeedData need_;
  QTimer timer_;
  int maximum_ = 1000;
  int grid_ = 8;
};

}  // namespace tavrel::console::ui
