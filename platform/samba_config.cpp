/*
 * Reads the [global] parameters of an smb.conf text into a map keyed by normalised name, and
 * answers the typed getters from that map with Samba's defaults. Load reads at most one megabyte
 * and passes the text to Parse. Parse joins continued lines, skips comments and tracks which
 * section it is in. Get normalises the asked name the same way, so "Password_Server" and "password
 * server" find one entry.
 */
#include "platform/samba_config.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace tavrel::platform {
namespace {

// Casts to unsigned char before isspace, since a negative char is outside the range isspace
// accepts.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Drops every blank, tab and underscore and lowers the rest: "Winbind_Separator" becomes
// "winbindseparator", the same key as "winbind separator".
std::string SambaConfig::NormalName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '_') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

SambaConfig SambaConfig::Parse(std::string_view text) {
  SambaConfig config;
  bool in_global = true;  // parameters before any section count as global
  std::string pending;
  std::size_t pos = 0;
  // The `<=` gives one more pass when the text ends in a newline, so that final empty line still
  // flushes a pending continuation. After the last line pos becomes size + 1, which ends the loop;
  // an empty text makes a single pass with an empty line.
  while (pos <= text.size()) {
    const auto eol = text.find('\n', pos);
    std::string_view raw = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
    // The CR of a CRLF ending is dropped before the backslash test, so "a \" followed by CRLF
    // still continues.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A trailing backslash continues the line.
    if (!raw.empty() && raw.back() == '\\') {
      pending.append(raw.substr(0, raw.size() - 1));
      continue;
    }
    pending.append(raw);
    // Moved out and then cleared, so the next logical line starts empty whatever state the
    // moved-from string is left in.
    const std::string logical = std::move(pending);
    pending.clear();
    const std::string_view line = Trim(logical);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // A section without "]" takes the rest of the line as its name; "[ Global ]" matches as
      // "global".
      const std::string section = Lower(Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
      in_global = section == "global";
      continue;
    }
    // Parameters of any other section, such as [homes], are skipped until a later [global].
    if (!in_global) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = NormalName(line.substr(0, eq));
    if (name.empty()) continue;
    // Only the first "=" splits, so a value may itself hold "="; a later setting of the same name
    // replaces an earlier one.
    config.global_[name] = std::string(Trim(line.substr(eq + 1)));
  }
  return config;
}

std::optional<SambaConfig> SambaConfig::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // smb.conf is small; a larger file is not a Samba configuration we will act on.
  constexpr std::streamsize kMaxSize = 1 << 20;
  // Reads at most kMaxSize bytes in one call; gcount tells how many came, and the buffer is cut
  // down to that.
  std::string text(static_cast<std::size_t>(kMaxSize), '\0');
  in.read(text.data(), kMaxSize);
  text.resize(static_cast<std::size_t>(in.gcount()));
  return Parse(text);
}

std::optional<std::string> SambaConfig::Get(std::string_view name) const {
  const auto it = global_.find(NormalName(name));
  if (it == global_.end()) return std::nullopt;
  return it->second;
}

std::string SambaConfig::Workgroup() const {
  const auto v = Get("workgroup");
  // An empty value counts as unset, so "workgroup =" gives "WORKGROUP".
  return v && !v->empty() ? *v : "WORKGROUP";
}

std::string SambaConfig::Security() const {
  const auto v = Get("security");
  return v && !v->empty() ? Lower(*v) : "user";
}

std::string SambaConfig::Realm() const { return Get("realm").value_or(""); }

std::string SambaConfig::WinbindSeparator() const {
  const auto v = Get("winbind separator");
  // Only the first character is kept: "+x" gives "+".
  return v && !v->empty() ? v->substr(0, 1) : "\\";
}

std::string SambaConfig::PasswordServer() const {
  const auto v = Get("password server");
  if (!v) return {};
  std::string_view rest = *v;
  // Items are split at blanks, commas and tabs, and empty items and "*" are skipped: "* , dc1 dc2"
  // passes over "*" and two empty items and returns "dc1".
  while (!rest.empty()) {
    const auto cut = rest.find_first_of(" ,\t");
    const std::string_view item = rest.substr(0, cut);
    if (!item.empty() && item != "*") return std::string(item);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return {};
}

std::string SambaConfig::NetbiosName() const { return Get("netbios name").value_or(""); }

}  // namespace tavrel::platform
