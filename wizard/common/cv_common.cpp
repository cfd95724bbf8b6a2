#include "wizard/common/cv_common.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <memory>

#include "protocol/log_writer.h"
#include "protocol/unique_id.h"
#include "server/system_utils.h"

namespace tavrel::wizard {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxShellText = 1024;
constexpr int kShellOk = 33;
constexpr int kShellFileNotFound = 2;
constexpr int kShellNoAssociation = 31;
constexpr int kShellOutOfResources = 0;

// The one owner of the unit's state.
struct Unit {
  std::string program_folder;
  std::string module_name;
  std::string version;
  int platform = 0;
  std::unique_ptr<LogWriter> log;
};

Unit& State() {
  static Unit unit;
  return unit;
}

std::string ProgramFile(const char* argv0) {
  std::error_code ec;
  if (argv0 != nullptr && std::string_view(argv0).find('/') != std::string_view::npos)
    return fs::absolute(argv0, ec).lexically_normal().string();
  return fs::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

void cvInitialize(const char* argv0) {
  Unit& unit = State();
  const fs::path program(ProgramFile(argv0));
  unit.program_folder = program.parent_path().string();
  if (unit.program_folder.empty() || unit.program_folder.back() != '/') unit.program_folder.push_back('/');
  const std::string file = program.filename().string();
  unit.module_name = cvGetModuleName(file);
  if (unit.module_name.empty()) unit.module_name = file;
  unit.version = cvGetVersion();
  unit.platform = cvGetWindowsVersion();
  unit.log = std::make_unique<LogWriter>(unit.program_folder + unit.module_name + ".log",
                                         unit.module_name + " (" + unit.version + "): ");
}

const std::string& cvProgramFolder() { return State().program_folder; }
const std::string& cvModuleName() { return State().module_name; }

void cvWriteLog(std::string_view text) {
  try {
    if (State().log) State().log->cWriteLog(text);
  } catch (...) {
    // The log's own failures are ignored.
  }
}

LogWriter* cvLogWriter() { return State().log.get(); }

void cvLogException(std::string_view message, std::string_view routine) { cvWriteLog(ExceptionText(message, routine)); }

std::string cvCreateUniqueID() {
  try {
    return CreateUniqueID();
  } catch (const std::exception& e) {
    cvLogException(e.what(), "cvCreateUniqueID");
    return {};
  }
}

int cvGetWindowsVersion() { return 2; }

std::string cvGetVersion() { return TAVREL_VERSION_TEXT; }

std::string cvGetHost(std::string_view text) { return server::cExtractHost(text); }

int cvGetPort(std::string_view text) { return server::cExtractPort(text); }

std::string cvGetModuleName(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(file_name.substr(0, dot));
}

int cvShellExecute(std::string_view file, std::string_view parameters, std::string_view folder) {
  try {
    if (file.size() > kMaxShellText || parameters.size() > kMaxShellText || folder.size() > kMaxShellText)
      return kShellOutOfResources;
    const QString name = QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size()));
    const QUrl url(name);
    if (!url.scheme().isEmpty() && url.scheme().size() > 1 && !url.isLocalFile())
      return QDesktopServices::openUrl(url) ? kShellOk : kShellNoAssociation;
    const QFileInfo info(QDir(QString::fromUtf8(folder.data(), static_cast<qsizetype>(folder.size()))), name);
    if (name.isEmpty() || !info.exists()) return kShellFileNotFound;
    if (info.isFile() && info.isExecutable()) {
      const QStringList arguments =
          QProcess::splitCommand(QString::fromUtf8(parameters.data(), static_cast<qsizetype>(parameters.size())));
      const QString work = folder.empty() ? info.absolutePath()
                                          : QString::fromUtf8(folder.data(), static_cast<qsizetype>(folder.size()));
      return QProcess::startDetached(info.absoluteFilePath(), arguments, work) ? kShellOk : kShellNoAssociation;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath())) ? kShellOk : kShellNoAssociation;
  } catch (const std::exception& e) {
    cvLogException(e.what(), "cvShellExecute");
    return kShellOutOfResources;
  }
}

bool cvSetForegroundWindow(QWidget* window) {
  try {
    if (window == nullptr) return false;
    if (window->isMinimized()) window->showNormal();
    if (window->isActiveWindow()) return true;
    window->raise();
    window->activateWindow();
    return window->isActiveWindow();
  } catch (const std::exception& e) {
    cvLogException(e.what(), "cvSetForegroundWindow");
    return false;
  }
}

bool cvIsServiceRunning(std::string_view service_name) {
  try {
    if (service_name.empty()) return false;
    QProcess systemctl;
    systemctl.start("systemctl", {"is-active", "--quiet", "--",
                                  QString::fromUtf8(service_name.data(), static_cast<qsizetype>(service_name.size()))});
    if (!systemctl.waitForFinished(10000)) {
      systemctl.kill();
      systemctl.waitForFinished(1000);
      return false;
    }
    return systemctl.exitStatus() == QProcess::NormalExit && systemctl.exitCode() == 0;
  } catch (const std::exception& e) {
    cvLogException(e.what(), "cvIsServiceRunning");
    return false;
  }
}

std::vector<std::string> cvGetDefaultRoutes() {
  try {
    return server::cGetRoutes();
  } catch (const std::exception& e) {
    cvLogException(e.what(), "cvGetDefaultRoutes");
    return {};
  }
}

}  // namespace tavrel::wizard
