#pragma once
// cvCommon, the utility unit both wizards share: the program-wide log, GUID texts, the
// platform id, the program's version, host and port of "host:port" texts, module names,
// starting a file the way the desktop opens it, bringing a window to the front, and (for the
// server setup wizard) whether a service runs and this computer's IPv4 addresses.
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace tavrel {
class LogWriter;
}
namespace tavrel::platform {
class ProgramLauncher;
}

namespace tavrel::wizard {

// The folder of the running program, with its trailing "/"; `argv0` is the program's argv[0]
// (the running executable is asked when it holds no folder).
std::string cvGetProgramFolder(const char* argv0);
// The unit's state, set before the main form exists: the program folder (with its trailing
// "/"), the module name, the version and the platform id.
void cvInitialize(const char* argv0);
// The same for a program folder and module name given outright (tests, helper programs).
void cvInitialize(std::string program_folder, std::string module_name);
const std::string& cvProgramFolder();
// The running user's folder for the program's log and tables (platform::UserDataFolder).
const std::string& cvDataFolder();
const std::string& cvModuleName();

// Appends "<module> (<version>): [<date time>] <text>" to <data folder><module>.log.
void cvWriteLog(std::string_view text);
// The writer behind cvWriteLog, for routines that take a log; null before cvInitialize.
LogWriter* cvLogWriter();
// "Exception: [<message>] <routine>" into the log.
void cvLogException(std::string_view message, std::string_view routine);

std::string cvCreateUniqueID();
// 2: this system takes the path of the newest platform family wherever the id is tested.
int cvGetWindowsVersion();
// Four numbers joined by "."; empty when the program carries no version.
std::string cvGetVersion();
std::string cvGetHost(std::string_view text);
int cvGetPort(std::string_view text);
// The name before its last "."; empty without one.
std::string cvGetModuleName(std::string_view file_name);
// Opens a file, folder or web address with the desktop's default action, or starts a program
// with the parameters (split as a shell would, but never run by one) in the folder; a relative
// file name is looked for in the folder. Above 32 on success; 2 for a file that does not
// exist, 31 for one nothing opens or starts, 0 for a text too long.
int cvShellExecute(std::string_view file, std::string_view parameters, std::string_view folder);
// The same, programs started through `launcher`.
int cvShellExecute(platform::ProgramLauncher& launcher, std::string_view file, std::string_view parameters,
                   std::string_view folder);
// Restores, raises and activates the window; whether it is now the active window.
bool cvSetForegroundWindow(QWidget* window);
// Whether the service manager (`systemctl`) reports the unit running (server setup wizard).
bool cvIsServiceRunning(std::string_view service_name, std::string_view systemctl = "systemctl");
// The IPv4 addresses the clients can reach this computer at, dotted: those of its network
// interfaces that are up, the loopback's last; the host name's when no interface lists one.
std::vector<std::string> cvGetDefaultRoutes();

}  // namespace tavrel::wizard
