#include "setup/common/service_control.h"

#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>

#include <sstream>

#include "platform/program_launcher.h"
#include "wizard/common/cv_common.h"

namespace tavrel::setup {
namespace {
constexpr int kManagerWaitMs = 30000;
}

bool IsSafeUnitName(const std::string& unit) {
  constexpr std::string_view kSuffix = ".service";
  if (unit.size() <= kSuffix.size() || unit.compare(unit.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return false;
  if (unit.front() == '-' || unit.front() == '.') return false;
  for (const char c : unit) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string ServerUnitText(const std::string& unit_template, const std::string& server_program) {
  std::istringstream in(unit_template);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ExecStart=", 0) == 0) {
      const std::string rest = line.substr(10);
      const auto blank = rest.find(' ');
      // systemd reads a quoted first word as one path, blanks included.
      line = "ExecStart=\"" + server_program + "\"" + (blank == std::string::npos ? "" : rest.substr(blank));
    }
    out += line + "\n";
  }
  return out;
}

SystemctlServiceControl::SystemctlServiceControl(std::string unit_folder, std::string systemctl)
    : unit_folder_(std::move(unit_folder)), systemctl_(std::move(systemctl)) {}

bool SystemctlServiceControl::Available() {
  return QFileInfo(QStringLiteral("/run/systemd/system")).isDir() && !platform::FindExecutable(systemctl_).empty();
}

bool SystemctlServiceControl::Run(const std::vector<std::string>& arguments, int timeout_ms) {
  QStringList list;
  for (const auto& a : arguments) list << QString::fromStdString(a);
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(QString::fromStdString(systemctl_), list);
  if (!process.waitForFinished(timeout_ms)) {
    process.kill();
    process.waitForFinished(1000);
    return false;
  }
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool SystemctlServiceControl::Install(const std::string& unit, const std::string& unit_text) {
  if (!IsSafeUnitName(unit)) return false;
  QSaveFile file(QString::fromStdString(unit_folder_ + "/" + unit));
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(unit_text.data(), static_cast<qint64>(unit_text.size()));
  if (!file.commit()) return false;
  return Run({"daemon-reload"}, kManagerWaitMs) && Run({"enable", "--", unit}, kManagerWaitMs);
}

bool SystemctlServiceControl::Start(const std::string& unit) {
  // The caller watches the state itself; a start that takes long must not block its window.
  return IsSafeUnitName(unit) && Run({"start", "--no-block", "--", unit}, kManagerWaitMs);
}

bool SystemctlServiceControl::IsRunning(const std::string& unit) {
  return IsSafeUnitName(unit) && wizard::cvIsServiceRunning(unit, systemctl_);
}

}  // namespace tavrel::setup
