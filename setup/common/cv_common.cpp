/*
 * Gives the set-up wizard its per-module log and the helpers around it: the program folder,
 * starting a companion program, raising a window, asking the service control whether a service
 * runs, and listing the host's IPv4 addresses. Each helper that can fail writes to the same
 * LogWriter and answers false or empty rather than throwing.
 */
#include "setup/common/cv_common.h"

#include <QApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QWidget>

#include <exception>

#include "platform/program_launcher.h"
#include "setup/common/service_control.h"

namespace tavrel::setup {

std::string ProgramFolder() {
  std::string folder = QCoreApplication::applicationDirPath().toStdString();
  // A "/" is added only when missing, so callers can append a file name directly.
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

CvCommon::CvCommon(std::string program_folder, std::string module_name)
    : folder_(std::move(program_folder)),
      module_(std::move(module_name)),
      log_(folder_ + module_ + ".log", module_ + " (" + cvGetVersion() + "): ") {}

std::string CvCommon::cvGetVersion() { return TAVREL_VERSION_TEXT; }

void CvCommon::cvWriteLog(std::string_view text) { log_.cWriteLog(text); }

bool CvCommon::cvShellExecute(platform::ProgramLauncher& launcher, const std::string& file,
                              const std::vector<std::string>& arguments, const std::string& folder) {
  try {
    // A bare name such as "viewer" is taken from the program folder, e.g. "/opt/tavrel/" +
    // "viewer"; a name containing "/" is used as given.
    const std::string program = file.find('/') == std::string::npos ? folder_ + file : file;
    if (launcher.StartDetached(program, arguments, folder.empty() ? folder_ : folder)) return true;
    cvWriteLog(ExceptionText("Cannot start " + program, "cvShellExecute"));
  } catch (const std::exception& e) {
    cvWriteLog(ExceptionText(e.what(), "cvShellExecute"));
  }
  return false;
}

bool CvCommon::cvSetForegroundWindow(QWidget* window) {
  if (window == nullptr) return false;
  if (window->isMinimized()) window->showNormal();
  if (window->isActiveWindow()) return true;
  window->raise();
  window->activateWindow();
  return window->isActiveWindow();
}

bool CvCommon::cvIsServiceRunning(ServiceControl& services, const std::string& service) {
  try {
    return services.IsRunning(service);
  } catch (const std::exception& e) {
    cvWriteLog(ExceptionText(e.what(), "cvIsServiceRunning"));
  }
  return false;
}

std::vector<std::string> CvCommon::cvGetDefaultRoutes() {
  std::vector<std::string> routes;
  try {
    const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
    for (const QHostAddress& address : info.addresses()) {
      if (address.protocol() == QAbstractSocket::IPv4Protocol) routes.push_back(address.toString().toStdString());
    }
  } catch (const std::exception& e) {
    cvWriteLog(ExceptionText(e.what(), "cvGetDefaultRoutes"));
  }
  return routes;
}

}  // namespace tavrel::setup
