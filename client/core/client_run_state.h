#pragma once
// The client's run state: one instance per process, owned by the client's state object.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::client {

// What the tray icon stands for until its double click (which resets it to kNone).
enum class TrayState : std::int32_t { kNone = 0, kMessage = 1, kChatInvitation = 2, kChatWindow = 3 };

struct ClientRunState {
  bool NormalStart = false;
  // Why a forwarded request (/UNLOAD, /MACRO=) reached no client of this user; empty when it did.
  std::string ControlFailure;
  bool DiagnosticMode = false;
  // SendAndQuit and its MessageFile are start settings: the command line sets them.
  bool ServerMode = false;
  bool TaskbarMode = false;
  bool NT351 = false;
  bool AlreadyRunningFlag = false;
  std::string ProgramFolder;        // with a trailing "/"
  std::string PersonalFilesFolder;  // empty: DataFolder
  // The user's own folder: ProgramFolder when the user may write it, else the user's data folder.
  std::string DataFolder;
  // ProgramFolder when nobody but root or this user may write it, else empty: helper programs and
  // sounds are only taken from there.
  std::string HelperFolder;
  std::string ProgramVersion;
  std::int32_t PlatformId = 2;
  double StatusTime = 0.0;
  std::string OwnUID;
  std::string OwnIdentity;
  std::string CurrentLocationID;
  // Why "/SERVER" or "/LOCATION" chose no location (no location has that address or name);
  // empty when they chose one or were not given. A send-and-quit run then sends nothing.
  std::string MissingLocation;
  // Why "/SETSERVER" could not save its server; empty when it did or was not given.
  std::string SetServerFailure;
  // Why the send-and-quit run's message file could not be read; empty when it could.
  std::string MessageFileFailure;
  bool SpellAvailable = false;
  bool ThesaurusAvailable = false;
  TrayState Tray = TrayState::kNone;
  std::string TrayRoomID;           // the chat room of kChatInvitation and kChatWindow
  // The directory may expand nodes; cleared only while a user node moves to its sorted place.
  bool DirectoryExpansion = true;
};

// One of the sounds installed with the program, from the helper folder only; empty without one.
inline std::string DefaultSound(const ClientRunState& run, std::string_view file) {
  return run.HelperFolder.empty() ? std::string() : run.HelperFolder + std::string(file);
}

}  // namespace tavrel::client
