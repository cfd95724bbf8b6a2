/*
 * Drives systemd for the set-up wizard and builds the texts it installs. SystemctlServiceControl
 * checks each unit or settings file name, writes files whole through QSaveFile and runs systemctl
 * or sysctl as a child process with an argument list and a time limit. The free functions work on
 * text alone: ServerUnitText points a unit template at the server program, UnitDataFolder reads
 * the data folder back out of a unit, and ReservedPortsText merges ports into a sysctl.d template.
 */
#include "setup/common/service_control.h"

#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string_view>

#include "platform/program_launcher.h"
#include "wizard/common/cv_common.h"

namespace tavrel::setup {
namespace {
// Each manager and sysctl call gets 30 seconds before its process is killed.
constexpr int kManagerWaitMs = 30000;
constexpr std::string_view kReservedPortsKey = "net.ipv4.ip_local_reserved_ports";

// A plain file name ending in `suffix`, of letters, digits and the `extra` characters.
bool IsPlainName(std::string_view name, std::string_view suffix, std::string_view extra) {
  // The name must be longer than its suffix, so ".service" or ".conf" alone fails, and it may not
  // start with "-" or ".", so it never begins like an option or a hidden file.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  if (name.front() == '-' || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [extra](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// The words of a command line as the service manager splits it: blanks between words, quotes
// grouping and removed.
std::vector<std::string> CommandWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      // An opened quote starts a word even when nothing follows, so "" yields an empty word, and a
      // quote left open takes the rest of the line. Example: a "b c"d gives a and b cd.
      quote = c;
      in_word = true;
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string PortList(std::vector<int> ports) {
  // Example: {443, 81, 80, 0, 82, 81} loses 0, is sorted and loses the second 81, giving 80, 81,
  // 82, 443, which the loop below writes as "80-82,443".
  std::erase_if(ports, [](int port) { return port < 1 || port > 65535; });
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  std::string list;
  // end walks forward to the last port of a run of consecutive numbers, and i then jumps past it.
  for (std::size_t i = 0; i < ports.size();) {
    std::size_t end = i;
    while (end + 1 < ports.size() && ports[end + 1] == ports[end] + 1) ++end;
    if (!list.empty()) list += ',';
    list += std::to_string(ports[i]);
    if (end > i) list += '-' + std::to_string(ports[end]);
    i = end + 1;
  }
  return list;
}

// Replaces the file whole: a reader never sees half of it.
bool WriteWhole(const std::string& path, const std::string& text) {
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(text.data(), static_cast<qint64>(text.size()));
  // The old file is replaced only when commit succeeds; a failed open or write leaves it as it
  // was.
  return file.commit();
}

}  // namespace

bool IsSafeUnitName(const std::string& unit) { return IsPlainName(unit, ".service", ":-_.\\@"); }

bool IsSafeSettingsName(const std::string& name) { return IsPlainName(name, ".conf", "-_."); }

std::string ReservedPortsText(const std::string& settings_template, std::vector<int> ports,
                              std::string_view in_force) {
  std::string list = PortList(std::move(ports));
  if (list.empty()) return {};
  // The kernel's list goes into a settings line: kept only when it is nothing but ports.
  while (!in_force.empty() && std::isspace(static_cast<unsigned char>(in_force.back()))) in_force.remove_suffix(1);
  const bool ports_only = std::all_of(in_force.begin(), in_force.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == ',';
  });
  // Example: in_force "1000-1002 " is trimmed and kept in front, giving "1000-1002,80-82"; a value
  // with any other character is dropped, and only the new list is written.
  if (!in_force.empty() && ports_only) list = std::string(in_force) + "," + list;
  const std::string setting = std::string(kReservedPortsKey) + " = " + list + "\n";
  std::istringstream in(settings_template);
  std::string out;
  bool set = false;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    const std::string_view text = start == std::string::npos ? std::string_view() : std::string_view(line).substr(start);
    // The key is read after leading blanks and up to the first blank, tab or "=", so an indented
    // line and "net.ipv4.ip_local_reserved_ports=1" both match, while a line starting with "#"
    // does not.
    const auto key_end = text.find_first_of(" \t=");
    if (text.substr(0, key_end) == kReservedPortsKey) {
      // The key once: a second line would only override the first.
      if (!set) out += setting;
      set = true;
      continue;
    }
    out += line + "\n";
  }
  if (!set) out += setting;
  return out;
}

