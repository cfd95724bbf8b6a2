// Stands in for the remote control program and the voice program in the collaboration tests:
// it appends what it was started with (its arguments, and the lines of a "/FILE" file) to
// "<program name>.calls" in its working folder, keeps the window title the client looks for
// ("Tavrel Voice" as TavrelVC, else "TavrelRemHost"), records every line posted to it, and ends
// on "CONTROL 102" or SIGTERM.
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "platform/window_title.h"

namespace {

void Append(const QString& path, const QByteArray& line) {
  QFile file(path);
  if (file.open(QIODevice::Append)) file.write(line + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString name = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
  const QString calls = name + ".calls";
  Append(calls, "START " + QByteArray::number(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const QByteArray arg(argv[i]);
    Append(calls, "ARG " + arg);
    if (arg.startsWith("/FILE=")) {
      QFile file(QString::fromLocal8Bit(arg.mid(6)));
      if (file.open(QIODevice::ReadOnly)) {
        const QFileInfo info(file);
        Append(calls, "FILEMODE " + QByteArray::number(static_cast<int>(info.permissions()), 16));
        for (const QByteArray& line : file.readAll().split('\n'))
          if (!line.isEmpty()) Append(calls, "FILE " + line);
      }
    }
  }
  const QString title = name == "TavrelVC" ? QStringLiteral("Tavrel Voice") : QStringLiteral("TavrelRemHost");
  tavrel::platform::WindowTitleBeacon beacon(title);
  QObject::connect(&beacon, &tavrel::platform::WindowTitleBeacon::messageReceived, [&](const QByteArray& line) {
    Append(calls, "LINE " + line);
    if (line == "CONTROL 102") QCoreApplication::quit();
  });
  // A second copy finds the title taken, as the real program's viewer-only copy does.
  Append(calls, beacon.listening() ? "TITLE" : "NOTITLE");
  Append(calls, "READY");
  return QCoreApplication::exec();
}
