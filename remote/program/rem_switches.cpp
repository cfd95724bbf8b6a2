/*
 * Builds a RemSwitches from the environment, the "/NAME=value" arguments and any "/FILE" files
 * they name, each later switch overwriting the field an earlier one set. sInitCommands first
 * applies the environment's secrets, then splits each argument and hands it to sInitCommand, the
 * single dispatcher. A "/FILE" switch makes the dispatcher call sInitFile, which splits each line
 * the same way and calls back into sInitCommand one level deeper. Secrets are applied only when
 * the source is marked trusted, and only sInitFile's own check of a file can mark it so. Problems
 * go to the reader's log callback as text.
 */
#include "remote/program/rem_switches.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "protocol/log_writer.h"

namespace tavrel::remote {
namespace {

// Switch names match in any case: "/timer" and "/TIMER" both become "TIMER"; values keep their
// case.
std::string Upper(std::string_view s) {
  std::string u(s);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return u;
}

// Only a whole, non-empty decimal text counts: "12x", " 12", "" and values beyond int fail, and
// out is then left as it was.
bool Number(std::string_view text, int& out) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  out = v;
  return true;
}

// Indexed by the switch's number, so slots 0, 6 and 13 have no default text.
constexpr std::array<const char*, 16> kClientDefaults = {
    "",         "Connect",     "Address",     "Refresh", "Stretch",  "Auto Scroll",
    "",         "Controls On", "Controls Off", "56Kb",   "1.5Mb",    "10Mb",
    "Send Ctrl-Alt-Del", "",   "Copy Remote Clipboard To Local Clipboard",
    "Paste Local Clipboard to Remote Clipboard"};

// Counts nested "/FILE" levels: a command-line "/FILE" reads its lines at depth 1, and a "/FILE"
// on a line read at depth 4 is refused, so at most four files open in one chain.
constexpr int kMaxFileDepth = 4;

}  // namespace

std::string ClientText(const RemSwitches& s, int n) {
  // Numbers outside 1..15 give an empty text instead of indexing the tables.
  if (n < 1 || n > 15) return {};
  return s.client[static_cast<std::size_t>(n)].empty() ? kClientDefaults[static_cast<std::size_t>(n)]
                                                        : s.client[static_cast<std::size_t>(n)];
}

void SwitchReader::Log(std::string_view message, std::string_view routine) {
  // Without a callback the message is dropped.
  if (log_) log_(ExceptionText(message, routine));
}

RemSwitches SwitchReader::sInitCommands(const std::vector<std::string>& args) {
  RemSwitches s;
  sInitEnvironment(s);
  for (const std::string& arg : args) {
    // Arguments without a leading '/' or with nothing after it are skipped.
    if (arg.size() < 2 || arg[0] != '/') continue;
    const auto eq = arg.find('=');
    // Without '=' the name is the whole rest and the value is empty, which the flag switches
    // ignore anyway.
    const std::string_view name = std::string_view(arg).substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
    const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(arg).substr(eq + 1);
    // Command-line values are never trusted and keep any quotes, unlike file lines.
    sInitCommand(s, name, value, false);
  }
  return s;
}

void SwitchReader::sInitEnvironment(RemSwitches& s) {
  // The environment is read before any switch, so a later trusted "/PASSWORD" replaces this
  // password while "/TOKEN" adds to the tokens.
  if (const char* p = std::getenv(kPasswordVariable)) s.password = p;
  if (const char* t = std::getenv(kTokenVariable); t && *t) s.tokens.emplace_back(t);
}

void SwitchReader::sInitFile(RemSwitches& s, const std::string& path, int depth) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Log("cannot open " + path, "sInitFile");
    return;
  }
  // A nested file gets its own verdict from this check, not its parent's.
  struct stat st {};
  // Secrets come only with a regular file of this user that nobody else can read.
  const bool trusted = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                       (st.st_mode & 077) == 0;
  std::string line;
  while (std::getline(in, line)) {
    // CRLF files read like LF ones, and in a file the leading '/' is optional.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l(line);
    if (!l.empty() && l.front() == '/') l.remove_prefix(1);
    if (l.empty()) continue;
    const auto eq = l.find('=');
    const std::string_view name = l.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : l.substr(eq + 1);
    // One leading and one trailing quote are stripped independently: "\"a b\"" gives a b, and
    // "\"a" gives a.
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    sInitCommand(s, name, value, trusted, depth + 1);
  }
}

void SwitchReader::sInitCommand(RemSwitches& s, std::string_view name_in, std::string_view value, bool trusted,
                                int depth) {
  const std::string name = Upper(name_in);
  const std::string v(value);
  // A name matching no branch below is ignored without a log line.
  if (name == "TIMER") {
    // An empty or non-numeric value falls back to 3000 ms.
    if (!Number(v, s.timer_ms)) s.timer_ms = 3000;
  } else if (name == "LOCALHOST") {
    s.localhost = v;
  } else if (name == "STANDALONE") {
    s.standalone = true;
  } else if (name == "NOCLIENT") {
    s.noclient = true;
  } else if (name == "CLOSE") {
    s.close = true;
  } else if (name == "CONNECT") {
    s.connect = v;
    s.connect_given = true;
  } else if (name == "CAPTION") {
    s.caption = v;
  } else if (name == "SILENT") {
    s.silent = true;
  } else if (name == "NOMOUSE") {
    s.nomouse = true;
  } else if (name == "NOKEYBOARD") {
    s.nokeyboard = true;
  } else if (name == "WALLPAPER") {
    s.wallpaper = true;
  } else if (name == "APPSHARE") {
    s.appshare = true;
  } else if (name == "BASEPORT") {
    // A parsed port outside 1..65535 is replaced too: "/BASEPORT=70000" gives 30010.
    if (!Number(v, s.baseport) || s.baseport <= 0 || s.baseport > 65535) s.baseport = 30010;
  } else if (name == "NOLUMIVAR") {
    s.nolumivar = true;
  } else if (name == "PASSWORD" || name == "TOKEN") {
    if (!trusted) {
      // Never the value itself: it is a secret.
      Log("/" + name + " ignored: only from a file only its owner can read, or the environment", "sInitCommand");
      return;
    }
    if (name == "PASSWORD") s.password = v;
    else if (!v.empty()) s.tokens.push_back(v);
  } else if (name == "MACHINE") {
    s.machine = v;
  } else if (name == "NAME") {
    s.name = v;
  } else if (name == "NOTIFY") {
    s.notify = true;
  } else if (name == "CURSOR") {
    s.cursor = true;
  } else if (name == "TCP_BASEPORT") {
    if (!Number(v, s.tcp_baseport)) s.tcp_baseport = 0;
  } else if (name == "MAIN2") {
    s.main2 = v;
  } else if (name.rfind("CLIENT", 0) == 0) {
    int n = 0;
    if (Number(std::string_view(name).substr(6), n) && n >= 1 && n <= 15) s.client[static_cast<std::size_t>(n)] = v;
  } else if (name == "FILE") {
    if (depth >= kMaxFileDepth) {
      Log("/FILE nested too deep", "sInitFile");
      return;
    }
    sInitFile(s, v, depth);
  }
}

}  // namespace tavrel::remote
