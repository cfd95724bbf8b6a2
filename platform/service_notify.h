#pragma once
// The service shell's two outlets to the system: the service manager's notify socket (readiness,
// status text, start-up progress, stopping) and the system log in place of the event log.
#include <chrono>
#include <string_view>

namespace tavrel::platform {

// True when a service manager waits for notifications (NOTIFY_SOCKET is set).
bool ServiceNotifyAvailable();
// Sends one notification, e.g. "READY=1" or "STATUS=Starting users ..."; lines are separated
// by "\n". False when no manager listens or the datagram could not be sent.
bool NotifyService(std::string_view state);
// Asks for more start-up (or stop) time than the unit's time-out, counted from now.
bool NotifyExtendTimeout(std::chrono::microseconds more);

// One line to the system log as an informational entry of the daemon facility, also copied to
// standard error, which the service manager keeps as well.
void WriteEventLog(std::string_view ident, std::string_view text);

}  // namespace tavrel::platform
