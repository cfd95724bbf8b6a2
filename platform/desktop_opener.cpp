/*
 * Starts programs through a ProgramLauncher and reports, through an OpenFailed callback, when they
 * could not start or ended badly. StartWatched asks the launcher for a descriptor that later
 * carries the program's wait status. WatchExit hands that descriptor to an ExitWatch parented to
 * the given context or the application. The ExitWatch reads one status when the descriptor turns
 * readable, reports a nonzero status through EndedText, then deletes itself, which closes the
 * descriptor. OpenOnDesktop is StartWatched with the desktop opener and the target as its one
 * argument.
 */
#include "platform/desktop_opener.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <memory>

#include "platform/program_launcher.h"

namespace tavrel::platform {
namespace {

QString Name(const std::string& program) { return QFileInfo(QString::fromStdString(program)).fileName(); }

// Why `program` ended as `status` says; the desktop's opener's own statuses in its words.
QString EndedText(const std::string& program, int status) {
  // Signals are reported by number. Otherwise the exit code is used, or -1 when the status shows
  // neither an exit nor a signal. Only the desktop opener's codes 2, 3 and 4 get their own
  // wording; for example, exit code 3 from it reads "No program on this computer is set to open it
  // (<opener> ended with status 3)."
  const QString name = Name(program);
  if (WIFSIGNALED(status)) return QStringLiteral("%1 was stopped (signal %2).").arg(name).arg(WTERMSIG(status));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const QString detail = QStringLiteral(" (%1 ended with status %2)").arg(name).arg(code);
  if (name == QLatin1String(kDesktopOpener)) {
    switch (code) {
      case 2: return QStringLiteral("It does not exist") + detail + QLatin1Char('.');
      case 3: return QStringLiteral("No program on this computer is set to open it") + detail + QLatin1Char('.');
      case 4: return QStringLiteral("The program that opens it failed") + detail + QLatin1Char('.');
      default: break;
    }
  }
  return QStringLiteral("It could not be opened") + detail + QLatin1Char('.');
}

// Owns the descriptor a watched program's status arrives on, and goes once it has arrived.
class ExitWatch final : public QObject {
 public:
  ExitWatch(int fd, std::string program, OpenFailed failed, QObject* parent)
      : QObject(parent), fd_(fd), program_(std::move(program)), failed_(std::move(failed)),
        notifier_(fd, QSocketNotifier::Read, this) {
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { Ended(); });
  }
  ~ExitWatch() override { ::close(fd_); }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

 private:
  void Ended() {
    // Stops further activations, since the descriptor can stay readable after the read and
    // deleteLater only takes effect later.
    notifier_.setEnabled(false);
    int status = 0;
    ssize_t got = 0;
    do {
      got = ::read(fd_, &status, sizeof status);
    } while (got < 0 && errno == EINTR);
    // No status at all: the watcher went without one, and nothing is known of the program.
    if (got == static_cast<ssize_t>(sizeof status) && status != 0 && failed_) failed_(EndedText(program_, status));
    // Deleted later rather than at once, because this runs inside its own notifier's signal; the
    // destructor then closes the descriptor.
    deleteLater();
  }

  int fd_;
  std::string program_;
  OpenFailed failed_;
  QSocketNotifier notifier_;
};

}  // namespace

// Takes a target for a URL when it starts with a scheme: a letter, then letters, digits, '+', '-'
// or '.', up to a colon at index 2 or more. "mailto:x" passes, while "C:\x" fails because its
// colon is at index 1.
bool IsUrlTarget(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(target[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = target[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool StartWatched(ProgramLauncher& launcher, const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& folder, QObject* context, OpenFailed failed) {
  // A negative descriptor means the program never started. In that case the message names the
  // opener as missing when it was the desktop opener, and otherwise says the program could not be
  // started.
  const int fd = launcher.StartWatched(program, arguments, folder);
  if (fd < 0) {
    if (failed) {
      failed(Name(program) == QLatin1String(kDesktopOpener)
                 ? QStringLiteral("No program on this computer opens links and documents (%1 is missing).")
                       .arg(QLatin1String(kDesktopOpener))
                 : QStringLiteral("%1 could not be started.").arg(Name(program)));
    }
    return false;
  }
  // True here only means the program started; a bad end is reported later through the callback.
  WatchExit(fd, program, context, std::move(failed));
  return true;
}

void WatchExit(int fd, const std::string& program, QObject* context, OpenFailed failed) {
  // Without a context the watch lives as long as the application; without either, no event
  // loop would ever hear the end, so there is nothing to watch with.
  QObject* owner = context != nullptr ? context : QCoreApplication::instance();
  if (owner == nullptr) {
    ::close(fd);
    return;
  }
  // The parent owns the watch, so it also goes, closing the descriptor, if the context is
  // destroyed before any status arrives.
  new ExitWatch(fd, program, std::move(failed), owner);
}

bool OpenOnDesktop(ProgramLauncher& launcher, const std::string& target, QObject* context, OpenFailed failed) {
  return StartWatched(launcher, kDesktopOpener, {target}, {}, context, std::move(failed));
}

// Puts a blank line between the heading, the item and the reason, using CRLF line breaks.
QString CannotOpenText(const QString& what, const QString& why) {
  return QStringLiteral("The following could not be opened:\r\n\r\n") + what + QStringLiteral("\r\n\r\n") + why;
}

}  // namespace tavrel::platform
