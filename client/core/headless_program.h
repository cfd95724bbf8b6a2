#pragma once
// The client run without windows, as a whole program: its start-up, then its event loop until
// the close path ends it; SIGTERM and SIGINT close it as closing the main window would.
#include <functional>
#include <optional>
#include <string>

namespace tavrel::client {

// `ready` runs once the start-up is done, when the client goes on running. `set_server` is saved
// as the Default location's server and chosen (StartupConfig::set_server). Returns the exit
// code, and says on stderr why a run failed (ClientRuntime::ExitReason) and why a location named
// on the command line is not used. `password`, when given, is the logon's password in place of
// "/PASSWORD=" (StartupConfig::start_password).
int RunWithoutWindows(int argc, char** argv, const std::function<void()>& ready = {}, std::string set_server = {},
                      std::optional<std::string> password = {});

}  // namespace tavrel::client
