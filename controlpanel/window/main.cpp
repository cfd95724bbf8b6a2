// TavrelCP: the control panel that writes the administrator's policy into the client program.
#include <QApplication>
#include <QIcon>
#include <QTimer>

#include "controlpanel/window/main_window.h"
#include "platform/user_data_folder.h"
#include "protocol/log_writer.h"
#include "this_program_usage.h"

int main(int argc, char** argv) {
  // Some command-line requests are answered before any window exists. A returned code ends the
  // program with that code.
  if (const auto code =
          tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage, tavrel::platform::ToolkitOptions::kQtGui))
    return *code;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tavrel Control Panel"));
  QApplication::setApplicationVersion(QStringLiteral(TAVREL_VERSION_TEXT));
  QApplication::setDesktopFileName(QStringLiteral("tavrel-controlpanel"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/controlpanel/tavrel-controlpanel.svg")));

  // The log lives in the per-user data folder, which is derived from the executable's folder and
  // the name Tavrel.
  const std::string folder =
      tavrel::platform::UserDataFolder(QCoreApplication::applicationDirPath().toStdString(), "Tavrel");
  tavrel::LogWriter log(folder + "TavrelCp.log", std::string("Tavrel (") + TAVREL_VERSION_TEXT + "): ");
  // The sink captures log by reference, so it is removed once exec returns, before log is
  // destroyed.
  tavrel::SetProtocolLogSink([&log](std::string_view text) { log.cWriteLog(text); });

  tavrel::controlpanel::MainWindow window(log);
  window.show();
  // A program file named on the command line opens as soon as the window runs.
  if (const QStringList arguments = QCoreApplication::arguments(); arguments.size() > 1) {
    // A zero timer defers the open until the event loop runs and the window is up. The path is
    // copied into the lambda.
    QTimer::singleShot(0, &window, [&window, file = arguments.at(1)] { window.OpenProgramFile(file); });
  }
  const int code = QApplication::exec();
  tavrel::SetProtocolLogSink(nullptr);
  return code;
}
