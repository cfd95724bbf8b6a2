/*
 * Keeps one session model per app-share id and links three things: records from the server, the
 * session windows made through factory_, and the external host, viewer and voice programs started
 * with switch lines. An incoming window-show creates the session and a window, asking the user
 * first when confirmation is required. Once the window is shown, the member announces itself and
 * asks the others to answer with their own user records. A make-host record leads the named member
 * to start the host program with one token per viewer, then send each viewer its token on a
 * private channel so it can start its viewer. Closed windows are parked in closed_windows_ and
 * destroyed on a later event-loop pass.
 */
#include "client/collab/app_sharing.h"

#include <QCoreApplication>
#include <QTimer>

#include "client/collab/program_windows.h"
#include "client/core/guard.h"
#include "client/core/headless_runtime.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

namespace tag {
// Field numbers for entries in a TaggedRecord; Head fills kChannelID and kAppShareID with the same
// session id.
constexpr std::int32_t kChannelID = 9;
constexpr std::int32_t kAppShareID = 100;
constexpr std::int32_t kUID = 102;
constexpr std::int32_t kIdentity = 103;
constexpr std::int32_t kControlGranted = 104;
constexpr std::int32_t kHostAddress = 105;
constexpr std::int32_t kCloseAll = 121;
// 1900
constexpr std::int32_t kVoiceHostAddress = 103;
// The voice tags are read and written only in voice connect-host records, so their numbers can
// repeat ones used above.
constexpr std::int32_t kVoiceIdentity = 104;
}  // namespace tag

// Two strings are equal when neither orders before the other under CaseLess, so UIDs are compared
// by CaseLess's ordering, not byte by byte.
bool Same(std::string_view a, std::string_view b) { return !CaseLess{}(a, b) && !CaseLess{}(b, a); }

}  // namespace

// Builds the host program's switches. When the timer is on and its text is empty, "3000" is used,
// so the line is /NOCLIENT /CLOSE /TIMER=3000; a timer text that fails IsSwitchNumber leaves out
// /TIMER entirely.
std::vector<std::string> AppShareHostLine(const AppShareOptions& options) {
  std::vector<std::string> line{"/NOCLIENT", "/CLOSE"};
  if (options.timer) {
    const std::string text = options.timer_text.empty() ? "3000" : options.timer_text;
    if (IsSwitchNumber(text)) line.push_back("/TIMER=" + text);
  }
  if (!options.local_address.empty()) line.push_back("/LOCALHOST=" + options.local_address);
  if (options.cursor) line.emplace_back("/CURSOR");
  return line;
}

// A viewer without control gets /NOMOUSE and /NOKEYBOARD. The host identity passes through
// SwitchText before it goes into the caption.
std::vector<std::string> AppShareViewerLine(bool control, std::string_view host_address,
                                            std::string_view host_identity, std::string_view local_address) {
  std::vector<std::string> line{"/CLOSE", "/APPSHARE", "/NOLUMIVAR"};
  if (!control) line.insert(line.end(), {"/NOMOUSE", "/NOKEYBOARD"});
  line.push_back("/CONNECT=" + std::string(host_address));
  line.push_back("/CAPTION=AppShare: " + SwitchText(host_identity));
  if (!local_address.empty()) line.push_back("/LOCALHOST=" + std::string(local_address));
  return line;
}

// The voice server connects to this client's own address; /LOCALHOST is added only when a local
// address is given.
std::vector<std::string> VoiceServerLine(std::string_view own_address, std::string_view identity,
                                         std::string_view local_address) {
  std::vector<std::string> line{"/SERVER", "/CONNECT=" + std::string(own_address), "/IDENTITY=" + SwitchText(identity)};
  if (!local_address.empty()) line.push_back("/LOCALHOST=" + std::string(local_address));
  return line;
}

