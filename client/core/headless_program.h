#pragma once
// The client run without windows, as a whole program: its start-up, then its event loop until
// the close path ends it; SIGTERM and SIGINT close it as closing the main window would.
#include <functional>

namespace tavrel::client {

// `ready` runs once the start-up is done, when the client goes on running. Returns the exit
// code, and says on stderr why a run failed (ClientRuntime::ExitReason).
int RunWithoutWindows(int argc, char** argv, const std::function<void()>& ready = {});

}  // namespace tavrel::client
