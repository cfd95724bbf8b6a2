#pragma once
// A picture of one top-level window as the X server shows it, for people to look at.
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <cstdio>

namespace tavrel::test_support {

// Shows the window, waits until it is on screen and writes "<folder>/<name>.png"; the image,
// null when the window never appeared or the file could not be written.
inline QImage ShootWindow(QWidget& window, const QString& folder, const QString& name) {
  window.show();
  window.raise();
  if (!QTest::qWaitForWindowExposed(&window, 10000)) return {};
  QTest::qWait(150);  // let the X server draw the last paint
  const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
  QDir().mkpath(folder);
  const bool saved = shot.save(folder + "/" + name + ".png");
  const QRect frame = window.frameGeometry();
  const bool fits = window.screen()->availableGeometry().contains(frame);
  std::printf("%s %s (%dx%d)%s\n", saved ? "wrote" : "FAILED", qPrintable(name), shot.width(), shot.height(),
              fits ? "" : qPrintable(QStringLiteral(" past the screen's free area: frame %1,%2 %3x%4")
                                          .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));
  return saved ? shot : QImage();
}

}  // namespace tavrel::test_support