// Same as the server line minus /SERVER, pointed at the host's announced address.
std::vector<std::string> VoiceClientLine(std::string_view host_address, std::string_view identity,
                                         std::string_view local_address) {
  std::vector<std::string> line{"/CONNECT=" + std::string(host_address), "/IDENTITY=" + SwitchText(identity)};
  if (!local_address.empty()) line.push_back("/LOCALHOST=" + std::string(local_address));
  return line;
}

AppSharing::AppSharing(ClientRuntime& runtime, ProgramWindows& windows) : rt_(runtime), windows_(windows) {}

AppSharing::~AppSharing() {
  // The windows go first: their close paths must find no model to call.
  for (auto& [id, session] : sessions_) session.Window.reset();
}

std::string AppSharing::own_uid() const { return rt_.state().run.OwnUID; }
std::string AppSharing::own_identity() const { return rt_.helpers().cGetIdentity(); }
std::string AppSharing::OwnAddress() const { return rt_.links().link().local_address; }
// Reads the checked state of an option control by name.
bool AppSharing::Option(std::string_view control) { return rt_.settings().GetOptB(control, kChecked); }

// The address other members are told to connect to. With CNAT checked it is the ENAT text exactly
// as typed, otherwise the link's local address.
std::string AppSharing::AnnouncedAddress() {
  if (rt_.settings().GetProtB("CNAT", kChecked)) return rt_.settings().GetProtE("ENAT", "Text");
  return OwnAddress();
}

// Empty when CInterface is unchecked, which makes every line builder leave out /LOCALHOST.
std::string AppSharing::LocalAddressSwitch() {
  return rt_.settings().GetProtB("CInterface", kChecked) ? OwnAddress() : std::string();
}

// Every session record travels on the session's own channel. cOutAppShareConnectViewer is the one
// sender that builds its head by hand with a different channel.
TaggedRecord AppSharing::Head(std::int32_t number, std::string_view id) const {
  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.AddString(tag::kChannelID, id).AddString(tag::kAppShareID, id);
  return record;
}

void AppSharing::Send(const TaggedRecord& record) {
  rt_.links().cOutStream(record, {}, rt_.links().link().session_cipher_code);
}

// Keeps the window alive until the current call chain unwinds, since the caller may be inside that
// window's close handler. Because context_ is the timer's context object, the clear never runs
// after context_ is destroyed.
void AppSharing::Bury(std::unique_ptr<AppShareWindow> window) {
  closed_windows_.push_back(std::move(window));
  QTimer::singleShot(0, &context_, [this] { closed_windows_.clear(); });
}

// Local model.

