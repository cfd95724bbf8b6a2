// TavrelRem: the remote control program, host and viewer.
#include <QApplication>

#include "remote/program/rem_program.h"
#include "this_program_usage.h"

// AnswerBeforeStart may answer the command line and end the program with a code before any
// QApplication exists. Otherwise RemProgram gets the program's folder and the arguments after the
// program name, and a false Initialize ends the program with 0.
int main(int argc, char** argv) {
  if (const auto code =
          tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage, tavrel::platform::ToolkitOptions::kQtGui))
    return *code;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tavrel Remote Control");
  QApplication::setApplicationDisplayName("Tavrel Remote Control");
  QApplication::setDesktopFileName("tavrelrem");
  // Closing the last window does not end the program; RemProgram's Close quits it.
  QApplication::setQuitOnLastWindowClosed(false);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  tavrel::remote::RemProgram program(QApplication::applicationDirPath().toStdString(), std::move(args));
  if (!program.Initialize()) return 0;
  return QApplication::exec();
}
