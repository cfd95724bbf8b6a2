#pragma once
// The remote control and voice programs seen from the client: started from the program folder
// with an argument list, found by their window titles, steered with posted lines, and waited
// for while the client's own events keep running.
#include <QObject>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

class SystemHelpers;

inline constexpr std::string_view kRemoteProgram = "TavrelRem";
inline constexpr std::string_view kVoiceProgram = "TavrelVC";
inline constexpr std::string_view kHostWindowTitle = "TavrelRemHost";
inline constexpr std::string_view kVoiceWindowTitle = "Tavrel Voice";

// The host window's wait, in whole seconds.
inline constexpr int kHostWaitSeconds = 30;

// HostControlMessage values.
inline constexpr int kHostControlUnlock = 100;
inline constexpr int kHostControlLock = 101;
inline constexpr int kHostControlClose = 102;

class ProgramWindows {
 public:
  virtual ~ProgramWindows() = default;
  virtual bool Exists(std::string_view title) = 0;
  // One line to the window of that title; false when none answers.
  virtual bool Post(std::string_view title, std::string_view line) = 0;
};

// The desktop's windows, through the title sockets of the platform layer.
class TitleWindows final : public ProgramWindows {
 public:
  bool Exists(std::string_view title) override;
  bool Post(std::string_view title, std::string_view line) override;
};

// Posts HostControlMessage to the host window; false when there is none.
bool PostHostControl(ProgramWindows& windows, int command);

// Looks for a window of the title every tenth of a second, from the event loop, for `seconds`;
// `done` hears whether it appeared (at once when it exists already). Nothing runs once `context`
// is gone.
void WhenWindowExists(ProgramWindows& windows, std::string title, int seconds, QObject& context,
                      std::function<void(bool)> done);

// A one-time secret for a viewer to present to its host (hexadecimal, from the system's
// random source).
std::string OneTimeToken();

// Writes switch lines ("/NAME=value") into a new file of the private temporary folder that only
// this user can read; its path, empty on failure.
std::string WriteSecretSwitches(const std::string& folder, const std::vector<std::string>& lines);

// Checked values for switches: an address "host" or "host:port" of letters, digits, ".", "-",
// ":" and "_" (no blank, quote or switch start); a number of milliseconds.
bool IsSwitchAddress(std::string_view text);
bool IsSwitchNumber(std::string_view text);
// A display name as one switch value: control characters and double quotes dropped.
std::string SwitchText(std::string_view text);

}  // namespace tavrel::client