TAppShare* AppSharing::SearchAppShare(std::string_view id) {
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Uses operator[], so an existing id is reused and its owner overwritten; cInAppShareWindowShow
// calls it only after a failed search.
TAppShare* AppSharing::AddAppShare(std::string_view id, std::string_view owner) {
  TAppShare& session = sessions_[std::string(id)];
  session.AppShareID = id;
  session.Owner = owner;
  return &session;
}

void AppSharing::DeleteAppShare(std::string_view id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second.Users.clear();
  // A prompt still open goes with its window and answers nothing.
  prompting_.erase(it->first);
  // The window is not touched: it may be the one closing now.
  if (it->second.Window) Bury(std::move(it->second.Window));
  // Erasing the entry invalidates any TAppShare pointer a caller still holds for this id.
  sessions_.erase(it);
}

// Returns the existing member when the uid is already present, changing only its UID; returns null
// when the session is unknown.
TAppShareUser* AppSharing::AddAppShareUser(std::string_view id, std::string_view uid) {
  TAppShare* session = SearchAppShare(id);
  if (!session) return nullptr;
  TAppShareUser& member = session->Users[std::string(uid)];
  member.UID = uid;
  return &member;
}

TAppShareUser* AppSharing::SearchAppShareUser(std::string_view id, std::string_view uid) {
  TAppShare* session = SearchAppShare(id);
  if (!session) return nullptr;
  const auto it = session->Users.find(uid);
  return it == session->Users.end() ? nullptr : &it->second;
}

// A row is removed from the window only if the member was given one (Node), so members never shown
// cost the window nothing.
void AppSharing::DeleteAppShareUser(std::string_view id, std::string_view uid) {
  TAppShare* session = SearchAppShare(id);
  if (!session) return;
  const auto it = session->Users.find(uid);
  if (it == session->Users.end()) return;
  if (it->second.Node && session->Window) session->Window->RemoveUserRow(it->second.UID);
  session->Users.erase(it);
}

// Clears every row but keeps the members, resetting Node, so cAppShareShowUser can add them again
// to a later window.
void AppSharing::DeleteAppShareUserNodes(std::string_view id) {
  TAppShare* session = SearchAppShare(id);
  if (!session) return;
  if (session->Window) session->Window->ClearUserRows();
  for (auto& [uid, member] : session->Users) member.Node = false;
}

// Adds a row at most once per member, and only to a shown window; the image comes from the
// member's stored Control flag.
void AppSharing::cAppShareShowUser(std::string_view id, std::string_view uid) {
  TAppShare* session = SearchAppShare(id);
  TAppShareUser* member = SearchAppShareUser(id, uid);
  if (!session || !member || !session->WindowShown || !session->Window || member->Node) return;
  session->Window->AddUserRow(*member, member->Control ? kAppShareImageControl : kAppShareImageNoControl);
  member->Node = true;
}

// The flag is stored only while the window is shown. Rows that exist get the new image at once;
// members without a row pick it up in cAppShareShowUser.
void AppSharing::cAppShareUserControls(std::string_view id, std::string_view uid, bool flag) {
  TAppShare* session = SearchAppShare(id);
  TAppShareUser* member = SearchAppShareUser(id, uid);
  if (!session || !member || !session->WindowShown) return;
  if (member->Node && session->Window)
    session->Window->SetUserImage(member->UID, flag ? kAppShareImageControl : kAppShareImageNoControl);
  member->Control = flag;
}

// False for an unknown session; otherwise compares the stored owner with this client's UID.
bool AppSharing::IsOwner(std::string_view id) {
  TAppShare* session = SearchAppShare(id);
  return session && Same(session->Owner, own_uid());
}

// Starters.

std::string AppSharing::cOutAppShareCreate(const RecipientList& objects) {
  std::string id;
  Guarded(rt_.log(), "cOutAppShareCreate", [&] {
    id = CreateUniqueID();
    // Joins this client to the new channel first, then invites the objects, and then announces the
    // window on that channel.
    rt_.links().channels().cOutJoinSelf(id);
    rt_.links().channels().cOutJoin(id, objects);
    cOutAppShareWindowShow(id);
  });
  return id;
}

std::string AppSharing::cOutVoiceCreate(const RecipientList& objects) {
  std::string id;
  Guarded(rt_.log(), "cOutVoiceCreate", [&] {
    id = CreateUniqueID();
    // The voice channel gets only the invited objects; this client runs the server and sends its
    // address on the channel.
    rt_.links().channels().cOutJoin(id, objects);
    const std::vector<std::string> line = VoiceServerLine(OwnAddress(), own_identity(), LocalAddressSwitch());
    // A program that cannot start is not waited for.
    if (!windows_.Exists(kVoiceWindowTitle) &&
        rt_.helpers().ExecuteHelper(kVoiceProgram, line) != kExecuteStarted)
      return;
    // When a voice window already exists, no new program is started. Either way the connect record
    // goes out only after the window is found within kVoiceWaitSeconds, and it carries the
    // announced address.
    WhenWindowExists(windows_, std::string(kVoiceWindowTitle), kVoiceWaitSeconds, context_, [this, id](bool ready) {
      if (!ready) return;
      Guarded(rt_.log(), "cOutVoiceCreate", [&] {
        TaggedRecord record = Head(kMsgVoiceConnectHost, id);
        record.AddString(tag::kUID, own_uid()).AddString(tag::kVoiceIdentity, own_identity());
        record.AddString(tag::kVoiceHostAddress, AnnouncedAddress());
        Send(record);
      });
    });
  });
  return id;
}

// Senders.

void AppSharing::cOutAppShareWindowShow(std::string_view id) {
  Guarded(rt_.log(), "cOutAppShareWindowShow", [&] {
    TaggedRecord record = Head(kMsgAppShareWindowShow, id);
    // A receiver that has no session with this id takes this UID as the session's owner.
    record.AddString(tag::kUID, own_uid()).AddString(tag::kIdentity, own_identity());
    Send(record);
  });
}

void AppSharing::cOutAppShareUsersAnnounce(std::string_view id) {
  // A member whose window is shown answers with its own user record (cInAppShareUsersAnnounce).
  Guarded(rt_.log(), "cOutAppShareUsersAnnounce", [&] { Send(Head(kMsgAppShareUsersAnnounce, id)); });
}

void AppSharing::cOutAppShareUserAdd(std::string_view id) {
  Guarded(rt_.log(), "cOutAppShareUserAdd", [&] {
    TaggedRecord record = Head(kMsgAppShareUserSet, id);
    record.AddString(tag::kUID, own_uid()).AddString(tag::kIdentity, own_identity());
    // The announced address is what viewers connect to if this member becomes host.
    record.AddString(tag::kHostAddress, AnnouncedAddress());
    Send(record);
  });
}

void AppSharing::cOutAppShareUserControls(std::string_view id, std::string_view uid, bool granted) {
  Guarded(rt_.log(), "cOutAppShareUserControls", [&] {
    TaggedRecord record = Head(kMsgAppShareUserControls, id);
    record.AddString(tag::kUID, uid).AddBoolean(tag::kControlGranted, granted);
    Send(record);
  });
}

void AppSharing::cOutAppShareUserExpel(std::string_view id, std::string_view uid) {
  Guarded(rt_.log(), "cOutAppShareUserExpel", [&] {
    TaggedRecord record = Head(kMsgAppShareUserExpel, id);
    record.AddString(tag::kUID, uid);
    Send(record);
  });
}

void AppSharing::cOutAppShareLeave(std::string_view id, bool close_all) {
  Guarded(rt_.log(), "cOutAppShareLeave", [&] {
    TaggedRecord record = Head(kMsgAppShareLeave, id);
    // cInAppShareLeave as written closes any shown window without reading this flag.
    record.AddBoolean(tag::kCloseAll, close_all);
    Send(record);
  });
}

void AppSharing::cOutAppShareUserLeave(std::string_view id) {
  Guarded(rt_.log(), "cOutAppShareUserLeave", [&] {
    TaggedRecord record = Head(kMsgAppShareUserLeave, id);
    record.AddString(tag::kUID, own_uid());
    Send(record);
  });
}

void AppSharing::cOutAppShareMakeHost(std::string_view id, std::string_view uid) {
  Guarded(rt_.log(), "cOutAppShareMakeHost", [&] {
    TaggedRecord record = Head(kMsgAppShareMakeHost, id);
    record.AddString(tag::kUID, uid);
    Send(record);
  });
}

void AppSharing::cOutAppShareConnectViewer(std::string_view id, std::string_view uid, std::string_view token,
                                           bool close_channel) {
  Guarded(rt_.log(), "cOutAppShareConnectHost", [&] {
    // A fresh channel joined by the one viewer alone, so the token in this record reaches only
    // that member. The record's channel id differs from its AppShareID.
    const std::string channel = CreateUniqueID();
    ClientChannels& channels = rt_.links().channels();
    channels.cOutJoinUID(channel, uid);
    TaggedRecord connect = TaggedRecord::WithMessage(kMsgAppShareConnectHost);
    connect.AddString(tag::kChannelID, channel).AddString(tag::kAppShareID, id).AddString(tag::kUID, own_uid());
    connect.AddString(kTagViewerUID, uid).AddString(kTagViewerToken, token);
    Send(connect);
    // Kept open when called from cInAppShareUserSet, and left at once after sending when called
    // from MakeHost.
    if (close_channel) channels.cOutLeaveAll(channel);
  });
}

// Handlers.

void AppSharing::cInAppShareWindowShow(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInAppShareWindowShow", [&] {
    const std::string id = record.cGetString(tag::kAppShareID);
    // A record without a session id is ignored.
    if (id.empty()) return;
    TAppShare* session = SearchAppShare(id);
    // The owner of a known session stays who started it.
    if (!session) session = AddAppShare(id, record.cGetString(tag::kUID));
    // A window left unshown by a cancelled prompt gives way to a new one; one still asking stays.
    if (session->WindowShown || prompting_.contains(id) || !factory_) return;
    // An unshown window whose prompt was answered other than yes is parked, not reused.
    if (session->Window) Bury(std::move(session->Window));
    session->Window = factory_->CreateAppShareWindow(id);
    cAppShareWindowShow(*session);
    // Quiet only when a do-not-disturb check is set, reports true, and CDisturbNoChatSound is
    // checked.
    const bool quiet = do_not_disturb_ && do_not_disturb_() && Option("CDisturbNoChatSound");
    if (!quiet) {
      const std::string file = rt_.settings().GetOptE("EChatSessSound", "Text");
      if (!file.empty()) rt_.helpers().PlayWAV(file, false);
    }
  });
}

