#pragma once
// The remote control program's switches: "/NAME=value" arguments, also read one per line from
// the text file named by "/FILE". Secrets (the viewer password and the host's one-time viewer
// tokens) never come from the command line, where any local user can read them: only from a
// "/FILE" file that only its owner can read, or from the environment.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::remote {

inline constexpr char kPasswordVariable[] = "TAVREL_REM_PASSWORD";
inline constexpr char kTokenVariable[] = "TAVREL_REM_TOKEN";

struct RemSwitches {
  int timer_ms = 0;  // "/TIMER": 0 no timed capture
  std::string localhost;
  bool standalone = false;
  bool noclient = false;
  bool close = false;
  std::string connect;
  bool connect_given = false;  // "/CONNECT" came, with an address or without one
  std::string caption = "Remote Control";
  bool silent = false;
  bool nomouse = false;
  bool nokeyboard = false;
  bool wallpaper = false;
  bool appshare = false;
  int baseport = 30010;
  bool nolumivar = false;
  std::string password;
  std::string machine;
  std::string name;
  bool notify = false;
  bool cursor = false;
  int tcp_baseport = 0;
  std::string main2 = "E&xit";
  std::array<std::string, 16> client{};  // "/CLIENT1".."/CLIENT15"; empty: the window's default
  std::vector<std::string> tokens;       // one-time viewer tokens this host admits
  bool operator==(const RemSwitches&) const = default;
};

class SwitchReader {
 public:
  // `log` gets each caught error, as "Exception: [message] routine" lines.
  explicit SwitchReader(std::function<void(std::string_view)> log) : log_(std::move(log)) {}

  // The environment's secrets, then the arguments in order.
  RemSwitches sInitCommands(const std::vector<std::string>& args);
  void sInitEnvironment(RemSwitches& s);
  void sInitFile(RemSwitches& s, const std::string& path, int depth = 0);
  // `trusted`: from a file only its owner can read, so secrets may come with it.
  void sInitCommand(RemSwitches& s, std::string_view name, std::string_view value, bool trusted, int depth = 0);

 private:
  void Log(std::string_view message, std::string_view routine);
  std::function<void(std::string_view)> log_;
};

// The text of "/CLIENTn" or its default.
std::string ClientText(const RemSwitches& s, int n);

}  // namespace tavrel::remote
