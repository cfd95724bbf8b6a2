/*
 * Settles the start-up choices of where the personal tables live, which identity the user runs
 * under, the program's desktop and start-up links, and which saved location to connect to. The
 * location decides between server and peer mode. Each cInit method runs its body inside Guarded
 * under its own name and writes its result into state_.run: PersonalFilesFolder, OwnIdentity,
 * MissingLocation, CurrentLocationID and ServerMode. PersonalTablePath and later steps read these
 * values. cInitIdentity needs the options form to be open, and the location steps read the list
 * that hooks_ supplies.
 */
#include "client/core/personal_folder.h"

#include <sys/stat.h>

#include <QStandardPaths>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "client/core/guard.h"
#include "client/core/lan_manager.h"
#include "client/core/server_address.h"
#include "client/core/settings_access.h"
#include "client/core/system_helpers.h"
#include "client/core/text_helpers.h"
#include "platform/user_data_folder.h"

namespace tavrel::client {
namespace {

// This is appended to each base folder a policy picks, so the tables go into a subfolder of that
// base rather than into the base itself.
constexpr std::string_view kCompanyFolder = "/Corvane/Tavrel";

// Makes the folder and every missing parent, each new one readable by its owner only; errors
// are ignored (opening the tables there then fails).
void MakeFolders(const std::string& folder) {
  // Walks the path one component at a time. The root and the empty part left by a trailing slash
  // are skipped, and a component that already exists (EEXIST) is passed over. The first other
  // failure stops the walk.
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(folder)) {
    built /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::string PersonalTablePath(const ClientRunState& run, std::string_view table) {
  // The folder is chosen in this order: the personal-files folder unless it is blank after
  // trimming, then the data folder, then the program folder. The table name is appended directly,
  // so the folder has to end in a separator, as cInitMyFiles leaves it.
  const std::string folder = !Trim(run.PersonalFilesFolder).empty() ? run.PersonalFilesFolder
                             : !run.DataFolder.empty()                ? run.DataFolder
                                                                      : run.ProgramFolder;
  return WithEnv(Trim(folder + std::string(table)));
}

std::string DefaultSaveFolder(const ClientRunState& run) {
  // An empty program folder is returned as it is; ProgramFolderIsWritable is asked only about a
  // non-empty one.
  if (run.ProgramFolder.empty() || platform::ProgramFolderIsWritable(run.ProgramFolder)) return run.ProgramFolder;
  return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
}

PersonalFolder::PersonalFolder(ClientState& state, SettingsAccess& settings, SystemHelpers& helpers, LanManager& lan,
                               StartupHooks& hooks, MainWindowShell& shell, platform::SettingsStore& machine_store,
                               std::string program_file, LogWriter& log)
    : state_(state),
      settings_(settings),
      helpers_(helpers),
      lan_(lan),
      hooks_(hooks),
      shell_(shell),
      machine_store_(machine_store),
      program_file_(std::move(program_file)),
      log_(log) {}

void PersonalFolder::cInitMyFiles() {
  Guarded(log_, "cInitMyFiles", [&] {
    const ClientPolicy& p = state_.policy;
    // A folder chosen earlier in the run stays unless the settings block chooses one.
    std::string folder = state_.run.PersonalFilesFolder;
    const auto base_folder = [&](std::string_view trace, const std::string& base) {
      log_.cWriteDebugLog(trace);
      log_.cWriteDebugLog("MYFILES: Path is " + base);
      // An empty base only writes the trace and leaves the folder as the earlier steps set it.
      if (!base.empty()) folder = base + std::string(kCompanyFolder);
    };
    // The policy flags are checked in this order, and each later one that yields a folder
    // overrides the earlier ones. With FolderSpecified and FolderProfile both set, the profile
    // folder wins; a detected home directory overrides them all.
    if (p.FolderSpecified) {
      log_.cWriteDebugLog("MYFILES: Using specified location");
      folder = p.SpecifiedFolder;
      log_.cWriteDebugLog("MYFILES: Path is " + folder);
    }
    if (p.FolderProgramFiles) base_folder("MYFILES: Using Program Files", helpers_.cGetProgramFilesFolder());
    if (p.FolderAppData) base_folder("MYFILES: Using Documents and Settings", helpers_.cGetLocalAppDataFolder());
    if (p.FolderProfile) base_folder("MYFILES: Using Windows Profile", helpers_.cGetProfileFolder());
    if (p.FolderNDSHome) {
      log_.cWriteDebugLog("MYFILES: Using NDS Home Directory");
      const DirectoryFacts facts = hooks_.Directory();
      if (facts.nds_detected && !facts.nds_home_directory.empty()) {
        log_.cWriteDebugLog("MYFILES: Path is " + facts.nds_home_directory);
        folder = facts.nds_home_directory + std::string(kCompanyFolder);
      }
    }
    // The options text is used only when no policy gave a folder and none was kept from earlier in
    // the run.
    if (folder.empty()) {
      log_.cWriteDebugLog("MYFILES: Path was not detected, defaulting to Options.");
      folder = settings_.GetOptE("EMyFiles", "Text");
      log_.cWriteDebugLog(folder.empty() ? std::string("MYFILES: Path is empty, defaulting to application directory.")
                                         : "MYFILES: Path is " + folder);
    }
    // If the folder is empty here, or again after %VARIABLE% references are expanded and it is
    // trimmed, PersonalFilesFolder stays as it was. PersonalTablePath then falls back to the data
    // or program folder.
    if (folder.empty()) return;
    folder = Trim(WithEnv(folder));
    if (folder.empty()) return;
    // The trailing slash lets PersonalTablePath append a table name directly.
    if (folder.back() != '/') folder.push_back('/');
    MakeFolders(folder);
    state_.run.PersonalFilesFolder = folder;
  });
}

void PersonalFolder::cInitIdentity() {
  Guarded(log_, "cInitIdentity", [&] {
    FormControls* form = settings_.options_form();
    // With no options form the error goes to Guarded and OwnIdentity is not set.
    if (form == nullptr) throw std::runtime_error("The options form is not open");
    const ClientPolicy& p = state_.policy;
    const std::string typed = form->Text("EIdentity");
    if (p.IdentityEachRun) {
      log_.cWriteDebugLog("IDENTITY: Identity is set on each run.");
    } else if (p.IdentityFirstRun) {
      log_.cWriteDebugLog("IDENTITY: Identity is set only on the first run.");
    } else if (!typed.empty()) {
      log_.cWriteDebugLog("IDENTITY: Identity is specified as " + typed);
    } else {
      log_.cWriteDebugLog("IDENTITY: Identity is unspecified.");
    }

    // The identity is derived on each run, or on the first run only while the typed identity is
    // blank. The sources below run in order and each one that applies overwrites the field, so the
    // last applicable one wins. With IdentityMachine and IdentityADSI set and ADSI detected, the
    // result is the ADSI full name.
    if (p.IdentityEachRun || (p.IdentityFirstRun && Trim(typed).empty())) {
      const DirectoryFacts facts = hooks_.Directory();
      if (p.IdentityMachine) {
        log_.cWriteDebugLog("IDENTITY: Identity from machine name.");
        form->SetText("EIdentity", lan_.LMGetDefaultComputerName());
      }
      if (p.IdentityLogon) {
        log_.cWriteDebugLog("IDENTITY: Identity from logon name.");
        form->SetText("EIdentity", lan_.LMGetDefaultUser());
      }
      if (p.IdentityNDS && facts.nds_detected) {
        log_.cWriteDebugLog("IDENTITY: Identity from NDS complete name, using " + facts.nds_user);
        std::string name;
        try {
          name = hooks_.cGetNDSFullName(facts.nds_user);
          log_.cWriteDebugLog("IDENTITY: Identity from NDS complete name is " + name);
          if (name.empty()) log_.cWriteDebugLog("IDENTITY: Identity from NDS complete name has failed.");
        } catch (const std::exception& e) {
          name.clear();
          log_.cWriteDebugLog(std::string("IDENTITY: Identity from NDS complete name has failed with exception. [") +
                              e.what() + "]");
        }
        // A lookup that failed or threw falls back to the logon name, then to the computer name.
        if (name.empty()) name = lan_.LMGetDefaultUser();
        if (name.empty()) name = lan_.LMGetDefaultComputerName();
        form->SetText("EIdentity", name);
      }
      if (p.IdentityDomain && facts.domain_detected) {
        log_.cWriteDebugLog("IDENTITY: Identity from Domain complete name.");
        form->SetText("EIdentity", facts.domain_full_name);
      }
      if (p.IdentityADSI && facts.adsi_detected) {
        log_.cWriteDebugLog("IDENTITY: Identity from ADSI complete name.");
        form->SetText("EIdentity", facts.adsi_full_name);
      }
      if (p.IdentityGW && facts.gw_detected) {
        log_.cWriteDebugLog("IDENTITY: Identity from GW display name.");
        form->SetText("EIdentity", facts.gw_display_name);
      }
      if (p.IdentityAccount) {
        log_.cWriteDebugLog("IDENTITY: Identity from account name.");
        // IdentityAccount runs last and clears the field, whatever the sources above wrote.
        form->SetText("EIdentity", "");
      }
    }
    // The form field, changed or not, becomes the run's identity.
    state_.run.OwnIdentity = form->Text("EIdentity");
    log_.cWriteDebugLog("IDENTITY: Identity is " + state_.run.OwnIdentity);
  });
}

void PersonalFolder::cInitShortcuts() {
  Guarded(log_, "cInitShortcuts", [&] {
    // The value is removed before the policy is checked, so this happens even when no links are
    // made.
    cInitPurgeKey();
    if (!state_.policy.CreateShortcuts) return;
    helpers_.cMakeShortcut(program_file_, {}, "Tavrel", 0, SpecialFolder::kDesktop);
    helpers_.cMakeShortcut(program_file_, {}, "Tavrel", 0, SpecialFolder::kStartup);
  });
}

void PersonalFolder::cInitPurgeKey() {
  // Any error from the machine store is swallowed, so the start goes on.
  try {
    // The key is never created here: only an existing value goes.
    if (machine_store_.HasValue(kRunKey, "Tavrel")) machine_store_.DeleteValue(kRunKey, "Tavrel");
  } catch (...) {
  }
}

std::string PersonalFolder::cSearchLocationName(std::string_view name) {
  std::string id;
  Guarded(log_, "cSearchLocationName", [&] {
    const std::string wanted = UpperCase(name);
    for (const auto& location : hooks_.Locations()) {
      // The match is exact after trimming and upper-casing. The return leaves only the lambda, and
      // with it the loop, so the first match wins.
      if (UpperCase(Trim(location.identity)) == wanted) {
        id = location.id;
        return;
      }
    }
  });
  return id;
}

std::string PersonalFolder::cSearchLocationIP(std::string_view address) {
  std::string id;
  Guarded(log_, "cSearchLocationIP", [&] {
    // By host and port, not by text: "10.0.0.5" is the location saved as "10.0.0.5:35000".
    for (const auto& location : hooks_.Locations()) {
      // DefaultServerPort supplies the port for an address written without one.
      if (SameServer(location.ip, address, DefaultServerPort(state_.policy))) {
        id = location.id;
        return;
      }
    }
  });
  return id;
}

void PersonalFolder::cInitLocations() {
  Guarded(log_, "cInitLocations", [&] {
    const StartSettings& s = state_.start;
    std::string id;
    // Cleared first so that a message from an earlier call does not survive.
    state_.run.MissingLocation.clear();
    if (!s.StartServerAddress.empty()) id = cSearchLocationIP(s.StartServerAddress);
    // A name replaces what the address found, even with nothing.
    if (!s.StartLocationName.empty()) id = cSearchLocationName(s.StartLocationName);
    // A failed name is reported in preference to a failed address, because the name's result
    // replaced the address's.
    if (id.empty() && !s.StartLocationName.empty()) {
      state_.run.MissingLocation = "No location is named \"" + s.StartLocationName + "\".";
    } else if (id.empty() && !s.StartServerAddress.empty()) {
      state_.run.MissingLocation = "No location has the server address " + s.StartServerAddress + ".";
    }
    // Never silently: a user who named a server would otherwise not learn it is not used.
    if (!state_.run.MissingLocation.empty()) log_.cWriteLog(state_.run.MissingLocation);
    const auto locations = hooks_.Locations();
    // No choice is made in send-and-quit mode, when a location was already found, or when none is
    // saved. Otherwise the remembered location from the options is tried first. A single saved
    // location is then taken without asking, and only with two or more is the chooser shown; a
    // chooser that returns nothing leaves the id empty.
    if (!s.SendAndQuit && id.empty() && !locations.empty()) {
      if (settings_.GetOptB("RLocation", "Checked")) id = cSearchLocationName(settings_.GetOptE("CLoc", "Text"));
      if (id.empty()) {
        if (locations.size() == 1) {
          id = locations.front().id;
        } else if (auto chosen = hooks_.cShowLocations()) {
          id = *chosen;
        }
      }
    }
    state_.run.CurrentLocationID = id;
    if (!id.empty()) {
      // Looked up again: the chooser may have added the location.
      for (const auto& location : hooks_.Locations()) {
        if (location.id != id) continue;
        // Any type other than peer-to-peer counts as server mode. An id missing from the list
        // leaves ServerMode as it was.
        state_.run.ServerMode = location.type != kLocationPeerToPeer;
        if (state_.run.ServerMode) shell_.SetGetMessagesButton(GetMessagesButton::kAlwaysVisible);
        break;
      }
    }
    // This branch also runs when no location was chosen, unless ServerMode was already true. Peer
    // mode hides the connection glyph and the get-messages button and asks for the next Status
    // record to carry Advertise.
    if (!state_.run.ServerMode) {
      shell_.ClearConnectionGlyph();
      shell_.SetGetMessagesButton(GetMessagesButton::kNeverShown);
      hooks_.SetAdvertisePending();
    }
  });
}

}  // namespace tavrel::client