// The owner never gets the invitation prompt. Other members are prompted when confirmation is
// required, and prompting_ stops a repeated window-show from replacing the window while the prompt
// is open.
void AppSharing::cAppShareWindowShow(TAppShare& session) {
  const std::string id = session.AppShareID;
  const bool owner = Same(session.Owner, own_uid());
  if (!owner && rt_.links().dispatcher().bMustConfirmReceive(kConfirmAppShare)) {
    prompting_.insert(id);
    session.Window->ShowProceed(kAppShareInvitation);
    return;
  }
  session.Window->ShowNow();
}

void AppSharing::ProceedAnswered(std::string_view id_in, int answer) {
  const std::string id(id_in);
  Guarded(rt_.log(), "TFProceed", [&] {
    // erase returns 0 when the mark is gone, so a second answer, or one after DeleteAppShare, does
    // nothing.
    if (!prompting_.erase(id)) return;
    TAppShare* session = SearchAppShare(id);
    if (!session || !session->Window) return;
    // Any answer other than 0 or 1 leaves the window unshown, so the next window-show for this id
    // replaces it.
    if (answer == 0) session->Window->ShowNow();
    else if (answer == 1) rt_.links().channels().cOutLeave(id, own_uid());
  });
}

// Called when the window is first shown. It sets the owner buttons from Owner, adds this member
// through cOutAppShareUserAdd and asks the others to answer through cOutAppShareUsersAnnounce.
void AppSharing::WindowShown(std::string_view id_in) {
  const std::string id(id_in);
  Guarded(rt_.log(), "TFAppShare.FormShow", [&] {
    TAppShare* session = SearchAppShare(id);
    if (!session) return;
    session->WindowShown = true;
    session->Joined = true;
    if (session->Window) session->Window->SetOwnerButtons(Same(session->Owner, own_uid()));
    cOutAppShareUserAdd(id);
    cOutAppShareUsersAnnounce(id);
  });
}

