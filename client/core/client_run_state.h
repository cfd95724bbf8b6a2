#pragma once
// The client's run state: one instance per process, owned by the client's state object.
#include <cstdint>
#include <string>

namespace tavrel::client {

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
};

}  // namespace tavrel::client
