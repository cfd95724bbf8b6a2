#include "server/programs/server_program.h"

#include "server/chat/chat_rooms.h"
#include "server/console/console_link.h"
#include "server/links/audit_link.h"
#include "server/links/pipe_link.h"
#include "server/links/smtp_gateway.h"
#include "server/road/logon.h"
#include "server/road/message_store.h"
#include "server/road/presence.h"

namespace tavrel::server {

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