void AppSharing::cInAppShareUsersAnnounce(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInAppShareUsersAnnounce", [&] {
    const std::string id = record.cGetString(tag::kAppShareID);
    TAppShare* session = SearchAppShare(id);
    // Members that are still prompting, or have closed their window, stay silent.
    if (session && session->WindowShown) cOutAppShareUserAdd(id);
  });
}

void AppSharing::cInAppShareUserSet(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInAppShareUserSet", [&] {
    const std::string id = record.cGetString(tag::kAppShareID);
    const std::string uid = record.cGetString(tag::kUID);
    TAppShare* session = SearchAppShare(id);
    if (!session || uid.empty()) return;
    const std::string me = own_uid();
    // The host reacts only to a UID it has not seen. For such a member it posts a new token to the
    // running host program and opens a private channel to that member, which stays open.
    if (!SearchAppShareUser(id, uid) && session->HostSet && Same(session->HostUID, me)) {
      // A member announced after the host's program is up hears of it from the host alone.
      const std::string token = OneTimeToken();
      windows_.Post(kHostWindowTitle, "TOKEN " + token);
      cOutAppShareConnectViewer(id, uid, token, false);
    }
    TAppShareUser* member = AddAppShareUser(id, uid);
    member->Identity = record.cGetString(tag::kIdentity);
    member->HostAddress = record.cGetString(tag::kHostAddress);
    cAppShareShowUser(id, uid);
    // Every user record, repeated or new, resets that member's control to granted.
    cAppShareUserControls(id, uid, true);
  });
}