std::string UnitDataFolder(const std::string& unit_text) {
  std::istringstream in(unit_text);
  std::string folder;
  for (std::string line; std::getline(in, line);) {
    // Only lines starting with exactly "ExecStart=" are read; ExecStartPre lines do not match.
    if (line.rfind("ExecStart=", 0) != 0) continue;
    for (const std::string& word : CommandWords(std::string_view(line).substr(10))) {
      if (word.size() < 6) continue;
      std::string name = word.substr(0, 6);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The server takes the last one.
      if (name == "/DATA=") folder = word.substr(6);
    }
  }
  const auto start = folder.find_first_not_of(" \t");
  const auto end = folder.find_last_not_of(" \t");
  // Blanks and tabs, which a quoted word may carry, are trimmed from both ends; example: the word
  // "/DATA= /srv/t " gives "/srv/t".
  return start == std::string::npos ? std::string() : folder.substr(start, end - start + 1);
}

std::string ServerUnitText(const std::string& unit_template, const std::string& server_program) {
  // The template's program: the first word of its ExecStart.
  std::string program;
  {
    std::istringstream in(unit_template);
    for (std::string line; std::getline(in, line);) {
      // With several ExecStart lines, the first word of the last one is the program; a line
      // without a blank gives the rest of the line.
      if (line.rfind("ExecStart=", 0) == 0) program = line.substr(10, line.find(' ', 10) - 10);
    }
  }
  std::istringstream in(unit_template);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const bool start = line.rfind("ExecStart=", 0) == 0;
    const bool step = line.rfind("ExecStartPre=", 0) == 0;
    if ((start || step) && !program.empty()) {
      const std::size_t key = start ? 10 : 13;
      // A step's prefixes ("-", "+" ...) stay in front of the program.
      const std::size_t at = line.find_first_not_of("-+@!:", key);
      // The program must match at that spot and end at a blank or at the line end, so a longer
      // path that only begins the same way is left alone.
      if (at != std::string::npos && line.compare(at, program.size(), program) == 0 &&
          (at + program.size() == line.size() || line[at + program.size()] == ' ')) {
        // systemd reads a quoted first word as one path, blanks included.
        line = line.substr(0, at) + "\"" + server_program + "\"" + line.substr(at + program.size());
      }
    }
    out += line + "\n";
  }
  return out;
}

SystemctlServiceControl::SystemctlServiceControl(std::string unit_folder, std::string systemctl,
                                                 std::string sysctl_folder, std::string sysctl)
    : unit_folder_(std::move(unit_folder)),
      systemctl_(std::move(systemctl)),
      sysctl_folder_(std::move(sysctl_folder)),
      sysctl_(std::move(sysctl)) {}

bool SystemctlServiceControl::Available() {
  // /run/systemd/system exists only while systemd runs as the system's service manager; the
  // systemctl program must also be found.
  return QFileInfo(QStringLiteral("/run/systemd/system")).isDir() && !platform::FindExecutable(systemctl_).empty();
}

bool SystemctlServiceControl::Run(const std::string& program, const std::vector<std::string>& arguments,
                                  int timeout_ms) {
  QStringList list;
  for (const auto& a : arguments) list << QString::fromStdString(a);
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(QString::fromStdString(program), list);
  // A process that does not finish in time, or cannot be started, is killed and given one more
  // second to exit, and the call answers false.
  if (!process.waitForFinished(timeout_ms)) {
    process.kill();
    process.waitForFinished(1000);
    return false;
  }
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool SystemctlServiceControl::Install(const std::string& unit, const std::string& unit_text) {
  if (!IsSafeUnitName(unit) || !WriteWhole(unit_folder_ + "/" + unit, unit_text)) return false;
  // enable runs only after a successful daemon-reload, so the manager has read the new file; a
  // failure at either step leaves the written file in place.
  return Run(systemctl_, {"daemon-reload"}, kManagerWaitMs) && Run(systemctl_, {"enable", "--", unit}, kManagerWaitMs);
}

bool SystemctlServiceControl::Start(const std::string& unit) {
  // The caller watches the state itself; a start that takes long must not block its window.
  return IsSafeUnitName(unit) && Run(systemctl_, {"start", "--no-block", "--", unit}, kManagerWaitMs);
}

bool SystemctlServiceControl::IsRunning(const std::string& unit) {
  return IsSafeUnitName(unit) && wizard::cvIsServiceRunning(unit, systemctl_);
}

bool SystemctlServiceControl::WriteKernelSettings(const std::string& name, const std::string& text) {
  return IsSafeSettingsName(name) && WriteWhole(sysctl_folder_ + "/" + name, text);
}

bool SystemctlServiceControl::ApplyKernelSettings(const std::string& name) {
  return IsSafeSettingsName(name) && Run(sysctl_, {"--load=" + sysctl_folder_ + "/" + name}, kManagerWaitMs);
}

}  // namespace tavrel::setup
