// Writes a PNG of the whole screen of $DISPLAY: root_shot FILE.png [X Y W H]
// With a rectangle it takes pictures until that part of the screen shows more than one colour
// (a list that has filled), for at most 20 seconds; exit 1 when it never did.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>

namespace {

bool ShowsSomething(const QImage& image, const QRect& area) {
  const QRect inside = area.intersected(image.rect());
  if (inside.isEmpty()) return false;
  const QRgb first = image.pixel(inside.topLeft());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      if (image.pixel(x, y) != first) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) return 2;
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return 1;
  QPixmap picture = screen->grabWindow(0);
  if (argc == 6) {
    const QRect area(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    QElapsedTimer waited;
    waited.start();
    while (!ShowsSomething(picture.toImage(), area)) {
      if (waited.elapsed() > 20000) return 1;
      QThread::msleep(100);  // the next picture, not a guess at when the list fills
      picture = screen->grabWindow(0);
    }
  }
  return picture.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