void AppSharing::cInAppShareUserControls(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInAppShareUserControls", [&] {
    const std::string id = record.cGetString(tag::kAppShareID);
    const std::string uid = record.cGetString(tag::kUID);
    const bool granted = record.cGetBoolean(tag::kControlGranted);
    cAppShareUserControls(id, uid, granted);
    // When this member is named and the host program is running, the host program is locked or
    // unlocked to match.
    if (Same(uid, own_uid()) && windows_.Exists(kHostWindowTitle))
      PostHostControl(windows_, granted ? kHostControlUnlock : kHostControlLock);
  });
}

void AppSharing::cInAppShareUserExpel(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInAppShareUserExpel", [&] {
    const std::string id = record.cGetString(tag::kAppShareID);
    TAppShare* session = SearchAppShare(id);
    // Only the expelled member acts: its window closes and WindowClosed sends the leave.
    if (session && session->WindowShown && session->Window && Same(record.cGetString(tag::kUID), own_uid()))
      session->Window->CloseWindow();
  });
}

void AppSharing::cInAppShareLeave(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInAppShareLeave", [&] {
    // Any member with a shown window closes it.
    TAppShare* session = SearchAppShare(record.cGetString(tag::kAppShareID));
    if (session && session->WindowShown && session->Window) session->Window->CloseWindow();
  });
}

void AppSharing::cInAppShareUserLeave(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInAppShareUserLeave", [&] {
    const std::string id = record.cGetString(tag::kAppShareID);
    const std::string uid = record.cGetString(tag::kUID);
    TAppShare* session = SearchAppShare(id);
    if (!session) return;
    const std::string me = own_uid();
    // Another member's leave only removes that member and its row.
    if (!Same(uid, me)) {
      DeleteAppShareUser(id, uid);
      return;
    }
    // Alone means no members at all, or only this client; for example Users = {me} counts as alone
    // and ends the session for everyone.
    const bool alone = session->Users.empty() || (session->Users.size() == 1 && session->Users.contains(me));
    if (alone) {
      cOutAppShareLeave(id, true);
    } else if (Same(session->Owner, me) && Option("CConfirmChatLeaveAll") && factory_) {
      factory_->ConfirmCloseAll(kAppShareCloseAll, [this, id](bool yes, bool ask_again) {
        Guarded(rt_.log(), "cInAppShareUserLeave", [&] {
          // Unticking ask-again clears the option, so later leaves skip the question.
          if (!ask_again) rt_.settings().SetOption("CConfirmChatLeaveAll", false);
          // The session may have been removed while the question was open.
          if (yes && SearchAppShare(id)) cOutAppShareLeave(id, true);
          // Runs whether the answer was yes or no.
          FinishOwnLeave(id);
        });
      });
      return;
    }
    FinishOwnLeave(id);
  });
}

void AppSharing::FinishOwnLeave(const std::string& id) {
  DeleteAppShareUser(id, own_uid());
  rt_.links().channels().DeleteChannel(id);
  // Posted on every own leave, whether or not this member hosts.
  PostHostControl(windows_, kHostControlClose);
  // Parks the window and drops any open prompt along with the session.
  DeleteAppShare(id);
}

