#pragma once
// The client's run state: one instance per process, owned by the client's state object.
#include <cstdint>
#include <string>

namespace tavrel::client {

// What the tray icon stands for until its double click (which resets it to kNone).
enum class TrayState : std::int32_t { kNone = 0, kMessage = 1, kChatInvitation = 2, kChatWindow = 3 };

struct ClientRunState {
  bool NormalStart = false;
  bool DiagnosticMode = false;
  // SendAndQuit and its MessageFile are start settings: the command line sets them.
  bool ServerMode = false;
  bool TaskbarMode = false;
  bool NT351 = false;
  bool AlreadyRunningFlag = false;
  std::string ProgramFolder;        // with a trailing "/"
  std::string PersonalFilesFolder;  // empty: ProgramFolder
  std::string ProgramVersion;
  std::int32_t PlatformId = 2;
  double StatusTime = 0.0;
  std::string OwnUID;
  std::string OwnIdentity;
  std::string CurrentLocationID;
  bool SpellAvailable = false;
  bool ThesaurusAvailable = false;
  TrayState Tray = TrayState::kNone;
  std::string TrayRoomID;           // the chat room of kChatInvitation and kChatWindow
  // The directory may expand nodes; cleared only while a user node moves to its sorted place.
  bool DirectoryExpansion = true;
};

}  // namespace tavrel::client
