#pragma once
// Starting programs: an executable and its arguments as a list, never through a shell, detached
// from the caller (no zombie, own session), in a given working folder.
#include <string>
#include <vector>

namespace tavrel::platform {

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // True when the program was found and exec'd. `folder` empty: the caller's working folder.
  virtual bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& folder) = 0;
  // Starts like StartDetached, and returns a descriptor (close-on-exec, the caller's to close)
  // that becomes readable once the program ends: it then yields the program's wait status (an
  // int, as waitpid gives it). -1 when the program was not found or not exec'd.
  virtual int StartWatched(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& folder) = 0;
};

// fork + setsid + exec, with the exec result reported back through a close-on-exec pipe. A
// watched program's parent is a small process of its own that outlives the caller if need be and
// writes the status to the descriptor.
class PosixProgramLauncher final : public ProgramLauncher {
 public:
  bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& folder) override;
  int StartWatched(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& folder) override;
};

// The path of an executable: `program` itself when it holds a "/", else the first match on $PATH;
// empty when none is an executable regular file.
std::string FindExecutable(const std::string& program);

}  // namespace tavrel::platform
