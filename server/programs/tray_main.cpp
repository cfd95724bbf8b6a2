// TavrelSA: the server as an ordinary program with a tray icon. The main form stays hidden;
// the program ends when the form closes (tray menu "&Exit", a failed start, or SIGTERM/SIGINT).
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>

#include "platform/window_title.h"
#include "server/life/life_cycle.h"
#include "server/programs/server_program.h"
#include "server/programs/tray_form.h"
#include "this_program_usage.h"

int main(int argc, char** argv) {
  if (const auto code =
          tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage, tavrel::platform::ToolkitOptions::kQtGui))
    return *code;
  if (const auto code = tavrel::server::RefuseBadServerSwitches(argc, argv, kProgramUsage)) return *code;
  std::signal(SIGPIPE, SIG_IGN);
  // Stop stop_fd become events of the program's thread (blocked before any thread exists).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int stop_fd = ::signalfd(-1, &stop, SFD_CLOEXEC);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(tavrel::server::kProgramTitle));
  QApplication::setQuitOnLastWindowClosed(false);

  tavrel::server::TFMain form;
  tavrel::server::ServerLife life(tavrel::server::MakeLifeOptions(argc, argv), form);
  form.AttachLife(&life);

  std::unique_ptr<QSocketNotifier> notifier;
  if (stop_fd >= 0) {
    notifier = std::make_unique<QSocketNotifier>(stop_fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &form, [&form, stop_fd] {
      signalfd_siginfo info{};
      if (::read(stop_fd, &info, sizeof info) > 0) form.close();
    });
  }

  int result = 1;
  // A failed start has already closed the form.
  if (life.Initialize()) {
    // The set-up wizard looks for the running server by its form's title.
    tavrel::platform::WindowTitleBeacon beacon(QString::fromLatin1(tavrel::server::kMainFormCaption));
    result = QApplication::exec();
  }
  notifier.reset();
  if (stop_fd >= 0) ::close(stop_fd);
  return result;
}
