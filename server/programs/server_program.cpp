#include "server/programs/server_program.h"

#include <iostream>
#include <string>
#include <string_view>

#include "server/chat/chat_rooms.h"
#include "server/console/console_link.h"
#include "server/links/audit_link.h"
#include "server/links/pipe_link.h"
#include "server/links/smtp_gateway.h"
#include "server/road/logon.h"
#include "server/road/message_store.h"
#include "server/road/presence.h"

namespace tavrel::server {

std::optional<int> RefuseBadServerSwitches(int argc, char** argv, const platform::ProgramUsage& usage) {
  const std::string program(usage.name);
  std::optional<int> refused;
  for (int i = 1; i < argc; ++i) {
    const std::string_view raw(argv[i] != nullptr ? argv[i] : "");
    if (!raw.starts_with('/')) continue;
    const CommandSwitch s = SplitSwitch(raw);
    const bool known = platform::UsageNamesSwitch(usage, s.name);
    const bool data = s.name == "/DATA" || (!known && s.name.starts_with("/DATA"));
    if (data && (!known || raw.find('=') == std::string_view::npos || TrimText(s.value).empty())) {
      std::cerr << program << ": " << raw << " is refused: the data folder is given as /DATA=folder.\n";
      refused = 2;
    } else if (!known) {
      // The name alone: a value may be a secret.
      std::cerr << program << ": " << s.name << " is no switch of " << program << "; it is ignored.\n";
    }
  }
  std::cerr.flush();
  return refused;
}

LifeOptions MakeLifeOptions(int argc, char** argv) {
  LifeOptions options;
  for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);
  // Well inside the service unit's TimeoutStopSec, after which the service manager kills it.
  options.stop_limit = std::chrono::seconds(25);
  // The services of the other parts of the server are installed here as they are built.
  options.install = [](ServerLife& life) {
    InstallLogon(life);
    InstallPresence(life);
    InstallMessageRoad(life);
    InstallChatRooms(life);
    InstallConsole(life);
    InstallPipes(life);
    InstallAudit(life);
    InstallSMTPGateway(life);
  };
  return options;
}

}  // namespace tavrel::server
