/*
 * Draws two traffic instruments with QPainter. AngularMeter maps a position against a maximum onto
 * a half-circle dial, with five labelled ticks, a red needle and caption lines underneath. Scope
 * is driven by its own timer: each tick, Step asks the NeedData callback for one value per
 * channel, appends it to that channel's bounded history and repaints. paintEvent then draws each
 * history as a line whose newest sample sits at the right edge. The dial is always painted from
 * the current fields, so every setter only needs to call update().
 */
#include "console/ui/graph_widgets.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrel::console::ui {

void AngularMeter::SetMaximum(int maximum) {
  // Kept at 1 or more, so the share and tick labels in paintEvent never divide by zero.
  maximum_ = std::max(1, maximum);
  update();
}

void AngularMeter::SetPosition(int position) {
  position_ = position;
  update();
}

void AngularMeter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), Qt::black);
  // Fits the half dial to the widget. For example, a 200x80 widget gives min(200, 130) - 10 = 120
  // as the dial's diameter.
  const qreal side = std::min(width(), height() * 2 - 30) - 10.0;
  const QPointF centre(width() / 2.0, 5 + side / 2.0 + 4);
  const QRectF dial(centre.x() - side / 2, centre.y() - side / 2, side, side);
  // The zone: the upper fifth of the scale in the meter's colour.
  p.setPen(QPen(zone_, 6, Qt::SolidLine, Qt::FlatCap));
  // Qt arcs are measured in sixteenths of a degree from the right-hand end. 36 of the 180 degrees
  // is the fifth nearest the maximum, because the scale runs from the left end (zero) to the right
  // end (maximum).
  p.drawArc(dial.adjusted(4, 4, -4, -4), 0, 36 * 16);
  p.setPen(QPen(Qt::white, 1));
  p.drawArc(dial, 0, 180 * 16);
  QFont small = font();
  small.setPointSizeF(std::max(6.0, small.pointSizeF()));
  p.setFont(small);
  for (int i = 0; i <= 4; ++i) {
    // Tick i sits at pi*(1 - i/4), so i = 0 is at the left and i = 4 is at the right. The y axis
    // is negated because screen y grows downward.
    const double angle = std::numbers::pi * (1.0 - i / 4.0);
    const QPointF dir(std::cos(angle), -std::sin(angle));
    p.drawLine(centre + dir * (side / 2 - 6), centre + dir * (side / 2));
    const QPointF at = centre + dir * (side / 2 - 16);
    // Computed in long long so that maximum_*4 cannot overflow int. With a maximum of 20000, tick
    // 2 gives 10000 and is shown as "10k", while tick 1 gives 5000 and is shown as is.
    const long long mark = static_cast<long long>(maximum_) * i / 4;
    const QString label = mark >= 10000 ? QString::number(mark / 1000) + "k" : QString::number(mark);
    p.drawText(QRectF(at.x() - 20, at.y() - 7, 40, 14), Qt::AlignCenter, label);
  }
  // Out-of-range positions pin the needle to an end. For example, 150 against 100 clamps to 1.0
  // and points right, and a negative position points left.
  const double share = std::clamp(static_cast<double>(position_) / maximum_, 0.0, 1.0);
  const double angle = std::numbers::pi * (1.0 - share);
  p.setPen(QPen(Qt::red, 2));
  p.drawLine(centre, centre + QPointF(std::cos(angle), -std::sin(angle)) * (side / 2 - 8));
  p.setPen(Qt::white);
  // The caption "||Total|KBps" yields "Total" and "KBps", drawn 13 pixels apart starting just
  // below the centre; empty pieces are skipped.
  const QStringList pieces = caption_.split('|', Qt::SkipEmptyParts);
  QRectF text_box(0, centre.y() + 6, width(), 14);
  for (const QString& piece : pieces) {
    p.drawText(text_box, Qt::AlignCenter, piece);
    text_box.translate(0, 13);
  }
}

Scope::Scope(QWidget* parent) : QWidget(parent) {
  // Step runs only after Start sets the interval; before that nothing is sampled.
  connect(&timer_, &QTimer::timeout, this, &Scope::Step);
}

void Scope::AddChannel(const QColor& color) { channels_.push_back({color, {}}); }

void Scope::Start(int interval_ms) { timer_.start(interval_ms); }

void Scope::Step() {
  // paintEvent spaces samples 2 pixels apart, so half the width in samples fills the widget. A
  // 300-pixel scope keeps 150 samples per channel, and never fewer than 2.
  const std::size_t keep = static_cast<std::size_t>(std::max(2, width() / 2));
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    Channel& channel = channels_[i];
    // The callback gets the channel's index in the order the channels were added; with no callback
    // each channel records 0.
    channel.values.push_back(need_ ? need_(static_cast<int>(i)) : 0);
    while (channel.values.size() > keep) channel.values.pop_front();
  }
  update();
}

void Scope::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  p.setPen(QColor(0, 90, 0));
  // grid_ divisions give grid_ - 1 interior lines each way, so the default of 8 draws 7 horizontal
  // and 7 vertical lines.
  for (int i = 1; i < grid_; ++i) {
    const int y = height() * i / grid_;
    const int x = width() * i / grid_;
    p.drawLine(0, y, width(), y);
    p.drawLine(x, 0, x, height());
  }
  p.setRenderHint(QPainter::Antialiasing);
  for (const Channel& channel : channels_) {
    if (channel.values.size() < 2) continue;
    QPainterPath path;
    const qreal step = 2.0;
    // The first sample starts far enough left that the last one lands exactly on the right edge,
    // which makes the trace scroll leftward as samples arrive.
    qreal x = width() - step * static_cast<qreal>(channel.values.size() - 1);
    bool first = true;
    for (int value : channel.values) {
      // Value 0 maps to the bottom row (height - 1) and values at or above maximum_ map to row 1;
      // the trace never leaves the widget.
      const qreal y = height() - 1 - std::clamp(static_cast<qreal>(value) / maximum_, 0.0, 1.0) * (height() - 2);
      if (first) path.moveTo(x, y);
      else path.lineTo(x, y);
      first = false;
      x += step;
    }
    p.setPen(QPen(channel.color, 1.5));
    p.drawPath(path);
  }
}

}  // namespace tavrel::console::ui
