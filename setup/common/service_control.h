#pragma once
// Control of system services, in place of the service installer and the service control
// manager: a unit file is installed under the service's unit name and the service manager is
// asked to start it and whether it runs; kernel settings the service needs are put in place
// beside it.
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::setup {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // A service manager that can run services is present.
  virtual bool Available() = 0;
  // Writes the unit file and makes the manager take it up (enabled for start at boot).
  virtual bool Install(const std::string& unit, const std::string& unit_text) = 0;
  virtual bool Start(const std::string& unit) = 0;
  // The wizards' service test (cvIsServiceRunning) for the real manager.
  virtual bool IsRunning(const std::string& unit) = 0;
  // Writes the kernel settings file `name` into the folder read at every boot.
  virtual bool WriteKernelSettings(const std::string& name, const std::string& text) = 0;
  // Puts the settings of that file in force now.
  virtual bool ApplyKernelSettings(const std::string& name) = 0;
};

// systemd through `systemctl`, each call an argument list (never a shell).
class SystemctlServiceControl final : public ServiceControl {
 public:
  // `unit_folder`: where installed unit files go; `sysctl_folder`: where kernel settings files go.
  explicit SystemctlServiceControl(std::string unit_folder = "/etc/systemd/system",
                                   std::string systemctl = "systemctl", std::string sysctl_folder = "/etc/sysctl.d",
                                   std::string sysctl = "sysctl");
  bool Available() override;
  bool Install(const std::string& unit, const std::string& unit_text) override;
  bool Start(const std::string& unit) override;
  bool IsRunning(const std::string& unit) override;
  bool WriteKernelSettings(const std::string& name, const std::string& text) override;
  bool ApplyKernelSettings(const std::string& name) override;

 private:
  static bool Run(const std::string& program, const std::vector<std::string>& arguments, int timeout_ms);

  std::string unit_folder_;
  std::string systemctl_;
  std::string sysctl_folder_;
  std::string sysctl_;
};

// The server's unit text for a server program at `server_program`: the template's ExecStart
// program is replaced wherever it starts a command (ExecStart, ExecStartPre), its arguments kept.
std::string ServerUnitText(const std::string& unit_template, const std::string& server_program);

// The reserved-ports settings file for `ports` from its template: the template's
// "net.ipv4.ip_local_reserved_ports" line lists them (a run of neighbours as one range), every
// other line is kept, and a template without that line gets it at its end. Ports outside 1 to
// 65535 are left out; empty when none is left. `in_force` (the kernel's list as it reads now)
// comes first: a sysctl.d file sets the list whole, and other packages keep ports in it too.
std::string ReservedPortsText(const std::string& settings_template, std::vector<int> ports,
                              std::string_view in_force = {});

// The data folder the unit's ExecStart hands the server ("/DATA="); empty when it hands none.
std::string UnitDataFolder(const std::string& unit_text);

// A unit name the manager accepts: letters, digits and ":-_.\@", ending ".service".
bool IsSafeUnitName(const std::string& unit);
// A kernel settings file name: letters, digits and "-_.", ending ".conf".
bool IsSafeSettingsName(const std::string& name);

}  // namespace tavrel::setup