void AppSharing::cInAppShareMakeHost(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInAppShareMakeHost", [&] {
    const std::string id = record.cGetString(tag::kAppShareID);
    const std::string uid = record.cGetString(tag::kUID);
    TAppShare* session = SearchAppShare(id);
    if (!session) return;
    // Every member records the host; only the named member goes on to start it.
    session->HostSet = true;
    session->HostUID = uid;
    const std::string me = own_uid();
    if (!Same(uid, me)) return;
    if (!rt_.links().dispatcher().bMustConfirmReceive(kConfirmAppShare)) {
      MakeHost(id);
      return;
    }
    // When confirmation is required, the host starts only after a yes answer.
    rt_.core_windows().TFConfirmExecute(nullptr, kAppShareHostQuestion, true, false, [this, id](ConfirmAnswer answer, bool) {
      if (answer == ConfirmAnswer::kYes) MakeHost(id);
    });
  });
}

void AppSharing::MakeHost(const std::string& id) {
  Guarded(rt_.log(), "cInAppShareMakeHost", [&] {
    // The session may have ended, or chosen another host, while the question waited.
    const std::string me = own_uid();
    const TAppShare* session = SearchAppShare(id);
    if (!session || !Same(session->HostUID, me)) return;
    AppShareOptions options;
    options.timer = Option("CAppShareTimer");
    options.timer_text = rt_.settings().GetOptE("EAppShareTimer", "Text");
    options.local_address = LocalAddressSwitch();
    options.cursor = Option("CAppShareCursor");
    // One token for each member that will view.
    std::vector<std::pair<std::string, std::string>> tokens;
    for (const auto& [member_uid, member] : session->Users)
      if (!Same(member_uid, me)) tokens.emplace_back(member_uid, OneTimeToken());
    if (!windows_.Exists(kHostWindowTitle)) {
      std::vector<std::string> line = AppShareHostLine(options);
      std::vector<std::string> secrets;
      // Tokens travel in a file from WriteSecretSwitches rather than on the command line; if
      // writing fails, the file switch is left out.
      for (const auto& [member_uid, token] : tokens) secrets.push_back("/TOKEN=" + token);
      if (!secrets.empty()) {
        const std::string file = WriteSecretSwitches(rt_.private_temp().path(), secrets);
        if (!file.empty()) line.push_back("/FILE=" + file);
      }
      // A host program that fails to start is not waited for, and no viewer is told.
      if (rt_.helpers().ExecuteHelper(kRemoteProgram, line) != kExecuteStarted)
        return;
    } else {
      // A running host program gets the tokens as posted messages instead of switches.
      for (const auto& [member_uid, token] : tokens) windows_.Post(kHostWindowTitle, "TOKEN " + token);
    }
    // Waits up to kHostWaitSeconds for the host window, holding the tokens in the callback.
    WhenWindowExists(windows_, std::string(kHostWindowTitle), kHostWaitSeconds, context_,
                     [this, id, tokens = std::move(tokens)](bool ready) {
                       // The session may have ended while the host started.
                       if (!ready || !SearchAppShare(id)) return;
                       // Each viewer hears of the host on a channel of its own, with its own token
                       // alone: a token seen by another member would let that member take its place.
                       Guarded(rt_.log(), "cInAppShareMakeHost", [&] {
                         for (const auto& [member_uid, token] : tokens)
                           cOutAppShareConnectViewer(id, member_uid, token, true);
                       });
                     });
  });
}

