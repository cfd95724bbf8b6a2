/*
 * Keeps one process-wide state record, filled by cvInitialize, that the folder, module and log
 * accessors read, and wraps the platform services both wizards call. cvInitialize must run first:
 * until then the log pointer is null and cvWriteLog writes nothing. Most wrappers catch standard
 * exceptions, log them through cvLogException and return an empty or failing value instead of
 * throwing.
 */
#include "wizard/common/cv_common.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <QWidget>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "platform/program_launcher.h"
#include "platform/qt_text.h"
#include "platform/user_data_folder.h"
#include "protocol/log_writer.h"
#include "protocol/unique_id.h"
#include "server/base/system_utils.h"

namespace tavrel::wizard {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxShellText = 1024;
// The result contract of cvShellExecute: success is above 32, while 2, 31 and 0 report a missing
// file, nothing to open it with, or an overlong text or an exception.
constexpr int kShellOk = 33;
constexpr int kShellFileNotFound = 2;
constexpr int kShellNoAssociation = 31;
constexpr int kShellOutOfResources = 0;
// cvIsServiceRunning waits 10 seconds for systemctl before killing it.
constexpr int kServiceQueryMs = 10000;

// The one owner of the unit's state.
struct Unit {
  std::string program_folder;
  std::string data_folder;
  std::string module_name;
  std::string version;
  int platform = 0;
  std::unique_ptr<LogWriter> log;
};

// A function-local static, built on first use whatever order other units build their statics in.
Unit& State() {
  static Unit unit;
  return unit;
}

// A name with "/" is made absolute against the current directory and its symlinks resolved,
// falling back to plain normalization on error; a bare name came through PATH, so /proc/self/exe
// is read instead, giving an empty path on error.
fs::path ProgramFile(const char* argv0) {
  std::error_code ec;
  if (argv0 != nullptr && std::string_view(argv0).find('/') != std::string_view::npos) {
    const fs::path given = fs::weakly_canonical(fs::absolute(argv0, ec), ec);
    if (!ec) return given;
    return fs::absolute(argv0, ec).lexically_normal();
  }
  return fs::read_symlink("/proc/self/exe", ec);
}


// Quoting is honoured without running a shell: the text a "b c" gives the two arguments a and b c.
std::vector<std::string> Arguments(std::string_view parameters) {
  std::vector<std::string> arguments;
  for (const QString& argument : QProcess::splitCommand(Q(parameters))) arguments.push_back(argument.toStdString());
  return arguments;
}

}  // namespace

// An empty parent becomes "/"; argv0 "./bin/TavrelWiz" run in /opt gives "/opt/bin/".
std::string cvGetProgramFolder(const char* argv0) {
  std::string folder = ProgramFile(argv0).parent_path().string();
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return folder;
}

// A file name without a dot is its own module: "TavrelWiz" stays "TavrelWiz", while "Tavrel.bin"
// gives "Tavrel".
void cvInitialize(const char* argv0) {
  const std::string file = ProgramFile(argv0).filename().string();
  std::string module = cvGetModuleName(file);
  cvInitialize(cvGetProgramFolder(argv0), module.empty() ? file : module);
}

// The version is read before the log is made because the line prefix carries it; a second call
// replaces the log writer.
void cvInitialize(std::string program_folder, std::string module_name) {
  Unit& unit = State();
  unit.program_folder = std::move(program_folder);
  if (unit.program_folder.empty() || unit.program_folder.back() != '/') unit.program_folder.push_back('/');
  unit.module_name = std::move(module_name);
  unit.version = cvGetVersion();
  unit.platform = cvGetWindowsVersion();
  // The connection wizard keeps the client's locations, so it shares the client's data folder.
  unit.data_folder =
      platform::UserDataFolder(unit.program_folder, unit.module_name == "TavrelWiz" ? "Tavrel" : unit.module_name);
  unit.log = std::make_unique<LogWriter>(unit.data_folder + unit.module_name + ".log",
                                         unit.module_name + " (" + unit.version + "): ");
}

