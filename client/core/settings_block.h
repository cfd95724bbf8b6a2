#pragma once
// The settings block reader (its tags and their kinds are those of settings_tags.h): applies the administrator's (tag, value) items over the user's
// options and the command line, filling the hidden forms and the policy.
#include <cstdint>
#include <string_view>

#include "client/core/client_state.h"
#include "client/core/settings_block_area.h"
#include "protocol/bytes.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

class LanManager;
class SettingsAccess;
class WindowServices;


class SettingsBlockReader {
 public:
  SettingsBlockReader(ClientState& state, SettingsAccess& settings, LanManager& lan, WindowServices& windows,
                      LogWriter& log);

  // Reads this program's own block and applies it.
  void cInitCP();
  // Applies a block given as its stored size and data (as cInitCP does with its own).
  void Apply(const SettingsBlockView& block);

  void AddWorkgroup(std::string_view name);
  void AddStatusMessage(std::string_view text);

 private:
  void ApplyItem(const SettingsItem& item);

  ClientState& state_;
  SettingsAccess& settings_;
  LanManager& lan_;
  WindowServices& windows_;
  LogWriter& log_;
  bool multicast_chosen_ = false;
};

}  // namespace tavrel::client