void AppSharing::cInAppShareConnectHost(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInAppShareConnectHost", [&] {
    const std::string id = record.cGetString(tag::kAppShareID);
    const std::string host_uid = record.cGetString(tag::kUID);
    TAppShare* session = SearchAppShare(id);
    // Requires a shown-once session and both the host's and this member's records; the host
    // ignores its own record.
    if (!session || !session->Joined) return;
    const std::string me = own_uid();
    TAppShareUser* host = SearchAppShareUser(id, host_uid);
    TAppShareUser* own = SearchAppShareUser(id, me);
    if (!host || !own || Same(host_uid, me)) return;
    // The host address comes from that member's user record and must pass IsSwitchAddress before
    // it goes on a command line.
    if (!IsSwitchAddress(host->HostAddress)) {
      rt_.log().cWriteLog(ExceptionText("host address refused", "cInAppShareConnectHost"));
      return;
    }
    // The token named for this member, in the pairs after the host.
    std::string token;
    std::string pending_uid;
    // Pairs come in order as viewer UID then token. A token counts only when the UID just before
    // it is this member's, so (a, x), (me, y) gives y.
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == kTagViewerUID) pending_uid = value;
      else if (t == kTagViewerToken && Same(pending_uid, me)) token = value;
      return true;
    });
    // Control follows this member's stored flag, so a member without control gets /NOMOUSE
    // /NOKEYBOARD.
    std::vector<std::string> line = AppShareViewerLine(own->Control, host->HostAddress, host->Identity, LocalAddressSwitch());
    // Without a token for this member, the viewer starts with no password file.
    if (!token.empty()) {
      const std::string file = WriteSecretSwitches(rt_.private_temp().path(), {"/PASSWORD=" + token});
      if (!file.empty()) line.push_back("/FILE=" + file);
    }
    rt_.helpers().ExecuteHelper(kRemoteProgram, line);
  });
}

void AppSharing::cInVoiceConnectHost(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInVoiceConnectHost", [&] {
    const std::string address = record.cGetString(tag::kVoiceHostAddress);
    // The address comes straight from the record, so it is checked before any line is built.
    if (!IsSwitchAddress(address)) {
      rt_.log().cWriteLog(ExceptionText("host address refused", "cInVoiceConnectHost"));
      return;
    }
    const std::vector<std::string> line = VoiceClientLine(address, own_identity(), LocalAddressSwitch());
    if (!rt_.links().dispatcher().bMustConfirmReceive(kConfirmVoice)) {
      rt_.helpers().ExecuteHelper(kVoiceProgram, line);
      return;
    }
    // Whether the prompt shows its show-again box comes from policy. Unticking that box clears
    // CConfirmVoice, which the settings use for later voice invitations.
    const bool show_box = rt_.state().policy.ConfirmUseOption[kConfirmVoice];
    rt_.core_windows().TFConfirmExecute(
        nullptr, kVoiceInvitation, true, show_box, [this, line, show_box](ConfirmAnswer answer, bool show_again) {
          Guarded(rt_.log(), "cInVoiceConnectHost", [&] {
            if (show_box && !show_again) rt_.settings().SetOption("CConfirmVoice", false);
            if (answer == ConfirmAnswer::kYes) rt_.helpers().ExecuteHelper(kVoiceProgram, line);
          });
        });
  });
}

// The window's own events.

void AppSharing::WindowClosed(std::string_view id_in) {
  const std::string id(id_in);
  Guarded(rt_.log(), "TFAppShare.FormClose", [&] {
    TAppShare* session = SearchAppShare(id);
    if (!session) return;
    // Unshown first, so handlers that run next skip row updates and closing.
    session->WindowShown = false;
    DeleteAppShareUserNodes(id);
    if (session->Window) Bury(std::move(session->Window));
    // The leave record is sent before cOutLeave, while this client is still on the channel. The
    // session entry stays until a leave record naming this member reaches cInAppShareUserLeave.
    cOutAppShareUserLeave(id);
    rt_.links().channels().cOutLeave(id, own_uid());
  });
}

void AppSharing::UserDrop(std::string_view id, const RecipientList& objects) {
  Guarded(rt_.log(), "TFAppShare.TUserDragDrop", [&] {
    // Only the owner can add members by drag. The window-show is repeated so the new members open
    // their windows.
    if (!SearchAppShare(id) || !IsOwner(id)) return;
    rt_.links().channels().cOutJoin(id, objects);
    cOutAppShareWindowShow(id);
  });
}

}  // namespace tavrel::client
