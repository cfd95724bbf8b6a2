#pragma once
// The set-up wizard's share of the wizards' utility unit: its log, the program folder and
// version, starting the companion programs, the service test and this computer's addresses.
// Meant to fold into the connection wizard's unit of the same name.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/log_writer.h"

class QWidget;

namespace tavrel::platform {
class ProgramLauncher;
}

namespace tavrel::setup {

class ServiceControl;

class CvCommon {
 public:
  // `program_folder` ends with "/"; the module name is the program file's name.
  CvCommon(std::string program_folder, std::string module_name);

  const std::string& program_folder() const { return folder_; }
  const std::string& module_name() const { return module_; }
  static std::string cvGetVersion();

  // module + " (" + version + "): [" + date time + "] " + text, to <folder><module>.log.
  void cvWriteLog(std::string_view text);
  LogWriter& log() { return log_; }

  // Starts `file` (a name in the program folder or a path) with its arguments in `folder`
  // (the program folder when empty); false when it could not be started, which is logged.
  bool cvShellExecute(platform::ProgramLauncher& launcher, const std::string& file,
                      const std::vector<std::string>& arguments, const std::string& folder);
  // Restores, raises and activates the window; answers whether it is now the active one.
  static bool cvSetForegroundWindow(QWidget* window);
  bool cvIsServiceRunning(ServiceControl& services, const std::string& service);
  // Every IPv4 address of this computer's host name, dotted, in resolution order.
  std::vector<std::string> cvGetDefaultRoutes();

 private:
  std::string folder_;
  std::string module_;
  LogWriter log_;
};

// The folder of the running program, with a trailing "/".
std::string ProgramFolder();

}  // namespace tavrel::setup
