#pragma once
// Windows found by their title, in place of top-level window lookup between programs: a program
// whose window another program looks for keeps a local socket named after the title while the
// window exists; a lookup is a connect to that name. Per user, in the user's own runtime folder
// (UserRuntimeFolder), where the locks are; without one no window is found.
#include <QObject>
#include <QString>

class QLocalServer;

namespace tavrel::platform {

// The socket path that stands for a window titled `title`; empty without a runtime folder.
QString WindowTitleSocketPath(const QString& title);

// True while some program keeps a window of that title (its beacon answers).
bool WindowWithTitleExists(const QString& title);

// Posts one line to the window of that title (in place of a posted window message); false when
// no such window answers.
bool SendToWindowWithTitle(const QString& title, const QByteArray& line);

// Keeps the title findable for the object's life. A second beacon of the same title while the
// first lives does not take over its name (listening() is false).
class WindowTitleBeacon final : public QObject {
  Q_OBJECT
 public:
  explicit WindowTitleBeacon(const QString& title, QObject* parent = nullptr);
  ~WindowTitleBeacon() override;
  bool listening() const;

 signals:
  // A peer connected and sent "SHOW": the window should come to the front.
  void showRequested();
  // A peer sent another line (a posted message), without its line end.
  void messageReceived(const QByteArray& line);

 private:
  void Deliver(const QByteArray& data);
  QLocalServer* server_ = nullptr;
};

}  // namespace tavrel::platform
