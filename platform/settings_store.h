#pragma once
// The settings store in place of the registry. A key path keeps its registry form,
// "Software\Corvane\<program>\<form>"; each program has one INI file, <root>/Corvane/<program>.ini,
// and the rest of the path is the group inside it. Value names keep their "Control.Property"
// form. Key and value names are matched without regard to case, as the registry does.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel::platform {

enum class SettingsScope { kUser, kMachine };

// Bytes kept as a binary value, apart from a text.
struct SettingsBinary {
  Bytes bytes;
};
// One value of a key: a text, a Boolean, a number, a list of texts or bytes.
struct NamedSetting {
  std::string name;
  std::variant<std::string, bool, std::int32_t, std::vector<std::string>, SettingsBinary> value;
};

class SettingsStore {
 public:
  // `root` holds the INI files: the user's XDG config folder or the machine's.
  explicit SettingsStore(std::string root) : root_(std::move(root)) {}
  static SettingsStore ForScope(SettingsScope scope);
  // $XDG_CONFIG_HOME, else ~/.config.
  static std::string UserRoot();
  // The first folder of $XDG_CONFIG_DIRS, else /etc/xdg.
  static std::string MachineRoot();

  const std::string& root() const { return root_; }
  // The INI file that holds the key; empty for a path with fewer than three parts.
  std::string FilePath(std::string_view key) const;

  bool KeyExists(std::string_view key) const;
  std::vector<std::string> ValueNames(std::string_view key) const;
  bool HasValue(std::string_view key, std::string_view name) const;

  std::optional<std::string> ReadText(std::string_view key, std::string_view name) const;
  // "true"/"false" and numbers: 0 is false, anything else true; nullopt when absent or not either.
  std::optional<bool> ReadBool(std::string_view key, std::string_view name) const;
  // Several values of one key in one look at the file, each as ReadBool reads it.
  std::vector<std::optional<bool>> ReadBools(std::string_view key, std::span<const std::string> names) const;
  std::optional<std::int32_t> ReadInteger(std::string_view key, std::string_view name) const;
  std::optional<std::vector<std::string>> ReadList(std::string_view key, std::string_view name) const;
  std::optional<Bytes> ReadBinary(std::string_view key, std::string_view name) const;

  // The values go into the file together, in one rewrite of it; a value the file holds already
  // is not written again, and a file that would not change is not rewritten. False when the
  // file cannot be written.
  bool WriteValues(std::string_view key, std::span<const NamedSetting> values);
  // One value, as WriteValues writes it.
  bool WriteText(std::string_view key, std::string_view name, std::string_view value);
  bool WriteBool(std::string_view key, std::string_view name, bool value);
  bool WriteInteger(std::string_view key, std::string_view name, std::int32_t value);
  bool WriteList(std::string_view key, std::string_view name, const std::vector<std::string>& value);
  bool WriteBinary(std::string_view key, std::string_view name, ByteView value);
  bool DeleteValue(std::string_view key, std::string_view name);

 private:
  std::string root_;
};

}  // namespace tavrel::platform
