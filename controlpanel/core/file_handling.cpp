/*
 * Carries out the control panel's file commands against a PolicyForm, a PanelUi and a LogWriter.
 * Opening a program file checks its markers, reads its block and asks for the global code when the
 * block holds one; only then does it fill the form and record the file as open and unlocked.
 * Saving writes the form back into that same file, and it is refused while nothing is unlocked.
 * Export and import use settings files without the security items. Each command runs inside Guard,
 * and inside a Busy scope while it works.
 */
#include "controlpanel/core/file_handling.h"

#include <QFile>
#include <QSaveFile>

#include "controlpanel/core/program_file.h"
#include "controlpanel/core/settings_stream.h"
#include "protocol/string_cipher.h"

namespace tavrel::controlpanel {
namespace {

// ASCII-only upper-casing, so the ".tcs" checks ignore case: "Set.Tcs" becomes "SET.TCS".
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The routine's errors are logged under its name; the window stays as it was.
template <typename Body>
void Guard(LogWriter& log, std::string_view routine, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log.cWriteLog(ExceptionText(e.what(), routine));
  }
}

// Holds the window busy for exactly its own scope. The constructor sets the flag and the
// destructor clears it, so an exception thrown while it lives still clears it; copying is barred
// so it is cleared once.
class Busy {
 public:
  explicit Busy(PanelUi& ui) : ui_(ui) { ui_.SetBusy(true); }
  ~Busy() { ui_.SetBusy(false); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  PanelUi& ui_;
};

}  // namespace

std::string SaveFailedText(std::string_view file, std::string_view why) {
  return "The control panel changes could not be saved into " + std::string(file) + ": " + std::string(why) +
         ".\r\n\r\n" + std::string(kSaveAgainQuestion);
}

std::string ReadOnlyText(std::string_view file) {
  return "The Tavrel client program " + std::string(file) +
         " is read-only: the control panel changes cannot be saved into it.";
}

std::string AccessDeniedText(std::string_view file) {
  return "This user may not change the Tavrel client program " + std::string(file) +
         ".\r\n\r\nRun Tavrel Control Panel as root (the administrator) to save the control panel changes "
         "into it.";
}

// The extension is found anywhere in the name and in any case: "a.TCS" is kept as it is, and "a"
// becomes "a.tcs".
std::string WithExt(std::string_view name) {
  if (Upper(name).find(".TCS") != std::string::npos) return std::string(name);
  return std::string(name) + ".tcs";
}

// Cuts at the first ".TCS" anywhere in the name: "set.tcs.old" gives "set", which WithExt then
// turns into "set.tcs".
std::string WithoutExt(std::string_view name) {
  const auto at = Upper(name).find(".TCS");
  return std::string(at == std::string::npos ? name : name.substr(0, at));
}

void FileHandling::set_recent(std::vector<std::string> files) {
  if (files.size() > kRecentFiles) files.resize(kRecentFiles);
  recent_ = std::move(files);
}

// Newest first. Only the front entry is checked for a repeat. With 4 entries the last one is
// dropped before the new one goes in, so the list stays at 4.
void FileHandling::AddRecent(const std::string& file) {
  if (!recent_.empty() && recent_.front() == file) return;
  if (recent_.size() > kRecentFiles - 1) recent_.pop_back();
  recent_.insert(recent_.begin(), file);
  ui_.RecentFilesChanged();
}

// No file is open any more: Save must not write this cleared form into the file opened before.
void FileHandling::Refuse() {
  program_file_.clear();
  unlocked_ = false;
  ui_.SetFileActions(false, false);
  ui_.SetCaption(kCaption);
}

void FileHandling::sOpenProgram(const std::string& chosen) {
  Guard(log_, "sOpenProgram", [&] {
    std::string name = chosen;
    if (name.empty()) {
      const auto asked = ui_.AskProgramFile();
      if (!asked || asked->empty()) return;
      name = *asked;
    }
    Busy busy(ui_);
    // The form is emptied, security page included, before the file is checked, so a refused file
    // leaves an empty form behind.
    form_.ClearFields(false);
    form_.SetText("ESecurityGlobal", "");

    // A file holding the panel's own marker is the control panel itself. A client file must hold
    // its marker exactly once.
    if (sScanFile(name, kPanelMarker, false) >= 0 || ScanFileAll(name, kClientMarker, false).size() != 1) {
      Refuse();
      ui_.Message(kNotApplication);
      return;
    }
    // The name is kept before the code is asked for, so Refuse below clears it again if the file
    // stays locked.
    program_file_ = name;
    const Bytes block = sReadStreamExe(name);
    unlocked_ = false;
    if (IsGlobalCode(block)) {
      const Bytes stored = cDecryptString(GetGlobalCode(block));
      // Asks until the typed text equals the deciphered stored code or the prompt is cancelled; a
      // wrong code just asks again.
      for (;;) {
        const auto typed = ui_.AskGlobalCode();
        if (!typed) break;
        if (*typed == stored) {
          form_.SetText("ESecurityGlobal", *typed);
          unlocked_ = true;
          break;
        }
      }
    } else {
      unlocked_ = true;
    }
    if (!unlocked_) {
      Refuse();
      return;
    }
    sProcessStream(block, true, form_, log_);
    ui_.SetFileActions(true, true);
    ui_.SetCaption(std::string(kCaption) + " (" + program_file_ + ")");
    ui_.SelectFirstListEntries();
    AddRecent(program_file_);
    ui_.ShowNetwork();
  });
}

void FileHandling::sSaveProgram() {
  // Nothing is saved unless a program file was opened and unlocked; Refuse clears both.
  if (!unlocked_ || program_file_.empty()) return;
  Guard(log_, "sSaveProgram", [&] {
    for (;;) {
      WriteResult result;
      std::string why;
      {
        Busy busy(ui_);
        result = sWriteStreamExe(program_file_, sCreateStream(form_, true), &why);
      }
      // Every outcome but kFailed ends the command. kFailed writes again only when Confirm returns
      // 0 (Yes); No, Cancel or a closed question (1, 2, 3) gives up.
      switch (result) {
        case WriteResult::kWritten:
          ui_.Saved(program_file_);
          return;
        case WriteResult::kTooLarge:
          ui_.Message(kTooLarge);
          return;
        case WriteResult::kNotClient:
          ui_.Message(kNotApplication);
          return;
        case WriteResult::kReadOnly:
          ui_.Message(ReadOnlyText(program_file_));
          return;
        case WriteResult::kAccessDenied:
          ui_.Message(AccessDeniedText(program_file_));
          return;
        case WriteResult::kFailed:
          // A full disk, say: the administrator may make room and try again.
          if (ui_.Confirm(SaveFailedText(program_file_, why)) != 0) return;
          break;
      }
    }
  });
}

void FileHandling::sSaveExport() {
  Guard(log_, "sSaveExport", [&] {
    const auto asked = ui_.AskExportFile();
    if (!asked || asked->empty()) return;
    bool written = false;
    {
      Busy busy(ui_);
      const std::string name = WithExt(WithoutExt(*asked));
      // The export leaves out the security items, so a settings file never carries the codes.
      const Bytes stream = sCreateStream(form_, false);
      QSaveFile out(QString::fromStdString(name));
      // QSaveFile writes to a temporary file and replaces the target only on commit. A short write
      // skips the commit through &&, and the half-written copy is discarded, so any older export
      // stays in place.
      written = out.open(QIODevice::WriteOnly) &&
                out.write(stream.data(), static_cast<qint64>(stream.size())) == static_cast<qint64>(stream.size()) &&
                out.commit();
    }
    if (!written) ui_.Message(kExportFailed);
  });
}

void FileHandling::sOpenImport() {
  Guard(log_, "sOpenImport", [&] {
    const auto asked = ui_.AskImportFile();
    if (!asked || asked->empty()) return;
    bool read = false;
    {
      Busy busy(ui_);
      // The security codes stay as the form holds them: a settings file carries none.
      form_.ClearFields(true);
      QFile in(QString::fromStdString(*asked));
      if (in.open(QIODevice::ReadOnly)) {
        const QByteArray data = in.readAll();
        // A read error counts as a failure even if some bytes arrived. Nothing is applied then,
        // but the form stays cleared.
        read = in.error() == QFileDevice::NoError;
        if (read) sProcessStream(ByteView(data.constData(), static_cast<std::size_t>(data.size())), false, form_, log_);
      }
      // Saving stays possible only if a program file is already unlocked; an import never unlocks
      // one.
      ui_.SetFileActions(unlocked_, true);
      ui_.SelectFirstListEntries();
      ui_.ShowNetwork();
    }
    if (!read) ui_.Message(kImportFailed);
  });
}

}  // namespace tavrel::controlpanel
