#pragma once
// What the control panel does with files: opens a client program file (asking for its global
// code when the block holds one), saves the form into it, exports and imports settings files,
// and keeps the recently opened files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlpanel/core/policy_form.h"
#include "protocol/log_writer.h"

namespace tavrel::controlpanel {

inline constexpr std::string_view kCaption = "Tavrel Control Panel";
inline constexpr std::string_view kNotApplication = "The selected file is not an Tavrel application.";
inline constexpr std::string_view kTooLarge =
    "The amount of settings to be stored exceeds the maximum reserved space in the executable.";
// Why a save failed, each with the program file's name. A running client is never the reason:
// the file is replaced whole, and the client reads the new block at its next start.
inline constexpr std::string_view kSaveAgainQuestion = "Would you like to try to save the control panel changes again?";
std::string SaveFailedText(std::string_view file, std::string_view why);
std::string ReadOnlyText(std::string_view file);
std::string AccessDeniedText(std::string_view file);
inline constexpr std::string_view kExportFailed = "The Tavrel settings could not be exported.";
inline constexpr std::string_view kImportFailed = "The Tavrel settings could not be imported.";
inline constexpr std::size_t kRecentFiles = 4;

// The window's side: dialogs, questions and the state of its file actions.
class PanelUi {
 public:
  virtual ~PanelUi() = default;
  virtual std::optional<std::string> AskProgramFile() = 0;
  virtual std::optional<std::string> AskExportFile() = 0;
  virtual std::optional<std::string> AskImportFile() = 0;
  // The "Security Code" prompt; nullopt when cancelled.
  virtual std::optional<std::string> AskGlobalCode() = 0;
  // 0 Yes, 1 No, 2 Cancel, 3 closed otherwise.
  virtual int Confirm(std::string_view text) = 0;
  virtual void Message(std::string_view text) = 0;
  virtual void SetFileActions(bool save, bool import_export) = 0;
  virtual void SetCaption(std::string_view caption) = 0;
  virtual void SetBusy(bool busy) = 0;
  virtual void SelectFirstListEntries() = 0;
  virtual void ShowNetwork() = 0;
  virtual void RecentFilesChanged() = 0;
  // The program file was written: the administrator sees that the save happened.
  virtual void Saved(std::string_view file) = 0;
};

std::string WithExt(std::string_view name);
std::string WithoutExt(std::string_view name);

class FileHandling {
 public:
  FileHandling(PolicyForm& form, PanelUi& ui, LogWriter& log) : form_(form), ui_(ui), log_(log) {}

  // Without a name the administrator is asked for one.
  void sOpenProgram(const std::string& name = {});
  void sSaveProgram();
  void sSaveExport();
  void sOpenImport();

  const std::string& program_file() const { return program_file_; }
  bool unlocked() const { return unlocked_; }
  const std::vector<std::string>& recent() const { return recent_; }
  void set_recent(std::vector<std::string> files);

 private:
  void Refuse();
  void AddRecent(const std::string& file);

  PolicyForm& form_;
  PanelUi& ui_;
  LogWriter& log_;
  std::string program_file_;
  bool unlocked_ = false;
  std::vector<std::string> recent_;
};

}  // namespace tavrel::controlpanel
