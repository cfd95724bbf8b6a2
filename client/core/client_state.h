#pragma once
// Everything the client core keeps per process: run state, start settings, policy and the
// in-memory lists. One instance, owned by whoever runs the client (the program or a test).
#include <string>
#include <vector>

#include "client/core/client_policy.h"
#include "client/core/client_run_state.h"
#include "client/core/start_settings.h"

namespace tavrel::client {

struct ClientLists {
  std::vector<std::string> IPBroadcast;  // mirrors the protocol form's CIP
  std::vector<std::string> IPX;          // mirrors the protocol form's CIPX
  std::vector<std::string> Workgroups;   // mirrors the options form's CWorkgroup
};

struct ClientState {
  ClientRunState run;
  StartSettings start;
  ClientPolicy policy;
  ClientLists lists;
};

}  // namespace tavrel::client
