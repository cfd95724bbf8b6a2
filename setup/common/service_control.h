#pragma once
// Control of system services, in place of the service installer and the service control
// manager: a unit file is installed under the service's unit name and the service manager is
// asked to start it and whether it runs.
#include <string>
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
};

// systemd through `systemctl`, each call an argument list (never a shell).
class SystemctlServiceControl final : public ServiceControl {
 public:
  // `unit_folder`: where installed unit files go.
  explicit SystemctlServiceControl(std::string unit_folder = "/etc/systemd/system",
                                   std::string systemctl = "systemctl");
  bool Available() override;
  bool Install(const std::string& unit, const std::string& unit_text) override;
  bool Start(const std::string& unit) override;
  bool IsRunning(const std::string& unit) override;

 private:
  bool Run(const std::vector<std::string>& arguments, int timeout_ms);

  std::string unit_folder_;
  std::string systemctl_;
};

// The server's unit text for a server program at `server_program`: the template's ExecStart
// program is replaced, its arguments kept.
std::string ServerUnitText(const std::string& unit_template, const std::string& server_program);

// A unit name the manager accepts: letters, digits and ":-_.\@", ending ".service".
bool IsSafeUnitName(const std::string& unit);

}  // namespace tavrel::setup