const std::string& cvProgramFolder() { return State().program_folder; }
const std::string& cvDataFolder() { return State().data_folder; }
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

// Only the last dot counts: "a.b.c" gives "a.b", and ".log" gives an empty name, as no dot does.
std::string cvGetModuleName(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(file_name.substr(0, dot));
}

int cvShellExecute(platform::ProgramLauncher& launcher, std::string_view file, std::string_view parameters,
                   std::string_view folder) {
  try {
    if (file.size() > kMaxShellText || parameters.size() > kMaxShellText || folder.size() > kMaxShellText)
      return kShellOutOfResources;
    const QString name = Q(file);
    const QUrl url(name);
    // Schemes of two letters or more, such as https, go to the desktop; a one-letter scheme, as in
    // "C:/x", and file: URLs fall through to the file lookup.
    if (!url.scheme().isEmpty() && url.scheme().size() > 1 && !url.isLocalFile())
      return QDesktopServices::openUrl(url) ? kShellOk : kShellNoAssociation;
    // A relative name is looked up inside folder, the current directory when folder is empty; an
    // absolute name ignores folder.
    const QFileInfo info(QDir(Q(folder)), name);
    if (name.isEmpty() || !info.exists()) return kShellFileNotFound;
    // Only executable regular files are started, in folder or else in their own directory; folders
    // and documents open with the desktop's default action below.
    if (info.isFile() && info.isExecutable()) {
      const std::string program = info.absoluteFilePath().toStdString();
      const std::string work = folder.empty() ? info.absolutePath().toStdString() : std::string(folder);
      if (launcher.StartDetached(program, Arguments(parameters), work)) return kShellOk;
      cvLogException("Cannot start " + program, "cvShellExecute");
      return kShellNoAssociation;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath())) ? kShellOk : kShellNoAssociation;
  } catch (const std::exception& e) {
    cvLogException(e.what(), "cvShellExecute");
    return kShellOutOfResources;
  }
}

int cvShellExecute(std::string_view file, std::string_view parameters, std::string_view folder) {
  platform::PosixProgramLauncher launcher;
  return cvShellExecute(launcher, file, parameters, folder);
}

// A minimized window is restored before it is raised; success is read back from isActiveWindow
// after the request, not assumed.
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

// is-active --quiet exits 0 only for an active unit, so a normal exit with code 0 is the answer;
// "--" keeps a name starting with "-" from being read as an option. A systemctl that cannot start
// fails waitForFinished and counts as not running.
bool cvIsServiceRunning(std::string_view service_name, std::string_view systemctl) {
  try {
    if (service_name.empty()) return false;
    QProcess query;
    query.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    query.start(Q(systemctl), {"is-active", "--quiet", "--", Q(service_name)});
    if (!query.waitForFinished(kServiceQueryMs)) {
      // The killed process is reaped, with up to one more second, before returning.
      query.kill();
      query.waitForFinished(1000);
      return false;
    }
    return query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0;
  } catch (const std::exception& e) {
    cvLogException(e.what(), "cvIsServiceRunning");
    return false;
  }
}

std::vector<std::string> cvGetDefaultRoutes() {
  try {
    // The host name often resolves to the loopback only: the interfaces know the LAN addresses.
    std::vector<std::string> lan, loopback;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) == 0) {
      const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
      for (const ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        auto& list_for = (a->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : lan;
        if (std::find(list_for.begin(), list_for.end(), text) == list_for.end()) list_for.emplace_back(text);
      }
    }
    if (!lan.empty() || !loopback.empty()) {
      lan.insert(lan.end(), loopback.begin(), loopback.end());
      return lan;
    }
    // Reached when getifaddrs fails or finds no IPv4 interface that is up.
    return server::cGetRoutes();
  } catch (const std::exception& e) {
    cvLogException(e.what(), "cvGetDefaultRoutes");
    return {};
  }
}

}  // namespace tavrel::wizard
